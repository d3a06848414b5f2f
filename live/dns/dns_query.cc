// SPDX-License-Identifier: BSD-2-Clause
#include "live/dns/dns_query.h"

#include <ares.h>

#include "live/dns/dns_layout.h"
#include "live/dns/dns_wire.h"

// OUTBOUND_LIVE_ARES_DNS_RECORD is set by the build when the installed
// c-ares has its DNS record interface (1.22 and later): queries are then
// written through ares_dns_record_t. Older c-ares has only
// ares_create_query, which newer releases mark deprecated. This is the one
// place in the message code that differs with the c-ares interface.

std::string dns_mixed_case(const std::string& name, const unsigned char* random,
                           std::size_t random_len)
{
    std::string out = name;
    dns_mix_case(&out, random, random_len);
    return out;
}

void dns_mix_case(std::string* name, const unsigned char* random, std::size_t random_len)
{
    const std::size_t letters = random_len * 8;
    std::size_t letter = 0;
    for (char& c : *name) {
        // A letter of either case is one of 'a'..'z' with bit 0x20 set (the
        // one bit a letter and its capital differ in): a test, not
        // dns_lower's lower-casing, and one instruction on this hot path.
        const auto lower = static_cast<unsigned char>(static_cast<unsigned char>(c) | 0x20);
        if (lower < 'a' || lower > 'z')
            continue;
        if (letter == letters)
            break;
        const unsigned upper = random[letter / 8] >> (letter % 8) & 1;
        ++letter;
        c = static_cast<char>(lower ^ (upper << 5));
    }
}

namespace {

// The octets of an OPT record that ends a message, from its owner (the
// root) to its RDLENGTH.
constexpr std::size_t opt_fixed = 1 + dns_rr_fixed_size;

// True if m ends with an OPT record without options, as c-ares writes it.
bool ends_with_bare_opt(const std::vector<unsigned char>& m)
{
    return m.size() >= dns_header_size + opt_fixed && m[m.size() - opt_fixed] == 0 &&
           (m[m.size() - opt_fixed + 1 + dns_type_at] << 8 |
            m[m.size() - opt_fixed + 2 + dns_type_at]) == dns_type_opt &&
           m[m.size() - 2] == 0 && m[m.size() - 1] == 0;
}

// Sets DO in the OPT record that ends m: the high bit of the flags, the
// TTL's last two octets (RFC 6891, 6.1.3). m empty if there is none.
void set_dnssec_ok(std::vector<unsigned char>* m)
{
    if (!ends_with_bare_opt(*m)) {
        m->clear();
        return;
    }
    (*m)[m->size() - opt_fixed + 1 + dns_ttl_at + 2] |= dns_opt_flag_do;
}

// Appends an option of `len` octets at `data` to the OPT record that ends
// m, as c-ares wrote it (the root, its fixed part, then its data), and
// adds them to its RDLENGTH; false, m left alone, if m does not end with
// an OPT record whose data is `opt_data` octets long.
bool add_option(std::vector<unsigned char>& m, std::size_t opt_data, unsigned code,
                const unsigned char* data, std::size_t len)
{
    const std::size_t opt = 1 + dns_rr_fixed_size + opt_data;
    if (m.size() < dns_header_size + opt)
        return false;
    const std::size_t at = m.size() - opt; // the OPT record's owner
    const unsigned char* fixed = m.data() + at + 1;
    if (m[at] != 0 || dns_get16(fixed + dns_type_at) != dns_type_opt ||
        dns_get16(fixed + dns_rdlength_at) != opt_data)
        return false;
    const std::size_t rdlength = opt_data + dns_option_fixed_size + len;
    m[at + 1 + dns_rdlength_at] = static_cast<unsigned char>(rdlength >> 8);
    m[at + 1 + dns_rdlength_at + 1] = static_cast<unsigned char>(rdlength & 0xff);
    const unsigned char head[dns_option_fixed_size] = {
        static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code & 0xff),
        static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len & 0xff)};
    m.insert(m.end(), head, head + dns_option_fixed_size);
    if (len != 0)
        m.insert(m.end(), data, data + len);
    return true;
}

// The cookie option after the OPT record c-ares wrote, with no option.
void add_cookie(std::vector<unsigned char>* out, const unsigned char* cookie,
                std::size_t cookie_len)
{
    if (cookie_len != 0 && !out->empty() &&
        !add_option(*out, 0, dns_option_cookie, cookie, cookie_len))
        out->clear();
}

} // namespace

#ifdef OUTBOUND_LIVE_ARES_DNS_RECORD

void dns_write_query(const dns_question& q, std::uint16_t id, std::uint16_t udp_size,
                     std::vector<unsigned char>* out, bool dnssec_ok, const unsigned char* cookie,
                     std::size_t cookie_len)
{
    out->clear();
    ares_dns_record_t* rec = nullptr;
    if (ares_dns_record_create(&rec, id, ARES_FLAG_RD, ARES_OPCODE_QUERY, ARES_RCODE_NOERROR) !=
        ARES_SUCCESS)
        return;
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
        return;
    out->assign(buf, buf + len);
    ares_free_string(buf);
    if (udp_size != 0) {
        if (dnssec_ok)
            set_dnssec_ok(out);
        add_cookie(out, cookie, cookie_len);
    }
}

#else

void dns_write_query(const dns_question& q, std::uint16_t id, std::uint16_t udp_size,
                     std::vector<unsigned char>* out, bool dnssec_ok, const unsigned char* cookie,
                     std::size_t cookie_len)
{
    out->clear();
    unsigned char* buf = nullptr;
    int len = 0;
    // A max_udp_size other than 0 adds the OPT record.
    if (ares_create_query(q.name.c_str(), q.klass, q.type, id, 1, &buf, &len, udp_size) !=
        ARES_SUCCESS)
        return;
    out->assign(buf, buf + len);
    ares_free_string(buf);
    if (udp_size != 0) {
        if (dnssec_ok)
            set_dnssec_ok(out);
        add_cookie(out, cookie, cookie_len);
    }
}

#endif

std::vector<unsigned char> dns_make_query(const dns_question& q, std::uint16_t id,
                                          std::uint16_t udp_size, bool dnssec_ok,
                                          const unsigned char* cookie, std::size_t cookie_len)
{
    std::vector<unsigned char> out;
    dns_write_query(q, id, udp_size, &out, dnssec_ok, cookie, cookie_len);
    return out;
}

std::vector<unsigned char> dns_make_tcp_query(const dns_question& q, std::uint16_t id, bool edns,
                                              bool pad, bool dnssec_ok, const unsigned char* cookie,
                                              std::size_t cookie_len)
{
    if (!edns)
        return dns_make_query(q, id);
    std::vector<unsigned char> m = dns_make_query(q, id, dns_edns_udp_size, dnssec_ok);
    std::size_t data = 0; // the OPT record's, so far
    if (!add_option(m, data, dns_option_tcp_keepalive, nullptr, 0))
        return {};
    data += dns_option_fixed_size;
    if (cookie_len != 0) {
        add_option(m, data, dns_option_cookie, cookie, cookie_len);
        data += dns_option_fixed_size + cookie_len;
    }
    if (!pad)
        return m;
    constexpr std::size_t block = 128;
    constexpr unsigned padding_option = 12;
    const std::size_t with = m.size() + dns_option_fixed_size;
    const std::size_t fill = (block - with % block) % block;
    const std::vector<unsigned char> zeros(fill, 0);
    add_option(m, data, padding_option, zeros.data(), fill);
    return m;
}
