// SPDX-License-Identifier: BSD-2-Clause
#include "live/dns/dns_match.h"

#include <ares.h>
#include <strings.h>

#include <cstring>

#include "live/dns/dns_layout.h"
#include "live/dns/dns_name.h"
#include "live/dns/dns_reply_walk.h"
#include "live/dns/dns_wire.h"

// Decides whether a datagram answers one given query, and gives each verdict a text. dns_match is
// dns_match_reply with no wire-form name and the facts dropped, so both run the same tests in
// order: length, ID, flags, question count, then name, type and class. The records are walked only
// after those, or at once when there is no question. Only that walk writes the facts, so after an
// earlier verdict the caller's struct is as it was.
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

namespace {

// The reply's name at the header's end against the one sent, in wire
// form; false when it is not the same octets but for the case of letters
// (a length octet is below 64, never a letter).
bool wire_names(const unsigned char* msg, std::size_t len, const unsigned char* sent,
                std::size_t sent_len, bool* same_name)
{
    // Too short for the sent name is no verdict yet: false sends the caller to the expanding path,
    // which tells malformed from wrong.
    if (len < dns_header_size + sent_len)
        return false;
    const unsigned char* p = msg + dns_header_size;
    bool exact = true;
    for (std::size_t i = 0; i < sent_len; ++i) {
        if (p[i] == sent[i])
            continue;
        if (dns_lower(p[i]) != dns_lower(sent[i]))
            return false;
        // The loop goes on, since a later octet may differ by more than case.
        exact = false;
    }
    *same_name = exact;
    return true;
}

} // namespace

bool dns_plain_name(const std::string& name)
{
    // "" passes as the root, but "." does not, for its last dot.
    return (name.empty() || name.back() != '.') &&
           dns_check_name(name).fault == dns_name_fault::none;
}

dns_verdict dns_match(const unsigned char* msg, std::size_t len, std::uint16_t id,
                      const dns_question& q)
{
    dns_reply_facts facts{};
    return dns_match_reply(msg, len, id, q, nullptr, 0, &facts);
}

dns_verdict dns_match_reply(const unsigned char* msg, std::size_t len, std::uint16_t id,
                            const dns_question& q, const unsigned char* sent, std::size_t sent_len,
                            dns_reply_facts* facts)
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
    if (questions == 0) {
        // No question, so no address counted whatever the type.
        *facts = dns_read_reply(msg, len, q.type);
        // This is the whole RCODE: a header FORMERR (1) under an extended part of 1 makes 17, and
        // a failed walk leaves -1; both are malformed.
        return facts->rcode == dns_rcode_formerr ? dns_verdict::reply : dns_verdict::malformed;
    }
    if (questions != 1)
        return dns_verdict::wrong_question;
    bool same_name = false;
    bool same_but_case = false;
    std::size_t enclen = 0;
    if (sent != nullptr && wire_names(msg, len, sent, sent_len, &same_name)) {
        // The octets sent, a name laid out as it may be, but for case.
        same_but_case = !same_name;
        enclen = sent_len;
    } else {
        // Must come before ares_expand_name, which is given only a name already found well laid
        // out.
        if (dns_name_length(msg, len, dns_header_size) == 0)
            return dns_verdict::malformed;
        char* name = nullptr;
        long expanded = 0;
        if (ares_expand_name(msg + dns_header_size, msg, static_cast<int>(len), &name, &expanded) !=
            ARES_SUCCESS)
            return dns_verdict::malformed;
        same_name = std::strcmp(name, q.name.c_str()) == 0;
        same_but_case = !same_name && strcasecmp(name, q.name.c_str()) == 0;
        ares_free_string(name);
        // The octets the name takes here in the message, not the length of its text.
        enclen = static_cast<std::size_t>(expanded);
    }
    const std::size_t fixed = dns_header_size + enclen;
    if (fixed + dns_question_fixed_size > len)
        return dns_verdict::malformed;
    if ((!same_name && !same_but_case) ||
        static_cast<int>(dns_get16(msg + fixed + dns_type_at)) != q.type ||
        static_cast<int>(dns_get16(msg + fixed + dns_class_at)) != q.klass)
        return dns_verdict::wrong_question;
    // Comes after type and class, so wrong_case means that case alone differs.
    if (same_but_case)
        return dns_verdict::wrong_case;
    *facts = dns_read_reply_after_question(msg, len, q.type, fixed + dns_question_fixed_size);
    // With TC set a failed walk is still a reply, and its facts stay at -1.
    if ((flags & dns_flag_tc) == 0 && facts->rcode < 0)
        return dns_verdict::malformed;
    return dns_verdict::reply;
}
