/* SPDX-License-Identifier: BSD-2-Clause */
/**
 * DOC: outbound_list - the outbound entries of one user of the outside-network component
 *
 * A user keeps one entry for each serviced query it has outstanding. The
 * list is intrusive and doubly linked: the links live in the entries, the
 * list record is one pointer, and nothing is ever allocated. Withdrawing an
 * entry (remove, or clear for all of them) first stops its serviced query
 * with outnet_serviced_query_stop(e->qsent, e), then forgets the entry.
 *
 *   list->first -> [newest] <-> ... <-> [oldest] -> NULL
 *
 * Invariants while an entry is linked:
 * - the head's prev is NULL and the tail's next is NULL;
 * - e->next, if not NULL, has prev == e; e->prev, if not NULL, has
 *   next == e;
 * - an entry is linked into at most one list;
 * - from first along next, entries run newest to oldest inserted.
 *
 * There is no tail pointer and no count.
 *
 * Ownership: the caller owns the list record and every entry and releases
 * them when it likes, once they are not linked. serviced_query belongs to
 * the outside-network component, module_qstate to the module. The list
 * never reads qstate, never looks inside qsent, and never writes either.
 *
 * A withdrawn entry (by remove, clear or init) keeps the next and prev it
 * last had. They are stale: do not follow them. It may be inserted again,
 * into this list or another; insert overwrites both links.
 *
 * The stop call, outnet_serviced_query_stop(e->qsent, e), runs on the
 * caller's thread, once for each entry withdrawn, while the operation
 * waits. In remove and clear alike it must return and leave e valid
 * storage: the caller releases e only once the operation has returned.
 * What it may do to the list it was called from:
 * - during remove(e): withdraw other entries of that list (through
 *   outbound_list_remove) and insert fresh entries into it, as long as e
 *   itself stays linked; remove reads e's links only once it returns;
 * - during clear: nothing to the list.
 *
 * That clear reads each entry's next before the entry's stop call is how
 * it walks, not a licence for the stop call to release the entry. What the
 * outside-network component owes the list in return is written in
 * services/outside_network.h.
 *
 * Caller limits, trusted and not checked in release builds:
 * - list is not NULL and has been through outbound_list_init before any
 *   other operation;
 * - insert takes a non-NULL entry that is not linked into any list;
 * - remove takes NULL (a no-op) or an entry linked into this very list;
 * - e->qsent holds the serviced query by the time e is withdrawn;
 * - one thread at a time per list and its entries.
 *
 * Debug builds assert the constant-time part of these: an entry's
 * neighbours point back at it, a head has no predecessor. Compiled with
 * OUTBOUND_LIST_HARDENED, every build type makes the same checks and, on a
 * broken link, writes one line naming the operation to standard error and
 * calls abort() instead of writing through the link. Any build without
 * NDEBUG defined keeps the debug asserts.
 *
 * Costs: init, insert and remove O(1) plus the stop call; clear O(n).
 *
 * Versions: the OUTBOUND_LIST_VERSION_ macros give the version of this
 * header, and outbound_list_version() the version the library was built as. What
 * changes which part of the version is the project's ABI policy
 * (docs/packaging.md in its source tree).
 *
 * Example: a module's query state that has sent three queries withdraws
 * one, then the rest. The program supplies the stop call, here a
 * stand-in for the outside-network component's, and links the library
 * (-loutbound_list):
 *
 *   #include <stdio.h>
 *
 *   #include "services/outbound_list.h"
 *
 *   // The outside-network component's record; here a stand-in.
 *   struct serviced_query {
 *       int id;
 *   };
 *
 *   // A module's query state: the module defines it; the list never
 *   // looks inside.
 *   struct module_qstate {
 *       struct outbound_list out;      // outbound_list_init(&out) first
 *       struct outbound_entry sent[3]; // storage is the caller's
 *   };
 *
 *   // The waiter cb_arg, an outbound entry, leaves the serviced query.
 *   void outnet_serviced_query_stop(struct serviced_query* sq, void* cb_arg)
 *   {
 *       struct outbound_entry* e = cb_arg;
 *       int i = (int)(e - e->qstate->sent);
 *       printf("stop query %d of entry %d\n", sq->id, i);
 *   }
 *
 *   int main(void)
 *   {
 *       struct serviced_query sq[3] = {{10}, {11}, {12}};
 *       struct module_qstate qs;
 *       int i;
 *
 *       outbound_list_init(&qs.out);
 *       for (i = 0; i < 3; i++) { // sent query sq[i] to server i
 *           qs.sent[i].qsent = &sq[i];
 *           qs.sent[i].qstate = &qs;
 *           outbound_list_insert(&qs.out, &qs.sent[i]);
 *       }
 *       // query 11 is no longer wanted: stops it, then unlinks its entry
 *       outbound_list_remove(&qs.out, &qs.sent[1]);
 *       // none is wanted any more: stops them all, newest first
 *       outbound_list_clear(&qs.out);
 *       return qs.out.first == NULL ? 0 : 1;
 *   }
 *
 * It prints:
 *
 *   stop query 11 of entry 1
 *   stop query 12 of entry 2
 *   stop query 10 of entry 0
 */
#ifndef SERVICES_OUTBOUND_LIST_H
#define SERVICES_OUTBOUND_LIST_H

#include "services/outside_network.h"

#define OUTBOUND_LIST_VERSION_MAJOR 1
#define OUTBOUND_LIST_VERSION_MINOR 1
#define OUTBOUND_LIST_VERSION_PATCH 0

#ifdef __cplusplus
extern "C" {
#endif

/* A module's query state: defined by the modules, opaque to the list. */
struct module_qstate;

/**
 * struct outbound_entry - one outstanding serviced query of the user
 */
struct outbound_entry {
    /* toward the tail (inserted earlier); NULL at the tail */
    struct outbound_entry* next;
    /* toward the head (inserted later); NULL at the head */
    struct outbound_entry* prev;
    /* the serviced query sent; handed to the stop call as stored */
    struct serviced_query* qsent;
    /* the query state it serves; for the caller's own use */
    struct module_qstate* qstate;
};

/**
 * struct outbound_list - the list: its newest entry still linked, or NULL
 */
struct outbound_list {
    struct outbound_entry* first;
};

/**
 * outbound_list_init() - make the list empty
 * @list: the list to make empty
 *
 * Entries still linked are forgotten, not stopped and not touched. Call it
 * once before any other operation on the list; it may be called again.
 *
 * Return: nothing.
 */
void outbound_list_init(struct outbound_list* list);

/**
 * outbound_list_insert() - link an entry in as the new head
 * @list: the list
 * @e: the entry, not NULL and not linked into any list
 *
 * Writes e's links and the old head's prev only; qsent and qstate are the
 * caller's to fill, before or after. Makes no stop call.
 *
 * Return: nothing.
 */
void outbound_list_insert(struct outbound_list* list, struct outbound_entry* e);

/**
 * outbound_list_remove() - stop an entry's serviced query, then unlink it
 * @list: the list e is linked into
 * @e: the entry, or NULL
 *
 * Calls outnet_serviced_query_stop(e->qsent, e) while e is still linked,
 * then unlinks e. e's links are read after the stop call returns, so it
 * must leave e valid storage, linked here; it may withdraw other entries
 * of the list or insert new ones (see outbound_list(3)). A NULL e does
 * nothing and makes no stop call.
 *
 * Return: nothing.
 */
void outbound_list_remove(struct outbound_list* list, struct outbound_entry* e);

/**
 * outbound_list_clear() - stop every entry's serviced query and empty the list
 * @list: the list
 *
 * Calls outnet_serviced_query_stop(e->qsent, e) for every entry, head
 * (newest) first, then makes the list empty. A stop call must leave its
 * entry valid storage and the list alone. The entries are not unlinked one
 * by one: all stay reachable from first during the walk and keep their
 * links after it. The list takes new entries at once.
 *
 * Return: nothing.
 */
void outbound_list_clear(struct outbound_list* list);

/**
 * outbound_list_version() - the version the library was built as
 *
 * Compare it with the header's OUTBOUND_LIST_VERSION_MAJOR, _MINOR and
 * _PATCH to see whether a program runs with the library it was built
 * against.
 *
 * Return: the version as "MAJOR.MINOR.PATCH", a string in static storage
 * that is never freed.
 */
const char* outbound_list_version(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* SERVICES_OUTBOUND_LIST_H */
