// SPDX-License-Identifier: BSD-2-Clause
#include "live/dns/dns_reply_walk.h"

#include <cassert>
#include <cstdint>
#include <initializer_list>

#include "live/dns/dns_layout.h"
#include "live/dns/dns_wire.h"

namespace {

// What an OPT record's options say: the first edns-tcp-keepalive's
// timeout, or -1; the first COOKIE's offset and length from `p`, or a
// length of 0. False when that COOKIE is malformed: not 8 or 16 to 40
// octets, or past the record's data. An option past the data ends the
// read: nothing after it is an option.
bool read_options(const unsigned char* p, std::size_t n, int* keepalive, std::size_t* cookie_at,
                  std::size_t* cookie_len)
{
    // Seen flags, not the results, mark the first of each option: a first keepalive of a wrong
    // length leaves -1, and a later good one must not replace it.
    bool keepalive_seen = false;
    bool cookie_seen = false;
    // at never passes n, so n - at cannot wrap; one to three octets left over are ignored.
    for (std::size_t at = 0; n - at >= dns_option_fixed_size;) {
        const unsigned code = dns_get16(p + at);
        const std::size_t len = dns_get16(p + at + 2);
        at += dns_option_fixed_size;
        if (code == dns_option_cookie && !cookie_seen) {
            cookie_seen = true;
            const bool sized =
                len == dns_client_cookie_size ||
                (len >= dns_client_cookie_size + dns_server_cookie_min && len <= dns_cookie_max);
            // Tested before the general length check below, because a COOKIE past the data fails
            // the read, while another option past it only ends the read with what was found so
            // far.
            if (!sized || n - at < len)
                return false;
            *cookie_at = at;
            *cookie_len = len;
        }
        if (n - at < len)
            return true;
        if (code == dns_option_tcp_keepalive && !keepalive_seen) {
            keepalive_seen = true;
            *keepalive = len == 2 ? static_cast<int>(dns_get16(p + at)) : -1;
        }
        at += len;
    }
    return true;
}

} // namespace

namespace {

// The header's facts; the rest stays unknown.
dns_reply_facts read_header(const unsigned char* msg, std::size_t len)
{
    // -1 stands for unknown. A header_rcode still at -1 tells dns_read_reply that the message is
    // shorter than a header.
    dns_reply_facts f{false, -1, -1, -1, -1, 0, 0};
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
    // With no question or several, the octets at the header's end are not the one name asked, so
    // the address count ends as -1.
    bool counted = questions == 1;
    int addresses = 0;
    std::uint32_t extended = 0;
    int opts = 0;
    int keepalive = -1;
    std::size_t cookie_at = 0;
    std::size_t cookie_len = 0;
    // Results gather in locals and reach f only after all three sections parse; an early return
    // leaves rcode at -1, which is how callers see a failed walk.
    for (const std::size_t count_at : {dns_ancount_at, dns_nscount_at, dns_arcount_at}) {
        for (unsigned i = 0, n = dns_get16(msg + count_at); i < n; ++i) {
            // at stays within len throughout, so the checks subtract from len and cannot wrap.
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
                // A second OPT, one outside the additional section or one not owned by the root
                // fails the whole walk.
                if (++opts > 1 || count_at != dns_arcount_at || !dns_is_root(msg, at))
                    return;
                extended = dns_get32(fixed + dns_ttl_at) >> dns_opt_ttl_rcode_shift;
                if (!read_options(msg + rdata, rdlength, &keepalive, &cookie_at, &cookie_len))
                    return;
                // read_options counts from the record's data; this makes it an offset in the
                // message.
                cookie_at += rdata;
            }
            // One pass in message order: for www CNAME a, then two address records of a, the owner
            // moves to a and the count is 2. Address records of a placed before that CNAME would
            // not be counted.
            if (counted && count_at == dns_ancount_at &&
                static_cast<int>(dns_get16(fixed + dns_class_at)) == dns_class_in &&
                dns_same_name(msg, at, owner)) {
                if (rr_type == dns_type_cname) {
                    // The target becomes the next owner compared, so it must parse as a name. If
                    // it does not, counting stops and addresses ends as -1, but the walk goes on
                    // and the RCODE is still read.
                    counted = dns_name_length(msg, len, rdata) != 0;
                    owner = rdata;
                } else if (rr_type == type) {
                    ++addresses;
                }
            }
            // The next record is found from RDLENGTH, whatever the data held.
            at = rdata + rdlength;
        }
    }
    // The OPT record gives the bits above the header's four: extended 1 with header 0 is 1 << 4 =
    // 16. Without an OPT record the header's value stands alone.
    f.rcode = static_cast<int>(extended << dns_extended_rcode_shift) | f.header_rcode;
    f.addresses = counted ? addresses : -1;
    f.keepalive = keepalive;
    // cookie_at had the data's offset added even when no cookie was found, so it is put back to 0
    // here.
    f.cookie_at = cookie_len != 0 ? cookie_at : 0;
    f.cookie_len = cookie_len;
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
        // A question that does not parse leaves only the header's facts known.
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
    // The caller must have checked all this, as dns_match_reply does; a build with NDEBUG drops
    // the test, and the reads then rely on it.
    assert(f.header_rcode >= 0 && dns_get16(msg + dns_qdcount_at) == 1 && question_end <= len);
    read_records(msg, len, type, 1, question_end, f);
    return f;
}

int dns_count_addresses(const unsigned char* msg, std::size_t len, int type)
{
    // 0 means the reply parsed with no matching address; -1 means that no count could be made.
    return dns_read_reply(msg, len, type).addresses;
}
