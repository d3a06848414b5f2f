#include "examples/live/dns_match.h"

#include <ares.h>
#include <arpa/nameser.h>

#include <strings.h>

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

namespace {

constexpr std::size_t header_size = 12;

unsigned get16(const unsigned char* p)
{
    return static_cast<unsigned>(p[0]) << 8 | p[1];
}

} // namespace

dns_verdict dns_match(const unsigned char* msg, std::size_t len, std::uint16_t id,
                      const dns_question& q)
{
    if (len < header_size)
        return dns_verdict::too_short;
    if (get16(msg) != id)
        return dns_verdict::wrong_id;
    const unsigned flags = get16(msg + 2);
    const unsigned opcode = (flags >> 11) & 0xf;
    if ((flags & 0x8000) == 0 || opcode != 0)
        return dns_verdict::not_a_response;
    if (get16(msg + 4) != 1)
        return dns_verdict::wrong_question;
    char* name = nullptr;
    long enclen = 0;
    if (ares_expand_name(msg + header_size, msg, static_cast<int>(len), &name, &enclen) !=
        ARES_SUCCESS)
        return dns_verdict::malformed;
    const bool same_name = strcasecmp(name, q.name.c_str()) == 0;
    ares_free_string(name);
    const std::size_t fixed = header_size + static_cast<std::size_t>(enclen);
    if (fixed + 4 > len)
        return dns_verdict::malformed;
    if (!same_name || static_cast<int>(get16(msg + fixed)) != q.type ||
        static_cast<int>(get16(msg + fixed + 2)) != q.klass)
        return dns_verdict::wrong_question;
    return dns_verdict::reply;
}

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
