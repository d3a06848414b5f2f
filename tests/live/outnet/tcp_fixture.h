/* SPDX-License-Identifier: BSD-2-Clause */
// The fixtures of the component's TCP tests: the server's UDP socket and
// the TCP peer on one loopback port, and the pool's fixture, which moves
// queries to TCP in bulk; with the helpers the tests share. The peer is
// tests/live/tcp_peer.h's.
#ifndef TESTS_LIVE_OUTNET_TCP_FIXTURE_H
#define TESTS_LIVE_OUTNET_TCP_FIXTURE_H

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <uv.h>

#include "live/outnet/outside_network_live.h"
#include "tests/live/live_fixture.h"
#include "tests/live/tcp_peer.h"
#include "tests/live/wire.h"

// The server's UDP socket and a TCP listener on the same loopback port;
// a timeout of 300 ms, and each waiter stops in its callback.
struct live_tcp_test : live_fixture {
    tcp_peer peer;
    bytes udp_query;

    void SetUp() override
    {
        live_fixture::SetUp();
        if (HasFatalFailure())
            return;
        timeout_ms = 300;
        stop_in_callbacks();
        const char* failed = peer.open_beside(&server);
        ASSERT_EQ(failed, nullptr) << failed;
    }

    void TearDown() override
    {
        peer.stop();
        live_fixture::TearDown();
        if (peer.listen_fd >= 0)
            close(peer.listen_fd);
    }

    void listen_for(const tcp_script& script, int backlog = 8)
    {
        ASSERT_EQ(listen(peer.listen_fd, backlog), 0);
        peer.start(script);
    }

    void serve(std::function<conn_rule(int)> rule, int backlog = 16)
    {
        ASSERT_EQ(listen(peer.listen_fd, backlog), 0);
        peer.serve(std::move(rule));
    }

    // The query over UDP, answered with TC set (and no answer, or a few
    // cut in the middle of the last record); the loop then reads it.
    void truncate_over_udp(bool cut_in_a_record = false)
    {
        uv_run(&loop, UV_RUN_NOWAIT);
        udp_query = server.receive();
        ASSERT_GE(udp_query.size(), 12u) << "no query over UDP";
        bytes tc = truncated_reply_to(udp_query, cut_in_a_record ? 3 : 0);
        if (cut_in_a_record)
            tc.resize(tc.size() - 7);
        server.send(tc);
        run_until(1000, [this] { return outnet.count.tcp_fallbacks > 0; });
        ASSERT_EQ(outnet.count.tcp_fallbacks, 1u);
    }
};
// Fills the listener's backlog, set to 0: Linux queues one connection
// more than the backlog; the handshakes after it stall, their SYNs
// dropped and sent again a second later. The filler's socket, or -1.
int fill_backlog(int listen_fd, const sockaddr_in& at);

// A reply with every letter of its question's name in the other case.
bytes other_case(const bytes& q);

// Clears a test's pointer to its own stack however the test leaves, so
// that a callback from TearDown's last rounds (after a failed assertion)
// finds no stale state.
template <typename T>
struct cleared_on_exit {
    T*& p;
    ~cleared_on_exit() { p = nullptr; }
};

// Serviced queries moved to TCP in bulk, to the peer's rules.
struct pool_test : live_tcp_test {
    std::vector<int> w;
    std::vector<serviced_query*> sqs;

    // Asks `count` more names and answers each over UDP with TC set: all
    // of them move to TCP.
    void ask_and_move(int count)
    {
        const std::size_t from = w.size();
        w.resize(from + static_cast<std::size_t>(count));
        const std::uint64_t moved = outnet.count.tcp_fallbacks;
        for (std::size_t i = from; i < w.size(); ++i)
            sqs.push_back(ask_for(("p" + std::to_string(i) + ".example.test.").c_str(), &w[i]));
        for (int i = 0; i < count; ++i) {
            uv_run(&loop, UV_RUN_NOWAIT);
            const bytes q = server.receive();
            ASSERT_GE(q.size(), 12u) << "no query over UDP";
            server.send(truncated_reply_to(q));
        }
        run_until(3000, [this, moved, count] {
            return outnet.count.tcp_fallbacks == moved + static_cast<std::uint64_t>(count);
        });
        ASSERT_EQ(outnet.count.tcp_fallbacks, moved + static_cast<std::uint64_t>(count));
    }

    std::size_t ended(outnet_status s) const
    {
        return static_cast<std::size_t>(
            std::count_if(cb.calls.begin(), cb.calls.end(),
                          [s](const callbacks::call& c) { return c.status == s; }));
    }

    std::size_t most() const
    {
        std::size_t m = 0;
        for (const auto& [name, p] : outnet.tcp)
            m = std::max(m, p.most);
        return m;
    }

    // The bound held, by the component's own count at each open and by
    // what the server saw.
    void expect_bound_held() const
    {
        EXPECT_LE(most(), outnet_tcp_max_connections);
        EXPECT_LE(peer.most_open.load(), static_cast<int>(outnet_tcp_max_connections));
    }
};

#endif
