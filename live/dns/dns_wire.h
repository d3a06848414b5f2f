/* SPDX-License-Identifier: BSD-2-Clause */
// Reading a DNS message's octets and names by hand, for the match rule
// (dns_match.h) and the walk of a reply (dns_reply_walk.h): one rule for
// how a name may be laid out, the same on every c-ares release.
#ifndef EXAMPLES_LIVE_DNS_WIRE_H
#define EXAMPLES_LIVE_DNS_WIRE_H

#include <cstddef>
#include <cstdint>

// The 16- and 32-bit numbers at p, in network order.
inline unsigned dns_get16(const unsigned char* p)
{
    return static_cast<unsigned>(p[0]) << 8 | p[1];
}
inline std::uint32_t dns_get32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(dns_get16(p)) << 16 | dns_get16(p + 2);
}

// The octets that the name at msg + at takes there (up to and including
// its first pointer, or its root label), when it is laid out as a name may
// be: labels up to the root label, dns_max_name octets at most spelled
// out, and pointers only to an offset past the header and below every one
// read so far (a prior occurrence of a name, which also rules out loops).
// 0 when it is not: cut short, too long, a reserved label kind, a pointer
// forward or into the header.
// c-ares releases differ on a pointer that leads forward (1.18 follows
// it, 1.34 refuses it), so every name is checked here before c-ares
// expands it.
std::size_t dns_name_length(const unsigned char* msg, std::size_t len, std::size_t at);

// Whether the name at msg + at, laid out, is the root.
bool dns_is_root(const unsigned char* msg, std::size_t at);

// Whether the names at msg + a and msg + b, both laid out (their
// dns_name_length is not 0), have the same labels but for the case of
// ASCII letters.
bool dns_same_name(const unsigned char* msg, std::size_t a, std::size_t b);

#endif
