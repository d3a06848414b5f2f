// SPDX-License-Identifier: BSD-2-Clause
// The match rule of the live component as a table of datagrams and
// verdicts, with the cookie rules (live/outnet/cookies.h) as rows of
// their own, the count of the addresses in what matched, and the case of
// chance that queries carry their names in.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "live/dns/dns_match.h"
#include "live/dns/dns_query.h"
#include "live/dns/dns_reply_walk.h"
#include "live/dns/dns_wire.h"
#include "live/outnet/cookies.h"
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

// What the cookie rules make of a reply that matched, from what the query
// carried, over which transport, and what is known of the server.
constexpr unsigned badcookie = 23;
const bytes our_client{0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8};
const bytes other_client{0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc9};
const bytes server_cookie{0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
                          0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f, 0x60};

struct known_state {
    bool server_held; // server_cookie held
    bool valid_seen;
};

struct cookie_case {
    const char* name;
    bytes msg;
    outnet_cookie_sent sent;
    known_state known;
    outnet_cookie_verdict want;
    // What is known after the verdict is learnt: whether server_cookie
    // (or the reply's other one) is held, and the server silent.
    bool held_after;
    bool silent_after;
};

outnet_cookie known_of(const known_state& k)
{
    outnet_cookie c;
    std::copy(our_client.begin(), our_client.end(), c.client);
    if (k.server_held) {
        std::copy(server_cookie.begin(), server_cookie.end(), c.server);
        c.server_len = server_cookie.size();
    }
    c.valid_seen = k.valid_seen;
    return c;
}

class cookie_test : public ::testing::TestWithParam<row<cookie_case>> {};

TEST_P(cookie_test, verdict)
{
    const cookie_case& c = GetParam();
    dns_reply_facts f{};
    ASSERT_EQ(dns_match_reply(c.msg.data(), c.msg.size(), query_id, asked, nullptr, 0, &f),
              dns_verdict::reply);
    const outnet_cookie_reply carried{f.rcode, c.msg.data() + f.cookie_at, f.cookie_len};
    outnet_cookie known = known_of(c.known);
    const outnet_cookie_verdict v = outnet_cookie_judge(c.sent, carried, known);
    EXPECT_STREQ(outnet_cookie_verdict_name(v), outnet_cookie_verdict_name(c.want));
    const std::uint64_t now = 1000;
    const int change = outnet_cookie_learn(&known, v, carried, now);
    EXPECT_EQ(known.server_len != 0, c.held_after);
    EXPECT_EQ(change, (c.held_after ? 1 : 0) - (c.known.server_held ? 1 : 0));
    EXPECT_EQ(known.silent_until > now, c.silent_after);
    unsigned char option[40];
    EXPECT_EQ(outnet_cookie_option(&known, now, option), c.silent_after ? 0 : 8 + known.server_len);
}

constexpr outnet_cookie_sent over_udp{true, false, 0};
constexpr outnet_cookie_sent over_tcp{true, true, 0};
constexpr outnet_cookie_sent plain_retry{false, false, 0};
constexpr outnet_cookie_sent after_badcookie{true, false, 1};
constexpr known_state nothing_known{false, false};
constexpr known_state seen{true, true};

INSTANTIATE_TEST_SUITE_P(
    replies, cookie_test,
    ::testing::Values(
        cookie_case{"ours", reply_with_options(cookie_option(cat({our_client, server_cookie}))),
                    over_udp, nothing_known, outnet_cookie_verdict::take, true, false},
        cookie_case{"ours_of_40",
                    reply_with_options(cookie_option(cat({our_client, bytes(32, 0x77)}))), over_udp,
                    seen, outnet_cookie_verdict::take, true, false},
        cookie_case{"another_client_cookie",
                    reply_with_options(cookie_option(cat({other_client, server_cookie}))), over_udp,
                    seen, outnet_cookie_verdict::not_ours, true, false},
        cookie_case{"another_client_cookie_over_tcp",
                    reply_with_options(cookie_option(cat({other_client, server_cookie}))), over_tcp,
                    nothing_known, outnet_cookie_verdict::not_ours, false, false},
        cookie_case{"ours_without_a_server_cookie", reply_with_options(cookie_option(our_client)),
                    over_udp, nothing_known, outnet_cookie_verdict::client_only, false, false},
        cookie_case{"none_after_one_was_seen", edns_reply(), over_udp, seen,
                    outnet_cookie_verdict::missing, true, false},
        cookie_case{"none_after_one_was_seen_no_opt", reply(), over_udp, seen,
                    outnet_cookie_verdict::missing, true, false},
        cookie_case{"none_after_one_was_seen_over_tcp", edns_reply(), over_tcp, seen,
                    outnet_cookie_verdict::silent, false, true},
        cookie_case{"none_from_a_server_never_seen", edns_reply(), over_udp, nothing_known,
                    outnet_cookie_verdict::silent, false, true},
        cookie_case{"none_to_a_plain_retry", reply(), plain_retry, seen,
                    outnet_cookie_verdict::take, true, false},
        cookie_case{"another_client_cookie_to_a_plain_retry",
                    reply_with_options(cookie_option(cat({other_client, server_cookie}))),
                    plain_retry, seen, outnet_cookie_verdict::take, true, false},
        cookie_case{
            "badcookie_with_another_client_cookie",
            reply_with_options(cookie_option(cat({other_client, server_cookie})), badcookie),
            over_udp, nothing_known, outnet_cookie_verdict::not_ours, false, false},
        cookie_case{"badcookie_with_ours_alone",
                    reply_with_options(cookie_option(our_client), badcookie), over_udp,
                    nothing_known, outnet_cookie_verdict::client_only, false, false},
        cookie_case{"badcookie",
                    reply_with_options(cookie_option(cat({our_client, server_cookie})), badcookie),
                    over_udp, nothing_known, outnet_cookie_verdict::retry, true, false},
        cookie_case{"badcookie_again",
                    reply_with_options(cookie_option(cat({our_client, server_cookie})), badcookie),
                    after_badcookie, seen, outnet_cookie_verdict::retry_tcp, true, false},
        cookie_case{"badcookie_over_tcp",
                    reply_with_options(cookie_option(cat({our_client, server_cookie})), badcookie),
                    over_tcp, seen, outnet_cookie_verdict::fail, true, false},
        // RCODE 7 in the header alone is YXRRSET, not BADCOOKIE: taken.
        cookie_case{"rcode_7_without_the_opt_bits",
                    reply_with_options(cookie_option(cat({our_client, server_cookie})), 7),
                    over_udp, nothing_known, outnet_cookie_verdict::take, true, false},
        cookie_case{
            "badcookie_to_a_plain_retry",
            reply_with_options(cookie_option(cat({other_client, server_cookie})), badcookie),
            plain_retry, nothing_known, outnet_cookie_verdict::take, false, false}),
    row_name());

// BADCOOKIE, then the good reply to the query asked again: the new server
// cookie goes with the next queries, and once it is known a reply without
// a cookie is dropped over UDP.
TEST(cookies, badcookie_then_good)
{
    outnet_cookie known = known_of(nothing_known);
    unsigned char option[40];
    ASSERT_EQ(outnet_cookie_option(&known, 0, option), 8U);
    EXPECT_EQ(bytes(option, option + 8), our_client);

    const bytes bad =
        reply_with_options(cookie_option(cat({our_client, server_cookie})), badcookie);
    dns_reply_facts f{};
    ASSERT_EQ(dns_match_reply(bad.data(), bad.size(), query_id, asked, nullptr, 0, &f),
              dns_verdict::reply);
    outnet_cookie_reply r{f.rcode, bad.data() + f.cookie_at, f.cookie_len};
    outnet_cookie_verdict v = outnet_cookie_judge(over_udp, r, known);
    ASSERT_EQ(v, outnet_cookie_verdict::retry);
    EXPECT_EQ(outnet_cookie_learn(&known, v, r, 0), 1);
    ASSERT_EQ(outnet_cookie_option(&known, 0, option), 24U);
    EXPECT_EQ(bytes(option, option + 24), cat({our_client, server_cookie}));

    const bytes newer{0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68};
    const bytes good = reply_with_options(cookie_option(cat({our_client, newer})));
    ASSERT_EQ(dns_match_reply(good.data(), good.size(), query_id, asked, nullptr, 0, &f),
              dns_verdict::reply);
    r = {f.rcode, good.data() + f.cookie_at, f.cookie_len};
    v = outnet_cookie_judge(after_badcookie, r, known);
    ASSERT_EQ(v, outnet_cookie_verdict::take);
    EXPECT_EQ(outnet_cookie_learn(&known, v, r, 0), 0);
    ASSERT_EQ(outnet_cookie_option(&known, 0, option), 16U);
    EXPECT_EQ(bytes(option, option + 16), cat({our_client, newer}));

    const bytes none = edns_reply();
    ASSERT_EQ(dns_match_reply(none.data(), none.size(), query_id, asked, nullptr, 0, &f),
              dns_verdict::reply);
    EXPECT_EQ(f.cookie_len, 0U);
    r = {f.rcode, none.data() + f.cookie_at, f.cookie_len};
    EXPECT_EQ(outnet_cookie_judge(over_udp, r, known), outnet_cookie_verdict::missing);
}

// The client cookie's hash against the vectors of SipHash-2-4's paper
// (key 00 01 .. 0f, the message 00 01 .. of each length), and the client
// cookie as its octets, little end first: one per server, by address and
// port, the same for the same server.
TEST(cookies, client_cookie_from_siphash_2_4)
{
    unsigned char key[16];
    unsigned char msg[16];
    for (unsigned i = 0; i < 16; ++i)
        key[i] = msg[i] = static_cast<unsigned char>(i);
    EXPECT_EQ(outnet_siphash24(key, msg, 0), 0x726fdb47dd0e0e31u);
    EXPECT_EQ(outnet_siphash24(key, msg, 1), 0x74f839c593dc67fdu);
    EXPECT_EQ(outnet_siphash24(key, msg, 8), 0x93f5f5799a932462u);
    EXPECT_EQ(outnet_siphash24(key, msg, 15), 0xa129ca6149be45e5u);

    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5300);
    a.sin_addr.s_addr = htonl(0x7f000001);
    sockaddr_in b = a;
    b.sin_port = htons(5301);
    outnet_cookie ca;
    outnet_cookie ca_again;
    outnet_cookie cb;
    outnet_cookie_init(&ca, key, reinterpret_cast<const sockaddr*>(&a));
    outnet_cookie_init(&ca_again, key, reinterpret_cast<const sockaddr*>(&a));
    outnet_cookie_init(&cb, key, reinterpret_cast<const sockaddr*>(&b));
    EXPECT_EQ(bytes(ca.client, ca.client + 8), bytes(ca_again.client, ca_again.client + 8));
    EXPECT_NE(bytes(ca.client, ca.client + 8), bytes(cb.client, cb.client + 8));
    const std::uint16_t family = AF_INET;
    unsigned char in[8];
    std::copy_n(reinterpret_cast<const unsigned char*>(&family), 2, in);
    std::copy_n(reinterpret_cast<const unsigned char*>(&a.sin_port), 2, in + 2);
    std::copy_n(reinterpret_cast<const unsigned char*>(&a.sin_addr), 4, in + 4);
    const std::uint64_t want = outnet_siphash24(key, in, sizeof in);
    for (unsigned i = 0; i < 8; ++i)
        EXPECT_EQ(ca.client[i], static_cast<unsigned char>(want >> (8 * i))) << i;
    EXPECT_EQ(ca.server_len, 0u);
    EXPECT_FALSE(ca.valid_seen);
}

// A server that answered a cookie without one is sent none for the stated
// period, then ours again, alone: what it had given is forgotten.
TEST(cookies, silent_for_the_period)
{
    outnet_cookie known = known_of(seen);
    const outnet_cookie_reply r{0, nullptr, 0};
    ASSERT_EQ(outnet_cookie_judge(over_tcp, r, known), outnet_cookie_verdict::silent);
    EXPECT_EQ(outnet_cookie_learn(&known, outnet_cookie_verdict::silent, r, 5000), -1);
    unsigned char option[40];
    EXPECT_EQ(outnet_cookie_option(&known, 5000, option), 0U);
    EXPECT_EQ(outnet_cookie_option(&known, 5000 + 600000 - 1, option), 0U);
    ASSERT_EQ(outnet_cookie_option(&known, 5000 + 600000, option), 8U);
    EXPECT_EQ(bytes(option, option + 8), our_client);
    // Not known to send cookies any more: a reply without one is taken.
    EXPECT_EQ(outnet_cookie_judge(over_udp, r, known), outnet_cookie_verdict::silent);
}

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
