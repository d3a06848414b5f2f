// SPDX-License-Identifier: BSD-2-Clause
#include "examples/live/dns_match.h"

#include <ares.h>
#ifndef OUTBOUND_LIVE_ARES_DNS_RECORD
#include <arpa/nameser.h>
#endif

#include <strings.h>

#include <cstring>

// OUTBOUND_LIVE_ARES_DNS_RECORD is set by the build when the installed
// c-ares has its DNS record interface (1.22 and later): queries are then
// written and answers read through ares_dns_record_t. Older c-ares has
// only ares_create_query and ares_parse_{a,aaaa}_reply, which newer
// releases mark deprecated. The match rule itself reads the header by hand
// and the question with ares_expand_name on both (behind one rule for how
// a name may be laid out, see expand_name), and so does the walk of
// a reply's records that finds its whole RCODE: c-ares's own parser
// refuses a message without a question, which is how many servers that do
// not know EDNS answer a query that carries it. The older interface counts
// addresses with the same walk, since its ares_parse_*_reply stop at the
// number of entries the caller gives room for.

namespace {

#ifdef OUTBOUND_LIVE_ARES_DNS_RECORD
constexpr unsigned opcode_query = ARES_OPCODE_QUERY;
constexpr unsigned type_opt = ARES_REC_TYPE_OPT;
#else
constexpr unsigned opcode_query = ns_o_query;
constexpr unsigned type_opt = ns_t_opt;
constexpr unsigned type_cname = ns_t_cname;
constexpr unsigned class_in = ns_c_in;
#endif

unsigned get16(const unsigned char* p)
{
    return static_cast<unsigned>(p[0]) << 8 | p[1];
}

// Whether the name at msg + at is laid out as a name may be: labels of
// up to 63 octets up to the root label, and pointers only to an offset
// below every one read so far (a prior occurrence), which also rules out
// loops.
bool name_laid_out(const unsigned char* msg, std::size_t len, std::size_t at)
{
    std::size_t p = at;
    std::size_t lowest = p;
    for (;;) {
        if (p >= len)
            return false;
        const unsigned c = msg[p];
        if ((c & 0xc0) == 0xc0) {
            if (p + 1 >= len)
                return false;
            const std::size_t target = (c & 0x3fu) << 8 | msg[p + 1];
            if (target >= lowest)
                return false;
            lowest = p = target;
        } else if ((c & 0xc0) != 0) {
            return false; // the two reserved label types
        } else if (c == 0) {
            return true;
        } else {
            p += 1 + c;
        }
    }
}

// The name at msg + at, expanded by c-ares into *name (for the caller to
// free with ares_free_string), and the octets it takes there. c-ares
// releases differ on a pointer that leads forward (1.18 follows it, 1.34
// refuses it), so every name read here first passes name_laid_out: the
// same rule on all of them.
bool expand_name(const unsigned char* msg, std::size_t len, std::size_t at, char** name,
                 long* enclen)
{
    return name_laid_out(msg, len, at) &&
           ares_expand_name(msg + at, msg, static_cast<int>(len), name, enclen) == ARES_SUCCESS;
}

std::uint32_t get32(const unsigned char* p)
{
    return static_cast<std::uint32_t>(get16(p)) << 16 | get16(p + 2);
}

// The length of the name at msg + at as it is encoded there, or 0 when it
// does not expand: cut short, a label type other than plain, a pointer
// out of the message or round a loop.
std::size_t name_length(const unsigned char* msg, std::size_t len, std::size_t at)
{
    char* name = nullptr;
    long enclen = 0;
    if (!expand_name(msg, len, at, &name, &enclen))
        return 0;
    ares_free_string(name);
    return static_cast<std::size_t>(enclen);
}

// One resource record: where its owner name and its data are in the
// message, and its fixed fields.
struct resource_record {
    std::size_t owner; // cppcheck-suppress unusedStructMember
    unsigned type;
    unsigned klass; // cppcheck-suppress unusedStructMember
    std::uint32_t ttl;
    std::size_t rdata;
    std::size_t rdlength;
};

enum class section { answer = 1, authority = 2, additional = 3 };

// Walks a message past its header and questions: each(section, rr) for
// every record of the three sections in turn, while it returns true.
// False when the message does not parse (a count larger than what
// follows, a record or name that runs past the end, a name that does not
// expand, more than one OPT record) or `each` said so. Octets after the
// last record are left alone.
template <typename Each>
bool walk_records(const unsigned char* msg, std::size_t len, Each each)
{
    if (len < dns_header_size)
        return false;
    std::size_t at = dns_header_size;
    for (unsigned i = 0, n = get16(msg + 4); i < n; ++i) {
        const std::size_t name = name_length(msg, len, at);
        if (name == 0 || len - at < name + 4)
            return false;
        at += name + 4;
    }
    int opts = 0;
    for (const section s : {section::answer, section::authority, section::additional}) {
        for (unsigned i = 0, n = get16(msg + 4 + 2 * static_cast<int>(s)); i < n; ++i) {
            const std::size_t name = name_length(msg, len, at);
            if (name == 0 || len - at < name + 10)
                return false;
            const unsigned char* f = msg + at + name;
            const resource_record rr{at,           get16(f),       get16(f + 2),
                                     get32(f + 4), at + name + 10, get16(f + 8)};
            if (len - rr.rdata < rr.rdlength)
                return false;
            at = rr.rdata + rr.rdlength;
            if ((rr.type == type_opt && ++opts > 1) || !each(s, rr))
                return false;
        }
    }
    return true;
}

} // namespace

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

// The header first, by hand: a reply with TC set may be cut anywhere after
// its question, so nothing past the question is read here.
dns_verdict dns_match(const unsigned char* msg, std::size_t len, std::uint16_t id,
                      const dns_question& q)
{
    if (len < dns_header_size)
        return dns_verdict::too_short;
    if (get16(msg) != id)
        return dns_verdict::wrong_id;
    const unsigned flags = dns_flags(msg);
    if ((flags & dns_flag_qr) == 0 ||
        ((flags >> dns_opcode_shift) & dns_opcode_mask) != opcode_query)
        return dns_verdict::not_a_response;
    const unsigned questions = get16(msg + 4);
    if (questions == 0 && dns_rcode(msg) == dns_rcode_formerr)
        return dns_verdict::reply;
    if (questions != 1)
        return dns_verdict::wrong_question;
    char* name = nullptr;
    long enclen = 0;
    if (!expand_name(msg, len, dns_header_size, &name, &enclen))
        return dns_verdict::malformed;
    const bool same_name = std::strcmp(name, q.name.c_str()) == 0;
    const bool same_but_case = !same_name && strcasecmp(name, q.name.c_str()) == 0;
    ares_free_string(name);
    const std::size_t fixed = dns_header_size + static_cast<std::size_t>(enclen);
    if (fixed + 4 > len)
        return dns_verdict::malformed;
    if ((!same_name && !same_but_case) || static_cast<int>(get16(msg + fixed)) != q.type ||
        static_cast<int>(get16(msg + fixed + 2)) != q.klass)
        return dns_verdict::wrong_question;
    return same_but_case ? dns_verdict::wrong_case : dns_verdict::reply;
}

int dns_reply_rcode(const unsigned char* msg, std::size_t len)
{
    std::uint32_t extended = 0;
    const bool ok = walk_records(msg, len, [&extended](section, const resource_record& rr) {
        if (rr.type == type_opt)
            extended = rr.ttl >> 24;
        return true;
    });
    if (!ok)
        return -1;
    return static_cast<int>(extended << 4) | dns_rcode(msg);
}

std::string dns_mixed_case(const std::string& name, const unsigned char* random,
                           std::size_t random_len)
{
    std::string out = name;
    std::size_t letter = 0;
    for (char& c : out) {
        const bool upper = c >= 'A' && c <= 'Z';
        if (!upper && (c < 'a' || c > 'z'))
            continue;
        if (letter / 8 >= random_len)
            break;
        const bool set = (random[letter / 8] >> (letter % 8) & 1) != 0;
        ++letter;
        if (set != upper)
            c = static_cast<char>(c ^ 0x20);
    }
    return out;
}

#ifdef OUTBOUND_LIVE_ARES_DNS_RECORD

std::vector<unsigned char> dns_make_query(const dns_question& q, std::uint16_t id,
                                          std::uint16_t udp_size)
{
    ares_dns_record_t* rec = nullptr;
    if (ares_dns_record_create(&rec, id, ARES_FLAG_RD, ARES_OPCODE_QUERY, ARES_RCODE_NOERROR) !=
        ARES_SUCCESS)
        return {};
    const auto type = static_cast<ares_dns_rec_type_t>(q.type);
    const auto klass = static_cast<ares_dns_class_t>(q.klass);
    bool ok = ares_dns_record_query_add(rec, q.name.c_str(), type, klass) == ARES_SUCCESS;
    if (ok && udp_size != 0) {
        // The OPT record's class field is the payload size; its TTL (the
        // extended RCODE, version and flags) and its options stay zero.
        ares_dns_rr_t* opt = nullptr;
        ok = ares_dns_record_rr_add(&opt, rec, ARES_SECTION_ADDITIONAL, "", ARES_REC_TYPE_OPT,
                                    ARES_CLASS_IN, 0) == ARES_SUCCESS &&
             ares_dns_rr_set_u16(opt, ARES_RR_OPT_UDP_SIZE, udp_size) == ARES_SUCCESS;
    }
    unsigned char* buf = nullptr;
    std::size_t len = 0;
    ok = ok && ares_dns_write(rec, &buf, &len) == ARES_SUCCESS;
    ares_dns_record_destroy(rec);
    if (!ok)
        return {};
    std::vector<unsigned char> out(buf, buf + len);
    ares_free_string(buf);
    return out;
}

int dns_count_addresses(const unsigned char* msg, std::size_t len, int type)
{
    ares_dns_record_t* rec = nullptr;
    if (ares_dns_parse(msg, len, 0, &rec) != ARES_SUCCESS)
        return -1;
    const char* owner = nullptr;
    if (ares_dns_record_query_cnt(rec) != 1 ||
        ares_dns_record_query_get(rec, 0, &owner, nullptr, nullptr) != ARES_SUCCESS) {
        ares_dns_record_destroy(rec);
        return -1;
    }
    // owner: the question's name, then each CNAME's target in turn; the
    // strings live as long as rec.
    int n = 0;
    const std::size_t answers = ares_dns_record_rr_cnt(rec, ARES_SECTION_ANSWER);
    for (std::size_t i = 0; i < answers; ++i) {
        const ares_dns_rr_t* rr = ares_dns_record_rr_get_const(rec, ARES_SECTION_ANSWER, i);
        if (ares_dns_rr_get_class(rr) != ARES_CLASS_IN ||
            strcasecmp(ares_dns_rr_get_name(rr), owner) != 0)
            continue;
        const ares_dns_rec_type_t t = ares_dns_rr_get_type(rr);
        if (t == ARES_REC_TYPE_CNAME) {
            const char* target = ares_dns_rr_get_str(rr, ARES_RR_CNAME_CNAME);
            if (target != nullptr)
                owner = target;
        } else if (static_cast<int>(t) == type)
            ++n;
    }
    ares_dns_record_destroy(rec);
    return n;
}

#else

std::vector<unsigned char> dns_make_query(const dns_question& q, std::uint16_t id,
                                          std::uint16_t udp_size)
{
    unsigned char* buf = nullptr;
    int len = 0;
    // A max_udp_size other than 0 adds the OPT record.
    if (ares_create_query(q.name.c_str(), q.klass, q.type, id, 1, &buf, &len, udp_size) !=
        ARES_SUCCESS)
        return {};
    std::vector<unsigned char> out(buf, buf + len);
    ares_free_string(buf);
    return out;
}

// The same rule as with the record interface, over walk_records.
int dns_count_addresses(const unsigned char* msg, std::size_t len, int type)
{
    if (len < dns_header_size || get16(msg + 4) != 1)
        return -1;
    char* question = nullptr;
    long enclen = 0;
    if (!expand_name(msg, len, dns_header_size, &question, &enclen))
        return -1;
    // owner: the question's name, then each CNAME's target in turn.
    std::string owner = question;
    ares_free_string(question);
    int n = 0;
    const bool ok = walk_records(msg, len, [&](section s, const resource_record& rr) {
        if (s != section::answer || rr.klass != class_in)
            return true;
        char* name = nullptr;
        if (!expand_name(msg, len, rr.owner, &name, &enclen))
            return false;
        const bool owned = strcasecmp(name, owner.c_str()) == 0;
        ares_free_string(name);
        if (!owned)
            return true;
        if (rr.type == type_cname) {
            char* target = nullptr;
            if (!expand_name(msg, len, rr.rdata, &target, &enclen))
                return false;
            owner = target;
            ares_free_string(target);
        } else if (static_cast<int>(rr.type) == type) {
            ++n;
        }
        return true;
    });
    return ok ? n : -1;
}

#endif
