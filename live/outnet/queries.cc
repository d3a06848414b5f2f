// SPDX-License-Identifier: BSD-2-Clause
#include "live/outnet/queries.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "live/dns/dns_layout.h"
#include "live/dns/dns_name.h"
#include "live/outnet/sockaddr_parts.h"

namespace {

// Keeps serviced queries in an open-addressed table, where a lookup walks from a record's home
// slot to the first null. Insertion grows the table if needed and then places the record; erasure
// closes the gap it makes, so that no walk stops short. Growth from empty gives 64 slots, then
// doubles, keeping the power of two that the masks need.
void table_place(outnet_table& t, serviced_query* sq)
{
    const std::size_t mask = t.slots.size() - 1;
    std::size_t i = home_of(t, sq->hash);
    while (t.slots[i] != nullptr)
        i = (i + 1) & mask;
    t.slots[i] = sq;
}

} // namespace

void table_insert(outnet_table& t, serviced_query* sq)
{
    // At 64 slots the 33rd record (66 > 64) brings 128; homes depend on the size, so all are
    // placed anew.
    if ((t.used + 1) * 2 > t.slots.size()) {
        std::vector<serviced_query*> old(std::max<std::size_t>(64, t.slots.size() * 2), nullptr);
        old.swap(t.slots);
        for (serviced_query* x : old)
            if (x != nullptr)
                table_place(t, x);
    }
    table_place(t, sq);
    t.used++;
}

void table_erase(outnet_table& t, const serviced_query* sq)
{
    const std::size_t mask = t.slots.size() - 1;
    std::size_t hole = home_of(t, sq->hash);
    while (t.slots[hole] != sq)
        hole = (hole + 1) & mask;
    for (std::size_t j = (hole + 1) & mask; t.slots[j] != nullptr; j = (j + 1) & mask) {
        // The record at j may fill the hole when its home is not in the
        // (cyclic) run from just after the hole up to j.
        const std::size_t home = home_of(t, t.slots[j]->hash);
        // With hole 5 and j 7, home 4 moves (3 >= 2), home 6 stays (1 < 2).
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            t.slots[hole] = t.slots[j];
            hole = j;
        }
    }
    t.slots[hole] = nullptr;
    t.used--;
}
