// SPDX-License-Identifier: BSD-2-Clause
// libFuzzer entry point over the live example's message code: any
// property the oracle does not confirm, and any sanitizer report, is a
// crash.
#include <cstdio>
#include <cstdlib>

#include "tests/fuzz/datagram_oracle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string err = check_datagram(data, size);
    if (!err.empty()) {
        (void)std::fprintf(stderr, "reply datagram: %s\n", err.c_str());
        std::abort();
    }
    return 0;
}
