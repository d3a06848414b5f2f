// SPDX-License-Identifier: BSD-2-Clause
#include "tests/fuzz/fuzz_ops.h"

#include "tests/list_model.h"

// Applies operations decoded from the input to a single list_model, so each one acts on the state
// the earlier ones left, and stops at the first mismatch.
std::string run_fuzz_ops(const std::uint8_t* data, std::size_t size)
{
    list_model m(fuzz_lists, fuzz_slots);
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        model_op op{};
        // Byte 0xF9 decodes as remove, release, list 3 % 3 = 0 and insert_fresh.
        op.kind = model_ops[(data[i] & 7u) % model_op_kinds].kind;
        op.release = (data[i] & 8u) != 0;
        op.list = static_cast<unsigned>((data[i] >> 4) & 3u) % fuzz_lists;
        op.stop = static_cast<model_stop>(data[i] >> 6);
        op.slot = data[i + 1] % fuzz_slots;
        std::string err = m.apply(op);
        if (!err.empty())
            return "operation " + std::to_string(i / 2) + ", " + to_string(op) + ": " + err;
    }
    return {};
}
