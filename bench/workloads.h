/* SPDX-License-Identifier: BSD-2-Clause */
// The workloads, shared by the benchmarks and the instruction-count driver.
//
// Entries come from one contiguous pool, so the figures measure the list
// and not the allocator (except std::list's own nodes). Each phase is a
// function of its own, never inlined, so that callgrind can attribute
// instructions to it.
#ifndef BENCH_WORKLOADS_H
#define BENCH_WORKLOADS_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "services/outbound_list.h"

// Distinct serviced queries for the entries to point at; nothing reads them.
struct serviced_query {
    std::uint32_t id;
};

#define BENCH_PHASE __attribute__((noinline))

// A fixed pseudo-random sequence (xorshift), the same for every variant.
inline std::vector<std::uint32_t> bench_order(std::size_t count, std::uint32_t bound)
{
    std::vector<std::uint32_t> order(count);
    std::uint64_t x = 0x9e3779b97f4a7c15u;
    for (auto& o : order) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        o = static_cast<std::uint32_t>(x % bound);
    }
    return order;
}

// Churn: K entries outstanding. A cycle withdraws the entry in a
// pseudo-random slot (any position in the list) and links the spare entry
// in its place; the withdrawn one becomes the spare.
template <class V>
struct churn_state {
    using entry = typename V::entry;
    static constexpr std::size_t order_len = 4096; // a power of two

    std::vector<serviced_query> queries;
    std::vector<entry> pool;   // K + 1 entries
    std::vector<entry*> slots; // the K linked ones
    entry* spare = nullptr;
    std::vector<std::uint32_t> order;
    std::size_t step = 0;
    typename V::list list;

    explicit churn_state(std::size_t k)
        : queries(k + 1), pool(k + 1), slots(k),
          order(bench_order(order_len, static_cast<std::uint32_t>(k)))
    {
        V::init(list);
        for (std::size_t i = 0; i <= k; ++i) {
            queries[i].id = static_cast<std::uint32_t>(i);
            pool[i].qsent = &queries[i];
            pool[i].qstate = nullptr;
        }
        for (std::size_t i = 0; i < k; ++i) {
            slots[i] = &pool[i];
            V::insert(list, pool[i]);
        }
        spare = &pool[k];
    }
    ~churn_state() { V::clear(list); }
    churn_state(const churn_state&) = delete;
    churn_state& operator=(const churn_state&) = delete;
};

template <class V>
BENCH_PHASE void phase_churn(churn_state<V>& s, std::size_t cycles)
{
    for (std::size_t c = 0; c < cycles; ++c) {
        std::uint32_t j = s.order[s.step++ & (churn_state<V>::order_len - 1)];
        typename V::entry* out = s.slots[j];
        V::remove(s.list, *out);
        V::insert(s.list, *s.spare);
        s.slots[j] = s.spare;
        s.spare = out;
    }
}

// Burst: link N entries into an empty list, then withdraw them all; or,
// for the per-operation counts, withdraw half one by one first.
template <class V>
struct burst_state {
    std::vector<serviced_query> queries;
    std::vector<typename V::entry> pool;
    std::vector<std::uint32_t> order; // a permutation of 0..N-1
    typename V::list list;

    explicit burst_state(std::size_t n) : queries(n), pool(n), order(n)
    {
        V::init(list);
        for (std::size_t i = 0; i < n; ++i) {
            queries[i].id = static_cast<std::uint32_t>(i);
            pool[i].qsent = &queries[i];
            pool[i].qstate = nullptr;
            order[i] = static_cast<std::uint32_t>(i);
        }
        std::vector<std::uint32_t> r = bench_order(n, static_cast<std::uint32_t>(n));
        for (std::size_t i = n; i > 1; --i) // shuffle
            std::swap(order[i - 1], order[r[i - 1] % i]);
    }
    ~burst_state() { V::clear(list); }
    burst_state(const burst_state&) = delete;
    burst_state& operator=(const burst_state&) = delete;
};

template <class V>
BENCH_PHASE void phase_insert(burst_state<V>& s)
{
    for (auto& e : s.pool)
        V::insert(s.list, e);
}

// Withdraws the entries of the first `count` places of the permutation.
template <class V>
BENCH_PHASE void phase_remove(burst_state<V>& s, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        V::remove(s.list, s.pool[s.order[i]]);
}

template <class V>
BENCH_PHASE void phase_clear(burst_state<V>& s)
{
    V::clear(s.list);
}

#endif
