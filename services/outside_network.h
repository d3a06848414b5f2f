/* SPDX-License-Identifier: BSD-2-Clause */
/**
 * DOC: outside_network - what the outbound list takes from the outside-network component
 *
 * The component owns every serviced query: its record of one DNS query to
 * one upstream server address, shared by the waiters that asked for it and
 * known to it by each waiter's callback argument. The outbound list needs
 * the handle and one call, outnet_serviced_query_stop(); the component's
 * own header (in a resolver) or a stand-in (in a demo or a test) defines
 * the record. The outbound list does not define the call: the program that
 * links the list supplies it, with C linkage.
 *
 * What the component owes the list, for the list to be right:
 * - the waiter is the entry: when a module joins a serviced query for an
 *   outbound entry, the entry is the cb_arg of that waiter, and the stop
 *   call names the waiter by that same pointer;
 * - the serviced query stays valid for every entry that still holds it in
 *   qsent, up to that entry's stop call, even when it has already ended
 *   (answered, timed out, failed) and its callbacks are made;
 * - the stop call comes from the module's timers and clean-ups and also
 *   from inside the component's own callbacks, while the component may be
 *   walking that serviced query's waiters: a waiter that leaves there is
 *   called no more, and the walk goes on past it without touching it;
 * - the stop call never calls a waiter back, neither the one leaving nor
 *   another, and never calls into the outbound list;
 * - the stop call returns without blocking: no wait for the network, a
 *   lock held elsewhere or a thread.
 *
 * What the list guarantees in return: each entry withdrawn, by
 * outbound_list_remove() or outbound_list_clear(), is stopped exactly once,
 * with its own qsent and itself as cb_arg, while it is valid storage; an
 * entry is never stopped after it was withdrawn, nor one that was never
 * linked; the list makes no other call into the component.
 */
#ifndef SERVICES_OUTSIDE_NETWORK_H
#define SERVICES_OUTSIDE_NETWORK_H

#ifdef __cplusplus
extern "C" {
#endif

/* A serviced query: incomplete here, defined by the component. */
struct serviced_query;

/**
 * outnet_serviced_query_stop() - a waiter no longer wants a serviced query's answer
 * @sq: the serviced query, as the entry's qsent holds it
 * @cb_arg: the waiter, the outbound entry being withdrawn
 *
 * Called synchronously from outbound_list_remove() and
 * outbound_list_clear(), on the caller's thread. It must return, and it
 * must leave cb_arg's storage valid: the entry it names is still in the
 * list while the call runs, and is released by its owner only once the
 * list's operation has returned. The component may end sq if no waiter is
 * left. The program that links the list defines this function; what it
 * owes the list is written at the top of this header (and in
 * outbound_list(3)).
 *
 * Return: nothing; the list uses no result.
 */
void outnet_serviced_query_stop(struct serviced_query* sq, void* cb_arg);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* SERVICES_OUTSIDE_NETWORK_H */
