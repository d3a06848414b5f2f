#include "examples/live/dns_match.h"

#include <ares.h>
#ifndef OUTBOUND_LIVE_ARES_DNS_RECORD
#include <arpa/nameser.h>
#endif

#include <strings.h>

// OUTBOUND_LIVE_ARES_DNS_RECORD is set by the build when the installed
// c-ares has its DNS record interface (1.22 and later): queries are then
// written and answers read through ares_dns_record_t. Older c-ares has
// only ares_create_query and ares_parse_{a,aaaa}_reply, which newer
// releases mark deprecated. The match rule itself reads the header by hand
// and the question with ares_expand_name on both.

namespace {

#ifdef OUTBOUND_LIVE_ARES_DNS_RECORD
constexpr unsigned opcode_query = ARES_OPCODE_QUERY;
#else
constexpr unsigned opcode_query = ns_o_query;
#endif

unsigned get16(const unsigned char* p)
{
    return static_cast<unsigned>(p[0]) << 8 | p[1];
}

// Whether the question's name is laid out as a name may be: labels of up
// to 63 octets up to the root label, and pointers only to an offset below
// every one read so far (a prior occurrence), which also rules out loops.
// c-ares releases differ on a pointer that leads forward (1.18 follows it,
// 1.34 refuses it), so the rule is checked here, the same on both, before
// c-ares reads the name.
bool question_name_laid_out(const unsigned char* msg, std::size_t len)
{
    std::size_t p = dns_header_size;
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

} // namespace

const char* dns_verdict_name(dns_verdict v)
{
    switch (v) {
    case dns_verdict::reply: return "reply";
    case dns_verdict::too_short: return "too short";
    case dns_verdict::wrong_id: return "wrong ID";
    case dns_verdict::not_a_response: return "not a response";
    case dns_verdict::wrong_question: return "wrong question";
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
    if (get16(msg + 4) != 1)
        return dns_verdict::wrong_question;
    char* name = nullptr;
    long enclen = 0;
    if (!question_name_laid_out(msg, len) ||
        ares_expand_name(msg + dns_header_size, msg, static_cast<int>(len), &name, &enclen) !=
            ARES_SUCCESS)
        return dns_verdict::malformed;
    const bool same_name = strcasecmp(name, q.name.c_str()) == 0;
    ares_free_string(name);
    const std::size_t fixed = dns_header_size + static_cast<std::size_t>(enclen);
    if (fixed + 4 > len)
        return dns_verdict::malformed;
    if (!same_name || static_cast<int>(get16(msg + fixed)) != q.type ||
        static_cast<int>(get16(msg + fixed + 2)) != q.klass)
        return dns_verdict::wrong_question;
    return dns_verdict::reply;
}

#ifdef OUTBOUND_LIVE_ARES_DNS_RECORD

std::vector<unsigned char> dns_make_query(const dns_question& q, std::uint16_t id)
{
    ares_dns_record_t* rec = nullptr;
    if (ares_dns_record_create(&rec, id, ARES_FLAG_RD, ARES_OPCODE_QUERY, ARES_RCODE_NOERROR) !=
        ARES_SUCCESS)
        return {};
    const auto type = static_cast<ares_dns_rec_type_t>(q.type);
    const auto klass = static_cast<ares_dns_class_t>(q.klass);
    unsigned char* buf = nullptr;
    std::size_t len = 0;
    const bool ok = ares_dns_record_query_add(rec, q.name.c_str(), type, klass) == ARES_SUCCESS &&
                    ares_dns_write(rec, &buf, &len) == ARES_SUCCESS;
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

std::vector<unsigned char> dns_make_query(const dns_question& q, std::uint16_t id)
{
    unsigned char* buf = nullptr;
    int len = 0;
    if (ares_create_query(q.name.c_str(), q.klass, q.type, id, 1, &buf, &len, 0) != ARES_SUCCESS)
        return {};
    std::vector<unsigned char> out(buf, buf + len);
    ares_free_string(buf);
    return out;
}

int dns_count_addresses(const unsigned char* msg, std::size_t len, int type)
{
    constexpr int max = 64;
    int n = max;
    int rc = ARES_EBADRESP;
    if (type == ns_t_aaaa) {
        ares_addr6ttl ttls[max];
        rc = ares_parse_aaaa_reply(msg, static_cast<int>(len), nullptr, ttls, &n);
    } else {
        ares_addrttl ttls[max];
        rc = ares_parse_a_reply(msg, static_cast<int>(len), nullptr, ttls, &n);
    }
    if (rc == ARES_ENODATA)
        return 0;
    return rc == ARES_SUCCESS ? n : -1;
}

#endif
