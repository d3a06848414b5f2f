/* SPDX-License-Identifier: BSD-2-Clause */
// The query writer of the live outside-network component: the question a
// query asks, its name in a case of chance, and the query message, written
// by c-ares.
#ifndef EXAMPLES_LIVE_DNS_QUERY_H
#define EXAMPLES_LIVE_DNS_QUERY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The question a query asks. `name` without the trailing dot, as c-ares
// writes and reads names, and in the case it is sent in: a reply must
// carry exactly that case.
struct dns_question {
    std::string name;
    int type;  // 1 (A), 28 (AAAA), ...
    int klass; // 1 (IN)
};

// A query message for q with this ID, recursion desired, built by c-ares;
// empty if c-ares refuses the name. With a udp_size, it carries an OPT
// record advertising that many octets (EDNS version 0, no flags but DO
// with `dnssec_ok`: RFC 3225, 3), with a COOKIE option (RFC 7873, 4) of
// the cookie_len octets at `cookie` when cookie_len is not 0 (a client
// cookie, then the server's if one is held: 8, or 16 to 40 octets), and
// no other option; without, no EDNS at all.
std::vector<unsigned char> dns_make_query(const dns_question& q, std::uint16_t id,
                                          std::uint16_t udp_size = 0, bool dnssec_ok = false,
                                          const unsigned char* cookie = nullptr,
                                          std::size_t cookie_len = 0);

// dns_make_query into `out`, which keeps its storage for the next.
void dns_write_query(const dns_question& q, std::uint16_t id, std::uint16_t udp_size,
                     std::vector<unsigned char>* out, bool dnssec_ok = false,
                     const unsigned char* cookie = nullptr, std::size_t cookie_len = 0);

// The message a query sends over TCP: with `edns`, dns_make_query's with
// an OPT record of dns_edns_udp_size that carries an empty
// edns-tcp-keepalive option, so that the server may say how long it keeps
// the connection (RFC 7828), then the COOKIE option if cookie_len is not
// 0; without, no EDNS at all. The options' octets are written here, after
// c-ares has written the OPT record, on every c-ares release: 1.18 has no
// record interface to write options with. With `pad` (DNS over TLS) and
// `edns`, an EDNS padding option (12) after them brings the message to a
// multiple of 128 octets (RFC 8467). With `edns` and `dnssec_ok`, the OPT
// record has DO set.
std::vector<unsigned char> dns_make_tcp_query(const dns_question& q, std::uint16_t id, bool edns,
                                              bool pad = false, bool dnssec_ok = false,
                                              const unsigned char* cookie = nullptr,
                                              std::size_t cookie_len = 0);

// `name` with the case of its ASCII letters drawn from `random`: the n-th
// letter is upper case when bit n (bit n % 8 of octet n / 8) is set, lower
// case when it is clear, and kept as it is once the bits run out. Other
// characters are left alone. The query then carries 0x20 bits that a
// spoofed reply must guess as well as its ID.
std::string dns_mixed_case(const std::string& name, const unsigned char* random,
                           std::size_t random_len);

// dns_mixed_case in place: `name`'s letters take the case drawn.
void dns_mix_case(std::string* name, const unsigned char* random, std::size_t random_len);

#endif
