// SPDX-License-Identifier: BSD-2-Clause
// Links the installed library with its own stop call and checks the order
// in which clear withdraws.
#include "services/outbound_list.h"

#include <cstdio>
#include <cstring>
#include <string>

// The library's include directory offers its headers and nothing else of
// its source tree.
#if __has_include("tests/list_walk.h") || __has_include("examples/sim/outside_network_sim.h") ||   \
                                                        __has_include("bench/variants.h")
#error "outbound_list's include directory exposes its tests, examples or benchmarks"
#endif

// The target linked, as the consumer's build names it.
#ifndef OUTBOUND_LIST_TARGET
#define OUTBOUND_LIST_TARGET "outbound_list::outbound_list"
#endif

// Inserts three entries, removes the middle one, clears the rest, and checks the exact order in
// which their ids reached the stop callback. The callback records into file-level state that main
// reads afterwards. Version strings are compared last, and any mismatch ends the program with
// status 1.
struct serviced_query {
    int id;
};

namespace {
int stopped[4];
int stops = 0;
} // namespace

extern "C" void outnet_serviced_query_stop(serviced_query* sq, void* /*cb_arg*/)
{
    // The bound protects the array while the count goes on, so surplus calls still make the stops
    // != 3 check fail.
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
    if (stops != 3 || stopped[0] != 2 || stopped[1] != 3 || stopped[2] != 1 ||
        list.first != nullptr) {
        std::printf("consumer (C++): wrong stop calls\n");
        return 1;
    }
    const std::string header = std::to_string(OUTBOUND_LIST_VERSION_MAJOR) + "." +
                               std::to_string(OUTBOUND_LIST_VERSION_MINOR) + "." +
                               std::to_string(OUTBOUND_LIST_VERSION_PATCH);
    if (header != outbound_list_version()) {
        std::printf("consumer (C++): header %s, library %s\n", header.c_str(),
                    outbound_list_version());
        return 1;
    }
#ifdef OUTBOUND_LIST_PACKAGE_VERSION
    if (header != OUTBOUND_LIST_PACKAGE_VERSION) {
        std::printf("consumer (C++): header %s, CMake package %s\n", header.c_str(),
                    OUTBOUND_LIST_PACKAGE_VERSION);
        return 1;
    }
#endif
    std::printf("consumer (C++): %s %s works\n", OUTBOUND_LIST_TARGET, outbound_list_version());
    return 0;
}
