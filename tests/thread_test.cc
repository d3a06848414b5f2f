// SPDX-License-Identifier: BSD-2-Clause
// The module keeps no shared state: threads that each drive lists and
// entries of their own, with their own recording stop call, never meet.
// Run under ThreadSanitizer in CI, which reports any access they share.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/list_model.h"

namespace {

constexpr unsigned thread_count = 8;
constexpr int ops_per_thread = 20000;

// One thread's run: its own model, lists, entries and stop calls.
std::string run_thread(std::uint64_t seed, std::size_t* stops)
{
    list_model m(2, 12);
    std::mt19937_64 rng(seed);
    for (int i = 0; i < ops_per_thread; ++i) {
        const model_op op = random_model_op(rng, m);
        std::string err = m.apply(op);
        if (!err.empty())
            return "operation " + std::to_string(i) + ", " + to_string(op) + ": " + err;
    }
    *stops = m.stop_calls();
    return {};
}

TEST(thread_test, threads_with_their_own_lists_do_not_interfere)
{
    std::vector<std::string> errors(thread_count);
    std::vector<std::size_t> stops(thread_count, 0);
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < thread_count; ++t)
        threads.emplace_back([t, &errors, &stops] { errors[t] = run_thread(1000 + t, &stops[t]); });
    for (std::thread& th : threads)
        th.join();
    for (unsigned t = 0; t < thread_count; ++t) {
        EXPECT_EQ(errors[t], "") << "thread " << t;
        EXPECT_GT(stops[t], static_cast<std::size_t>(ops_per_thread / 4)) << "thread " << t;
    }
}

} // namespace
