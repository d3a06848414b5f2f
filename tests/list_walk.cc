// SPDX-License-Identifier: BSD-2-Clause
#include "tests/list_walk.h"

// Collects the entries in order, checking each next against its back-link before following it.
// After a fault the entries gathered so far are still returned, so callers must look at the error
// first.
std::vector<outbound_entry*> list_walk(const outbound_list& list, std::string* error,
                                       std::size_t limit)
{
    std::vector<outbound_entry*> order;
    error->clear();
    outbound_entry* e = list.first;
    if (e != nullptr && e->prev != nullptr) {
        *error = "the head has a predecessor";
        return order;
    }
    for (; e != nullptr; e = e->next) {
        // A list of exactly limit entries passes, since e is null by then.
        if (order.size() == limit) {
            *error = "more entries than the limit: a cycle?";
            return order;
        }
        order.push_back(e);
        if (e->next != nullptr && e->next->prev != e) {
            *error = "entry " + std::to_string(order.size() - 1) +
                     ": its next's prev does not point back at it";
            return order;
        }
    }
    return order;
}
