// SPDX-License-Identifier: BSD-2-Clause
// DNS cookies in the live component, against a UDP server the test drives
// by hand: the client cookie each query carries, the server cookie kept
// and sent with the next queries, BADCOOKIE asked again, a reply with
// another client cookie dropped, and a reply without one after one was
// seen asked again over TCP. The rules themselves are the cookie rows of
// the match table (live_match_test.cc).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "live/outnet/outside_network_live.h"
#include "tests/live/live_fixture.h"
#include "tests/live/wire.h"

namespace {

// The reply to q with this whole RCODE and an OPT record carrying this
// COOKIE (none if empty): one address for NOERROR, none otherwise.
bytes reply_with_cookie(const bytes& q, const bytes& cookie, unsigned rcode = 0)
{
    reply_shape shape;
    shape.rcode = static_cast<int>(rcode & 0xf);
    shape.answers = rcode == 0 ? 1 : 0;
    shape.with_opt = false;
    return with_cookie(make_reply(q, shape), cookie, rcode);
}

const bytes server_cookie{0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
                          0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f, 0x60};
const bytes newer_cookie{0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68};

// A timeout long enough that no retransmission comes between the steps.
struct live_cookie_test : live_fixture {
    void SetUp() override
    {
        timeout_ms = 4000;
        live_fixture::SetUp();
    }

    // The next query at the server under another ID than `id`.
    bytes next_query(std::uint16_t id)
    {
        for (bytes q = server.receive(); q.size() >= 12; q = server.receive())
            if (id_of(q) != id)
                return q;
        ADD_FAILURE() << "no other query came";
        return {};
    }
};

// Knot's way: a query with a client cookie alone gets BADCOOKIE and the
// server cookie; the query asked again with both is answered, and the
// server cookie of that answer goes with the next query from its start.
TEST_F(live_cookie_test, badcookie_then_the_answer_then_the_cookie_kept)
{
    serviced_query* sq = ask(&waiter_a);
    const bytes q1 = sent_query();
    const bytes client = query_cookie(q1);
    ASSERT_EQ(client.size(), 8u) << "a client cookie alone";
    server.send(reply_with_cookie(q1, cat({client, server_cookie}), 23));
    run_until(2000, [this] { return outnet.count.badcookie_retries == 1; });
    EXPECT_TRUE(cb.calls.empty());
    const bytes q2 = next_query(id_of(q1));
    EXPECT_EQ(query_cookie(q2), cat({client, server_cookie}));
    EXPECT_EQ(name_of(q2), name_of(q1));
    server.send(reply_with_cookie(q2, cat({client, newer_cookie})));
    run_until_called();
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::answer);
    EXPECT_EQ(cb.calls[0].addresses, 1);
    stop(sq, &waiter_a);
    EXPECT_EQ(outnet.count.badcookie_retries, 1u);
    EXPECT_EQ(outnet.count.cookies_learned, 1u);
    EXPECT_EQ(outnet.count.cookie_mismatches, 0u);
    EXPECT_EQ(outnet.count.plain_retries, 0u);

    serviced_query* next = ask_for("q2.example.test", &waiter_b);
    const bytes q3 = sent_query();
    EXPECT_EQ(query_cookie(q3), cat({client, newer_cookie}));
    server.send(reply_with_cookie(q3, cat({client, newer_cookie})));
    run_until_called();
    ASSERT_EQ(cb.calls.size(), 2u);
    EXPECT_EQ(cb.calls[1].status, outnet_status::answer);
    stop(next, &waiter_b);
    EXPECT_EQ(outnet.count.badcookie_retries, 1u);
}

// A reply whose client cookie is not the one sent, or that holds ours
// alone, is dropped and counted, BADCOOKIE among them: nothing is taken
// from it; the reply with ours is then the answer.
TEST_F(live_cookie_test, another_client_cookie_is_dropped_and_counted)
{
    serviced_query* sq = ask(&waiter_a);
    const bytes q = sent_query();
    const bytes client = query_cookie(q);
    ASSERT_EQ(client.size(), 8u);
    bytes other = client;
    other[7] ^= 1;
    server.send(reply_with_cookie(q, cat({other, server_cookie})));
    server.send(reply_with_cookie(q, cat({other, server_cookie}), 23));
    server.send(reply_with_cookie(q, client));
    run_until(2000, [this] { return outnet.count.cookie_mismatches == 3; });
    run_for(20);
    EXPECT_TRUE(cb.calls.empty());
    EXPECT_EQ(outnet.count.cookie_mismatches, 3u);
    EXPECT_EQ(outnet.count.badcookie_retries, 0u);
    EXPECT_EQ(outnet.count.cookies_learned, 0u);
    EXPECT_TRUE(server.receive(50).empty()) << "asked again for a reply not taken";
    server.send(reply_with_cookie(q, cat({client, server_cookie})));
    run_until_called();
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::answer);
    stop(sq, &waiter_a);
    EXPECT_EQ(outnet.count.cookies_learned, 1u);
}

// A server that answers without a cookie is sent none from then on.
TEST_F(live_cookie_test, a_server_that_answers_without_a_cookie_is_sent_none)
{
    serviced_query* sq = ask(&waiter_a);
    const bytes q1 = sent_query();
    ASSERT_EQ(query_cookie(q1).size(), 8u);
    server.send(make_reply(q1));
    run_until_called();
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::answer);
    stop(sq, &waiter_a);
    serviced_query* next = ask_for("q2.example.test", &waiter_b);
    const bytes q2 = sent_query();
    EXPECT_EQ(query_udp_size(q2), 1232) << "still with EDNS";
    EXPECT_TRUE(query_cookie(q2).empty());
    server.send(make_reply(q2));
    run_until_called();
    stop(next, &waiter_b);
    EXPECT_EQ(outnet.count.cookie_mismatches, 0u);
    EXPECT_EQ(outnet.count.cookies_learned, 0u);
}

// Once the server has sent a valid cookie, a reply without one over UDP
// is dropped and the query asked again over TCP; BADCOOKIE twice over UDP
// goes to TCP too. Nothing listens on the server's port over TCP, so the
// TCP phase ends as refused: what shows that the reply was not taken.
TEST_F(live_cookie_test, no_cookie_after_one_was_seen_and_badcookie_twice_go_to_tcp)
{
    serviced_query* sq = ask(&waiter_a);
    const bytes q1 = sent_query();
    const bytes client = query_cookie(q1);
    server.send(reply_with_cookie(q1, cat({client, server_cookie})));
    run_until_called();
    ASSERT_EQ(cb.calls.size(), 1u);
    stop(sq, &waiter_a);

    sq = ask_for("q2.example.test", &waiter_b);
    const bytes q2 = sent_query();
    EXPECT_EQ(query_cookie(q2), cat({client, server_cookie}));
    server.send(make_reply(q2));
    run_until(2000, [this] { return cb.calls.size() == 2; });
    ASSERT_EQ(cb.calls.size(), 2u);
    EXPECT_EQ(cb.calls[1].status, outnet_status::socket_error);
    EXPECT_EQ(cb.calls[1].cause, outnet_cause::refused);
    EXPECT_EQ(outnet.count.cookie_mismatches, 1u);
    EXPECT_EQ(outnet.count.tcp_fallbacks, 1u);
    stop(sq, &waiter_b);

    sq = ask_for("q3.example.test", &waiter_a);
    const bytes q3 = sent_query();
    server.send(reply_with_cookie(q3, cat({client, server_cookie}), 23));
    run_until(2000, [this] { return outnet.count.badcookie_retries == 1; });
    const bytes q4 = next_query(id_of(q3));
    server.send(reply_with_cookie(q4, cat({client, server_cookie}), 23));
    run_until(2000, [this] { return cb.calls.size() == 3; });
    ASSERT_EQ(cb.calls.size(), 3u);
    EXPECT_EQ(cb.calls[2].status, outnet_status::socket_error);
    EXPECT_EQ(outnet.count.badcookie_retries, 2u);
    EXPECT_EQ(outnet.count.tcp_fallbacks, 2u);
    stop(sq, &waiter_a);
}

// A reply with TC set and no OPT record, to a query that carried our
// cookie: truncation may have left the OPT record out (RFC 6891, 7), so
// it says nothing of the server's cookies. It moves to TCP (refused there,
// nothing listens) as any truncated reply does: no reply dropped for its
// cookie, the server's cookie kept (or, none seen yet, the server not
// marked as silent), and the round trip sampled.
struct truncated_case {
    const char* name;
    bool cookie_seen; // a reply with our cookie came first
};

class truncated_test : public live_cookie_test,
                       public ::testing::WithParamInterface<row<truncated_case>> {};

TEST_P(truncated_test, a_truncated_reply_without_opt_says_nothing_of_cookies)
{
    const truncated_case& c = GetParam();
    bytes client;
    bytes want_next;
    if (c.cookie_seen) {
        serviced_query* sq = ask_for("q0.example.test", &waiter_b);
        const bytes q0 = sent_query();
        client = query_cookie(q0);
        server.send(reply_with_cookie(q0, cat({client, server_cookie})));
        run_until_called();
        ASSERT_EQ(cb.calls.size(), 1u);
        stop(sq, &waiter_b);
        want_next = cat({client, server_cookie});
    }
    const std::size_t calls = cb.calls.size();
    const outnet_server* rec = outnet_server_of(net(), server.address());
    const std::uint64_t samples = rec->rtt.samples;
    serviced_query* sq = ask(&waiter_a);
    const bytes q = sent_query();
    if (!c.cookie_seen) {
        client = query_cookie(q);
        want_next = client;
    }
    ASSERT_EQ(client.size(), 8u);
    reply_shape tc;
    tc.answers = 0;
    tc.with_opt = false;
    tc.truncated = true;
    server.send(make_reply(q, tc));
    run_until(2000, [&] { return cb.calls.size() == calls + 1; });
    ASSERT_EQ(cb.calls.size(), calls + 1);
    EXPECT_EQ(outnet.count.tcp_fallbacks, 1u);
    stop(sq, &waiter_a);
    EXPECT_EQ(outnet.count.cookie_mismatches, 0u) << "a truncated reply counted as dropped";
    EXPECT_EQ(rec->rtt.samples, samples + 1) << "its round trip not sampled";
    serviced_query* next = ask_for("q2.example.test", &waiter_b);
    EXPECT_EQ(query_cookie(sent_query()), want_next) << "the next query's cookie";
    stop(next, &waiter_b);
}

INSTANTIATE_TEST_SUITE_P(cookies, truncated_test,
                         ::testing::Values(truncated_case{"after_a_cookie", true},
                                           truncated_case{"before_any", false}),
                         row_name());

} // namespace
