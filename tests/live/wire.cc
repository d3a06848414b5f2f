// SPDX-License-Identifier: BSD-2-Clause
#include "tests/live/wire.h"

namespace {

// Builds and reads DNS messages as byte vectors for the live tests. The small builders each return
// one piece of wire format and are joined with cat into headers, questions and records. read_query
// is the strict parser behind the helpers that inspect a query and behind make_reply, which turns
// a parsed query into an answer of the requested shape. with_cookie and case_turned then alter a
// finished message. Numbers are big-endian, and get16 checks no bounds, so its callers establish
// the length first.
unsigned get16(const bytes& m, std::size_t at)
{
    return static_cast<unsigned>(m[at]) << 8 | m[at + 1];
}

void append(bytes& m, const bytes& part)
{
    m.insert(m.end(), part.begin(), part.end());
}

bool is_letter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

// Only the low 16 bits survive: 0x1234 gives 12 34 in hex.
bytes u16(unsigned v)
{
    return {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes& p : parts)
        append(out, p);
    return out;
}

// Each label is written after its length and a zero octet ends the name, so "a.bc" becomes 1 a 2 b
// c 0. A trailing dot adds nothing, and an empty string gives the root, a lone zero.
bytes wire_name(const std::string& name)
{
    bytes out;
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        out.push_back(static_cast<unsigned char>(dot - start));
        out.insert(out.end(), name.begin() + static_cast<long>(start),
                   name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

// The two top bits mark a compression pointer and leave 14 for the offset: 12, the octet just
// after the header, gives c0 0c.
bytes pointer(std::size_t offset)
{
    return {static_cast<unsigned char>(0xc0 | offset >> 8), static_cast<unsigned char>(offset)};
}

bytes header(std::uint16_t id, unsigned flags, unsigned qd, unsigned an, unsigned ns, unsigned ar)
{
    return cat({u16(id), u16(flags), u16(qd), u16(an), u16(ns), u16(ar)});
}

bytes question(const std::string& name, unsigned type, unsigned klass)
{
    return cat({wire_name(name), u16(type), u16(klass)});
}

bytes rr(const bytes& owner, unsigned type, unsigned klass, const bytes& rdata)
{
    return cat({owner,
                u16(type),
                u16(klass),
                {0, 0, 0, 60},
                u16(static_cast<unsigned>(rdata.size())),
                rdata});
}

bytes opt(unsigned udp_size, unsigned extended_rcode, const bytes& rdata)
{
    return cat({{0},
                u16(41),
                u16(udp_size),
                {static_cast<unsigned char>(extended_rcode), 0, 0, 0},
                u16(static_cast<unsigned>(rdata.size())),
                rdata});
}

bytes framed(const bytes& m)
{
    return cat({u16(static_cast<unsigned>(m.size())), m});
}

bytes nth_address(unsigned type, unsigned i)
{
    bytes a(type == 1 ? 4 : 16, 0);
    if (type == 1)
        a[0] = 127;
    a[a.size() - 2] = static_cast<unsigned char>((i + 1) >> 8);
    a[a.size() - 1] = static_cast<unsigned char>(i + 1);
    return a;
}

std::uint16_t id_of(const bytes& m)
{
    return static_cast<std::uint16_t>(get16(m, 0));
}

// Accepts exactly one question, no answer or authority records, and at most one additional record,
// which must be an OPT. On false, q may be partly filled.
bool read_query(const bytes& m, wire_query* q)
{
    if (m.size() < 12 || get16(m, 4) != 1 || get16(m, 6) != 0 || get16(m, 8) != 0)
        return false;
    q->id = static_cast<std::uint16_t>(get16(m, 0));
    q->flags = get16(m, 2);
    q->name.clear();
    std::size_t at = 12;
    while (at < m.size() && m[at] != 0) {
        if (m[at] > 63 || at + 1 + m[at] > m.size())
            return false; // a pointer, or a label past the end
        if (!q->name.empty())
            q->name += '.';
        q->name.append(m.begin() + static_cast<long>(at) + 1,
                       m.begin() + static_cast<long>(at) + 1 + m[at]);
        at += 1u + m[at];
    }
    // The name's closing zero, the type and the class take five octets.
    if (at + 5 > m.size())
        return false;
    q->type = get16(m, at + 1);
    q->klass = get16(m, at + 3);
    q->question_end = at + 5;
    q->udp_size = 0;
    q->keepalive_asked = false;
    q->dnssec_ok = false;
    const unsigned additional = get16(m, 10);
    if (additional == 0)
        return m.size() == q->question_end;
    // One OPT record: the root, type 41, the size, TTL, then options
    // (code, length, data) filling its data to the end.
    const std::size_t o = q->question_end;
    // The size test comes first because the reads after it need the 11 fixed octets of the record;
    // its data must then end exactly where the message does.
    if (additional != 1 || m.size() < o + 11 || m[o] != 0 || get16(m, o + 1) != 41 ||
        m.size() != o + 11 + get16(m, o + 9))
        return false;
    for (std::size_t p = o + 11; p < m.size();) {
        // Room for the option's own four octets is checked first, so the second subtraction cannot
        // wrap.
        if (m.size() - p < 4 || m.size() - p - 4 < get16(m, p + 2))
            return false;
        if (get16(m, p) == 11 && get16(m, p + 2) == 0)
            q->keepalive_asked = true;
        p += 4 + get16(m, p + 2);
    }
    q->udp_size = static_cast<int>(get16(m, o + 3));
    q->dnssec_ok = (m[o + 7] & 0x80) != 0; // the high bit of the TTL's flags
    return true;
}

std::string name_of(const bytes& m)
{
    wire_query q;
    return read_query(m, &q) ? q.name : std::string();
}

// -1 means the query could not be read, 0 that it has no OPT or one giving size 0.
int query_udp_size(const bytes& query)
{
    wire_query q;
    return read_query(query, &q) ? q.udp_size : -1;
}

bytes make_reply(const bytes& query, const reply_shape& shape)
{
    wire_query q;
    if (!read_query(query, &q))
        return {};
    // An OPT goes only to a query that brought one with a nonzero size.
    const bool with_opt = shape.with_opt && q.udp_size > 0;
    const unsigned rcode = static_cast<unsigned>(shape.rcode);
    // The header holds just the low four bits of the rcode; the OPT carries the rest. An rcode of
    // 16 puts 0 here and 1 there.
    const unsigned flags =
        0x8000 | (shape.truncated ? 0x0200u : 0u) | (q.flags & 0x0100) | 0x0080 | (rcode & 0xf);
    const auto answers = static_cast<unsigned>(shape.answers);
    bytes m = header(q.id, flags, shape.with_question ? 1 : 0, answers, 0,
                     (shape.pad > 0 ? 1 : 0) + (with_opt ? 1 : 0));
    if (shape.with_question)
        append(m, question(q.name, q.type, q.klass));
    // Without a question there is no earlier copy of the name to refer to, so the owner is spelled
    // out.
    const bytes owner = shape.with_question ? at_question : wire_name(q.name);
    for (unsigned i = 0; i < answers; ++i)
        append(m, rr(owner, q.type, q.klass, nth_address(q.type, i)));
    if (shape.pad > 0) // type NULL (10), any data
        append(m, rr(owner, 10, q.klass, bytes(shape.pad, 0x5a)));
    if (with_opt)
        append(m, opt(1232, rcode >> 4));
    return m;
}

bytes query_cookie(const bytes& query)
{
    wire_query q;
    if (!read_query(query, &q) || q.udp_size == 0)
        return {};
    // read_query has already checked that every option fits, so the lengths can be followed as
    // they are.
    for (std::size_t p = q.question_end + 11; p + 4 <= query.size();) {
        const std::size_t len = get16(query, p + 2);
        if (get16(query, p) == 10)
            return bytes(query.begin() + static_cast<long>(p + 4),
                         query.begin() + static_cast<long>(p + 4 + len));
        p += 4 + len;
    }
    return {};
}

// Appends an OPT and raises the additional count to match. Only the rcode's upper bits are
// written; the header's low four stay as m has them.
bytes with_cookie(bytes m, const bytes& cookie, unsigned rcode)
{
    const bytes option = cookie.empty()
                             ? bytes{}
                             : cat({u16(10), u16(static_cast<unsigned>(cookie.size())), cookie});
    append(m, opt(1232, rcode >> 4, option));
    const unsigned ar = get16(m, 10) + 1;
    m[10] = static_cast<unsigned char>(ar >> 8);
    m[11] = static_cast<unsigned char>(ar);
    return m;
}

bytes case_turned(bytes m, bool first_only)
{
    // Walks the first name after the header, stopping at its closing zero or at a pointer.
    for (std::size_t at = 12; at < m.size() && m[at] != 0 && m[at] < 64; at += 1u + m[at])
        for (std::size_t i = at + 1; i <= at + m[at] && i < m.size(); ++i)
            if (is_letter(m[i])) {
                // ASCII cases differ in this one bit: 0x61 'a' becomes 0x41 'A', and back.
                m[i] ^= 0x20;
                if (first_only)
                    return m;
            }
    return m;
}
