/* SPDX-License-Identifier: BSD-2-Clause */
// The component's random draws: query IDs and the case of names, from the
// kernel's generator through the component's buffer (outnet_random), which
// one getrandom fills for hundreds of serviced queries; each octet is
// handed out once. A getrandom that fails ends the program.
#ifndef LIVE_OUTNET_RANDOM_H
#define LIVE_OUTNET_RANDOM_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "live/outnet/internal.h"

// `len` octets into `out`.
void random_bytes(outnet_random* random, void* out, std::size_t len);

// A query ID.
std::uint16_t random_id(outnet_random* random);

// A new query's ID, and its name's letters put in a case of chance, one
// bit each (a name has at most 253 characters), in place: both from one
// draw.
std::uint16_t random_id_and_case(outnet_random* random, std::string* name);

#endif
