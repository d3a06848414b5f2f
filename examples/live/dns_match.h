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
    too_short,      // shorter than a DNS header
    wrong_id,       // another query's ID
    not_a_response, // QR clear, or not a standard query
    wrong_question, // another name, type or class, or not one question
    malformed,      // the question does not parse
};

const char* dns_verdict_name(dns_verdict v);

// The question a query asks. `name` without the trailing dot, as c-ares
// writes and reads names; matched without regard to ASCII case.
struct dns_question {
    std::string name;
    int type;  // 1 (A), 28 (AAAA), ...
    int klass; // 1 (IN)
};

// Classifies msg against the query with this ID and question. Reads the
// header's ID, flags and counts by hand, the question through c-ares.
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

// The header's flags word; msg holds at least a header.
inline unsigned dns_flags(const unsigned char* msg)
{
    return static_cast<unsigned>(msg[2]) << 8 | msg[3];
}

// The header's RCODE and TC bit; msg holds at least a header.
inline int dns_rcode(const unsigned char* msg)
{
    return static_cast<int>(dns_flags(msg) & dns_rcode_mask);
}
inline bool dns_truncated(const unsigned char* msg)
{
    return (dns_flags(msg) & dns_flag_tc) != 0;
}

// A query message for q with this ID, recursion desired, no EDNS, built
// by c-ares; empty if c-ares refuses the name.
std::vector<unsigned char> dns_make_query(const dns_question& q, std::uint16_t id);

// The number of A or AAAA records (type) in a reply that matched, parsed
// by c-ares: the answers of that type and class IN owned by the question's
// name or by the end of a CNAME chain from it, in the order they come; 0
// for a reply without any, -1 when the message does not parse.
int dns_count_addresses(const unsigned char* msg, std::size_t len, int type);

#endif
