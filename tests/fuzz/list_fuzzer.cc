// SPDX-License-Identifier: BSD-2-Clause
// libFuzzer entry point: any mismatch with the reference model, and any
// sanitizer report, is a crash.
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/fuzz_ops.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string err = run_fuzz_ops(data, size);
    if (!err.empty()) {
        (void)std::fprintf(stderr, "outbound list differs from the model: %s\n", err.c_str());
        std::abort();
    }
    return 0;
}
