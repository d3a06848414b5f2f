/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * services/outside_network.h - what the outbound list takes from the
 * outside-network component, and no more.
 *
 * The component owns every serviced query: its record of one DNS query to
 * one upstream server address, shared by the waiters that asked for it and
 * known to it by each waiter's callback argument. The outbound list needs
 * the handle and one call; the component's own header (in a resolver) or a
 * stand-in (in the demo and the tests) supplies the definitions.
 */
#ifndef SERVICES_OUTSIDE_NETWORK_H
#define SERVICES_OUTSIDE_NETWORK_H

#ifdef __cplusplus
extern "C" {
#endif

/* A serviced query: incomplete here, defined by the component. */
struct serviced_query;

/*
 * Tell the component that the waiter known by cb_arg no longer wants the
 * answer of sq. Called synchronously, from outbound_list_remove and
 * outbound_list_clear alike; it must return, and it must leave cb_arg's
 * storage valid: the entry it names is still in the list while the call
 * runs, and is released by its owner only once the list's operation has
 * returned. The component may end sq if no waiter is left.
 *
 * The outbound list does not define this function: the program that links
 * the list supplies it.
 */
void outnet_serviced_query_stop(struct serviced_query* sq, void* cb_arg);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* SERVICES_OUTSIDE_NETWORK_H */
