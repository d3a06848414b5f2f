// SPDX-License-Identifier: BSD-2-Clause
#include "tests/live/dns_reply.h"

#include <arpa/inet.h>

#include <ares.h>

#include <cstdint>
#include <cstring>

using bytes = std::vector<unsigned char>;

#ifdef OUTBOUND_LIVE_ARES_DNS_RECORD

namespace {

// The query's OPT record, or null.
const ares_dns_rr_t* opt_of(const ares_dns_record_t* rec)
{
    const std::size_t n = ares_dns_record_rr_cnt(rec, ARES_SECTION_ADDITIONAL);
    for (std::size_t i = 0; i < n; ++i) {
        const ares_dns_rr_t* rr = ares_dns_record_rr_get_const(rec, ARES_SECTION_ADDITIONAL, i);
        if (ares_dns_rr_get_type(rr) == ARES_REC_TYPE_OPT)
            return rr;
    }
    return nullptr;
}

// Adds one answer with a TTL of 60 seconds. The address ends in i + 1, so that answers differ: the
// first ends in 1, the third in 3.
bool add_address(ares_dns_record_t* r, const char* name, ares_dns_rec_type_t type, int i)
{
    ares_dns_rr_t* rr = nullptr;
    if (ares_dns_record_rr_add(&rr, r, ARES_SECTION_ANSWER, name, type, ARES_CLASS_IN, 60) !=
        ARES_SUCCESS)
        return false;
    if (type == ARES_REC_TYPE_AAAA) {
        ares_in6_addr a{};
        a._S6_un._S6_u8[15] = static_cast<unsigned char>(i + 1);
        return ares_dns_rr_set_addr6(rr, ARES_RR_AAAA_ADDR, &a) == ARES_SUCCESS;
    }
    in_addr a{};
    // s_addr is held in network byte order.
    a.s_addr = htonl(0x7f000000u + static_cast<unsigned>(i + 1));
    return ares_dns_rr_set_addr(rr, ARES_RR_A_ADDR, &a) == ARES_SUCCESS;
}

} // namespace

// Builds the reply as a c-ares record and serializes it. Each step runs only while ok holds, so a
// failure falls through to the common cleanup and gives an empty vector.
std::vector<unsigned char> make_reply(const std::vector<unsigned char>& query,
                                      const reply_shape& shape)
{
    ares_dns_record_t* q = nullptr;
    if (ares_dns_parse(query.data(), query.size(), 0, &q) != ARES_SUCCESS)
        return {};
    const char* name = nullptr;
    ares_dns_rec_type_t type{};
    ares_dns_class_t klass{};
    ares_dns_record_t* r = nullptr;
    unsigned short flags = ARES_FLAG_QR | ARES_FLAG_RD | ARES_FLAG_RA;
    if (shape.truncated)
        flags |= ARES_FLAG_TC;
    // name points into q, so q has to outlive the building of r.
    bool ok = ares_dns_record_query_get(q, 0, &name, &type, &klass) == ARES_SUCCESS &&
              ares_dns_record_create(&r, ares_dns_record_get_id(q), flags, ARES_OPCODE_QUERY,
                                     static_cast<ares_dns_rcode_t>(shape.rcode)) == ARES_SUCCESS;
    if (ok && shape.with_question)
        ok = ares_dns_record_query_add(r, name, type, klass) == ARES_SUCCESS;
    for (int i = 0; ok && i < shape.answers; ++i)
        ok = add_address(r, name, type, i);
    // An OPT record goes only into replies to queries that carried one.
    if (ok && shape.with_opt && opt_of(q) != nullptr) {
        ares_dns_rr_t* opt = nullptr;
        ok = ares_dns_record_rr_add(&opt, r, ARES_SECTION_ADDITIONAL, "", ARES_REC_TYPE_OPT,
                                    ARES_CLASS_IN, 0) == ARES_SUCCESS &&
             ares_dns_rr_set_u16(opt, ARES_RR_OPT_UDP_SIZE, 1232) == ARES_SUCCESS;
    }
    unsigned char* buf = nullptr;
    std::size_t len = 0;
    ok = ok && ares_dns_write(r, &buf, &len) == ARES_SUCCESS;
    // r is still null here if the record could not be created.
    ares_dns_record_destroy(r);
    ares_dns_record_destroy(q);
    if (!ok)
        return {};
    // Copied out because buf belongs to c-ares and has to go back through ares_free_string.
    bytes out(buf, buf + len);
    ares_free_string(buf);
    return out;
}

// Returns -1 for a query that does not parse, 0 for one without an OPT record, else the payload
// size it advertises.
int query_udp_size(const std::vector<unsigned char>& query)
{
    ares_dns_record_t* q = nullptr;
    if (ares_dns_parse(query.data(), query.size(), 0, &q) != ARES_SUCCESS)
        return -1;
    const ares_dns_rr_t* opt = opt_of(q);
    // opt points into q, so the size is read before q is destroyed.
    const int size = opt == nullptr ? 0 : ares_dns_rr_get_u16(opt, ARES_RR_OPT_UDP_SIZE);
    ares_dns_record_destroy(q);
    return size;
}

#else

namespace {

constexpr unsigned type_aaaa = 28;
constexpr unsigned type_opt = 41;

// Reads high byte first: 0x04, 0xd0 gives 1232. The caller makes sure that two bytes are there.
unsigned get16(const unsigned char* p)
{
    return static_cast<unsigned>(p[0]) << 8 | p[1];
}

// Appends the low 16 bits, high byte first.
void put16(bytes& m, unsigned v)
{
    m.push_back(static_cast<unsigned char>(v >> 8));
    m.push_back(static_cast<unsigned char>(v));
}

// Where the query's one question ends, or 0; its name is written in
// plain labels, as c-ares writes queries.
std::size_t question_end(const bytes& q)
{
    // The header takes 12 bytes, with the question count at offset 4.
    if (q.size() < 12 || get16(&q[4]) != 1)
        return 0;
    std::size_t at = 12;
    while (at < q.size() && q[at] != 0) {
        // A label holds at most 63 bytes; larger values include compression pointers, which are
        // not followed here.
        if (q[at] > 63)
            return 0;
        at += 1u + q[at];
    }
    // at stands on the name's closing zero; 5 bytes cover that, the type and the class. Labels of
    // 1 and 2 bytes move it from 12 to 14 to 17, so the end is 22. A name that runs off the query
    // fails this test too.
    return at + 5 <= q.size() ? at + 5 : 0;
}

// The OPT record right after the question, as the component writes it:
// root name, type, then the payload size in the class field.
int opt_size(const bytes& q, std::size_t at)
{
    // Offset 10 holds the additional count. at must come from a successful question_end, which
    // guarantees a full header.
    if (get16(&q[10]) == 0)
        return 0;
    // 11 bytes are the fixed part of the record: name 1, type 2, class 2, TTL 4, data length 2.
    if (q.size() < at + 11 || q[at] != 0 || get16(&q[at + 1]) != type_opt)
        return -1;
    return static_cast<int>(get16(&q[at + 3]));
}

} // namespace

// Writes the reply byte by byte in wire order: ID, flags, four counts, question, answers, OPT. A
// query it cannot read gives an empty vector.
std::vector<unsigned char> make_reply(const std::vector<unsigned char>& query,
                                      const reply_shape& shape)
{
    const std::size_t end = question_end(query);
    if (end == 0 || opt_size(query, end) < 0)
        return {};
    const bool opt = shape.with_opt && opt_size(query, end) > 0;
    const bytes question(query.begin() + 12, query.begin() + static_cast<long>(end));
    // Dropping the type and class leaves the name with its closing zero.
    const bytes name(question.begin(), question.end() - 4);
    const unsigned type = get16(&question[question.size() - 4]);
    bytes m(query.begin(), query.begin() + 2); // the ID
    // Response, recursion desired and recursion available, with the low four bits of the rcode.
    unsigned flags = 0x8000 | 0x0100 | 0x0080 | (static_cast<unsigned>(shape.rcode) & 0xf);
    if (shape.truncated)
        flags |= 0x0200;
    put16(m, flags);
    put16(m, shape.with_question ? 1 : 0);
    put16(m, static_cast<unsigned>(shape.answers));
    put16(m, 0);
    put16(m, opt ? 1 : 0);
    if (shape.with_question)
        m.insert(m.end(), question.begin(), question.end());
    for (int i = 0; i < shape.answers; ++i) {
        // The pointer refers to offset 12, where the name starts only if the question was written;
        // otherwise each answer spells the name out.
        if (shape.with_question)
            m.insert(m.end(), {0xc0, 12}); // the question's name
        else
            m.insert(m.end(), name.begin(), name.end());
        put16(m, type);
        put16(m, 1); // IN
        m.insert(m.end(), {0, 0, 0, 60});
        const unsigned size = type == type_aaaa ? 16 : 4;
        put16(m, size);
        // 15 zeros or 3 fixed bytes, plus the last byte below, make up the size just written.
        if (type == type_aaaa)
            m.insert(m.end(), 15, 0);
        else
            m.insert(m.end(), {127, 0, 0});
        m.push_back(static_cast<unsigned char>(i + 1));
    }
    if (opt) {
        m.push_back(0); // the root
        put16(m, type_opt);
        put16(m, 1232);
        // The upper bits of the rcode travel in the OPT record: 16 puts 0 in the header flags and
        // 1 here.
        m.push_back(static_cast<unsigned char>(static_cast<unsigned>(shape.rcode) >> 4));
        m.insert(m.end(), {0, 0, 0}); // version 0, no flags
        put16(m, 0);                  // no options
    }
    return m;
}

int query_udp_size(const std::vector<unsigned char>& query)
{
    const std::size_t end = question_end(query);
    return end == 0 ? -1 : opt_size(query, end);
}

#endif
