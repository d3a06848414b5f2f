// SPDX-License-Identifier: BSD-2-Clause
// Replays every input of the fuzzer's corpus (seeds and the regression
// cases of crashes it found) against the model, in every build.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/fuzz/fuzz_ops.h"

namespace {

TEST(fuzz_corpus, every_input_matches_the_model)
{
    namespace fs = std::filesystem;
    std::size_t inputs = 0;
    for (const auto& f : fs::directory_iterator(OUTBOUND_LIST_FUZZ_CORPUS)) {
        if (!f.is_regular_file())
            continue;
        std::ifstream in(f.path(), std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
        EXPECT_EQ(run_fuzz_ops(bytes.data(), bytes.size()), "") << f.path();
        ++inputs;
    }
    EXPECT_GT(inputs, 0u) << "empty corpus at " << OUTBOUND_LIST_FUZZ_CORPUS;
}

} // namespace
