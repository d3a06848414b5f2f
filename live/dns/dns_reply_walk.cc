// SPDX-License-Identifier: BSD-2-Clause
#include "live/dns/dns_reply_walk.h"

#include <cassert>
#include <cstdint>
#include <initializer_list>

#include "live/dns/dns_layout.h"
#include "live/dns/dns_wire.h"

namespace {

// The edns-tcp-keepalive timeout among an OPT record's options, or -1.
int read_keepalive(const unsigned char* p, std::size_t n)
{
    for (std::size_t at = 0; n - at >= dns_option_fixed_size;) {
        const unsigned code = dns_get16(p + at);
        const std::size_t len = dns_get16(p + at + 2);
        at += dns_option_fixed_size;
        if (n - at < len)
            return -1;
        if (code == dns_option_tcp_keepalive)
            return len == 2 ? static_cast<int>(dns_get16(p + at)) : -1;
        at += len;
    }
    return -1;
}

} // namespace

namespace {

// The header's facts; the rest stays unknown.
dns_reply_facts read_header(const unsigned char* msg, std::size_t len)
{
    dns_reply_facts f{false, -1, -1, -1, -1};
    if (len < dns_header_size)
        return f;
    const unsigned flags = dns_get16(msg + dns_flags_at);
    f.truncated = (flags & dns_flag_tc) != 0;
    f.header_rcode = static_cast<int>(flags & dns_rcode_mask);
    return f;
}

// The records from `at`, just past the questions, into f.
void read_records(const unsigned char* msg, std::size_t len, int type, unsigned questions,
                  std::size_t at, dns_reply_facts& f)
{
    // owner: the question's name, then each CNAME's target in turn.
    std::size_t owner = dns_header_size;
    bool counted = questions == 1;
    int addresses = 0;
    std::uint32_t extended = 0;
    int opts = 0;
    int keepalive = -1;
    for (const std::size_t count_at : {dns_ancount_at, dns_nscount_at, dns_arcount_at}) {
        for (unsigned i = 0, n = dns_get16(msg + count_at); i < n; ++i) {
            const std::size_t name = dns_name_length(msg, len, at);
            if (name == 0 || len - at < name + dns_rr_fixed_size)
                return;
            const unsigned char* fixed = msg + at + name;
            const int rr_type = static_cast<int>(dns_get16(fixed + dns_type_at));
            const std::size_t rdata = at + name + dns_rr_fixed_size;
            const std::size_t rdlength = dns_get16(fixed + dns_rdlength_at);
            if (len - rdata < rdlength)
                return;
            if (rr_type == dns_type_opt) {
                if (++opts > 1 || count_at != dns_arcount_at || !dns_is_root(msg, at))
                    return;
                extended = dns_get32(fixed + dns_ttl_at) >> dns_opt_ttl_rcode_shift;
                keepalive = read_keepalive(msg + rdata, rdlength);
            }
            if (counted && count_at == dns_ancount_at &&
                static_cast<int>(dns_get16(fixed + dns_class_at)) == dns_class_in &&
                dns_same_name(msg, at, owner)) {
                if (rr_type == dns_type_cname) {
                    counted = dns_name_length(msg, len, rdata) != 0;
                    owner = rdata;
                } else if (rr_type == type) {
                    ++addresses;
                }
            }
            at = rdata + rdlength;
        }
    }
    f.rcode = static_cast<int>(extended << dns_extended_rcode_shift) | f.header_rcode;
    f.addresses = counted ? addresses : -1;
    f.keepalive = keepalive;
}

} // namespace

dns_reply_facts dns_read_reply(const unsigned char* msg, std::size_t len, int type)
{
    dns_reply_facts f = read_header(msg, len);
    if (f.header_rcode < 0)
        return f;
    std::size_t at = dns_header_size;
    const unsigned questions = dns_get16(msg + dns_qdcount_at);
    for (unsigned i = 0; i < questions; ++i) {
        const std::size_t name = dns_name_length(msg, len, at);
        if (name == 0 || len - at < name + dns_question_fixed_size)
            return f;
        at += name + dns_question_fixed_size;
    }
    read_records(msg, len, type, questions, at, f);
    return f;
}

dns_reply_facts dns_read_reply_after_question(const unsigned char* msg, std::size_t len, int type,
                                              std::size_t question_end)
{
    dns_reply_facts f = read_header(msg, len);
    assert(f.header_rcode >= 0 && dns_get16(msg + dns_qdcount_at) == 1 && question_end <= len);
    read_records(msg, len, type, 1, question_end, f);
    return f;
}

int dns_count_addresses(const unsigned char* msg, std::size_t len, int type)
{
    return dns_read_reply(msg, len, type).addresses;
}
