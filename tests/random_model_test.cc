// SPDX-License-Identifier: BSD-2-Clause
// Long random runs of every operation against the reference model, on
// several lists whose entries move between them.
#include <gtest/gtest.h>

#include <cstdint>

#include "tests/list_model.h"

namespace {

constexpr unsigned list_count = 4;
constexpr unsigned slot_count = 48;
constexpr int ops_per_seed = 150000;

class random_model_test : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(random_model_test, matches_the_model)
{
    const std::uint64_t seed = GetParam();
    std::mt19937_64 rng(seed);
    list_model m(list_count, slot_count);
    int applied = 0;
    for (int i = 0; i < ops_per_seed; ++i) {
        const model_op op = random_model_op(rng, m);
        bool did = false;
        const std::string err = m.apply(op, &did);
        ASSERT_TRUE(err.empty()) << "seed " << seed << ", operation " << i << ", " << to_string(op)
                                 << ": " << err;
        applied += did ? 1 : 0;
    }
    // The run did exercise the list, not mostly skipped operations.
    EXPECT_GT(applied, ops_per_seed * 9 / 10);
    EXPECT_GT(m.stop_calls(), static_cast<std::size_t>(ops_per_seed / 3));
}

INSTANTIATE_TEST_SUITE_P(seeds, random_model_test,
                         ::testing::Values(1u, 2u, 20261222u, 0x5eedf00du));

} // namespace
