// SPDX-License-Identifier: BSD-2-Clause
// services/outbound_list.cc - the outbound list: an intrusive doubly
// linked list whose withdrawals stop the serviced query of each entry.
#include "services/outbound_list.h"

#include <cassert>
#ifdef OUTBOUND_LIST_HARDENED
#include <cstdio>
#include <cstdlib>
#endif

// LINK_CHECK(cond, what): a constant-time check of the links. Debug builds
// assert it; hardened builds (OUTBOUND_LIST_HARDENED) check it in every
// build type and abort with one line on standard error; release builds
// make no check at all.
#ifdef OUTBOUND_LIST_HARDENED
namespace {

[[noreturn]] void link_check_failed(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

} // namespace
#define LINK_CHECK(cond, what) ((cond) ? (void)0 : link_check_failed(what))
#else
#define LINK_CHECK(cond, what) assert((cond) && (what))
#endif

#if !defined(NDEBUG) || defined(OUTBOUND_LIST_HARDENED)
namespace {

// True when e sits in list as the invariants say: its neighbours point
// back at it, and without a predecessor it is the head. Constant time.
bool entry_linked_in(const outbound_list* list, const outbound_entry* e)
{
    if (e->next != nullptr && e->next->prev != e)
        return false;
    if (e->prev != nullptr)
        return e->prev->next == e;
    return list->first == e;
}

} // namespace
#endif

void outbound_list_init(outbound_list* list)
{
    list->first = nullptr;
}

void outbound_list_insert(outbound_list* list, outbound_entry* e)
{
    LINK_CHECK(e != nullptr, "outbound_list_insert: null entry");
    LINK_CHECK(e != list->first, "outbound_list_insert: entry is already the head");
    outbound_entry* head = list->first;
    LINK_CHECK(head == nullptr || head->prev == nullptr,
               "outbound_list_insert: head has a predecessor");
    if (head != nullptr)
        head->prev = e;
    e->next = head;
    e->prev = nullptr;
    list->first = e;
}

void outbound_list_remove(outbound_list* list, outbound_entry* e)
{
    if (e == nullptr)
        return;
    LINK_CHECK(entry_linked_in(list, e),
               "outbound_list_remove: entry is not linked into this list");
    outnet_serviced_query_stop(e->qsent, e);
    // The stop call may have withdrawn or inserted other entries: read
    // the links only now.
    LINK_CHECK(entry_linked_in(list, e), "outbound_list_remove: stop call left the entry unlinked");
    outbound_entry* next = e->next;
    outbound_entry* prev = e->prev;
    if (next != nullptr)
        next->prev = prev;
    if (prev != nullptr)
        prev->next = next;
    else
        list->first = next;
}

void outbound_list_clear(outbound_list* list)
{
    LINK_CHECK(list->first == nullptr || list->first->prev == nullptr,
               "outbound_list_clear: head has a predecessor");
    outbound_entry* e = list->first;
    while (e != nullptr) {
        outbound_entry* next = e->next;
        LINK_CHECK(next == nullptr || next->prev == e, "outbound_list_clear: broken back-link");
        outnet_serviced_query_stop(e->qsent, e);
        e = next;
    }
    outbound_list_init(list);
}

// "MAJOR.MINOR.PATCH" from the header's macros, fixed when this file is
// compiled: the version a program actually runs with.
#define VERSION_PART(n) #n
#define VERSION_STRING(major, minor, patch)                                                        \
    VERSION_PART(major) "." VERSION_PART(minor) "." VERSION_PART(patch)

const char* outbound_list_version()
{
    return VERSION_STRING(OUTBOUND_LIST_VERSION_MAJOR, OUTBOUND_LIST_VERSION_MINOR,
                          OUTBOUND_LIST_VERSION_PATCH);
}
