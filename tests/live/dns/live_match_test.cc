// SPDX-License-Identifier: BSD-2-Clause
// The match rule of the live component as a table of datagrams and
// verdicts, the count of the addresses in what matched, and the case of
// chance that queries carry their names in.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "live/dns/dns_match.h"
#include "live/dns/dns_query.h"
#include "live/dns/dns_reply_walk.h"
#include "live/dns/dns_wire.h"
#include "tests/live/live_fixture.h"
#include "tests/live/wire.h"

namespace {

constexpr std::uint16_t query_id = 0x5a17;
const dns_question asked{"q7.example.test", 1, 1};

// The plainest reply: QR and RD set, the question and nothing else.
bytes reply()
{
    return cat({header(query_id, 0x8100, 1, 0), question(asked.name, 1)});
}

// The reply to the query with an OPT record, which it keeps.
bytes edns_reply()
{
    return cat({header(query_id, 0x8100, 1, 0, 0, 1), question(asked.name, 1), opt(1232, 0)});
}

// b without its last n octets.
bytes cut_end(bytes b, std::size_t n)
{
    b.resize(b.size() - n);
    return b;
}

// A COOKIE option (code 10) holding these octets.
bytes cookie_option(const bytes& cookie)
{
    return cat({u16(10), u16(static_cast<unsigned>(cookie.size())), cookie});
}

// The reply with an OPT record whose data is `options`, with this whole
// RCODE (its upper bits in the OPT record).
bytes reply_with_options(const bytes& options, unsigned rcode = 0)
{
    return cat({header(query_id, 0x8100 | (rcode & 0xf), 1, 0, 0, 1), question(asked.name, 1),
                opt(1232, rcode >> 4, options)});
}

// The reply with `edit` applied.
bytes edited(const std::function<void(bytes&)>& edit)
{
    bytes m = reply();
    edit(m);
    return m;
}

// A name's labels without the root label, for a pointer to end it.
bytes labels_of(const std::string& name)
{
    bytes n = wire_name(name);
    n.pop_back();
    return n;
}

std::size_t question_end()
{
    return reply().size();
}

struct match_case {
    const char* name;
    bytes msg;
    dns_verdict want;
};

class match_test : public ::testing::TestWithParam<row<match_case>> {};

TEST_P(match_test, verdict)
{
    const match_case& c = GetParam();
    EXPECT_STREQ(dns_verdict_name(dns_match(c.msg.data(), c.msg.size(), query_id, asked)),
                 dns_verdict_name(c.want));
}

// The component's walk: the name compared in wire form against the one
// the query carries, the reply read in the same pass. The same verdict,
// and for a reply the same facts as dns_read_reply's.
TEST_P(match_test, verdict_in_one_walk)
{
    const match_case& c = GetParam();
    ASSERT_TRUE(dns_plain_name(asked.name));
    const bytes sent = wire_name(asked.name);
    dns_reply_facts f{};
    const dns_verdict v =
        dns_match_reply(c.msg.data(), c.msg.size(), query_id, asked, sent.data(), sent.size(), &f);
    EXPECT_STREQ(dns_verdict_name(v), dns_verdict_name(c.want));
    if (v == dns_verdict::reply) {
        const dns_reply_facts want = dns_read_reply(c.msg.data(), c.msg.size(), asked.type);
        EXPECT_EQ(f.truncated, want.truncated);
        EXPECT_EQ(f.header_rcode, want.header_rcode);
        EXPECT_EQ(f.rcode, want.rcode);
        EXPECT_EQ(f.addresses, want.addresses);
    }
}

INSTANTIATE_TEST_SUITE_P(
    datagrams, match_test,
    ::testing::Values(
        match_case{"the_reply", reply(), dns_verdict::reply},
        match_case{"reply_to_a_query_with_edns", edns_reply(), dns_verdict::reply},
        match_case{"name_in_other_case", edited([](bytes& m) { m[13] = 'Q'; }),
                   dns_verdict::wrong_case},
        match_case{"every_letter_in_other_case", edited([](bytes& m) {
                       for (std::size_t i = 13; i < question_end() - 5; ++i)
                           if (m[i] >= 'a' && m[i] <= 'z')
                               m[i] ^= 0x20;
                   }),
                   dns_verdict::wrong_case},
        match_case{"other_name_and_other_case", edited([](bytes& m) {
                       m[13] = 'Q';
                       m[14] = '8';
                   }),
                   dns_verdict::wrong_question},
        match_case{"other_case_and_other_type", edited([](bytes& m) {
                       m[13] = 'Q';
                       m[question_end() - 3] = 28;
                   }),
                   dns_verdict::wrong_question},
        match_case{"formerr_without_question", edited([](bytes& m) {
                       m.resize(12);
                       m[3] = 1; // FORMERR
                       m[5] = 0;
                   }),
                   dns_verdict::reply},
        match_case{"formerr_with_the_question", edited([](bytes& m) { m[3] = 1; }),
                   dns_verdict::reply},
        match_case{"formerr_without_question_wrong_id", edited([](bytes& m) {
                       m.resize(12);
                       m[1] ^= 1;
                       m[3] = 1;
                       m[5] = 0;
                   }),
                   dns_verdict::wrong_id},
        match_case{"formerr_without_question_qr_clear", edited([](bytes& m) {
                       m.resize(12);
                       m[2] &= 0x7f;
                       m[3] = 1;
                       m[5] = 0;
                   }),
                   dns_verdict::not_a_response},
        match_case{"servfail_without_question", edited([](bytes& m) {
                       m.resize(12);
                       m[3] = 2;
                       m[5] = 0;
                   }),
                   dns_verdict::malformed},
        // The whole RCODE (RFC 6891, 6.1.3) decides, not the header's 4 bits.
        match_case{"formerr_without_question_and_opt",
                   cat({header(query_id, 0x8101, 0, 0, 0, 1), opt(1232, 0)}), dns_verdict::reply},
        match_case{"rcode_17_without_question",
                   cat({header(query_id, 0x8101, 0, 0, 0, 1), opt(1232, 1)}),
                   dns_verdict::malformed},
        match_case{"formerr_without_question_two_opts",
                   cat({header(query_id, 0x8101, 0, 0, 0, 2), opt(1232, 0), opt(1232, 1)}),
                   dns_verdict::malformed},
        match_case{"empty", {}, dns_verdict::too_short},
        match_case{"header_cut_short", edited([](bytes& m) { m.resize(11); }),
                   dns_verdict::too_short},
        match_case{"wrong_id", edited([](bytes& m) { m[1] ^= 1; }), dns_verdict::wrong_id},
        match_case{"qr_clear", edited([](bytes& m) { m[2] &= 0x7f; }), dns_verdict::not_a_response},
        match_case{"opcode_status", edited([](bytes& m) { m[2] |= 2 << 3; }),
                   dns_verdict::not_a_response},
        match_case{"no_question", edited([](bytes& m) { m[5] = 0; }), dns_verdict::malformed},
        match_case{"two_questions", edited([](bytes& m) { m[5] = 2; }),
                   dns_verdict::wrong_question},
        match_case{"other_name", edited([](bytes& m) { m[14] = '8'; }),
                   dns_verdict::wrong_question},
        match_case{"other_type", edited([](bytes& m) { m[question_end() - 3] = 28; }),
                   dns_verdict::wrong_question},
        match_case{"other_class", edited([](bytes& m) { m[question_end() - 1] = 3; }),
                   dns_verdict::wrong_question},
        match_case{"header_only", edited([](bytes& m) { m.resize(12); }), dns_verdict::malformed},
        match_case{"name_cut_short", edited([](bytes& m) { m.resize(16); }),
                   dns_verdict::malformed},
        match_case{"type_and_class_missing", edited([](bytes& m) { m.resize(m.size() - 4); }),
                   dns_verdict::malformed},
        match_case{"label_runs_past_the_end", edited([](bytes& m) { m[12] = 63; }),
                   dns_verdict::malformed},
        match_case{"compression_loop", edited([](bytes& m) {
                       m.resize(12);
                       m = cat({m, at_question, u16(1), u16(1)});
                   }),
                   dns_verdict::malformed},
        // The question's name as a pointer to a copy of it after the
        // question: a pointer may lead only to a prior occurrence.
        match_case{"name_points_forward", edited([](bytes& m) {
                       const bytes name(m.begin() + 12, m.end() - 4);
                       m.resize(12);
                       m = cat({m, pointer(18), u16(1), u16(1), name});
                   }),
                   dns_verdict::malformed},
        // A pointer into the header (RFC 1035, 4.1.4: a prior occurrence
        // of a name, which the header is not): the root label read from
        // QDCOUNT's high octet, and a TC reply's last label spelled by the
        // section counts.
        match_case{"root_label_in_the_header", edited([](bytes& m) {
                       m.resize(12);
                       m = cat({m, labels_of(asked.name), pointer(4), u16(1), u16(1)});
                   }),
                   dns_verdict::malformed},
        match_case{"tc_reply_label_in_the_counts",
                   cat({header(query_id, 0x8300, 1, 0x0474, 0x6573, 0x7400), // 04 "test" 00
                        labels_of("q7.example"), pointer(6), u16(1), u16(1)}),
                   dns_verdict::malformed},
        // RFC 1035, 3.1: a name takes 255 octets at most; this one 257.
        match_case{"name_over_255_octets",
                   cat({header(query_id, 0x8100, 1, 0),
                        question(std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                     std::string(63, 'c') + "." + std::string(63, 'd'),
                                 1)}),
                   dns_verdict::malformed},
        // RFC 6891, 6.1.1: one OPT at most, in the additional section,
        // owned by the root.
        match_case{"opt_in_the_answer_section",
                   cat({header(query_id, 0x8100, 1, 1), question(asked.name, 1), opt(1232, 1)}),
                   dns_verdict::malformed},
        match_case{"opt_in_the_authority_section",
                   cat({header(query_id, 0x8100, 1, 0, 1), question(asked.name, 1), opt(1232, 0)}),
                   dns_verdict::malformed},
        match_case{"opt_owned_by_another_name",
                   cat({header(query_id, 0x8100, 1, 0, 0, 1), question(asked.name, 1),
                        rr(at_question, 41, 1232, {})}),
                   dns_verdict::malformed},
        match_case{"two_opts",
                   cat({header(query_id, 0x8100, 1, 0, 0, 2), question(asked.name, 1), opt(1232, 0),
                        opt(1232, 0)}),
                   dns_verdict::malformed},
        // RFC 7873, 4 and 5.3: a COOKIE is a client cookie of 8 octets, then
        // a server cookie of 8 to 32; only the first COOKIE counts.
        match_case{"cookie_client_only", reply_with_options(cookie_option(bytes(8, 1))),
                   dns_verdict::reply},
        match_case{"cookie_of_16", reply_with_options(cookie_option(bytes(16, 1))),
                   dns_verdict::reply},
        match_case{"cookie_of_40", reply_with_options(cookie_option(bytes(40, 1))),
                   dns_verdict::reply},
        match_case{"cookie_of_0", reply_with_options(cookie_option({})), dns_verdict::malformed},
        match_case{"cookie_of_7", reply_with_options(cookie_option(bytes(7, 1))),
                   dns_verdict::malformed},
        match_case{"cookie_of_9", reply_with_options(cookie_option(bytes(9, 1))),
                   dns_verdict::malformed},
        match_case{"cookie_of_15", reply_with_options(cookie_option(bytes(15, 1))),
                   dns_verdict::malformed},
        match_case{"cookie_of_41", reply_with_options(cookie_option(bytes(41, 1))),
                   dns_verdict::malformed},
        match_case{"cookie_past_the_opt_data",
                   reply_with_options(cut_end(cookie_option(bytes(16, 1)), 1)),
                   dns_verdict::malformed},
        match_case{
            "cookie_of_9_after_a_good_one",
            reply_with_options(cat({cookie_option(bytes(16, 1)), cookie_option(bytes(9, 1))})),
            dns_verdict::reply},
        match_case{
            "cookie_of_9_before_a_good_one",
            reply_with_options(cat({cookie_option(bytes(9, 1)), cookie_option(bytes(16, 1))})),
            dns_verdict::malformed},
        match_case{"cookie_of_9_after_another_option",
                   reply_with_options(cat({{0xfd, 0xe9, 0, 1, 0}, cookie_option(bytes(9, 1))})),
                   dns_verdict::malformed},
        match_case{"cookie_of_9_with_tc_set", edited([](bytes& m) {
                       m = reply_with_options(cookie_option(bytes(9, 1)));
                       m[2] |= 0x02;
                   }),
                   dns_verdict::reply}),
    row_name());

// Names asked, each answered by its own query with QR set: where
// dns_plain_name holds, the name in wire form as the query carries it
// gives dns_match's verdict and dns_read_reply's facts. c-ares writes a
// name's last dot as the root label, which the expanded text then lacks,
// and an escaped character as the octet it stands for.
struct asked_case {
    const char* name;
    const char* asked;
    bool plain;
};

class asked_test : public ::testing::TestWithParam<row<asked_case>> {};

TEST_P(asked_test, wire_form_gives_dns_match_s_verdict)
{
    const dns_question q{GetParam().asked, 1, 1};
    ASSERT_EQ(dns_plain_name(q.name), GetParam().plain);
    if (!GetParam().plain)
        return;
    bytes m = dns_make_query(q, query_id, 1232);
    ASSERT_GT(m.size(), 12U);
    m[2] |= 0x80; // QR
    const std::size_t sent_len = dns_name_length(m.data(), m.size(), 12);
    ASSERT_NE(sent_len, 0U);
    const bytes sent(m.begin() + 12, m.begin() + 12 + static_cast<std::ptrdiff_t>(sent_len));
    dns_reply_facts f{};
    const dns_verdict v =
        dns_match_reply(m.data(), m.size(), query_id, q, sent.data(), sent.size(), &f);
    EXPECT_STREQ(dns_verdict_name(v), dns_verdict_name(dns_match(m.data(), m.size(), query_id, q)));
    if (v == dns_verdict::reply) {
        const dns_reply_facts want = dns_read_reply(m.data(), m.size(), q.type);
        EXPECT_EQ(f.rcode, want.rcode);
        EXPECT_EQ(f.addresses, want.addresses);
        EXPECT_EQ(f.keepalive, want.keepalive);
    }
}

INSTANTIATE_TEST_SUITE_P(
    asked_names, asked_test,
    ::testing::Values(
        asked_case{"plain", "q7.example.test", true},
        asked_case{"hyphen_underscore_mixed_case", "A-1.b_2.Example.TEST", true},
        asked_case{"root", "", true}, asked_case{"last_dot", "q7.example.test.", false},
        asked_case{"root_as_a_dot", ".", false}, asked_case{"escaped_dot", "a\\.b.test", false},
        asked_case{"escaped_octet", "\\065.test", false}, asked_case{"space", "a b.test", false},
        // not names by the one rule (dns_name.h): c-ares writes no query
        // for them, or not the octets given
        asked_case{"empty_label", "a..test", false},
        asked_case{"label_of_64",
                   "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.test", false}),
    row_name());

// A reply with `answers` A records for the question, each 4 bytes.
bytes reply_with_a(int answers)
{
    bytes m =
        cat({header(query_id, 0x8100, 1, static_cast<unsigned>(answers)), question(asked.name, 1)});
    for (int i = 0; i < answers; ++i)
        m = cat({m, rr(at_question, 1, 1, nth_address(1, static_cast<unsigned>(i)))});
    return m;
}

// The query's question, with the letters of the name in another case,
// stays the same question but for case, whichever bits chose the case.
TEST(mixed_case, differs_from_the_question_only_in_case)
{
    const unsigned char bits[] = {0x5a, 0xc3};
    dns_question q = asked;
    q.name = dns_mixed_case(asked.name, bits, sizeof bits);
    ASSERT_NE(q.name, asked.name);
    const bytes m = cat({header(query_id, 0x8100, 1, 0, 0, 1), question(q.name, 1), opt(1232, 0)});
    EXPECT_EQ(dns_match(m.data(), m.size(), query_id, q), dns_verdict::reply);
    EXPECT_EQ(dns_match(m.data(), m.size(), query_id, asked), dns_verdict::wrong_case);
    const bytes plain = reply();
    EXPECT_EQ(dns_match(plain.data(), plain.size(), query_id, q), dns_verdict::wrong_case);
}

struct case_row {
    const char* name;
    std::vector<unsigned char> bits;
    const char* want;
};

TEST(mixed_case, bits_choose_each_letter_s_case)
{
    const case_row rows[] = {
        {"q7.example.test", {0xff, 0xff}, "Q7.EXAMPLE.TEST"},
        {"Q7.Example.TEST", {0, 0}, "q7.example.test"},
        // bits 0, 2, 4, 6 of each octet: letters q x m l, then t s
        {"q7.example.test", {0x55, 0x55}, "Q7.eXaMpLe.TeSt"},
        {"abcdefghij.test", {0xff}, "ABCDEFGHij.test"},
        {"Mixed.Case", {}, "Mixed.Case"},
        {"a-1.b_2.c\\.d", {0xff}, "A-1.B_2.C\\.D"},
        {"", {0xff}, ""},
    };
    for (const case_row& r : rows)
        EXPECT_EQ(dns_mixed_case(r.name, r.bits.data(), r.bits.size()), r.want) << r.name;
}

TEST(count_addresses, parses_what_matched)
{
    const bytes two = reply_with_a(2);
    EXPECT_EQ(dns_count_addresses(two.data(), two.size(), 1), 2);
    const bytes none = reply_with_a(0);
    EXPECT_EQ(dns_count_addresses(none.data(), none.size(), 1), 0);
    bytes cut = reply_with_a(2);
    cut.resize(cut.size() - 3); // the last record runs past the end
    EXPECT_EQ(dns_count_addresses(cut.data(), cut.size(), 1), -1);
    bytes lying = reply_with_a(1);
    lying[7] = 9; // claims nine answers, holds one
    EXPECT_EQ(dns_count_addresses(lying.data(), lying.size(), 1), -1);
}

} // namespace
