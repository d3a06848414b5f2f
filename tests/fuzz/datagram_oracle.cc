// SPDX-License-Identifier: BSD-2-Clause
#include "tests/fuzz/datagram_oracle.h"

#include <algorithm>

#include "live/dns/dns_layout.h"
#include "live/dns/dns_match.h"
#include "live/dns/dns_reply_walk.h"
#include "live/dns/dns_wire.h"

namespace {

constexpr std::size_t header_size = 12;
constexpr std::size_t max_name = 255; // octets on the wire, root label included

// Big-endian, as DNS sends its fields: octets 01 02 give 258. It checks no bounds, so the caller
// must know that p[0] and p[1] both lie inside the message.
unsigned get16(const std::uint8_t* p)
{
    return static_cast<unsigned>(p[0]) << 8 | p[1];
}

// Folds ASCII letters only and ignores the locale, so any other octet in a label has to match
// exactly.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// True when the labels survive join() and split() unchanged: with no dot inside a label, the
// dotted text has one reading. The root, with no labels, counts as plain.
bool plain(const std::vector<std::string>& labels)
{
    for (const std::string& l : labels)
        for (char c : l)
            if (!is_letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_')
                return false;
    return true;
}

// Turns "a.b" into {a, b}. The empty name is the root and gives no labels, not one empty label,
// which matches what read_name() yields for the root.
std::vector<std::string> split(const std::string& name)
{
    std::vector<std::string> labels;
    if (name.empty())
        return labels;
    std::size_t from = 0;
    for (;;) {
        const std::size_t dot = name.find('.', from);
        // On the last label dot is npos, so the count is larger than what is left and substr()
        // cuts it to the rest of the name.
        labels.push_back(name.substr(from, dot - from));
        if (dot == std::string::npos)
            return labels;
        from = dot + 1;
    }
}

// Testing for an empty name places the dots correctly because labels from the wire are never
// empty: read_name() ends at a zero length octet instead of storing it.
std::string join(const std::vector<std::string>& labels)
{
    std::string name;
    for (const std::string& l : labels)
        name += (name.empty() ? "" : ".") + l;
    return name;
}

std::string describe(const dns_question& q)
{
    return "'" + q.name + "' type " + std::to_string(q.type) + " class " + std::to_string(q.klass);
}

// Labels from the wire may hold any octet, so a dot, a backslash, a space or an unprintable one is
// written as a backslash and its decimal value. One label a.b prints as a\46b. and cannot be
// mistaken for two labels.
std::string describe(const oracle_question& q)
{
    std::string name;
    for (const std::string& l : q.labels) {
        for (char c : l) {
            // Without the cast an octet of 0x80 or more could print as a negative number where
            // char is signed.
            const auto u = static_cast<unsigned char>(c);
            if (u > ' ' && u < 0x7f && c != '.' && c != '\\')
                name += c;
            else
                name += "\\" + std::to_string(u);
        }
        name += '.';
    }
    return "'" + name + "' type " + std::to_string(q.type) + " class " + std::to_string(q.klass);
}

// The fixed questions of selector mode 3.
const dns_question fixed_questions[4] = {
    {"q7.example.test", 1, 1},
    {"q7.example.test", 28, 1},
    {"example.test", 1, 1},
    {"", 2, 1}, // the root's NS records
};

} // namespace

// Leaves h untouched when it returns false. The counts at offsets 8 and 10 are not kept here;
// oracle_read_message() reads them from the message itself.
bool oracle_read_header(const std::uint8_t* msg, std::size_t len, oracle_header* h)
{
    if (len < header_size)
        return false;
    h->id = get16(msg);
    h->flags = get16(msg + 2);
    h->qdcount = get16(msg + 4);
    h->ancount = get16(msg + 6);
    return true;
}

namespace {

// The name at msg + at into `labels`, and `end`, the offset just past it
// where it starts. RFC 1035, 4.1.4: a pointer replaces the rest of a name
// with a prior occurrence of a name, and the header holds no name, so a
// pointer leads to offset 12 or later.
bool read_name(const std::uint8_t* msg, std::size_t len, std::size_t at,
               std::vector<std::string>* labels, std::size_t* name_end)
{
    labels->clear();
    // Each offset can be jumped from only once, which bounds the loop by the message length
    // whatever the pointers say.
    std::vector<bool> jumped_from(len, false); // a pointer seen here: a second visit is a loop
    std::size_t end = 0;                       // just past the name where it starts, once known
    std::size_t octets = 0;
    for (;;) {
        if (at >= len)
            return false;
        const unsigned b = msg[at];
        if ((b & 0xc0) == 0xc0) { // a pointer: 14 bits of offset from the start
            if (at + 1 >= len || jumped_from[at])
                return false;
            jumped_from[at] = true;
            // Only the first pointer fixes the end, since the record goes on right after it. A
            // pointer at offset 30 gives 32, even though the labels are then read from elsewhere.
            // Zero can mean "not known yet" because names start at offset 12 or later.
            if (end == 0)
                end = at + 2;
            // The low 6 bits of the first octet are the high bits of the offset: C0 0C leads to
            // 12.
            at = (b & 0x3fu) << 8 | msg[at + 1];
            if (at < header_size)
                return false;
            continue;
        }
        if ((b & 0xc0) != 0) // 01 and 10: reserved label types
            return false;
        // Counts the length octet with its label, and the final zero as 1. Pointers add nothing,
        // so the limit applies to the expanded name.
        octets += 1 + b;
        if (octets > max_name)
            return false;
        if (b == 0) {
            if (end == 0)
                end = at + 1;
            break;
        }
        // A label may end exactly at len; the next pass then fails at the top, because the name
        // has no terminator.
        if (at + 1 + b > len)
            return false;
        labels->emplace_back(reinterpret_cast<const char*>(msg + at + 1), b);
        at += 1 + b;
    }
    *name_end = end;
    return true;
}

} // namespace

// Reads what stands at offset 12 without looking at QDCOUNT, so a caller that needs a real
// question checks the count itself. On false, q->labels may already hold part of a name.
bool oracle_read_question(const std::uint8_t* msg, std::size_t len, oracle_question* q)
{
    std::size_t end = 0;
    if (!read_name(msg, len, header_size, &q->labels, &end) || end + 4 > len)
        return false;
    q->type = get16(msg + end);
    q->klass = get16(msg + end + 2);
    return true;
}

// Walks every question and record by its lengths and sets *rcode only if all of them fit. RDATA is
// skipped, not decoded, and octets after the last record are accepted.
bool oracle_read_message(const std::uint8_t* msg, std::size_t len, int* rcode)
{
    oracle_header h{};
    if (!oracle_read_header(msg, len, &h))
        return false;
    std::vector<std::string> labels;
    std::size_t at = header_size;
    for (unsigned i = 0; i < h.qdcount; ++i) {
        std::size_t end = 0;
        if (!read_name(msg, len, at, &labels, &end) || end + 4 > len)
            return false;
        at = end + 4; // QTYPE, QCLASS
    }
    // ANCOUNT, NSCOUNT, ARCOUNT at offsets 6, 8, 10; records of NAME, then
    // TYPE, CLASS, TTL (4 octets), RDLENGTH, RDATA.
    unsigned extended = 0;
    int opts = 0;
    for (std::size_t section = 0; section < 3; ++section) {
        // Sections 0, 1 and 2 take their counts from offsets 6, 8 and 10.
        for (unsigned i = 0, n = get16(msg + 6 + 2 * section); i < n; ++i) {
            std::size_t end = 0;
            if (!read_name(msg, len, at, &labels, &end) || end + 10 > len)
                return false;
            const std::size_t rdlength = get16(msg + end + 8);
            if (end + 10 + rdlength > len)
                return false;
            if (get16(msg + end) == 41) { // OPT: RFC 6891, 6.1.1
                if (section != 2 || !labels.empty() || ++opts > 1)
                    return false;
                // These 8 bits go above the header's 4: an extended part of 1 with header RCODE 1
                // gives 17, not FORMERR. Without an OPT the part stays 0 and the header's value
                // stands alone.
                extended = msg[end + 4]; // the TTL's high octet
            }
            at = end + 10 + rdlength;
        }
    }
    *rcode = static_cast<int>(extended << 4 | (h.flags & 0xf)); // RFC 6891, 6.1.3
    return true;
}

// Compares label by label, not as joined text, so a wire label that contains a dot never equals
// two labels of the asked name.
bool oracle_same_question(const oracle_question& q, const dns_question& asked, bool exact_case)
{
    const std::vector<std::string> want = split(asked.name);
    if (static_cast<int>(q.type) != asked.type || static_cast<int>(q.klass) != asked.klass ||
        want.size() != q.labels.size())
        return false;
    for (std::size_t i = 0; i < want.size(); ++i) {
        const std::string& a = want[i];
        const std::string& b = q.labels[i];
        // The sizes must be compared first: this form of std::equal takes no end for the second
        // range and would read past a shorter b.
        if (a.size() != b.size() ||
            !std::equal(a.begin(), a.end(), b.begin(), [exact_case](char x, char y) {
                return exact_case ? x == y : lower(x) == lower(y);
            }))
            return false;
    }
    return true;
}

// The first octet selects the case, the second is its parameter, and the rest is the message. Bits
// 0-1 of the selector give the mode, bits 2-3 the fixed question, and bit 6 a wrong ID. c->msg
// points into data, so data must outlive c.
bool datagram_case_of(const std::uint8_t* data, std::size_t size, datagram_case* c)
{
    if (size < 2)
        return false;
    const unsigned selector = data[0];
    const unsigned param = data[1];
    c->msg = data + 2;
    c->len = size - 2;
    // Taking the ID from the message lets an input get past the ID check without guessing 16 bits.
    // With bit 6 set it is one higher, and 65535 wraps to 0.
    c->id = c->len >= 2 ? static_cast<std::uint16_t>(get16(c->msg)) : 0;
    if ((selector & 0x40) != 0)
        c->id = static_cast<std::uint16_t>(c->id + 1);
    // Set before the modes are tried, because it stays the asked question in mode 3 and whenever
    // the message's own question cannot be read or written as plain dotted text.
    c->asked = fixed_questions[(selector >> 2) & 3];

    const unsigned mode = selector & 3;
    oracle_question own{};
    if (mode == 3 || !oracle_read_question(c->msg, c->len, &own) || !plain(own.labels))
        return true;
    std::vector<std::string> labels = own.labels;
    int type = static_cast<int>(own.type);
    int klass = static_cast<int>(own.klass);
    if (mode == 0) {
        // Mode 0 asks the message's question with some letters in the other case. i counts letters
        // across labels, and bit i % 8 of param flips letter i: param 5 turns ab.c into Ab.C, and
        // param 0 keeps the name as it is.
        unsigned i = 0;
        for (std::string& l : labels)
            for (char& ch : l)
                if (is_letter(ch) && ((param >> (i++ % 8)) & 1) != 0)
                    ch = static_cast<char>(ch ^ 0x20);
    } else if (mode == 1) {
        // Mode 1 changes the class or the type by 1 to 128, modulo 65536, so the result always
        // differs from the message's own value.
        if ((param & 0x80) != 0)
            klass = (klass + 1 + static_cast<int>(param & 0x7f)) & 0xffff;
        else
            type = (type + 1 + static_cast<int>(param)) & 0xffff;
    } else if ((param & 0x80) != 0 || labels.empty()) {
        // Mode 2 with the high bit set changes the number of labels: the root gains one, any other
        // name loses its first.
        if (labels.empty())
            labels.emplace_back("x");
        else
            labels.erase(labels.begin());
    } else {
        // The (param % count)-th letter or digit, turned into another one
        // that no change of case reaches.
        std::size_t count = 0;
        for (const std::string& l : labels)
            count += static_cast<std::size_t>(
                std::count_if(l.begin(), l.end(), [](char ch) { return ch != '-' && ch != '_'; }));
        // Names made only of hyphens and underscores have a count of 0. The test avoids a division
        // by zero, and the x added after the loop makes the difference instead.
        std::size_t k = count == 0 ? 0 : param % count;
        bool changed = false;
        for (std::string& l : labels)
            for (char& ch : l) {
                // k goes down only at letters and digits, because the earlier tests skip the
                // decrement. For a-1 with param 3, count is 2 and k is 1: a is passed over, the
                // hyphen is ignored, and 1 becomes 2.
                if (changed || ch == '-' || ch == '_' || k-- != 0)
                    continue;
                if (is_letter(ch))
                    ch = static_cast<char>((lower(ch) - 'a' + 1) % 26 + 'a');
                else
                    ch = static_cast<char>((ch - '0' + 1) % 10 + '0');
                changed = true;
            }
        if (!changed)
            labels.back() += 'x';
    }
    c->asked = dns_question{join(labels), type, klass};
    return true;
}

// Returns an empty string when every property holds, or when the input is too short to make a
// case; otherwise it describes the first mismatch. An accepted reply must be justified in full by
// the oracle, while most refusals are not questioned.
std::string check_datagram(const std::uint8_t* data, std::size_t size)
{
    datagram_case c{};
    if (!datagram_case_of(data, size, &c))
        return {};
    const dns_verdict v = dns_match(c.msg, c.len, c.id, c.asked);
    const std::string what = std::string("dns_match said '") + dns_verdict_name(v) + "' to " +
                             std::to_string(c.len) + " octets, asked ID " + std::to_string(c.id) +
                             " " + describe(c.asked) + ": ";
    oracle_header h{};
    const bool has_header = oracle_read_header(c.msg, c.len, &h);
    // Comparing the two booleans catches both errors: too_short for a message with a whole header,
    // and any other verdict for one without.
    if ((v == dns_verdict::too_short) == has_header)
        return what + "too short exactly when shorter than a header";
    if (v == dns_verdict::reply) {
        oracle_question q{};
        if (h.id != c.id)
            return what + "accepted ID " + std::to_string(h.id);
        if ((h.flags & 0x8000) == 0)
            return what + "accepted a datagram with QR clear";
        if (((h.flags >> 11) & 0xf) != 0)
            return what + "accepted opcode " + std::to_string((h.flags >> 11) & 0xf);
        // A server without EDNS may answer FORMERR and drop the question:
        // FORMERR read whole, the header's 4 bits and the OPT's 8 above.
        int whole = -1;
        // whole stays -1 if the message does not decode, so an unreadable message without a
        // question also fails the FORMERR test below.
        const bool reads = oracle_read_message(c.msg, c.len, &whole);
        if (h.qdcount == 0 && whole != 1)
            return what + "accepted no question with " +
                   (reads ? "RCODE " + std::to_string(whole) : "a message that does not decode");
        if (h.qdcount > 1)
            return what + "accepted QDCOUNT " + std::to_string(h.qdcount);
        // A message with TC set may stop in the middle of a record, so a full decode is required
        // only when TC is clear.
        if ((h.flags & 0x0200) == 0 && !reads)
            return what + "accepted a message without TC that does not decode";
        if (h.qdcount == 1) {
            if (!oracle_read_question(c.msg, c.len, &q))
                return what + "accepted a question that does not decode";
            // Exact case is required here, since a name that differs only in case belongs to the
            // wrong_case verdict.
            if (!oracle_same_question(q, c.asked, true))
                return what + "accepted another question, " + describe(q);
        }
    }
    if (v == dns_verdict::wrong_case) {
        // The verdict needs both halves: the questions are equal when case is ignored and unequal
        // when it counts.
        oracle_question q{};
        if (h.id != c.id || !oracle_read_question(c.msg, c.len, &q) ||
            !oracle_same_question(q, c.asked) || oracle_same_question(q, c.asked, true))
            return what + "said wrong case of something else than the question in another case";
    }
    // Runs whatever the verdict was, so the facts are also checked on datagrams that dns_match()
    // refused.
    const dns_reply_facts f = dns_read_reply(c.msg, c.len, c.asked.type);
    if (has_header) {
        if (f.header_rcode != static_cast<int>(h.flags & 0xf))
            return what + "dns_read_reply's header RCODE is " + std::to_string(f.header_rcode);
        if (f.truncated != ((h.flags & 0x0200) != 0))
            return what + "dns_read_reply's TC is wrong";
        int whole = -1;
        // A negative rcode claims nothing and passes. Any other value needs a message that the
        // oracle decodes whole, with the same 12-bit result.
        if (f.rcode >= 0 && (!oracle_read_message(c.msg, c.len, &whole) || whole != f.rcode))
            return what + "dns_read_reply's whole RCODE " + std::to_string(f.rcode) +
                   " is not the oracle's, " + std::to_string(whole);
    } else if (f.truncated || f.header_rcode != -1 || f.rcode != -1) {
        return what + "dns_read_reply read something without a header";
    }
    // -1 is the only negative result accepted, with or without a header. A count of 0 or more
    // needs a header and cannot exceed ANCOUNT.
    const int addresses = dns_count_addresses(c.msg, c.len, c.asked.type);
    if (addresses < -1 ||
        (addresses >= 0 && (!has_header || static_cast<unsigned>(addresses) > h.ancount)))
        return what + "dns_count_addresses gave " + std::to_string(addresses) +
               (has_header ? " with ANCOUNT " + std::to_string(h.ancount) : " without a header");

    // An empty result means there is no query to check, and the comparison with dns_match_reply()
    // is skipped too.
    const std::vector<unsigned char> query = dns_make_query(c.asked, c.id);
    if (!query.empty()) {
        oracle_header qh{};
        oracle_question qq{};
        if (!oracle_read_header(query.data(), query.size(), &qh) || qh.id != c.id ||
            (qh.flags & 0xf800) != 0 || qh.qdcount != 1 ||
            !oracle_read_question(query.data(), query.size(), &qq) ||
            !oracle_same_question(qq, c.asked, true))
            return "dns_make_query for ID " + std::to_string(c.id) + " " + describe(c.asked) +
                   ": the query does not read back as that question";
        // The query carries the expected ID and question, so its clear QR bit is what must keep it
        // from passing as a reply.
        if (dns_match(query.data(), query.size(), c.id, c.asked) == dns_verdict::reply)
            return "dns_make_query for " + describe(c.asked) +
                   ": dns_match takes the query itself for its reply";
        // The component's one walk, with the name as that query carries it
        // where the component gives it.
        const std::size_t sent_len =
            dns_plain_name(c.asked.name)
                ? dns_name_length(query.data(), query.size(), dns_header_size)
                : 0;
        // The verdicts must agree for every datagram, but the facts are compared only for an
        // accepted reply. When sent_len is 0 the name is passed as a null pointer.
        dns_reply_facts one{};
        const dns_verdict w = dns_match_reply(
            c.msg, c.len, c.id, c.asked, sent_len != 0 ? query.data() + dns_header_size : nullptr,
            sent_len, &one);
        if (w != v)
            return what + "dns_match_reply with the name sent said '" + dns_verdict_name(w) + "'";
        if (v == dns_verdict::reply &&
            (one.truncated != f.truncated || one.header_rcode != f.header_rcode ||
             one.rcode != f.rcode || one.addresses != f.addresses || one.keepalive != f.keepalive ||
             one.cookie_at != f.cookie_at || one.cookie_len != f.cookie_len))
            return what + "dns_match_reply's facts are not dns_read_reply's";
    }
    return {};
}
