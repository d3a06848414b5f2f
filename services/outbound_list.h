/* SPDX-License-Identifier: BSD-2-Clause */
/*
 * services/outbound_list.h - the outbound entries of one user of the
 * outside-network component.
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
 *   - the head's prev is NULL and the tail's next is NULL;
 *   - e->next, if not NULL, has prev == e; e->prev, if not NULL, has
 *     next == e;
 *   - an entry is linked into at most one list;
 *   - from first along next, entries run newest to oldest inserted.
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
 *   - during remove(e): withdraw other entries of that list (through
 *     outbound_list_remove) and insert fresh entries into it, as long as e
 *     itself stays linked; remove reads e's links only once it returns;
 *   - during clear: nothing to the list.
 * That clear reads each entry's next before the entry's stop call is how
 * it walks, not a licence for the stop call to release the entry.
 *
 * Caller limits, trusted and not checked in release builds:
 *   - list is not NULL and has been through outbound_list_init before any
 *     other operation;
 *   - insert takes a non-NULL entry that is not linked into any list;
 *   - remove takes NULL (a no-op) or an entry linked into this very list;
 *   - e->qsent holds the serviced query by the time e is withdrawn;
 *   - one thread at a time per list and its entries.
 * Debug builds assert the constant-time part of these: an entry's
 * neighbours point back at it, a head has no predecessor. Compiled with
 * OUTBOUND_LIST_HARDENED, every build type makes the same checks and, on a
 * broken link, writes one line naming the operation to standard error and
 * calls abort() instead of writing through the link.
 *
 * Costs: init, insert and remove O(1) plus the stop call; clear O(n).
 */
#ifndef SERVICES_OUTBOUND_LIST_H
#define SERVICES_OUTBOUND_LIST_H

#include "services/outside_network.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A module's query state: defined by the modules, opaque to the list. */
struct module_qstate;

/* One outstanding serviced query of the user. */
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

/* The list: the most recently inserted entry still linked, or NULL. */
struct outbound_list {
    struct outbound_entry* first;
};

/*
 * Make the list empty. Entries still linked are forgotten, not stopped and
 * not touched.
 */
void outbound_list_init(struct outbound_list* list);

/* Link e in as the new head. Writes e's links and the old head's prev only. */
void outbound_list_insert(struct outbound_list* list, struct outbound_entry* e);

/*
 * Stop e's serviced query while e is still linked, then unlink e; e's links
 * are read after the stop call returns, so it must leave e valid storage,
 * linked here (see above for what else it may do). A NULL e does nothing.
 */
void outbound_list_remove(struct outbound_list* list, struct outbound_entry* e);

/*
 * Stop every entry's serviced query, head (newest) first, then make the
 * list empty. A stop call must leave its entry valid storage and the list
 * alone (see above). The entries are not unlinked one by one: all stay
 * reachable from first during the walk and keep their links after it.
 */
void outbound_list_clear(struct outbound_list* list);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* SERVICES_OUTBOUND_LIST_H */
