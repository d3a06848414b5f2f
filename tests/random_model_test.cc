// Long random runs of every operation against the reference model, on
// several lists whose entries move between them.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "tests/list_model.h"

namespace {

constexpr unsigned kLists = 4;
constexpr unsigned kSlots = 48;
constexpr int kOps = 150000;

// Weighted so that lists grow to a few dozen entries and drain again.
model_op random_op(std::mt19937_64& rng, const list_model& m)
{
    std::uniform_int_distribution<unsigned> pick(0, 999);
    const unsigned r = pick(rng);
    model_op op{};
    op.list = static_cast<unsigned>(rng() % m.lists());
    op.slot = static_cast<unsigned>(rng() % m.slots());
    op.release = (rng() & 3) == 0;
    op.stop = static_cast<model_stop>(rng() % 4);
    if (r < 480)
        op.kind = model_op_kind::insert;
    else if (r < 900)
        op.kind = model_op_kind::remove;
    else if (r < 930)
        op.kind = model_op_kind::remove_null;
    else if (r < 960)
        op.kind = model_op_kind::clear;
    else if (r < 985)
        op.kind = model_op_kind::clear_release;
    else
        op.kind = model_op_kind::init;
    // Aim inserts at unlinked slots and removes at linked ones, so that few
    // operations are skipped.
    for (unsigned tries = 0; tries < m.slots(); ++tries) {
        const bool linked = m.slot_linked(op.slot % m.slots());
        if ((op.kind == model_op_kind::insert) != linked)
            break;
        op.slot++;
    }
    return op;
}

class random_model_test : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(random_model_test, matches_the_model)
{
    const std::uint64_t seed = GetParam();
    std::mt19937_64 rng(seed);
    list_model m(kLists, kSlots);
    int applied = 0;
    for (int i = 0; i < kOps; ++i) {
        const model_op op = random_op(rng, m);
        bool did = false;
        const std::string err = m.apply(op, &did);
        ASSERT_TRUE(err.empty()) << "seed " << seed << ", operation " << i << ", " << to_string(op)
                                 << ": " << err;
        applied += did ? 1 : 0;
    }
    // The run did exercise the list, not mostly skipped operations.
    EXPECT_GT(applied, kOps * 9 / 10);
    EXPECT_GT(m.stop_calls(), static_cast<std::size_t>(kOps / 3));
}

INSTANTIATE_TEST_SUITE_P(seeds, random_model_test,
                         ::testing::Values(1u, 2u, 20261222u, 0x5eedf00du));

} // namespace
