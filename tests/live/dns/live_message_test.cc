// SPDX-License-Identifier: BSD-2-Clause
// The live component's messages as bytes on the wire: the queries it
// writes, the truncated reply it must still recognise, and which answers
// count as addresses. Written out by hand (wire.h), so that they hold
// whichever c-ares interface the build found.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "live/dns/dns_match.h"
#include "live/dns/dns_query.h"
#include "live/dns/dns_reply_walk.h"
#include "tests/live/live_fixture.h"
#include "tests/live/wire.h"

namespace {

constexpr std::uint16_t query_id = 0x5a17;

struct query_case {
    const char* name;
    dns_question q;
    std::uint16_t udp_size;
    bytes want;
};

class query_test : public ::testing::TestWithParam<row<query_case>> {};

// RD set, opcode QUERY, one question, and with a payload size an OPT
// record after it, nothing else.
TEST_P(query_test, bytes_on_the_wire)
{
    const query_case& c = GetParam();
    EXPECT_EQ(dns_make_query(c.q, query_id, c.udp_size), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    names, query_test,
    ::testing::Values(
        query_case{"a",
                   {"q7.example.test", 1, 1},
                   0,
                   cat({header(query_id, 0x0100, 1, 0), question("q7.example.test", 1)})},
        query_case{"aaaa",
                   {"q7.example.test", 28, 1},
                   0,
                   cat({header(query_id, 0x0100, 1, 0), question("q7.example.test", 28)})},
        query_case{"case_kept",
                   {"Q7.Example.TEST", 1, 1},
                   0,
                   cat({header(query_id, 0x0100, 1, 0), question("Q7.Example.TEST", 1)})},
        query_case{"edns",
                   {"q7.example.test", 1, 1},
                   1232,
                   cat({header(query_id, 0x0100, 1, 0, 0, 1), question("q7.example.test", 1),
                        opt(1232, 0)})},
        query_case{"edns_case_kept",
                   {"q7.eXample.TeSt", 28, 1},
                   1232,
                   cat({header(query_id, 0x0100, 1, 0, 0, 1), question("q7.eXample.TeSt", 28),
                        opt(1232, 0)})},
        query_case{"label_of_64_refused", {std::string(64, 'x') + ".test", 1, 1}, 0, {}},
        query_case{
            "label_of_64_refused_with_edns", {std::string(64, 'x') + ".test", 1, 1}, 1232, {}}),
    row_name());

// A reply with TC set may stop anywhere after its question: it is still
// the reply, and it says it is truncated, before anything parses it.
TEST(truncated_reply, cut_in_the_middle_of_a_record_is_still_the_reply)
{
    const dns_question q{"q7.example.test", 1, 1};
    bytes m = cat({header(query_id, 0x8300, 1, 2), question(q.name, 1),
                   rr(at_question, 1, 1, loopback4), rr(at_question, 1, 1, loopback4)});
    m.resize(m.size() - 7);
    EXPECT_EQ(dns_match(m.data(), m.size(), query_id, q), dns_verdict::reply);
    const dns_reply_facts f = dns_read_reply(m.data(), m.size(), 1);
    EXPECT_TRUE(f.truncated);
    EXPECT_EQ(f.header_rcode, 0);
}

TEST(reply_header, rcode_and_tc_by_field)
{
    const bytes nxdomain = header(query_id, 0x8183, 1, 0);
    const dns_reply_facts nx = dns_read_reply(nxdomain.data(), nxdomain.size(), 1);
    EXPECT_EQ(nx.header_rcode, 3);
    EXPECT_FALSE(nx.truncated);
    const bytes servfail_tc = header(query_id, 0x8382, 1, 0);
    const dns_reply_facts sf = dns_read_reply(servfail_tc.data(), servfail_tc.size(), 1);
    EXPECT_EQ(sf.header_rcode, 2);
    EXPECT_TRUE(sf.truncated);
}

struct count_case {
    const char* name;
    int type; // asked and counted
    std::vector<bytes> answers;
    int want;
};

class count_test : public ::testing::TestWithParam<row<count_case>> {};

TEST_P(count_test, addresses)
{
    const count_case& c = GetParam();
    bytes m = cat({header(query_id, 0x8180, 1, static_cast<unsigned>(c.answers.size())),
                   question("q7.example.test", static_cast<unsigned>(c.type))});
    for (const bytes& a : c.answers)
        m.insert(m.end(), a.begin(), a.end());
    EXPECT_EQ(dns_count_addresses(m.data(), m.size(), c.type), c.want);
}

// The same answers after an OPT record's reply: the additional section
// counts nothing, and a second OPT record makes the message unreadable.
TEST_P(count_test, addresses_beside_an_opt_record)
{
    const count_case& c = GetParam();
    for (unsigned opts = 1; opts <= 2; ++opts) {
        bytes m =
            cat({header(query_id, 0x8180, 1, static_cast<unsigned>(c.answers.size()), 0, opts),
                 question("q7.example.test", static_cast<unsigned>(c.type))});
        for (const bytes& a : c.answers)
            m.insert(m.end(), a.begin(), a.end());
        for (unsigned i = 0; i < opts; ++i) {
            const bytes o = opt(1232, 0);
            m.insert(m.end(), o.begin(), o.end());
        }
        EXPECT_EQ(dns_count_addresses(m.data(), m.size(), c.type), opts == 1 ? c.want : -1)
            << opts << " OPT records";
    }
}

INSTANTIATE_TEST_SUITE_P(
    answers, count_test,
    ::testing::Values(
        count_case{
            "aaaa", 28, {rr(at_question, 28, 1, loopback6), rr(at_question, 28, 1, loopback6)}, 2},
        count_case{"a_in_reply_to_aaaa", 28, {rr(at_question, 1, 1, loopback4)}, 0},
        count_case{"other_class", 1, {rr(at_question, 1, 3, loopback4)}, 0},
        count_case{"other_owner", 1, {rr(wire_name("q8.example.test"), 1, 1, loopback4)}, 0},
        count_case{
            "owner_in_other_case", 1, {rr(wire_name("Q7.EXAMPLE.test"), 1, 1, loopback4)}, 1},
        count_case{"through_a_cname",
                   1,
                   {rr(at_question, 5, 1, wire_name("alias.example.test")),
                    rr(wire_name("alias.example.test"), 1, 1, loopback4)},
                   1},
        count_case{"cname_only", 1, {rr(at_question, 5, 1, wire_name("alias.example.test"))}, 0},
        count_case{"a_hundred", 1, std::vector<bytes>(100, rr(at_question, 1, 1, loopback4)), 100},
        count_case{"three_hundred_aaaa", 28,
                   std::vector<bytes>(300, rr(at_question, 28, 1, loopback6)), 300}),
    row_name());

// The whole RCODE: the header's 4 bits with the OPT record's 8 above
// them, wherever in the additional section it comes.
struct rcode_case {
    const char* name;
    bytes msg;
    int want;
};

class rcode_test : public ::testing::TestWithParam<row<rcode_case>> {};

TEST_P(rcode_test, read_whole)
{
    const rcode_case& c = GetParam();
    EXPECT_EQ(dns_read_reply(c.msg.data(), c.msg.size(), 1).rcode, c.want);
}

const bytes q7 = question("q7.example.test", 1);
const bytes ns_record = rr(at_question, 2, 1, wire_name("ns.example.test"));
const bytes an_a = rr(at_question, 1, 1, loopback4);

bytes cut(bytes m, std::size_t octets)
{
    m.resize(m.size() - octets);
    return m;
}

INSTANTIATE_TEST_SUITE_P(
    replies, rcode_test,
    ::testing::Values(
        rcode_case{"noerror", cat({header(query_id, 0x8180, 1, 1), q7, an_a}), 0},
        rcode_case{"nxdomain", cat({header(query_id, 0x8183, 1, 0), q7}), 3},
        rcode_case{"noerror_with_opt",
                   cat({header(query_id, 0x8180, 1, 1, 0, 1), q7, an_a, opt(1232, 0)}), 0},
        rcode_case{"servfail_with_opt",
                   cat({header(query_id, 0x8182, 1, 0, 0, 1), q7, opt(1232, 0)}), 2},
        rcode_case{"badvers", cat({header(query_id, 0x8180, 1, 0, 0, 1), q7, opt(1232, 1)}), 16},
        rcode_case{"extended_and_header_bits",
                   cat({header(query_id, 0x8183, 1, 0, 0, 1), q7, opt(1232, 1)}), 19},
        rcode_case{"highest", cat({header(query_id, 0x818f, 1, 0, 0, 1), q7, opt(1232, 255)}),
                   4095},
        rcode_case{"opt_after_answers_and_authority",
                   cat({header(query_id, 0x8180, 1, 1, 1, 2), q7, an_a, ns_record,
                        rr(wire_name("ns.example.test"), 1, 1, loopback4), opt(512, 1)}),
                   16},
        rcode_case{"opt_with_an_option",
                   cat({header(query_id, 0x8180, 1, 0, 0, 1), q7,
                        opt(1232, 1, {0xfd, 0xe9, 0, 2, 0xab, 0xcd})}),
                   16},
        rcode_case{"formerr_without_question", header(query_id, 0x8101, 0, 0), 1},
        rcode_case{"formerr_with_the_question_and_opt",
                   cat({header(query_id, 0x8101, 1, 0, 0, 1), q7, opt(1232, 0)}), 1},
        rcode_case{"octets_after_the_last_record",
                   cat({header(query_id, 0x8180, 1, 0, 0, 1), q7, opt(1232, 1), {1, 2, 3}}), 16},
        rcode_case{"two_opt_records",
                   cat({header(query_id, 0x8180, 1, 0, 0, 2), q7, opt(1232, 0), opt(1232, 1)}), -1},
        rcode_case{"opt_cut_short",
                   cut(cat({header(query_id, 0x8180, 1, 0, 0, 1), q7, opt(1232, 1)}), 3), -1},
        rcode_case{"more_records_counted_than_held",
                   cat({header(query_id, 0x8180, 1, 2, 0, 1), q7, an_a, opt(1232, 1)}), -1},
        rcode_case{"header_cut_short", bytes{0x5a, 0x17, 0x81}, -1},
        rcode_case{"question_cut_short", cut(cat({header(query_id, 0x8180, 1, 0), q7}), 2), -1},
        // An answer whose owner points forward, to a name after the last
        // record: no name may, whatever the c-ares release would follow.
        rcode_case{
            "owner_pointing_forward",
            cat({header(query_id, 0x8180, 1, 1), q7,
                 rr({0xc0, static_cast<unsigned char>(12 + q7.size() + 16)}, 1, 1, loopback4),
                 wire_name("q7.example.test")}),
            -1}),
    row_name());

// Over TCP: the OPT record carries an empty edns-tcp-keepalive option
// (code 11, RFC 7828); without EDNS, the plain query.
TEST(tcp_query, carries_an_empty_keepalive_option)
{
    const dns_question q{"q7.eXample.test", 1, 1};
    EXPECT_EQ(dns_make_tcp_query(q, query_id, true),
              cat({header(query_id, 0x0100, 1, 0, 0, 1), question("q7.eXample.test", 1),
                   opt(1232, 0, {0, 11, 0, 0})}));
    EXPECT_EQ(dns_make_tcp_query(q, query_id, false),
              cat({header(query_id, 0x0100, 1, 0), question("q7.eXample.test", 1)}));
    EXPECT_TRUE(dns_make_tcp_query({std::string(64, 'x') + ".test", 1, 1}, query_id, true).empty());
}

// DO (RFC 3225): the high bit of the OPT record's flags, over UDP and
// over TCP; a query without EDNS has nowhere to carry it.
TEST(dnssec_ok, sets_do_in_the_opt_record_only)
{
    const dns_question q{"q7.example.test", 28, 1};
    bytes with_do = opt(1232, 0);
    with_do[7] |= 0x80; // root, type, class, extended RCODE, version, then the flags
    EXPECT_EQ(
        dns_make_query(q, query_id, 1232, true),
        cat({header(query_id, 0x0100, 1, 0, 0, 1), question("q7.example.test", 28), with_do}));
    bytes tcp_do = opt(1232, 0, {0, 11, 0, 0});
    tcp_do[7] |= 0x80;
    EXPECT_EQ(dns_make_tcp_query(q, query_id, true, false, true),
              cat({header(query_id, 0x0100, 1, 0, 0, 1), question("q7.example.test", 28), tcp_do}));
    EXPECT_EQ(dns_make_query(q, query_id, 0, true), dns_make_query(q, query_id));
    // DO and a cookie together: the flag set, the option after it.
    const bytes client{1, 2, 3, 4, 5, 6, 7, 8};
    bytes do_cookie = opt(1232, 0, cat({{0, 10, 0, 8}, client}));
    do_cookie[7] |= 0x80;
    EXPECT_EQ(
        dns_make_query(q, query_id, 1232, true, client.data(), client.size()),
        cat({header(query_id, 0x0100, 1, 0, 0, 1), question("q7.example.test", 28), do_cookie}));
    EXPECT_EQ(dns_make_tcp_query(q, query_id, false, false, true),
              dns_make_tcp_query(q, query_id, false));
}

// Over TLS: an EDNS padding option (code 12, RFC 8467) after the
// keepalive brings each query to a multiple of 128 octets, whatever the
// name's length; without EDNS, nothing to pad.
TEST(tcp_query, padded_over_tls_to_a_multiple_of_128)
{
    const std::vector<std::string> names = {
        "a.test", "q7.eXample.test", std::string(60, 'x') + ".test",
        std::string(63, 'y') + "." + std::string(63, 'z') + ".test"};
    for (const std::string& name : names) {
        const dns_question q{name, 28, 1};
        const std::vector<unsigned char> plain = dns_make_tcp_query(q, query_id, true);
        const std::vector<unsigned char> m = dns_make_tcp_query(q, query_id, true, true);
        ASSERT_FALSE(m.empty()) << name;
        EXPECT_EQ(m.size() % 128, 0U) << name;
        ASSERT_GE(m.size(), plain.size() + 4) << name;
        const std::size_t fill = m.size() - plain.size() - 4;
        const std::vector<unsigned char> head = {0, 12, static_cast<unsigned char>(fill >> 8),
                                                 static_cast<unsigned char>(fill & 0xff)};
        EXPECT_TRUE(std::equal(head.begin(), head.end(), m.begin() + plain.size())) << name;
        EXPECT_TRUE(std::all_of(m.begin() + plain.size() + 4, m.end(), [](unsigned char c) {
            return c == 0;
        })) << name;
        // The OPT record's RDLENGTH: both options.
        const std::size_t rdlen_at = plain.size() - 4 - 2;
        EXPECT_EQ(static_cast<std::size_t>(m[rdlen_at] << 8 | m[rdlen_at + 1]), 8 + fill) << name;
    }
    EXPECT_EQ(dns_make_tcp_query({"a.test", 1, 1}, query_id, false, true),
              dns_make_tcp_query({"a.test", 1, 1}, query_id, false));
}

// A COOKIE option (code 10, RFC 7873, 4) in the OPT record of a query
// over UDP, of the length given: the client cookie alone or with the
// server's; none without EDNS. Over TCP after the keepalive, over TLS
// before the padding.
TEST(cookie_query, carries_the_cookie_in_its_opt_record)
{
    const dns_question q{"q7.eXample.test", 1, 1};
    const bytes client{1, 2, 3, 4, 5, 6, 7, 8};
    const bytes both = cat({client, bytes(16, 0xee)});
    const bytes head = cat({header(query_id, 0x0100, 1, 0, 0, 1), question("q7.eXample.test", 1)});
    EXPECT_EQ(dns_make_query(q, query_id, 1232, false, client.data(), client.size()),
              cat({head, opt(1232, 0, cat({{0, 10, 0, 8}, client}))}));
    EXPECT_EQ(dns_make_query(q, query_id, 1232, false, both.data(), both.size()),
              cat({head, opt(1232, 0, cat({{0, 10, 0, 24}, both}))}));
    EXPECT_EQ(dns_make_query(q, query_id, 0, false, client.data(), client.size()),
              cat({header(query_id, 0x0100, 1, 0), question("q7.eXample.test", 1)}));
    EXPECT_EQ(dns_make_tcp_query(q, query_id, true, false, false, both.data(), both.size()),
              cat({head, opt(1232, 0, cat({{0, 11, 0, 0, 0, 10, 0, 24}, both}))}));
    EXPECT_EQ(dns_make_tcp_query(q, query_id, false, false, false, both.data(), both.size()),
              cat({header(query_id, 0x0100, 1, 0), question("q7.eXample.test", 1)}));
    const bytes tls = dns_make_tcp_query(q, query_id, true, true, false, both.data(), both.size());
    ASSERT_EQ(tls.size() % 128, 0U);
    const bytes before_pad = cat({head, opt(1232, 0, cat({{0, 11, 0, 0, 0, 10, 0, 24}, both}))});
    ASSERT_GT(tls.size(), before_pad.size() + 4);
    const std::size_t fill = tls.size() - before_pad.size() - 4;
    bytes want = cat({head, opt(1232, 0,
                                cat({{0, 11, 0, 0, 0, 10, 0, 24},
                                     both,
                                     {0, 12, static_cast<unsigned char>(fill >> 8),
                                      static_cast<unsigned char>(fill & 0xff)},
                                     bytes(fill, 0)}))});
    EXPECT_EQ(tls, want);
    wire_query read;
    EXPECT_TRUE(read_query(tls, &read));
}

// The keepalive timeout a reply's OPT record gives, in units of 100 ms.
struct keepalive_case {
    const char* name;
    bytes msg;
    int want;
};

class keepalive_test : public ::testing::TestWithParam<row<keepalive_case>> {};

TEST_P(keepalive_test, read_from_the_opt_record)
{
    const keepalive_case& c = GetParam();
    EXPECT_EQ(dns_read_reply(c.msg.data(), c.msg.size(), 1).keepalive, c.want);
}

bytes with_opt_data(const bytes& data)
{
    return cat({header(query_id, 0x8180, 1, 1, 0, 1), q7, an_a, opt(1232, 0, data)});
}

INSTANTIATE_TEST_SUITE_P(
    replies, keepalive_test,
    ::testing::Values(
        keepalive_case{"none_without_opt", cat({header(query_id, 0x8180, 1, 1), q7, an_a}), -1},
        keepalive_case{"none_in_an_empty_opt", with_opt_data({}), -1},
        keepalive_case{"twenty_seconds", with_opt_data({0, 11, 0, 2, 0, 200}), 200},
        keepalive_case{"zero", with_opt_data({0, 11, 0, 2, 0, 0}), 0},
        keepalive_case{"after_another_option",
                       with_opt_data({0xfd, 0xe9, 0, 2, 0xab, 0xcd, 0, 11, 0, 2, 1, 0}), 256},
        keepalive_case{"empty_as_a_client_sends_it", with_opt_data({0, 11, 0, 0}), -1},
        keepalive_case{"option_longer_than_the_data", with_opt_data({0, 11, 0, 4, 0, 200}), -1},
        keepalive_case{"reply_that_does_not_parse", cut(with_opt_data({0, 11, 0, 2, 0, 200}), 1),
                       -1}),
    row_name());

} // namespace
