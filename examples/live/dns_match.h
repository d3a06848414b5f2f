/* SPDX-License-Identifier: BSD-2-Clause */
// Which datagrams are the reply to a query, and what they say: the match
// rule of the live outside-network component, apart from any socket so
// that it can be tested as a table.
#ifndef EXAMPLES_LIVE_DNS_MATCH_H
#define EXAMPLES_LIVE_DNS_MATCH_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What a datagram is, seen from one query.
enum class dns_verdict {
    reply,          // the reply: same ID, QR set, the same one question
                    // (or a FORMERR without a question)
    too_short,      // shorter than a DNS header
    wrong_id,       // another query's ID
    not_a_response, // QR clear, or not a standard query
    wrong_question, // another name, type or class, or not one question
    wrong_case,     // the name asked, but its letters in another case
    malformed,      // the question does not parse
};

const char* dns_verdict_name(dns_verdict v);

// The question a query asks. `name` without the trailing dot, as c-ares
// writes and reads names, and in the case it is sent in: a reply must
// carry exactly that case.
struct dns_question {
    std::string name;
    int type;  // 1 (A), 28 (AAAA), ...
    int klass; // 1 (IN)
};

// Classifies msg against the query with this ID and question. Reads the
// header's ID, flags and counts by hand, the question through c-ares. A
// server that cannot parse a query may answer FORMERR without echoing
// the question (servers that do not know EDNS often do): with the right ID
// and QR set, that is the reply too.
dns_verdict dns_match(const unsigned char* msg, std::size_t len, std::uint16_t id,
                      const dns_question& q);

// The fixed header (RFC 1035, 4.1.1): ID, flags, then the four section
// counts, two bytes each. The flags word, high bit first:
//   QR | opcode (4 bits) | AA | TC | RD | RA | Z AD CD | RCODE (4 bits)
constexpr std::size_t dns_header_size = 12;
constexpr unsigned dns_flag_qr = 0x8000;
constexpr unsigned dns_flag_tc = 0x0200;
constexpr unsigned dns_opcode_shift = 11;
constexpr unsigned dns_opcode_mask = 0xf;
constexpr unsigned dns_rcode_mask = 0xf;
constexpr int dns_rcode_formerr = 1;

// The UDP payload size that queries advertise in their EDNS(0) OPT record
// (RFC 6891): small enough not to be fragmented on common paths.
constexpr std::uint16_t dns_edns_udp_size = 1232;

// The header's flags word; msg holds at least a header.
inline unsigned dns_flags(const unsigned char* msg)
{
    return static_cast<unsigned>(msg[2]) << 8 | msg[3];
}

// The header's 4 bits of RCODE and its TC bit; msg holds at least a
// header. The whole RCODE of a reply is dns_reply_rcode's.
inline int dns_rcode(const unsigned char* msg)
{
    return static_cast<int>(dns_flags(msg) & dns_rcode_mask);
}
inline bool dns_truncated(const unsigned char* msg)
{
    return (dns_flags(msg) & dns_flag_tc) != 0;
}

// A query message for q with this ID, recursion desired, built by c-ares;
// empty if c-ares refuses the name. With a udp_size, it carries an OPT
// record advertising that many octets (EDNS version 0, no flags, no
// options); without, no EDNS at all.
std::vector<unsigned char> dns_make_query(const dns_question& q, std::uint16_t id,
                                          std::uint16_t udp_size = 0);

// The whole RCODE of a reply that matched: the header's 4 bits, and above
// them the 8 bits of extended RCODE in the OPT record's TTL (RFC 6891,
// 6.1.3) when it has one, so that BADVERS reads 16. -1 when the message
// does not parse: a record runs past its end, a name does not expand, or
// it has more than one OPT record. Reads every section by hand, the same
// with either c-ares interface: the reply may lack its question.
int dns_reply_rcode(const unsigned char* msg, std::size_t len);

// The number of A or AAAA records (type) in a reply that matched, parsed
// by c-ares: the answers of that type and class IN owned by the question's
// name or by the end of a CNAME chain from it, in the order they come,
// however many; 0 for a reply without any, -1 when the message does not
// parse or does not hold one question.
int dns_count_addresses(const unsigned char* msg, std::size_t len, int type);

// `name` with the case of its ASCII letters drawn from `random`: the n-th
// letter is upper case when bit n (bit n % 8 of octet n / 8) is set, lower
// case when it is clear, and kept as it is once the bits run out. Other
// characters are left alone. The query then carries 0x20 bits that a
// spoofed reply must guess as well as its ID.
std::string dns_mixed_case(const std::string& name, const unsigned char* random,
                           std::size_t random_len);

#endif
