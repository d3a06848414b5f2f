// SPDX-License-Identifier: BSD-2-Clause
#include "examples/live/dns_match.h"

#include <ares.h>
#include <strings.h>

#include <cstring>

#include "examples/live/dns_layout.h"
#include "examples/live/dns_reply_walk.h"
#include "examples/live/dns_wire.h"

// Sorts a datagram into a verdict for one query, and gives verdicts printable names. The checks go
// from the header to the question to the whole message, and the first that fails decides. Their
// order matters: the length check must precede the header reads, and the question must parse
// before its type and class are read.
const char* dns_verdict_name(dns_verdict v)
{
    switch (v) {
    case dns_verdict::reply: return "reply";
    case dns_verdict::too_short: return "too short";
    case dns_verdict::wrong_id: return "wrong ID";
    case dns_verdict::not_a_response: return "not a response";
    case dns_verdict::wrong_question: return "wrong question";
    case dns_verdict::wrong_case: return "wrong case";
    case dns_verdict::malformed: return "malformed";
    }
    return "?";
}

dns_verdict dns_match(const unsigned char* msg, std::size_t len, std::uint16_t id,
                      const dns_question& q)
{
    if (len < dns_header_size)
        return dns_verdict::too_short;
    if (dns_get16(msg + dns_id_at) != id)
        return dns_verdict::wrong_id;
    const unsigned flags = dns_get16(msg + dns_flags_at);
    if ((flags & dns_flag_qr) == 0 ||
        ((flags >> dns_opcode_shift) & dns_opcode_mask) != dns_opcode_query)
        return dns_verdict::not_a_response;
    const unsigned questions = dns_get16(msg + dns_qdcount_at);
    // With no question to compare, only a FORMERR passes: a NOERROR reply without one is
    // malformed, not wrong_question.
    if (questions == 0)
        return dns_read_reply(msg, len, dns_type_a).rcode == dns_rcode_formerr
                   ? dns_verdict::reply
                   : dns_verdict::malformed;
    if (questions != 1)
        return dns_verdict::wrong_question;
    char* name = nullptr;
    long enclen = 0;
    if (dns_name_length(msg, len, dns_header_size) == 0 ||
        ares_expand_name(msg + dns_header_size, msg, static_cast<int>(len), &name, &enclen) !=
            ARES_SUCCESS)
        return dns_verdict::malformed;
    // Both comparisons must come before the name is freed; at most one of them is true.
    const bool same_name = std::strcmp(name, q.name.c_str()) == 0;
    const bool same_but_case = !same_name && strcasecmp(name, q.name.c_str()) == 0;
    ares_free_string(name);
    // enclen counts the octets the encoded name takes, not its text: q1.example.test takes 3 + 8 +
    // 5 + 1 = 17, so fixed is 29.
    const std::size_t fixed = dns_header_size + static_cast<std::size_t>(enclen);
    if (fixed + dns_question_fixed_size > len)
        return dns_verdict::malformed;
    // Tested before the case, so a reply differing in both case and type is wrong_question.
    if ((!same_name && !same_but_case) ||
        static_cast<int>(dns_get16(msg + fixed + dns_type_at)) != q.type ||
        static_cast<int>(dns_get16(msg + fixed + dns_class_at)) != q.klass)
        return dns_verdict::wrong_question;
    if (same_but_case)
        return dns_verdict::wrong_case;
    // A truncated reply may end in mid-record, so its records are not parsed and it still counts
    // as the reply.
    if ((flags & dns_flag_tc) == 0 && dns_read_reply(msg, len, q.type).rcode < 0)
        return dns_verdict::malformed;
    return dns_verdict::reply;
}
