/* SPDX-License-Identifier: BSD-2-Clause */
// How many names of each kind the live example asks under its zone:
// q0, q1, ..., answered in a datagram by every server, and big0, big1,
// ..., whose answers only fit over TCP. servers.sh reads the number from
// the line below to serve the big names, so that line keeps its form; it
// gives big name b the addresses 127.0.b+1.*, so at most 255 of them.
#ifndef EXAMPLES_LIVE_LIVE_NAMES_H
#define EXAMPLES_LIVE_LIVE_NAMES_H

constexpr unsigned live_names = 64;
static_assert(live_names >= 1 && live_names <= 255, "servers.sh has addresses for 1 to 255");

#endif
