// SPDX-License-Identifier: BSD-2-Clause
// DNS cookies over TCP, against the TCP peer: the query over TCP carries
// the cookie, a reply without one after one was seen over UDP is asked
// again over TCP and taken there (the server has turned its cookies off:
// it is sent none from then on), and BADCOOKIE over TCP ends the query as
// a server failure.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "live/outnet/outside_network_live.h"
#include "tests/live/live_fixture.h"
#include "tests/live/outnet/tcp_fixture.h"
#include "tests/live/tcp_peer.h"
#include "tests/live/wire.h"

namespace {

const bytes server_cookie{0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
                          0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f, 0x60};

// The UDP reply to q with one address and this COOKIE.
bytes answer_with_cookie(const bytes& q, const bytes& cookie)
{
    reply_shape shape;
    shape.with_opt = false;
    return with_cookie(make_reply(q, shape), cookie);
}

struct tcp_cookie_test : live_tcp_test {
    bytes client;

    // A first serviced query answered over UDP with our client cookie and
    // server_cookie: the server has sent a valid cookie.
    void learn_the_server_cookie()
    {
        ask_for("q0.example.test", &waiter_b);
        uv_run(&loop, UV_RUN_NOWAIT);
        const bytes q = server.receive();
        client = query_cookie(q);
        ASSERT_EQ(client.size(), 8u);
        server.send(answer_with_cookie(q, cat({client, server_cookie})));
        run_until_called();
        ASSERT_EQ(cb.calls.size(), 1u);
        ASSERT_EQ(cb.calls[0].status, outnet_status::answer);
        ASSERT_EQ(outnet.count.cookies_learned, 1u);
    }
};

TEST_F(tcp_cookie_test, no_cookie_after_one_was_seen_is_asked_again_over_tcp)
{
    listen_for(
        [](tcp_peer&, const int& fd, const bytes& q) { send_all(fd, framed(reply_to(q, 2))); });
    learn_the_server_cookie();
    ask(&waiter_a);
    uv_run(&loop, UV_RUN_NOWAIT);
    const bytes q = server.receive();
    EXPECT_EQ(query_cookie(q), cat({client, server_cookie}));
    server.send(make_reply(q)); // an OPT record, no COOKIE
    run_until(2000, [this] { return cb.calls.size() == 2; });
    peer.stop();
    ASSERT_EQ(cb.calls.size(), 2u);
    EXPECT_EQ(cb.calls[1].status, outnet_status::answer);
    EXPECT_EQ(cb.calls[1].addresses, 2) << "the answer over TCP";
    EXPECT_EQ(outnet.count.cookie_mismatches, 1u);
    EXPECT_EQ(outnet.count.tcp_fallbacks, 1u);
    ASSERT_TRUE(peer.got_query);
    EXPECT_EQ(query_cookie(peer.query), cat({client, server_cookie})) << "over TCP too";
    EXPECT_EQ(outnet.count.cookies_learned, 0u) << "it answered without one over TCP";

    ask_for("q2.example.test", &waiter_b);
    uv_run(&loop, UV_RUN_NOWAIT);
    const bytes next = server.receive();
    EXPECT_EQ(query_udp_size(next), 1232);
    EXPECT_TRUE(query_cookie(next).empty()) << "sent none while it does not speak them";
    server.send(make_reply(next));
    run_until(2000, [this] { return cb.calls.size() == 3; });
    ASSERT_EQ(cb.calls.size(), 3u);
    EXPECT_EQ(cb.calls[2].status, outnet_status::answer);
    EXPECT_EQ(outnet.count.cookie_mismatches, 1u);
}

// The reply over UDP with TC set carries the server cookie; the query
// over TCP carries it back, and BADCOOKIE there ends it, asked no more.
TEST_F(tcp_cookie_test, badcookie_over_tcp_is_a_server_failure)
{
    listen_for([](tcp_peer&, const int& fd, const bytes& q) {
        const bytes sent = query_cookie(q);
        bytes m = reply_to(q, 0);
        m[3] |= 23 & 0xf;
        const bytes mine = sent.size() >= 8 ? bytes(sent.begin(), sent.begin() + 8) : bytes{};
        send_all(fd, framed(with_cookie(m, cat({mine, server_cookie}), 23)));
    });
    ask(&waiter_a);
    uv_run(&loop, UV_RUN_NOWAIT);
    const bytes q = server.receive();
    client = query_cookie(q);
    ASSERT_EQ(client.size(), 8u);
    server.send(with_cookie(truncated_reply_to(q), cat({client, server_cookie})));
    run_until_called();
    peer.stop();
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::server_failure);
    EXPECT_EQ(cb.calls[0].rcode, 23);
    EXPECT_EQ(outnet.count.tcp_fallbacks, 1u);
    ASSERT_TRUE(peer.got_query);
    EXPECT_EQ(query_cookie(peer.query), cat({client, server_cookie}));
    EXPECT_EQ(outnet.count.badcookie_retries, 0u);
    EXPECT_EQ(outnet.count.tcp_queries, 1u) << "asked once over TCP";
    EXPECT_EQ(outnet.count.by_failure[static_cast<std::size_t>(outnet_failure::other)], 1u);
    EXPECT_EQ(outnet.count.cookies_learned, 1u);
}

} // namespace
