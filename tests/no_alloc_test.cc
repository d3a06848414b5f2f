// SPDX-License-Identifier: BSD-2-Clause
// The list never allocates: every way into the heap is counted (global
// operator new and delete are replaced here; malloc, calloc and realloc
// are wrapped at link time with -Wl,--wrap) while thousands of mixed
// operations run on a few lists over a fixed pool of entries.
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "tests/list_walk.h"
#include "tests/stop_stub.h"

namespace {
std::size_t heap_calls = 0; // allocations by any route
}

extern "C" {
void* __real_malloc(std::size_t n);
void* __real_calloc(std::size_t count, std::size_t n);
void* __real_realloc(void* p, std::size_t n);

void* __wrap_malloc(std::size_t n)
{
    ++heap_calls;
    return __real_malloc(n);
}

void* __wrap_calloc(std::size_t count, std::size_t n)
{
    ++heap_calls;
    return __real_calloc(count, n);
}

void* __wrap_realloc(void* p, std::size_t n)
{
    ++heap_calls;
    return __real_realloc(p, n);
}
}

namespace {
void* counted_new(std::size_t n)
{
    ++heap_calls;
    if (void* p = __real_malloc(n != 0 ? n : 1))
        return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new(std::size_t n)
{
    return counted_new(n);
}
void* operator new[](std::size_t n)
{
    return counted_new(n);
}
void* operator new(std::size_t n, const std::nothrow_t& /*tag*/) noexcept
{
    ++heap_calls;
    return __real_malloc(n != 0 ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& /*tag*/) noexcept
{
    ++heap_calls;
    return __real_malloc(n != 0 ? n : 1);
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t /*size*/) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t /*size*/) noexcept
{
    std::free(p);
}

namespace {

// Counts stop calls; allocates nothing.
struct counting_sink : stop_sink {
    std::size_t calls = 0;
    void on_stop(serviced_query* /*sq*/, void* /*cb_arg*/) override { ++calls; }
};

TEST(no_alloc, the_counter_sees_every_route_into_the_heap)
{
    // Called through volatile pointers, so that no optimiser removes a
    // pair of allocation and release it can see through.
    void* (*volatile do_malloc)(std::size_t) = std::malloc;
    void* (*volatile do_calloc)(std::size_t, std::size_t) = std::calloc;
    void* (*volatile do_realloc)(void*, std::size_t) = std::realloc;
    void* (*volatile do_new)(std::size_t) = ::operator new;
    const std::size_t before = heap_calls;
    void* m = do_malloc(16);
    void* c = do_calloc(2, 8);
    void* r = do_realloc(nullptr, 16);
    void* n = do_new(16);
    EXPECT_EQ(heap_calls - before, 4u);
    std::free(m);
    std::free(c);
    std::free(r);
    ::operator delete(n);
}

TEST(no_alloc, mixed_operations_allocate_nothing)
{
    constexpr std::size_t lists = 3, entries = 64, steps = 20000;
    constexpr int nowhere = -1;
    std::array<serviced_query, entries> sq{};
    std::array<outbound_entry, entries> ent{};
    std::array<int, entries> in{}; // the list each entry is linked into
    std::array<outbound_list, lists> list{};
    // How often each kind of operation ran, by the names below.
    constexpr std::array<const char*, 5> kind{"insert", "remove", "remove_null", "clear", "init"};
    std::array<std::size_t, kind.size()> done{};
    counting_sink sink;
    stop_sink_scope scope(&sink);

    for (std::size_t i = 0; i < entries; ++i) {
        sq[i].id = static_cast<int>(i);
        ent[i].qsent = &sq[i];
        in[i] = nowhere;
    }
    for (auto& l : list)
        outbound_list_init(&l);

    const std::size_t before = heap_calls;
    std::uint32_t x = 2463534242u; // xorshift32
    std::size_t expected_stops = 0;
    for (std::size_t step = 0; step < steps; ++step) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const std::size_t e = x % entries;
        const int l = static_cast<int>((x >> 8) % lists);
        const unsigned op = (x >> 16) % 64;
        if (op < 40) { // insert, or remove if linked
            if (in[e] == nowhere) {
                outbound_list_insert(&list[static_cast<std::size_t>(l)], &ent[e]);
                in[e] = l;
                ++done[0];
            } else {
                outbound_list_remove(&list[static_cast<std::size_t>(in[e])], &ent[e]);
                in[e] = nowhere;
                ++expected_stops;
                ++done[1];
            }
        } else if (op < 58) {
            outbound_list_remove(&list[static_cast<std::size_t>(l)], nullptr);
            ++done[2];
        } else if (op < 62) {
            for (std::size_t i = 0; i < entries; ++i)
                if (in[i] == l) {
                    in[i] = nowhere;
                    ++expected_stops;
                }
            outbound_list_clear(&list[static_cast<std::size_t>(l)]);
            ++done[3];
        } else {
            for (std::size_t i = 0; i < entries; ++i)
                if (in[i] == l)
                    in[i] = nowhere;
            outbound_list_init(&list[static_cast<std::size_t>(l)]);
            ++done[4];
        }
    }
    const std::size_t allocations = heap_calls - before;

    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(sink.calls, expected_stops);
    for (std::size_t k = 0; k < kind.size(); ++k)
        EXPECT_GT(done[k], 100u) << kind[k] << " hardly ran";
    for (std::size_t l = 0; l < lists; ++l) {
        std::string err;
        auto walked = list_walk(list[l], &err);
        EXPECT_EQ(err, "");
        std::size_t want = 0;
        for (int i : in)
            want += i == static_cast<int>(l) ? 1 : 0;
        EXPECT_EQ(walked.size(), want) << "list " << l;
    }
}

} // namespace
