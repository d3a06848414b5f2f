// services/outbound_list.cc - the outbound list: an intrusive doubly
// linked list whose withdrawals stop the serviced query of each entry.
#include "services/outbound_list.h"

#include <cassert>

#ifndef NDEBUG
namespace {

// True when e sits in list as the invariants say: its neighbours point
// back at it, and without a predecessor it is the head. Constant time;
// used only by assertions.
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
    assert(e != nullptr && "outbound_list_insert: null entry");
    assert(e != list->first && "outbound_list_insert: entry is already the head");
    outbound_entry* head = list->first;
    assert((head == nullptr || head->prev == nullptr) &&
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
    assert(entry_linked_in(list, e) && "outbound_list_remove: entry is not linked into this list");
    outnet_serviced_query_stop(e->qsent, e);
    assert(entry_linked_in(list, e) && "outbound_list_remove: stop call left the entry unlinked");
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
    assert((list->first == nullptr || list->first->prev == nullptr) &&
           "outbound_list_clear: head has a predecessor");
    outbound_entry* e = list->first;
    while (e != nullptr) {
        outbound_entry* next = e->next;
        assert((next == nullptr || next->prev == e) && "outbound_list_clear: broken back-link");
        outnet_serviced_query_stop(e->qsent, e);
        e = next;
    }
    outbound_list_init(list);
}
