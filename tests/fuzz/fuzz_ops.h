/* SPDX-License-Identifier: BSD-2-Clause */
// Turns arbitrary bytes into operations on a few outbound lists and runs
// them against the reference model. Used by the fuzzer and by the test
// that replays its corpus, so that every input found stays a test.
#ifndef TESTS_FUZZ_FUZZ_OPS_H
#define TESTS_FUZZ_FUZZ_OPS_H

#include <cstddef>
#include <cstdint>
#include <string>

// Each operation takes two bytes:
//   byte 0, bits 0-2: kind, the row of model_ops (tests/list_model.h);
//                     codes past the table wrap around to its first rows
//                     (with six kinds, 6 and 7 are insert and remove
//                     again, so that lists grow)
//           bit 3:    release the entry once withdrawn
//           bits 4-5: list (modulo fuzz_lists)
//           bits 6-7: what a remove's stop call does (model_stop: plain,
//                     withdraw next, withdraw prev, insert fresh)
//   byte 1:           slot (modulo fuzz_slots)
// A trailing odd byte is ignored. Returns an empty string when the lists
// matched the model throughout, else the operation and what went wrong.
constexpr unsigned fuzz_lists = 3;
constexpr unsigned fuzz_slots = 16;
std::string run_fuzz_ops(const std::uint8_t* data, std::size_t size);

#endif
