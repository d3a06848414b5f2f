// SPDX-License-Identifier: BSD-2-Clause
// Links the installed library with its own stop call and checks the order
// in which clear withdraws.
#include "services/outbound_list.h"

#include <cstdio>

// The library's include directory offers its headers and nothing else of
// its source tree.
#if __has_include("tests/list_walk.h") || __has_include("examples/sim/outside_network_sim.h") ||   \
                                                        __has_include("bench/variants.h")
#error "outbound_list's include directory exposes its tests, examples or benchmarks"
#endif

struct serviced_query {
    int id;
};

namespace {
int stopped[4];
int stops = 0;
} // namespace

extern "C" void outnet_serviced_query_stop(serviced_query* sq, void*)
{
    if (stops < 4)
        stopped[stops] = sq->id;
    ++stops;
}

int main()
{
    serviced_query sq[3] = {{1}, {2}, {3}};
    outbound_entry e[3] = {};
    outbound_list list;
    outbound_list_init(&list);
    for (int i = 0; i < 3; ++i) {
        e[i].qsent = &sq[i];
        outbound_list_insert(&list, &e[i]);
    }
    outbound_list_remove(&list, &e[1]);
    outbound_list_clear(&list);
    if (stops != 3 || stopped[0] != 2 || stopped[1] != 3 || stopped[2] != 1 || list.first) {
        std::printf("consumer (C++): wrong stop calls\n");
        return 1;
    }
    std::printf("consumer (C++): outbound_list::outbound_list works\n");
    return 0;
}
