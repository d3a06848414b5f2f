// SPDX-License-Identifier: BSD-2-Clause
// The component over UDP and TCP against a server that draws what it does
// at random, with waiters checked against a model of each.
#include <gtest/gtest.h>

#include <arpa/nameser.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <uv.h>

#include "live/outnet/outside_network_live.h"
#include "tests/live/live_fixture.h"
#include "tests/live/outnet/tcp_fixture.h"
#include "tests/live/tcp_peer.h"
#include "tests/live/wire.h"

namespace {

using clock_type = std::chrono::steady_clock;

// A randomised run against a model of each waiter: a server thread that
// answers each datagram and each connection in a way drawn at random
// (silence, FORMERR, TC, both back to back, duplicates, another ID or
// case; over TCP a reply, a FORMERR, a reset, an early close, a stall,
// every query answered for a few then a close, one reply then a close,
// replies that come late), and waiters that join, stop one another from
// inside callbacks, ask again and stop in flight. Each waiter is called at
// most once per join, with that join's record and token, never after its
// stop nor from inside an ask or a stop; the pools are sound after each
// step (outnet_tcp_check); every record and socket is gone at the end.
// The wide runs ask many names, each truncated over UDP, so that the TCP
// pool reaches its bound and queries wait for room. Bounded in steps and
// in time.
struct churn_waiter {
    serviced_query* sq = nullptr;
    std::uint64_t token = 0;
    bool called = false;
};

struct churn_state {
    outside_network* outnet;
    const sockaddr* server;
    std::mt19937 rng;
    std::vector<churn_waiter> waiters;
    std::vector<std::string> names;
    std::uint64_t tokens = 0;
    int late = 0;
    int depth = 0;  // asks and stops under way
    int inside = 0; // callbacks made from inside one
};
churn_state* churn = nullptr;

void churn_cb(serviced_query* sq, void* cb_arg, std::uint64_t token, const outnet_result* /*r*/);

void churn_ask(churn_waiter* w)
{
    w->token = ++churn->tokens;
    w->called = false;
    const std::string& name = churn->names[churn->rng() % churn->names.size()];
    churn->depth++;
    w->sq = outnet_serviced_query(churn->outnet, churn->server, name.c_str(), ns_t_a, churn_cb, w,
                                  w->token);
    churn->depth--;
}

void churn_stop(churn_waiter* w)
{
    serviced_query* sq = w->sq;
    w->sq = nullptr;
    w->called = false;
    churn->depth++;
    outnet_serviced_query_stop(sq, w);
    churn->depth--;
}

churn_waiter* churn_pick()
{
    return &churn->waiters[churn->rng() % churn->waiters.size()];
}

// cppcheck-suppress constParameter ; the reply callback's type
void churn_cb(serviced_query* sq, void* cb_arg, std::uint64_t token, const outnet_result* /*r*/)
{
    if (churn == nullptr)
        return; // the test has failed and gone
    auto* w = static_cast<churn_waiter*>(cb_arg);
    if (w->sq != sq || w->token != token || w->called)
        churn->late++;
    churn->inside += churn->depth > 0 ? 1 : 0;
    w->called = true;
    switch (churn->rng() % 4) {
    case 0: churn_stop(w); break;
    case 1: { // another waiter, whatever its record is doing
        churn_waiter* o = churn_pick();
        if (o->sq != nullptr && o != w)
            churn_stop(o);
        break;
    }
    case 2: { // stops and asks again, maybe the same question
        churn_stop(w);
        churn_ask(w);
        break;
    }
    default: break; // stops later, from the test's loop
    }
}

// A connection the server keeps reading: each query answered at once or
// after a delay drawn for it (one with EDNS by FORMERR, for a server that
// knows no EDNS), up to `left` of them, then a clean close once nothing
// more is unread.
struct churn_conn {
    int fd;
    bool slow;
    bool formerr;
    int left;
    std::vector<std::pair<clock_type::time_point, bytes>> due; // framed replies
};

// Reads the queries fd holds now, without waiting for more.
void drain_queries(int fd)
{
    while (wait_readable(fd, 0) && !read_framed(fd, 50).empty()) {
    }
}

// What the server thread does to each datagram and each connection; with
// `truncate_all`, every datagram is answered with TC set (after a FORMERR
// at times).
void churn_serve(int udp_fd, int listen_fd, std::uint32_t seed, bool truncate_all,
                 const std::atomic<bool>& done)
{
    std::mt19937 rng(seed);
    std::vector<int> stalled;
    std::vector<churn_conn> kept;
    const auto end = clock_type::now() + std::chrono::seconds(15);
    while (!done && clock_type::now() < end) {
        std::vector<pollfd> p = {{udp_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
        for (const churn_conn& k : kept)
            p.push_back({k.fd, POLLIN, 0});
        poll(p.data(), p.size(), 10);
        if ((p[0].revents & POLLIN) != 0) {
            sockaddr_in from{};
            bytes q = receive_datagram(udp_fd, &from, 0);
            const auto answer = [&](const bytes& m) {
                sendto(udp_fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                       sizeof from);
            };
            if (q.size() >= 12) {
                bytes other = reply_to(q, 1);
                switch (truncate_all ? 2 + rng() % 2 : rng() % 8) {
                case 0: break;
                case 1: answer(query_udp_size(q) > 0 ? formerr_to(q) : reply_to(q, 1)); break;
                case 2: answer(truncated_reply_to(q)); break;
                case 3:
                    answer(formerr_to(q));
                    answer(truncated_reply_to(q));
                    break;
                case 4:
                    answer(reply_to(q, 1));
                    answer(reply_to(q, 1));
                    break;
                case 5:
                    other[0] ^= 0x5a;
                    answer(other);
                    answer(reply_to(q, 2));
                    break;
                case 6: answer(other_case(q)); break;
                default: answer(reply_to(q, 1)); break;
                }
            }
        }
        // The kept connections: queries read and replies due.
        const auto now = clock_type::now();
        for (std::size_t i = 0; i < kept.size(); ++i) {
            churn_conn& k = kept[i];
            if (k.fd < 0 || (p[i + 2].revents & (POLLIN | POLLHUP)) == 0)
                continue;
            const bytes q = read_framed(k.fd, 50);
            if (q.size() < 12) {
                close_now(k.fd);
                continue;
            }
            const auto delay = std::chrono::milliseconds(k.slow ? 50 + rng() % 250 : 0);
            const bool plain = k.formerr && query_udp_size(q) > 0;
            k.due.emplace_back(now + delay, framed(plain ? formerr_to(q) : reply_to(q, 60)));
        }
        for (churn_conn& k : kept) {
            for (auto& [when, reply] : k.due)
                if (k.fd >= 0 && when <= now && !reply.empty() && k.left > 0) {
                    send_all(k.fd, reply);
                    reply.clear();
                    k.left--;
                }
            if (k.fd >= 0 && k.left == 0) {
                drain_queries(k.fd);
                close_now(k.fd);
            }
            k.due.erase(std::remove_if(k.due.begin(), k.due.end(),
                                       [](const auto& d) { return d.second.empty(); }),
                        k.due.end());
        }
        kept.erase(
            std::remove_if(kept.begin(), kept.end(), [](const churn_conn& k) { return k.fd < 0; }),
            kept.end());
        if ((p[1].revents & POLLIN) != 0) {
            int fd = accept(listen_fd, nullptr, nullptr);
            if (fd < 0)
                continue;
            const bytes len = read_exactly(fd, 2, 500);
            const bytes q =
                len.size() == 2
                    ? read_exactly(fd, static_cast<std::size_t>(len[0] << 8 | len[1]), 500)
                    : bytes{};
            if (q.size() < 12) {
                close(fd);
                continue;
            }
            const bytes f = framed(reply_to(q, 60));
            const unsigned pick = rng() % 10;
            switch (pick) {
            case 0: send_all(fd, f); break;
            case 1: send_all(fd, framed(formerr_to(q))); break;
            case 2: reset_now(fd); break;
            case 3: send_all(fd, bytes(f.begin(), f.begin() + 50)); break;
            case 4:
                send_all(fd, bytes(f.begin(), f.begin() + 50));
                stalled.push_back(fd);
                fd = -1;
                break;
            case 5: // one reply, then a clean close
                send_all(fd, f);
                sleep_ms(2);
                drain_queries(fd);
                break;
            case 6: // every query answered, a few of them
            case 7: // every query answered late, a few of them
            case 8: // FORMERR to each with EDNS, the plain ones answered
                kept.push_back({fd, pick == 7, pick == 8, 1 + static_cast<int>(rng() % 6), {}});
                kept.back().due.emplace_back(clock_type::now(),
                                             pick == 8 ? framed(formerr_to(q)) : f);
                fd = -1;
                break;
            default:
                stalled.push_back(fd);
                fd = -1;
                break;
            }
            if (fd >= 0)
                close(fd);
        }
    }
    for (const int fd : stalled)
        close(fd);
    for (const churn_conn& k : kept)
        if (k.fd >= 0)
            close(k.fd);
}

struct churn_case {
    std::uint32_t seed;
    std::size_t names;   // asked at random
    std::size_t waiters; // of the test's own
    bool truncate_all;   // every datagram answered with TC set
};

void PrintTo(const churn_case& c, std::ostream* os)
{
    *os << "seed " << c.seed << ", " << c.names << " names, " << c.waiters << " waiters"
        << (c.truncate_all ? ", all truncated" : "");
}

class churn_test : public live_tcp_test, public ::testing::WithParamInterface<churn_case> {};

TEST_P(churn_test, every_waiter_called_at_most_once_and_nothing_stays_open)
{
    const churn_case& c = GetParam();
    timeout_ms = 200;
    ASSERT_EQ(listen(peer.listen_fd, 64), 0);
    churn_state st{net(),
                   server.address(),
                   std::mt19937(c.seed),
                   std::vector<churn_waiter>(c.waiters),
                   {},
                   0,
                   0,
                   0,
                   0};
    for (std::size_t i = 0; i < c.names; ++i)
        st.names.push_back("q" + std::to_string(i + 1) + ".example.test.");
    churn = &st;
    const cleared_on_exit<churn_state> clear{churn};
    std::atomic<bool> done{false};
    std::thread serve(churn_serve, server.fd, peer.listen_fd, c.seed + 1, c.truncate_all,
                      std::cref(done));

    std::string unsound; // the first fault outnet_tcp_check found
    std::size_t most_waiting = 0;
    const auto check = [this, &unsound, &most_waiting] {
        const std::string bad = outnet_tcp_check(&outnet);
        if (unsound.empty() && !bad.empty())
            unsound = bad;
        for (const auto& [name, p] : outnet.tcp)
            most_waiting = std::max(most_waiting, p.waiting.size());
    };
    const auto end = clock_type::now() + std::chrono::seconds(6);
    for (int step = 0; step < 1500 && clock_type::now() < end; ++step) {
        churn_waiter* w = churn_pick();
        if (w->sq == nullptr)
            churn_ask(w);
        else if (w->called || st.rng() % 8 == 0)
            churn_stop(w); // after its callback, or in flight
        check();
        uv_run(&loop, UV_RUN_NOWAIT);
        check();
        sleep_ms(1);
    }
    // Each waiter still joined stops once called, or at the end.
    run_until(3000, [&st] {
        bool waiting = false;
        for (churn_waiter& w : st.waiters) {
            if (w.sq != nullptr && w.called)
                churn_stop(&w);
            waiting = waiting || w.sq != nullptr;
        }
        return !waiting;
    });
    for (churn_waiter& w : st.waiters)
        if (w.sq != nullptr)
            churn_stop(&w);
    run_until(3000, [this] { return outnet.count.open_queries == 0; });
    outnet_close_idle(&outnet);
    run_until(3000, [this] { return outnet.count.open_sockets == 0; });
    check();
    done = true;
    serve.join();
    churn = nullptr;

    EXPECT_EQ(st.late, 0) << "a waiter called twice, after its stop or with another's token";
    EXPECT_EQ(st.inside, 0) << "a waiter called back from inside an ask or a stop";
    EXPECT_EQ(unsound, "");
    EXPECT_EQ(outnet.count.open_queries, 0u);
    EXPECT_EQ(outnet.count.open_sockets, 0u);
    for (const auto& [name, p] : outnet.tcp) {
        EXPECT_EQ(p.open, 0u) << name << ": the pool's count of connections drifted";
        EXPECT_TRUE(p.waiting.empty()) << name;
    }
    EXPECT_GT(outnet.count.tcp_fallbacks, 0u);
    EXPECT_GT(outnet.count.plain_retries, 0u);
    EXPECT_GT(outnet.count.delivered, 0u);
    if (c.truncate_all) {
        EXPECT_GT(most_waiting, 0u) << "the pool never reached its bound";
    }
    std::printf("made %llu, delivered %llu, tcp %llu, plain %llu, timeouts %llu, errors %llu, "
                "stops %llu, tcp connections %llu, resent %llu, most waiting %zu\n",
                static_cast<unsigned long long>(outnet.count.made),
                static_cast<unsigned long long>(outnet.count.delivered),
                static_cast<unsigned long long>(outnet.count.tcp_fallbacks),
                static_cast<unsigned long long>(outnet.count.plain_retries),
                static_cast<unsigned long long>(outnet.count.timeouts),
                static_cast<unsigned long long>(outnet.count.socket_errors),
                static_cast<unsigned long long>(outnet.count.stop_calls),
                static_cast<unsigned long long>(outnet.count.tcp_connections),
                static_cast<unsigned long long>(outnet.count.tcp_resent), most_waiting);
}

INSTANTIATE_TEST_SUITE_P(seeds, churn_test,
                         ::testing::Values(churn_case{1, 6, 48, false}, churn_case{2, 6, 48, false},
                                           churn_case{3, 6, 48, false},
                                           churn_case{4, 400, 160, true},
                                           churn_case{5, 400, 160, true},
                                           churn_case{6, 400, 160, true}));
} // namespace
