// SPDX-License-Identifier: BSD-2-Clause
// The live component's TCP phase on real sockets: a UDP server that
// answers with TC set and, on the same port, a TCP peer that the test
// scripts, from honest to hostile. A serviced query moves to TCP once,
// reads its reply however the stream cuts it, ends with the cause of a
// broken connection, and never calls a waiter that has stopped, whatever
// the connection is doing at the stop. The stop in each step of a
// serviced query's life, over UDP and TCP, is one table here, since this
// fixture has both.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <uv.h>

#include "live/dns/dns_match.h"
#include "live/dns/dns_query.h"
#include "live/dns/dns_reply_walk.h"
#include "live/outnet/outside_network_live.h"
#include "live/outnet/tcp_transport.h"
#include "live/outnet/tls_transport.h"
#include "tests/live/fd_limit.h"
#include "tests/live/live_fixture.h"
#include "tests/live/tcp_peer.h"
#include "tests/live/wire.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The octets of a message's question section.
bytes question_octets(const bytes& m)
{
    wire_query q;
    if (!read_query(m, &q))
        return {};
    return bytes(m.begin() + 12, m.begin() + static_cast<std::ptrdiff_t>(q.question_end));
}

// What the query asks, read back from its octets, in the case it was sent.
dns_question question_of(const bytes& m)
{
    wire_query q;
    read_query(m, &q);
    return {q.name, static_cast<int>(q.type), static_cast<int>(q.klass)};
}

// A framed message whose length says `n`, whatever follows.
void set_length(bytes& f, std::size_t n)
{
    const bytes len = u16(static_cast<unsigned>(n));
    f[0] = len[0];
    f[1] = len[1];
}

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
// dropped and sent again a second later.
int fill_backlog(int listen_fd, const sockaddr_in& at)
{
    if (listen(listen_fd, 0) != 0)
        return -1;
    const int f = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(f, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        close(f);
        return -1;
    }
    return f;
}

// The honest path: the same ID and question over TCP, one connection, the
// UDP socket and its retransmission gone, a reply bigger than any
// datagram read whole, each waiter called once.
TEST_F(live_tcp_test, a_truncated_reply_moves_the_query_to_tcp)
{
    listen_for([](tcp_peer&, const int& fd, const bytes& q) {
        send_all(fd, framed(reply_to(q, 100))); // 1.6 kB
    });
    serviced_query* sq = ask(&waiter_a);
    ASSERT_EQ(ask(&waiter_b), sq);
    truncate_over_udp();
    EXPECT_EQ(outnet.count.open_sockets, 1u) << "the UDP socket closed, the TCP one open";
    run_until_called();
    peer.stop(); // what its thread wrote is ours to read

    ASSERT_TRUE(peer.got_query);
    ASSERT_GE(peer.query.size(), 12u);
    EXPECT_EQ(id_of(peer.query), id_of(udp_query));
    EXPECT_EQ(question_octets(peer.query), question_octets(udp_query));
    EXPECT_FALSE(question_octets(peer.query).empty());
    ASSERT_EQ(cb.calls.size(), 2u);
    for (const auto& c : cb.calls) {
        EXPECT_EQ(c.status, outnet_status::answer);
        EXPECT_EQ(c.addresses, 100);
    }
    EXPECT_EQ(outnet.count.tcp_replies, 1u);
    EXPECT_EQ(outnet.count.replies, 1u);
    EXPECT_EQ(outnet.count.retransmits, 0u);
    EXPECT_EQ(peer.accepted, 1);
    sleep_ms(static_cast<int>(timeout_ms)); // past the retransmission the UDP phase had due
    run_until(20, [] { return false; });
    EXPECT_FALSE(wait_readable(server.fd, 0)) << "a UDP retransmission after the move";
}

// A datagram reaching the old UDP port after the move is not the reply.
TEST_F(live_tcp_test, a_udp_reply_after_the_move_is_not_delivered)
{
    listen_for([](tcp_peer&, int&, const bytes&) {}); // stalls
    ask(&waiter_a);
    truncate_over_udp();
    server.send(reply_to(udp_query, 1));
    run_until_called();
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::timeout);
    EXPECT_EQ(outnet.count.replies, 0u);
    EXPECT_EQ(outnet.count.tcp_timeouts, 1u);
    EXPECT_EQ(outnet.count.udp_timeouts, 0u);
}

// A reply cut in the middle of a record, with TC set, is a truncation too.
TEST_F(live_tcp_test, a_reply_cut_inside_a_record_moves_to_tcp)
{
    listen_for(
        [](tcp_peer&, const int& fd, const bytes& q) { send_all(fd, framed(reply_to(q, 1))); });
    ask(&waiter_a);
    truncate_over_udp(true);
    run_until_called();
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::answer);
    EXPECT_EQ(cb.calls[0].addresses, 1);
}

// The largest message TCP can frame, 65,535 octets, in uneven pieces.
TEST_F(live_tcp_test, a_reply_of_65535_octets_in_pieces)
{
    bytes tcp_reply;
    listen_for([&tcp_reply](tcp_peer&, int& fd, const bytes& q) {
        wire_query asked;
        read_query(q, &asked);
        const std::size_t fixed = asked.question_end + std::size_t{4000} * 16 + 12;
        tcp_reply = reply_to(q, 4000, 65535 - fixed);
        const bytes f = framed(tcp_reply);
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::size_t at = 0;
        for (std::size_t piece = 1; at < f.size(); piece = piece * 3 + 1) {
            const std::size_t n = std::min(piece, f.size() - at);
            send_all(fd, bytes(f.begin() + static_cast<std::ptrdiff_t>(at),
                               f.begin() + static_cast<std::ptrdiff_t>(at + n)));
            at += n;
            sleep_ms(2);
        }
    });
    timeout_ms = 5000;
    ask(&waiter_a);
    truncate_over_udp();
    run_until_called();
    peer.stop(); // what its thread wrote is ours to read
    ASSERT_EQ(tcp_reply.size(), 65535u);
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::answer);
    EXPECT_EQ(cb.calls[0].addresses, 4000);
    EXPECT_GT(cb.calls[0].addresses, 0);
}

// No TCP listener on the server's port: refused, as over UDP.
TEST_F(live_tcp_test, no_listener_is_refused)
{
    close(peer.listen_fd);
    peer.listen_fd = -1;
    ask(&waiter_a);
    truncate_over_udp();
    run_until_called();
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::socket_error);
    EXPECT_EQ(cb.calls[0].cause, outnet_cause::refused);
    EXPECT_EQ(outnet.count.by_cause[static_cast<int>(outnet_cause::refused)], 1u);
}

// A full backlog: the handshake never completes, the one timeout ends it.
TEST_F(live_tcp_test, a_full_backlog_times_out_while_connecting)
{
    const int filler = fill_backlog(peer.listen_fd, server.addr);
    ASSERT_GE(filler, 0);
    serviced_query* sq = ask(&waiter_a);
    truncate_over_udp();
    run_until(static_cast<int>(timeout_ms / 2), [] { return false; });
    EXPECT_EQ(outnet_phase_of(sq), outnet_phase::tcp_connecting);
    run_until_called();
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::timeout);
    close(filler);
}

// Hostile peers: what each sends after reading the query, and how the
// serviced query ends. A bad message on the stream is dropped and counted
// like a bad datagram, and the read goes on. A clean close between
// messages sends the query once more, on a new connection, where the peer
// does the same again: its bad messages count twice.
struct hostile_tcp_case {
    const char* name;
    tcp_script script;
    outnet_status status;
    outnet_cause cause; // socket errors only
    std::uint64_t bad_replies;
};

class hostile_tcp_test : public live_tcp_test,
                         public ::testing::WithParamInterface<row<hostile_tcp_case>> {};

TEST_P(hostile_tcp_test, ends_once_with_its_cause)
{
    const hostile_tcp_case& c = GetParam();
    listen_for(c.script);
    ask(&waiter_a);
    truncate_over_udp();
    run_until_called();
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].status, c.status);
    if (c.status == outnet_status::socket_error) {
        EXPECT_EQ(cb.calls[0].cause, c.cause)
            << outnet_cause_name(cb.calls[0].cause) << ", error " << uv_err_name(cb.calls[0].error);
    }
    EXPECT_EQ(outnet.count.bad_replies, c.bad_replies);
    EXPECT_EQ(outnet.count.open_sockets, outnet_tcp_connections(&outnet))
        << "a socket open beyond the pool's idle connection";
    // Over TCP a server failure can only be TC again (the rows' replies
    // are NOERROR).
    EXPECT_EQ(outnet.count.by_failure[static_cast<std::size_t>(outnet_failure::tc_over_tcp)],
              c.status == outnet_status::server_failure ? 1u : 0u);
}

const outnet_cause no_cause = outnet_cause::other;

// A reply with every letter of its question's name in the other case.
bytes other_case(const bytes& q)
{
    return case_turned(reply_to(q, 1));
}

INSTANTIATE_TEST_SUITE_P(
    peers, hostile_tcp_test,
    ::testing::Values(hostile_tcp_case{"accepts_and_stalls", [](tcp_peer&, int&, const bytes&) {},
                                       outnet_status::timeout, no_cause, 0},
                      hostile_tcp_case{"sends_the_length_then_closes",
                                       [](tcp_peer&, int& fd, const bytes& q) {
                                           const bytes f = framed(reply_to(q, 1));
                                           send_all(fd, bytes(f.begin(), f.begin() + 2));
                                           close_now(fd);
                                       },
                                       outnet_status::socket_error, outnet_cause::closed_early, 0},
                      hostile_tcp_case{"a_length_longer_than_what_follows",
                                       [](tcp_peer&, int& fd, const bytes& q) {
                                           bytes f = framed(reply_to(q, 1));
                                           set_length(f, f.size() + 40);
                                           send_all(fd, f);
                                           close_now(fd);
                                       },
                                       outnet_status::socket_error, outnet_cause::closed_early, 0},
                      hostile_tcp_case{"a_length_longer_than_what_follows_then_stalls",
                                       [](tcp_peer&, int& fd, const bytes& q) {
                                           bytes f = framed(reply_to(q, 1));
                                           set_length(f, f.size() + 40);
                                           send_all(fd, f);
                                       },
                                       outnet_status::timeout, no_cause, 0},
                      hostile_tcp_case{"a_length_of_0_then_closes",
                                       [](tcp_peer&, int& fd, const bytes&) {
                                           send_all(fd, {0, 0});
                                           close_now(fd);
                                       },
                                       outnet_status::socket_error, outnet_cause::closed_early, 2},
                      hostile_tcp_case{"a_length_of_0_then_the_reply",
                                       [](tcp_peer&, int& fd, const bytes& q) {
                                           bytes f = {0, 0};
                                           const bytes r = framed(reply_to(q, 1));
                                           f.insert(f.end(), r.begin(), r.end());
                                           send_all(fd, f);
                                       },
                                       outnet_status::answer, no_cause, 1},
                      hostile_tcp_case{"one_octet_at_a_time",
                                       [](tcp_peer&, int& fd, const bytes& q) {
                                           const int one = 1;
                                           setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one,
                                                      sizeof one);
                                           for (const unsigned char o : framed(reply_to(q, 2))) {
                                               send_all(fd, {o});
                                               sleep_ms(1);
                                           }
                                       },
                                       outnet_status::answer, no_cause, 0},
                      hostile_tcp_case{"resets_the_connection",
                                       [](tcp_peer&, int& fd, const bytes&) { reset_now(fd); },
                                       outnet_status::socket_error, outnet_cause::reset, 0},
                      hostile_tcp_case{"resets_half_way_through_the_reply",
                                       [](tcp_peer&, int& fd, const bytes& q) {
                                           const bytes f = framed(reply_to(q, 10));
                                           send_all(fd, bytes(f.begin(), f.begin() + 40));
                                           sleep_ms(20);
                                           reset_now(fd);
                                       },
                                       outnet_status::socket_error, outnet_cause::reset, 0},
                      hostile_tcp_case{"answers_another_question_then_closes",
                                       [](tcp_peer&, int& fd, const bytes& q) {
                                           bytes m = reply_to(q, 1);
                                           m[13] = 'x'; // q1 -> x1
                                           send_all(fd, framed(m));
                                           close_now(fd);
                                       },
                                       outnet_status::socket_error, outnet_cause::closed_early, 2},
                      hostile_tcp_case{"answers_with_another_id_then_the_reply",
                                       [](tcp_peer&, int& fd, const bytes& q) {
                                           bytes m = reply_to(q, 1);
                                           m[0] ^= 0xff;
                                           bytes f = framed(m);
                                           const bytes r = framed(reply_to(q, 1));
                                           f.insert(f.end(), r.begin(), r.end());
                                           send_all(fd, f);
                                       },
                                       outnet_status::answer, no_cause, 1},
                      // 16 messages that are not the reply are borne; the 17th
                      // closes the connection, whatever follows.
                      hostile_tcp_case{"sixteen_other_ids_then_the_reply",
                                       [](tcp_peer&, int& fd, const bytes& q) {
                                           bytes m = reply_to(q, 1);
                                           m[0] ^= 0xff;
                                           bytes f;
                                           for (int i = 0; i < 16; ++i)
                                               f = cat({f, framed(m)});
                                           send_all(fd, cat({f, framed(reply_to(q, 1))}));
                                       },
                                       outnet_status::answer, no_cause, 16},
                      hostile_tcp_case{"seventeen_other_ids_then_the_reply",
                                       [](tcp_peer&, int& fd, const bytes& q) {
                                           bytes m = reply_to(q, 1);
                                           m[0] ^= 0xff;
                                           bytes f;
                                           for (int i = 0; i < 17; ++i)
                                               f = cat({f, framed(m)});
                                           send_all(fd, cat({f, framed(reply_to(q, 1))}));
                                       },
                                       outnet_status::socket_error, outnet_cause::hostile_peer, 17},
                      // A server sends one reply to a query: its copies are
                      // borne as other messages are, not as late replies.
                      hostile_tcp_case{"the_reply_then_seventeen_copies",
                                       [](tcp_peer&, int& fd, const bytes& q) {
                                           const bytes r = framed(reply_to(q, 1));
                                           bytes f = r;
                                           for (int i = 0; i < 17; ++i)
                                               f = cat({f, r});
                                           send_all(fd, f);
                                       },
                                       outnet_status::answer, no_cause, 17},
                      hostile_tcp_case{
                          "floods_zero_length_messages",
                          [](tcp_peer&, int& fd, const bytes&) { send_all(fd, bytes(20000, 0)); },
                          outnet_status::socket_error, outnet_cause::hostile_peer, 17},
                      hostile_tcp_case{"truncated_again_over_tcp",
                                       [](tcp_peer&, int& fd, const bytes& q) {
                                           send_all(fd, framed(truncated_reply_to(q)));
                                       },
                                       outnet_status::server_failure, no_cause, 0}),
    row_name());

// A read takes what the socket holds, not one message part: 10,000
// zero-length messages sent at once take a few reads, and the connection
// closes after the 17th message judged.
TEST_F(live_tcp_test, a_flood_is_read_in_large_reads_and_judged_17_times)
{
    listen_for([](tcp_peer&, int& fd, const bytes&) {
        send_all(fd, bytes(20000, 0));
        sleep_ms(50); // all of it in the component's socket buffer
        close_now(fd);
    });
    ask(&waiter_a);
    truncate_over_udp();
    run_until_called();
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::socket_error);
    EXPECT_EQ(cb.calls[0].cause, outnet_cause::hostile_peer);
    EXPECT_EQ(outnet.count.tcp_messages, 17u);
    EXPECT_GE(outnet.count.tcp_reads, 1u);
    EXPECT_LE(outnet.count.tcp_reads, 4u);
}

// The question in another case: over TCP the match rule says what it says
// over UDP; a reply it refuses is dropped and counted, and after the
// second connection closed too the query ends as closed early.
TEST_F(live_tcp_test, another_case_is_judged_by_the_match_rule)
{
    bytes sent;
    listen_for([&sent](tcp_peer&, int& fd, const bytes& q) {
        sent = other_case(q);
        send_all(fd, framed(sent));
        close_now(fd);
    });
    ask(&waiter_a);
    truncate_over_udp();
    run_until_called();
    peer.stop(); // what its thread wrote is ours to read
    ASSERT_EQ(cb.calls.size(), 1u);
    ASSERT_TRUE(peer.got_query);
    const bool accepted = dns_match(sent.data(), sent.size(), id_of(peer.query),
                                    question_of(peer.query)) == dns_verdict::reply;
    if (accepted) {
        EXPECT_EQ(cb.calls[0].status, outnet_status::answer);
        EXPECT_EQ(outnet.count.bad_replies, 0u);
    } else {
        EXPECT_EQ(cb.calls[0].status, outnet_status::socket_error);
        EXPECT_EQ(cb.calls[0].cause, outnet_cause::closed_early);
        EXPECT_EQ(outnet.count.bad_replies, 2u);
        EXPECT_EQ(outnet.count.tcp_resent, 1u);
    }
}

// A stop in each step of a serviced query's life, over UDP and over TCP:
// nothing is delivered to the waiter, its sockets close and the record
// goes, with the requests in flight cancelled; what the server sends then
// reaches nobody, and no timer of the record fires. Each row brings the
// query to its step; the stop follows, unless the row made it there.
//
// A write is pending only from the connect's callback, which starts it,
// to the loop's pending phase, which completes it: the stop must come from
// another callback of the same poll. Here that is a datagram to a socket
// of the test's own on the loop, made ready just after the connection:
// the backlog is full until the query's connect is under way, so that its
// handshake completes (a second later, when the SYN is sent again) while
// the loop watches it, and epoll reports ready descriptors in the order
// they became ready.
struct stop_trigger {
    uv_udp_t udp;
    unsigned char buf[64];
    std::function<void()> fire;
};

class stop_test;

struct stop_case {
    const char* name;
    unsigned timeout_ms; // the stop, never the timer, ends each one
    void (*reach)(stop_test& t, serviced_query* sq);
};

class stop_test : public with_mode<live_tcp_test, stop_case> {
public:
    int filler = -1;     // fills the listener's backlog
    stop_trigger trig{}; // write_pending's, open while `fire` is set or closing

    void TearDown() override
    {
        if (filler >= 0)
            close(filler);
        live_tcp_test::TearDown();
    }
};

TEST_P(stop_test, nothing_reaches_the_waiter_and_nothing_stays_open)
{
    timeout_ms = param().timeout_ms;
    serviced_query* sq = ask(&waiter_a);
    param().reach(*this, sq);
    if (HasFatalFailure())
        return;
    if (cb.stopped.count(&waiter_a) == 0) {
        EXPECT_EQ(outnet.count.open_sockets, 1u);
        stop(sq, &waiter_a);
    }
    peer.go = true;
    run_for(100);
    EXPECT_TRUE(cb.calls.empty());
    EXPECT_EQ(outnet.count.delivered, 0u);
    EXPECT_EQ(outnet.count.replies, 0u);
    EXPECT_EQ(outnet.count.timeouts, 0u);
    EXPECT_EQ(outnet.count.open_queries, 0u);
    // Over TCP the connection, forgotten by the query, stays in its pool
    // for others until it is idle long enough; nothing else stays open.
    EXPECT_EQ(outnet.count.open_sockets, outnet_tcp_connections(&outnet));
    outnet_close_idle(&outnet);
    run_until(1000, [this] { return outnet.count.open_sockets == 0; });
    EXPECT_EQ(outnet.count.open_sockets, 0u);
}

void udp_reply_in_the_socket_buffer(stop_test& t, serviced_query* /*sq*/)
{
    t.server.send(make_reply(t.sent_query()));
    sleep_ms(20); // the reply is waiting
}

void udp_timer_due(stop_test& t, serviced_query* /*sq*/)
{
    t.sent_query();
    // The retransmission at half the timeout, then the timeout is due.
    t.run_until(2000, [&t] { return t.outnet.count.retransmits > 0; });
    ASSERT_EQ(t.outnet.count.retransmits, 1u);
    sleep_ms(static_cast<int>(t.timeout_ms) + 50);
}

// Between a FORMERR and the answer to the query without EDNS.
void udp_asking_again_without_edns(stop_test& t, serviced_query* /*sq*/)
{
    t.server.send(make_reply(t.sent_query(), reply_shape{1, 0, false}));
    t.run_until(2000, [&t] { return t.outnet.count.plain_retries == 1; });
    const bytes second = t.server.receive();
    ASSERT_GE(second.size(), 12u);
    t.server.send(make_reply(second));
    sleep_ms(20); // the answer is waiting
}

void connect_pending(stop_test& t, serviced_query* sq)
{
    t.filler = fill_backlog(t.peer.listen_fd, t.server.addr);
    ASSERT_GE(t.filler, 0);
    t.truncate_over_udp();
    t.run_for(50);
    EXPECT_EQ(outnet_phase_of(sq), outnet_phase::tcp_connecting);
}

void write_pending(stop_test& t, serviced_query* sq)
{
    t.filler = fill_backlog(t.peer.listen_fd, t.server.addr);
    ASSERT_GE(t.filler, 0);
    t.truncate_over_udp();
    stop_trigger& trig = t.trig;
    ASSERT_EQ(uv_udp_init(&t.loop, &trig.udp), 0);
    trig.udp.data = &trig;
    sockaddr_in ta = loopback_at(0);
    ASSERT_EQ(uv_udp_bind(&trig.udp, reinterpret_cast<const sockaddr*>(&ta), 0), 0);
    int tlen = sizeof ta;
    uv_udp_getsockname(&trig.udp, reinterpret_cast<sockaddr*>(&ta), &tlen);
    outnet_phase stopped_in = outnet_phase::udp;
    trig.fire = [&t, &stopped_in, sq] {
        stopped_in = outnet_phase_of(sq);
        t.stop(sq, &t.waiter_a);
    };
    uv_udp_recv_start(
        &trig.udp,
        [](uv_handle_t* h, std::size_t, uv_buf_t* b) {
            auto* self = static_cast<stop_trigger*>(h->data);
            *b = uv_buf_init(reinterpret_cast<char*>(self->buf), sizeof self->buf);
        },
        [](uv_udp_t* h, ssize_t n, const uv_buf_t*, const sockaddr*, unsigned) {
            auto* self = static_cast<stop_trigger*>(h->data);
            if (n > 0 && self->fire) {
                self->fire();
                self->fire = nullptr;
            }
        });
    t.run_for(50); // the connect is watched
    EXPECT_EQ(outnet_phase_of(sq), outnet_phase::tcp_connecting);
    // Room in the backlog: the handshake completes when the SYN comes again.
    const int first = accept(t.peer.listen_fd, nullptr, nullptr);
    close(first);
    close(t.filler);
    t.filler = -1;
    EXPECT_TRUE(wait_readable(t.peer.listen_fd, 3000)) << "the connect never completed";
    sendto(t.server.fd, "go", 2, 0, reinterpret_cast<const sockaddr*>(&ta), sizeof ta);
    t.run_until(1000, [&trig] { return !trig.fire; });
    trig.fire = nullptr; // its captures are this function's
    EXPECT_EQ(stopped_in, outnet_phase::tcp_writing);
    EXPECT_TRUE(t.cb.calls.empty());
    uv_close(reinterpret_cast<uv_handle_t*>(&trig.udp), nullptr);
}

void reply_half_read(stop_test& t, serviced_query* sq)
{
    t.listen_for([](const tcp_peer& p, const int& fd, const bytes& q) {
        const bytes f = framed(reply_to(q, 50));
        const auto half = static_cast<std::ptrdiff_t>(f.size() / 2);
        send_all(fd, bytes(f.begin(), f.begin() + half));
        p.wait_for_go();
        send_all(fd, bytes(f.begin() + half, f.end()));
    });
    t.truncate_over_udp();
    t.run_until(2000, [sq] { return outnet_tcp_partial(sq) > 2; });
    EXPECT_GT(outnet_tcp_partial(sq), 2u);
}

void reply_complete_in_the_buffer(stop_test& t, serviced_query* sq)
{
    t.listen_for([](const tcp_peer& p, const int& fd, const bytes& q) {
        p.wait_for_go();
        send_all(fd, framed(reply_to(q, 50)));
    });
    t.truncate_over_udp();
    t.run_until(2000, [sq] { return outnet_phase_of(sq) == outnet_phase::tcp_reading; });
    EXPECT_EQ(outnet_phase_of(sq), outnet_phase::tcp_reading);
    t.peer.go = true;
    sleep_ms(50); // the whole reply waits in the socket's buffer
}

INSTANTIATE_TEST_SUITE_P(
    steps, stop_test,
    ::testing::Combine(::testing::Values(stop_case{"udp_reply_in_the_socket_buffer", 200,
                                                   udp_reply_in_the_socket_buffer},
                                         stop_case{"udp_timer_due", 200, udp_timer_due},
                                         stop_case{"udp_asking_again_without_edns", 200,
                                                   udp_asking_again_without_edns},
                                         stop_case{"connect_pending", 3000, connect_pending},
                                         stop_case{"write_pending", 3000, write_pending},
                                         stop_case{"reply_half_read", 3000, reply_half_read},
                                         stop_case{"reply_complete_in_the_buffer", 3000,
                                                   reply_complete_in_the_buffer}),
                       udp_modes),
    row_name());

// Two waiters over TCP: the first stops while the reply is half read, the
// second still gets the one end.
TEST_F(live_tcp_test, a_shared_query_over_tcp_outlives_one_stop)
{
    listen_for([](const tcp_peer& p, const int& fd, const bytes& q) {
        const bytes f = framed(reply_to(q, 50));
        send_all(fd, bytes(f.begin(), f.begin() + 100));
        p.wait_for_go();
        send_all(fd, bytes(f.begin() + 100, f.end()));
    });
    timeout_ms = 3000;
    serviced_query* sq = ask(&waiter_a);
    ASSERT_EQ(ask(&waiter_b), sq);
    truncate_over_udp();
    run_until(2000, [sq] { return outnet_tcp_partial(sq) > 2; });
    stop(sq, &waiter_a);
    EXPECT_EQ(outnet.count.open_sockets, 1u);
    peer.go = true;
    run_until_called();
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].cb_arg, &waiter_b);
    EXPECT_EQ(cb.calls[0].status, outnet_status::answer);
    EXPECT_EQ(cb.calls[0].addresses, 50);
}

// Where the FORMERR retry meets the move to TCP.

// FORMERR first, then TC to the message without EDNS: the TCP message
// carries the second ID, no OPT record, and one connection answers it.
TEST_F(live_tcp_test, a_formerr_then_a_truncated_reply_moves_the_plain_query)
{
    bytes tcp_query;
    listen_for([&tcp_query](tcp_peer&, const int& fd, const bytes& q) {
        tcp_query = q;
        send_all(fd, framed(reply_to(q, 3)));
    });
    timeout_ms = 2000; // no retransmission meets the test's own steps
    ask(&waiter_a);
    uv_run(&loop, UV_RUN_NOWAIT);
    const bytes first = server.receive();
    ASSERT_GE(first.size(), 12u);
    EXPECT_EQ(query_udp_size(first), 1232);
    server.send(formerr_to(first));
    run_until(1000, [this] { return outnet.count.plain_retries == 1; });
    const bytes plain = server.receive();
    ASSERT_GE(plain.size(), 12u);
    EXPECT_EQ(query_udp_size(plain), 0);
    EXPECT_NE(id_of(plain), id_of(first));
    server.send(truncated_reply_to(plain));
    run_until_called();
    peer.stop();
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::answer);
    EXPECT_EQ(cb.calls[0].addresses, 3);
    ASSERT_GE(tcp_query.size(), 12u);
    EXPECT_EQ(id_of(tcp_query), id_of(plain));
    EXPECT_EQ(query_udp_size(tcp_query), 0);
    EXPECT_EQ(outnet.count.plain_retries, 1u);
    EXPECT_EQ(outnet.count.tcp_fallbacks, 1u);
    EXPECT_EQ(peer.accepted, 1);
    EXPECT_TRUE(server.receive(0).empty()) << "a datagram after the move";
}

// FORMERR to every message on the connection, of a peer that reads two.
void formerr_to_each(tcp_peer& /*peer*/, const int& fd, const bytes& q)
{
    send_all(fd, framed(formerr_to(q)));
    const bytes plain = read_framed(fd);
    if (plain.size() >= 12)
        send_all(fd, framed(formerr_to(plain)));
}

// TC first, then FORMERR over TCP: the TCP message carried an OPT record
// (with edns-tcp-keepalive), so it is asked once more without EDNS, on the
// same connection under a new ID; the FORMERR to that one is the server's
// answer, with no retry over UDP.
TEST_F(live_tcp_test, a_formerr_over_tcp_asks_once_more_without_edns)
{
    bytes first;
    bytes plain;
    listen_for([&first, &plain](tcp_peer&, const int& fd, const bytes& q) {
        first = q;
        send_all(fd, framed(formerr_to(q)));
        plain = read_framed(fd);
        if (plain.size() >= 12)
            send_all(fd, framed(formerr_to(plain)));
    });
    ask(&waiter_a);
    truncate_over_udp();
    run_until_called();
    peer.stop(); // what its thread wrote is ours to read
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::server_failure);
    EXPECT_EQ(outnet.count.plain_retries, 1u);
    EXPECT_EQ(outnet.count.by_failure[static_cast<std::size_t>(outnet_failure::formerr)], 1u);
    EXPECT_EQ(outnet.count.tcp_replies, 1u);
    EXPECT_EQ(peer.accepted, 1);
    wire_query a;
    ASSERT_TRUE(read_query(first, &a));
    EXPECT_EQ(a.udp_size, 1232);
    EXPECT_TRUE(a.keepalive_asked);
    ASSERT_GE(plain.size(), 12u);
    EXPECT_EQ(query_udp_size(plain), 0);
    EXPECT_NE(id_of(plain), id_of(first));
    EXPECT_EQ(question_octets(plain), question_octets(first));
    sleep_ms(static_cast<int>(timeout_ms)); // past any timer the UDP phase had
    run_until(20, [] { return false; });
    EXPECT_TRUE(server.receive(0).empty()) << "asked again over UDP";
}

// A FORMERR and then TC, both to the first message, read while its
// retransmission is still being sent (the loop held past half the timeout
// in a check callback, as for the UDP phase's own test): the deferred
// retry is dropped with the UDP socket, and the TCP message is the plain
// one under the first ID.
TEST_F(live_tcp_test, a_formerr_then_tc_while_a_send_is_pending)
{
    bytes tcp_query;
    listen_for([&tcp_query](tcp_peer&, const int& fd, const bytes& q) {
        tcp_query = q;
        send_all(fd, framed(reply_to(q, 2)));
    });
    std::thread answer;
    bytes first;
    hold_in_check hold;
    ask_holding_the_loop(this, &hold, &answer, [&first](const bytes& q) {
        first = q;
        return std::vector<bytes>{formerr_to(q), truncated_reply_to(q)};
    });
    run_until(2000, [this] { return outnet.count.tcp_fallbacks == 1; });
    answer.join();
    run_until_called();
    peer.stop();
    ASSERT_GE(first.size(), 12u);
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::answer);
    EXPECT_EQ(cb.calls[0].addresses, 2);
    ASSERT_GE(tcp_query.size(), 12u);
    EXPECT_EQ(id_of(tcp_query), id_of(first));
    EXPECT_EQ(query_udp_size(tcp_query), 0);
    EXPECT_EQ(outnet.count.plain_retries, 0u);
    for (bytes d = server.receive(0); !d.empty(); d = server.receive(0))
        EXPECT_TRUE(query_udp_size(d) == 1232 && id_of(d) == id_of(first))
            << "a plain query over UDP";
}

// Runs the loop out of descriptors until `calls` holds at least n calls,
// two seconds at most (plain calls only).
void spin_out_of_descriptors(uv_loop_t* loop, const std::vector<callbacks::call>* calls,
                             std::size_t n, bool* limited)
{
    *limited = out_of_descriptors(
        [loop, calls, n] { spin_until(loop, 2000, [calls, n] { return calls->size() >= n; }); });
}

// Out of descriptors at the move: the TCP socket cannot be made. The end
// is delivered from inside the read of the TC reply, once to each waiter,
// each stopping in its callback; a socket error of the program's own
// kind, and nothing stays open.
TEST_F(live_tcp_test, out_of_descriptors_at_the_move_is_a_socket_error)
{
    ASSERT_EQ(listen(peer.listen_fd, 8), 0);
    serviced_query* sq = ask(&waiter_a);
    ASSERT_EQ(ask(&waiter_b), sq);
    uv_run(&loop, UV_RUN_NOWAIT);
    const bytes q = server.receive();
    ASSERT_GE(q.size(), 12u);
    server.send(truncated_reply_to(q));
    bool limited = false;
    spin_out_of_descriptors(&loop, &cb.calls, 1, &limited);
    ASSERT_TRUE(limited);
    run_for(50);
    ASSERT_EQ(cb.calls.size(), 2u);
    for (const auto& c : cb.calls) {
        EXPECT_EQ(c.status, outnet_status::socket_error);
        EXPECT_EQ(c.error, UV_EMFILE);
        EXPECT_EQ(c.cause, outnet_cause::out_of);
    }
    EXPECT_EQ(outnet.count.tcp_fallbacks, 1u);
    EXPECT_EQ(by_cause(outnet_cause::out_of), 1u);
}

// The end delivered from each place it comes from, while the first
// callback stops a waiter not yet called, stops itself and asks the same
// question again: the stopped one is skipped, the third still called
// once, and the new ask makes a new serviced query rather than joining the
// one that has ended.
struct reentrant_delivery {
    live_tcp_test* test;
    serviced_query* again = nullptr;
    int waiter_c = 0;
    int waiter_d = 0;
};
reentrant_delivery* reentrant = nullptr;

// Clears a test's pointer to its own stack however the test leaves, so
// that a callback from TearDown's last rounds (after a failed assertion)
// finds no stale state.
template <typename T>
struct cleared_on_exit {
    T*& p;
    ~cleared_on_exit() { p = nullptr; }
};

void stop_another_and_ask_again(serviced_query* sq, void* cb_arg, std::uint64_t token,
                                const outnet_result* r)
{
    live_tcp_test* t = reentrant != nullptr ? reentrant->test : nullptr;
    if (t != nullptr && cb_arg == &t->waiter_a) {
        t->stop(sq, &t->waiter_b);
        reentrant->again =
            outnet_serviced_query(&t->outnet, t->server.address(), "q1.example.test.", ns_t_a,
                                  record, &reentrant->waiter_d, 1);
    }
    record(sq, cb_arg, token, r);
}

// Where the end comes from, as what the UDP server answers the first
// query with (nothing: the timeout over UDP), what the TCP peer does after
// a move, and whether the descriptors run out at the move.
struct reentrant_case {
    const char* name;
    bytes (*udp)(const bytes& query); // null: silence
    tcp_script peer;                  // empty: no connection is answered
    bool out_of_descriptors_at_the_move;
    std::uint64_t tcp_fallbacks;
    outnet_status status;
};

class reentrant_test : public live_tcp_test,
                       public ::testing::WithParamInterface<row<reentrant_case>> {};

TEST_P(reentrant_test, a_callback_stops_another_and_asks_again)
{
    const reentrant_case& c = GetParam();
    if (c.peer)
        listen_for(c.peer);
    else
        ASSERT_EQ(listen(peer.listen_fd, 8), 0);
    reentrant_delivery rd{this};
    reentrant = &rd;
    const cleared_on_exit<reentrant_delivery> clear{reentrant};
    serviced_query* sq = nullptr;
    for (void* w : {static_cast<void*>(&waiter_a), static_cast<void*>(&waiter_b),
                    static_cast<void*>(&rd.waiter_c)})
        sq = outnet_serviced_query(net(), server.address(), "q1.example.test.", ns_t_a,
                                   stop_another_and_ask_again, w, 0);
    EXPECT_EQ(outnet_waiters(sq), 3u);
    if (c.udp != nullptr) {
        uv_run(&loop, UV_RUN_NOWAIT);
        udp_query = server.receive();
        ASSERT_GE(udp_query.size(), 12u);
        server.send(c.udp(udp_query));
    }
    if (c.out_of_descriptors_at_the_move) {
        bool limited = false;
        spin_out_of_descriptors(&loop, &cb.calls, 2, &limited);
        ASSERT_TRUE(limited);
    }
    run_until(3000, [&rd] { return rd.again != nullptr; });
    run_for(20);
    ASSERT_NE(rd.again, nullptr);
    EXPECT_NE(rd.again, sq);
    EXPECT_EQ(outnet.count.made, 2u);
    EXPECT_EQ(outnet.count.tcp_fallbacks, c.tcp_fallbacks);
    ASSERT_GE(cb.calls.size(), 2u);
    EXPECT_EQ(cb.calls[0].cb_arg, &waiter_a);
    EXPECT_EQ(cb.calls[1].cb_arg, &rd.waiter_c);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(cb.calls[i].status, c.status);
        if (c.status == outnet_status::answer) {
            EXPECT_EQ(cb.calls[i].addresses, 4);
        }
    }
    for (std::size_t i = 2; i < cb.calls.size(); ++i)
        EXPECT_EQ(cb.calls[i].cb_arg, &rd.waiter_d) << "only the new ask may end since";
    if (cb.stopped.count(&rd.waiter_d) == 0)
        stop(rd.again, &rd.waiter_d);
    run_for(50);
    reentrant = nullptr;
}

bytes answer_4(const bytes& q)
{
    return reply_to(q, 4);
}

bytes truncate(const bytes& q)
{
    return truncated_reply_to(q);
}

INSTANTIATE_TEST_SUITE_P(
    ends, reentrant_test,
    ::testing::Values(
        reentrant_case{"udp_reply", answer_4, {}, false, 0, outnet_status::answer},
        reentrant_case{"udp_timeout", nullptr, {}, false, 0, outnet_status::timeout},
        reentrant_case{
            "tcp_reply", truncate,
            [](tcp_peer&, const int& fd, const bytes& q) { send_all(fd, framed(reply_to(q, 4))); },
            false, 1, outnet_status::answer},
        reentrant_case{"tcp_formerr", truncate, formerr_to_each, false, 1,
                       outnet_status::server_failure},
        reentrant_case{"tcp_reset", truncate,
                       [](tcp_peer&, int& fd, const bytes&) { reset_now(fd); }, false, 1,
                       outnet_status::socket_error},
        reentrant_case{"tcp_timeout", truncate, [](tcp_peer&, int&, const bytes&) {}, false, 1,
                       outnet_status::timeout},
        reentrant_case{
            "move_out_of_descriptors", truncate, {}, true, 1, outnet_status::socket_error}),
    row_name());

// Shared connections: serviced queries for several names, each moved to
// TCP, pipelined on one connection to the peer's script (or on a few,
// served by its rules, which answer every connection). Counts, not
// times, say what happened: connections opened, queries written, messages
// judged, replies dropped as late.
struct shared_tcp_test : live_tcp_test {
    static constexpr int n = 3;
    int waiters[n] = {};
    serviced_query* sqs[n] = {};
    std::vector<bytes> queries; // what the peer read on its last connection, in order

    static std::string name_of_query(int i) { return "s" + std::to_string(i) + ".example.test."; }

    // Asks the n names, each for its own waiter, and answers each over UDP
    // with TC set: all n move to TCP.
    void ask_and_move(int count = n)
    {
        for (int i = 0; i < count; ++i)
            sqs[i] = ask_for(name_of_query(i).c_str(), &waiters[i]);
        uv_run(&loop, UV_RUN_NOWAIT);
        for (int i = 0; i < count; ++i) {
            const bytes q = server.receive();
            ASSERT_GE(q.size(), 12u) << "no query over UDP";
            server.send(truncated_reply_to(q));
        }
        run_until(2000, [this, count] {
            return outnet.count.tcp_fallbacks == static_cast<std::uint64_t>(count);
        });
        ASSERT_EQ(outnet.count.tcp_fallbacks, static_cast<std::uint64_t>(count));
    }

    // The waiter whose name the query asks.
    int index_of(const bytes& q) const
    {
        for (int i = 0; i < n; ++i)
            if (lower(name_of(q)) + "." == name_of_query(i))
                return i;
        return -1;
    }

    static std::string lower(std::string s)
    {
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return s;
    }

    std::size_t answered() const
    {
        return static_cast<std::size_t>(
            std::count_if(cb.calls.begin(), cb.calls.end(), [](const callbacks::call& c) {
                return c.status == outnet_status::answer;
            }));
    }
};

// Reads the first query and `more` after it on the connection.
std::vector<bytes> read_queries(int fd, const bytes& first, int more)
{
    std::vector<bytes> v{first};
    for (int i = 0; i < more; ++i) {
        bytes q = read_framed(fd);
        if (q.empty())
            break;
        v.push_back(q);
    }
    return v;
}

// Three queries on one connection, answered last first: each reply goes
// to its own query, by ID and question.
TEST_F(shared_tcp_test, replies_out_of_order_on_one_connection)
{
    listen_for([this](tcp_peer&, const int& fd, const bytes& q) {
        queries = read_queries(fd, q, n - 1);
        for (auto it = queries.rbegin(); it != queries.rend(); ++it)
            send_all(fd, framed(reply_to(*it, index_of(*it) + 1)));
    });
    ask_and_move();
    run_until(2000, [this] { return cb.calls.size() == n; });
    peer.stop();
    ASSERT_EQ(queries.size(), static_cast<std::size_t>(n));
    ASSERT_EQ(cb.calls.size(), static_cast<std::size_t>(n));
    for (const auto& c : cb.calls) {
        EXPECT_EQ(c.status, outnet_status::answer);
        EXPECT_EQ(c.addresses, static_cast<int*>(c.cb_arg) - waiters + 1) << "another's reply";
    }
    EXPECT_EQ(peer.accepted, 1);
    EXPECT_EQ(outnet.count.tcp_connections, 1u);
    EXPECT_EQ(outnet.count.tcp_queries, 3u);
    EXPECT_EQ(outnet.count.tcp_messages, 3u);
    EXPECT_EQ(outnet.count.tcp_replies, 3u);
    std::set<std::uint16_t> ids;
    for (const bytes& q : queries) {
        ids.insert(id_of(q));
        wire_query w;
        EXPECT_TRUE(read_query(q, &w) && w.keepalive_asked) << "no edns-tcp-keepalive";
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(n)) << "an ID twice on one connection";
    EXPECT_EQ(outnet_tcp_connections(&outnet), 1u) << "the connection stays for others";
}

// A reply's edns-tcp-keepalive (RFC 7828) replaces the idle timeout: a
// timeout of 0 closes the connection as soon as it has no query, long
// before tcp_idle_ms.
TEST_F(shared_tcp_test, a_keepalive_of_zero_closes_the_idle_connection)
{
    listen_for([this](tcp_peer&, const int& fd, const bytes& q) {
        queries = read_queries(fd, q, 0);
        bytes r = cat({reply_to(q, 1), opt(1232, 0, {0, 11, 0, 2, 0, 0})});
        r[11] = 1; // ARCOUNT: the OPT record
        send_all(fd, framed(r));
    });
    outnet.tcp_idle_ms = 60000;
    // An idle connection does not keep the loop alive: a timer of the
    // test's own does, as a program's other work would.
    uv_timer_t hold;
    uv_timer_init(&loop, &hold);
    uv_timer_start(
        &hold, [](uv_timer_t*) {}, 10000, 0);
    ask_and_move(1);
    run_until(2000, [this] { return !cb.calls.empty() && outnet.count.open_sockets == 0; });
    uv_close(reinterpret_cast<uv_handle_t*>(&hold), nullptr);
    run_for(20); // through its close callback, before it leaves the stack
    peer.stop();
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::answer);
    EXPECT_EQ(outnet.count.tcp_connections, 1u);
    EXPECT_EQ(outnet_tcp_connections(&outnet), 0u) << "the keepalive of 0 was not honoured";
    EXPECT_EQ(outnet.count.open_sockets, 0u);
}

// The stop contract on a shared connection, as a table: three queries on
// one connection, brought to a step of it, then one of them (s1) stopped
// there, or by another's callback. The connection stays for the others,
// who get their replies; the peer answers every query it read, so the
// reply to the stopped one comes too, and is dropped as late, not held
// against the hostile-peer bound.
struct shared_stop_case {
    const char* name;
    // Brings the connection to its step; true if the stop is left to s0's
    // callback.
    bool (*reach)(shared_tcp_test& t);
};

class shared_stop_test : public shared_tcp_test,
                         public ::testing::WithParamInterface<row<shared_stop_case>> {
public:
    int filler = -1;

    void TearDown() override
    {
        if (filler >= 0)
            close(filler);
        shared_tcp_test::TearDown();
    }
};

// The peer reads the three queries, then waits for go; s1's reply is sent
// first, its first half before go when `half`.
void answer_all_on_go(shared_tcp_test& t, bool half)
{
    t.listen_for([&t, half](const tcp_peer& p, const int& fd, const bytes& q) {
        t.queries = read_queries(fd, q, shared_tcp_test::n - 1);
        std::vector<bytes> order;
        for (const bytes& m : t.queries)
            if (t.index_of(m) == 1)
                order.insert(order.begin(), m);
            else
                order.push_back(m);
        bytes all;
        for (const bytes& m : order)
            all = cat({all, framed(reply_to(m, 1))});
        const auto cut = static_cast<std::ptrdiff_t>(half ? 20 : 0);
        send_all(fd, bytes(all.begin(), all.begin() + cut));
        p.wait_for_go();
        send_all(fd, bytes(all.begin() + cut, all.end()));
    });
}

bool shared_connect_pending(shared_tcp_test& t)
{
    auto& s = static_cast<shared_stop_test&>(t);
    s.filler = fill_backlog(t.peer.listen_fd, t.server.addr);
    EXPECT_GE(s.filler, 0);
    t.ask_and_move();
    t.run_for(50);
    for (serviced_query* sq : t.sqs)
        EXPECT_EQ(outnet_phase_of(sq), outnet_phase::tcp_connecting);
    // Room again: the handshake completes when the SYN comes again, and
    // the peer then serves the connection.
    const int first = accept(t.peer.listen_fd, nullptr, nullptr);
    close(first);
    close(s.filler);
    s.filler = -1;
    answer_all_on_go(t, false);
    return false;
}

bool shared_pipelined(shared_tcp_test& t)
{
    answer_all_on_go(t, false);
    t.ask_and_move();
    t.run_until(2000, [&t] {
        return std::all_of(std::begin(t.sqs), std::end(t.sqs), [](serviced_query* sq) {
            return outnet_phase_of(sq) == outnet_phase::tcp_reading;
        });
    });
    for (serviced_query* sq : t.sqs)
        EXPECT_EQ(outnet_phase_of(sq), outnet_phase::tcp_reading);
    return false;
}

bool shared_reply_half_read(shared_tcp_test& t)
{
    answer_all_on_go(t, true);
    t.ask_and_move();
    t.run_until(2000, [&t] { return outnet_tcp_partial(t.sqs[1]) > 2; });
    EXPECT_GT(outnet_tcp_partial(t.sqs[1]), 2u);
    return false;
}

// s0's reply comes first (the peer sends in its order: s1 first is for
// the other rows; here s1 is stopped by s0's callback before its reply).
bool shared_stopped_from_a_callback(shared_tcp_test& t)
{
    t.listen_for([&t](const tcp_peer&, const int& fd, const bytes& q) {
        t.queries = read_queries(fd, q, shared_tcp_test::n - 1);
        std::vector<bytes> order(3);
        for (const bytes& m : t.queries)
            if (t.index_of(m) >= 0)
                order[static_cast<std::size_t>(t.index_of(m))] = m;
        send_all(fd, framed(reply_to(order[0], 1)));
        sleep_ms(50); // s0's callback has stopped s1
        send_all(fd, cat({framed(reply_to(order[1], 1)), framed(reply_to(order[2], 1))}));
    });
    t.cb.hook = [&t](serviced_query* sq, void* arg) {
        if (arg == &t.waiters[0])
            t.stop(t.sqs[1], &t.waiters[1]);
        t.stop(sq, arg);
    };
    t.ask_and_move();
    return true;
}

TEST_P(shared_stop_test, the_others_are_answered_and_the_late_reply_counted)
{
    timeout_ms = 3000;
    const bool from_callback = GetParam().reach(*this);
    if (HasFatalFailure())
        return;
    if (!from_callback) {
        stop(sqs[1], &waiters[1]);
        EXPECT_EQ(outnet_tcp_connections(&outnet), 1u) << "the connection stays for the others";
    }
    peer.go = true;
    run_until(3000, [this] { return cb.calls.size() == 2 && outnet.count.tcp_late_replies == 1; });
    peer.stop();
    ASSERT_EQ(cb.calls.size(), 2u);
    for (const auto& c : cb.calls) {
        EXPECT_NE(c.cb_arg, &waiters[1]);
        EXPECT_EQ(c.status, outnet_status::answer);
    }
    EXPECT_EQ(queries.size(), 3u);
    EXPECT_EQ(outnet.count.tcp_connections, 1u);
    EXPECT_EQ(outnet.count.tcp_queries, 3u);
    EXPECT_EQ(outnet.count.tcp_messages, 3u);
    EXPECT_EQ(outnet.count.tcp_late_replies, 1u);
    EXPECT_EQ(outnet.count.bad_replies, 0u) << "a late reply is not a bad one";
    EXPECT_EQ(by_cause(outnet_cause::hostile_peer), 0u);
    EXPECT_EQ(outnet.count.open_queries, 0u);
    EXPECT_EQ(outnet_tcp_connections(&outnet), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    steps, shared_stop_test,
    ::testing::Values(shared_stop_case{"connect_pending", shared_connect_pending},
                      shared_stop_case{"queries_pipelined", shared_pipelined},
                      shared_stop_case{"a_reply_half_read", shared_reply_half_read},
                      shared_stop_case{"stopped_from_another_callback",
                                       shared_stopped_from_a_callback}),
    row_name());

// The connection bound reached: the peer holds every reply until go, over
// as many connections as it is given, so that
// outnet_tcp_max_connections connections of outnet_tcp_max_pipelined
// queries fill; one query more waits for room, then goes on the first
// connection with room, once a reply has come.
TEST_F(shared_tcp_test, at_the_connection_bound_a_query_waits_then_goes)
{
    constexpr std::size_t full = outnet_tcp_max_connections * outnet_tcp_max_pipelined;
    constexpr int count = static_cast<int>(full) + 1;
    serve([](int) { return conn_rule::answer_on_go; }, 8);
    std::vector<int> w(static_cast<std::size_t>(count));
    std::vector<serviced_query*> s(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        s[static_cast<std::size_t>(i)] = outnet_serviced_query(
            net(), server.address(), ("b" + std::to_string(i) + ".example.test.").c_str(), 1,
            record, &w[static_cast<std::size_t>(i)], 0);
    uv_run(&loop, UV_RUN_NOWAIT);
    for (int i = 0; i < count; ++i) {
        const bytes q = server.receive();
        if (q.size() >= 12)
            server.send(truncated_reply_to(q));
        uv_run(&loop, UV_RUN_NOWAIT);
    }
    run_until(3000,
              [this] { return outnet.count.tcp_fallbacks == static_cast<std::uint64_t>(count); });
    run_for(50);
    EXPECT_EQ(outnet.count.tcp_fallbacks, static_cast<std::uint64_t>(count));
    EXPECT_EQ(outnet.count.tcp_connections, outnet_tcp_max_connections);
    EXPECT_EQ(outnet.count.tcp_queries, full);
    EXPECT_EQ(outnet.count.tcp_waits, 1u);
    const auto waiting = std::count_if(s.begin(), s.end(), [](serviced_query* sq) {
        return outnet_phase_of(sq) == outnet_phase::tcp_waiting;
    });
    EXPECT_EQ(waiting, 1);
    EXPECT_TRUE(cb.calls.empty());
    peer.go = true;
    run_until(3000, [this] { return cb.calls.size() == static_cast<std::size_t>(count); });
    peer.stop();
    EXPECT_EQ(cb.calls.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(answered(), static_cast<std::size_t>(count));
    EXPECT_EQ(outnet.count.tcp_queries, static_cast<std::uint64_t>(count));
    EXPECT_EQ(outnet.count.tcp_connections, outnet_tcp_max_connections) << "the wait took room";
}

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

// What the server does when it ends a connection, as a table: each query
// written on it goes once more, alone on a connection (the server may
// answer one a connection), within the connection bound; a second end
// ends it with the cause.
struct server_end_case {
    const char* name;
    int queries;
    conn_rule first;  // on the first connection
    conn_rule others; // on the later ones
    std::size_t answered;
    outnet_cause cause; // of the rest
};

class server_end_test : public pool_test,
                        public ::testing::WithParamInterface<row<server_end_case>> {};

TEST_P(server_end_test, each_written_query_goes_once_more_alone)
{
    const server_end_case& c = GetParam();
    timeout_ms = 3000;
    serve([&c](int i) { return i == 0 ? c.first : c.others; });
    ask_and_move(c.queries);
    const auto n = static_cast<std::size_t>(c.queries);
    run_until(5000, [this, n] { return cb.calls.size() == n; });
    peer.stop();
    ASSERT_EQ(cb.calls.size(), n);
    EXPECT_EQ(ended(outnet_status::answer), c.answered);
    EXPECT_EQ(by_cause(c.cause), n - c.answered);
    EXPECT_GE(outnet.count.tcp_resent, 1u);
    EXPECT_LE(outnet.count.tcp_resent, n);
    EXPECT_EQ(outnet.count.tcp_timeouts, 0u);
    expect_bound_held();
}

INSTANTIATE_TEST_SUITE_P(
    ends, server_end_test,
    ::testing::Values(server_end_case{"one_reply_a_connection", 20, conn_rule::one_then_close,
                                      conn_rule::one_then_close, 20, outnet_cause::other},
                      server_end_case{"a_reset_then_answers", 3, conn_rule::reset,
                                      conn_rule::answer, 3, outnet_cause::other},
                      server_end_case{"a_reset_each_time", 3, conn_rule::reset, conn_rule::reset, 0,
                                      outnet_cause::reset}),
    row_name());

// A first connection that brings nothing (silent, or a reply stalled in
// its length or its message), beside a server that answers every later
// connection: once its queries have waited out their timeout it takes no
// more, the next queries go on a new connection and are answered, and it
// closes once its own queries have ended.
class wedged_test : public pool_test, public ::testing::WithParamInterface<conn_rule> {};

TEST_P(wedged_test, the_connection_takes_no_more_queries)
{
    const conn_rule stall = GetParam();
    serve([stall](int i) { return i == 0 ? stall : conn_rule::answer; });
    ask_and_move(3);
    run_until(2000, [this] { return cb.calls.size() == 3; });
    ASSERT_EQ(cb.calls.size(), 3u);
    EXPECT_EQ(outnet.count.tcp_timeouts, 3u);
    ask_and_move(3);
    run_until(2000, [this] { return cb.calls.size() == 6; });
    ASSERT_EQ(cb.calls.size(), 6u);
    EXPECT_EQ(ended(outnet_status::answer), 3u) << "the later queries went on the wedged one";
    EXPECT_EQ(outnet.count.tcp_connections, 2u);
    EXPECT_EQ(outnet_tcp_connections(&outnet), 1u) << "the wedged one still takes queries";
    run_until(1000, [this] { return peer.open == 1; });
    EXPECT_EQ(peer.open.load(), 1) << "the wedged one stayed open";
    expect_bound_held();
}

std::string stall_name(const ::testing::TestParamInfo<conn_rule>& p)
{
    switch (p.param) {
    case conn_rule::hold: return "silent";
    case conn_rule::stall_in_length: return "in_length";
    case conn_rule::stall_in_message: return "in_message";
    default: return "other";
    }
}

INSTANTIATE_TEST_SUITE_P(stalls, wedged_test,
                         ::testing::Values(conn_rule::hold, conn_rule::stall_in_length,
                                           conn_rule::stall_in_message),
                         stall_name);

// A connection that has carried outnet_tcp_max_carried queries drains:
// it takes no more, and counts toward the bound until it has closed, so
// that a slow server never has more connections at once than the bound.
TEST_F(pool_test, a_draining_connection_counts_toward_the_bound)
{
    timeout_ms = 4000;
    peer.delay_ms = 20;
    serve([](int) { return conn_rule::answer; });
    constexpr int count = 3 * static_cast<int>(outnet_tcp_max_carried);
    for (int i = 0; i < 3; ++i) // a batch the server socket's buffer holds
        ask_and_move(count / 3);
    run_until(8000, [this] { return cb.calls.size() == static_cast<std::size_t>(count); });
    peer.stop();
    ASSERT_EQ(cb.calls.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(ended(outnet_status::answer), static_cast<std::size_t>(count));
    EXPECT_GE(outnet.count.tcp_connections, 2u);
    expect_bound_held();
}

// A connection whose handshake the server cuts short: nothing was ever
// written on it, so its queries move to another connection without being
// counted as sent again; a second cut ends them as a TLS handshake
// failure.
TEST_F(pool_test, a_handshake_cut_short_moves_the_queries_once)
{
    tls_client client;
    client.ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(client.ctx, nullptr);
    net()->dot[outnet_server_name(server.address())] = tls_server{&client, "dns.test", "", nullptr};
    ASSERT_EQ(listen(peer.listen_fd, 16), 0);
    std::atomic<bool> over{false};
    std::thread cut([this, &over] {
        for (int i = 0; i < 400 && !over; ++i)
            if (wait_readable(peer.listen_fd, 10))
                close(accept(peer.listen_fd, nullptr, nullptr));
    });
    w.resize(3);
    for (std::size_t i = 0; i < w.size(); ++i)
        sqs.push_back(ask_for(("h" + std::to_string(i) + ".example.test.").c_str(), &w[i]));
    run_until(3000, [this] { return cb.calls.size() == 3; });
    over = true;
    cut.join();
    outnet.dot.clear();
    SSL_CTX_free(client.ctx);
    ASSERT_EQ(cb.calls.size(), 3u);
    EXPECT_EQ(by_cause(outnet_cause::tls_handshake), 3u);
    EXPECT_EQ(outnet.count.tcp_resent, 0u) << "counted as sent again, never written";
    EXPECT_EQ(outnet.count.tcp_queries, 0u) << "counted as written, only queued";
    EXPECT_EQ(outnet.count.tcp_connections, 2u);
}

// Queries on connections and waiting for room, in a few steps of the
// test's own: helpers of the tests below.
struct pool_steps_test : pool_test {
    // Whether sqs[from, to) have all been written.
    bool written(std::size_t from, std::size_t to) const
    {
        for (std::size_t i = from; i < to; ++i)
            if (outnet_phase_of(sqs[i]) != outnet_phase::tcp_reading)
                return false;
        return true;
    }

    // How many of sqs[from, to) wait for room.
    std::size_t waiting(std::size_t from, std::size_t to) const
    {
        std::size_t n = 0;
        for (std::size_t i = from; i < to; ++i)
            n += outnet_phase_of(sqs[i]) == outnet_phase::tcp_waiting ? 1 : 0;
        return n;
    }

    // Every waiter not yet called stops: nothing is left to time out.
    void stop_the_rest()
    {
        for (std::size_t i = 0; i < sqs.size(); ++i)
            if (cb.stopped.count(&w[i]) == 0)
                stop(sqs[i], &w[i]);
    }
};

// A query sent once more needs a connection of its own. While it waits at
// the bound for one, a query behind it that fits on a connection with room
// goes there as soon as room comes, instead of waiting behind it: the
// first connection full of queries the server holds, the second closed by
// the server with two written on it, of which one is sent again on a new
// connection and the other waits, then one query more.
TEST_F(pool_steps_test, a_resend_waiting_for_a_connection_holds_back_no_other)
{
    timeout_ms = 3000;                       // no query ends by its timer here
    w.reserve(2 * outnet_tcp_max_pipelined); // the cb_args stay put
    serve([](int i) { return i == 1 ? conn_rule::close_on_go : conn_rule::hold; });
    constexpr std::size_t full = outnet_tcp_max_pipelined;
    ask_and_move(static_cast<int>(full));
    run_until(2000, [this] { return written(0, full); });
    ASSERT_TRUE(written(0, full));
    ask_and_move(2);
    run_until(2000, [this] { return written(full, full + 2); });
    ASSERT_TRUE(written(full, full + 2));
    peer.go = true;
    run_until(2000, [this] { return peer.accepted == 3 && waiting(full, full + 2) == 1; });
    ASSERT_EQ(waiting(full, full + 2), 1u) << "one resend on a new connection, one waiting";
    ask_and_move(1);
    ASSERT_EQ(outnet_phase_of(sqs[full + 2]), outnet_phase::tcp_waiting);
    stop(sqs[0], &w[0]); // room on the first connection
    EXPECT_NE(outnet_phase_of(sqs[full + 2]), outnet_phase::tcp_waiting)
        << "a query waits behind a resend while a connection has room for it";
    EXPECT_EQ(waiting(full, full + 2), 1u);
    stop_the_rest();
    expect_bound_held();
}

// A FORMERR over TCP takes its query off its connection to ask it again
// without EDNS, maybe on another connection: one left carrying nothing
// takes a query sent once more that waits for one. The first connection
// holds 32 queries and will answer the first with FORMERR; the second,
// as full, is closed by the server; two queries that waited for room
// open a third, which answers one of them, and the 32 written on the
// second wait to be sent again. Every query on the first but the one
// answered with FORMERR stops; the FORMERR then sends that one to the
// third, which has answered, and leaves the first empty.
TEST_F(pool_steps_test, a_connection_a_formerr_leaves_empty_takes_a_resend)
{
    timeout_ms = 3000;
    constexpr std::size_t full = outnet_tcp_max_pipelined;
    w.reserve(2 * full + 2);
    serve([](int i) {
        return i == 0   ? conn_rule::formerr_on_cue
               : i == 1 ? conn_rule::close_on_go
                        : conn_rule::answer_first;
    });
    ask_and_move(static_cast<int>(2 * full + 2));
    run_until(2000,
              [this] { return written(0, 2 * full) && waiting(2 * full, 2 * full + 2) == 2; });
    ASSERT_TRUE(written(0, 2 * full));
    ASSERT_EQ(waiting(2 * full, 2 * full + 2), 2u);
    peer.go = true;
    run_until(2000, [this] { return cb.calls.size() == 1 && waiting(full, 2 * full) == full; });
    ASSERT_EQ(cb.calls.size(), 1u) << "the third connection answered one of the two";
    ASSERT_EQ(waiting(full, 2 * full), full) << "the resends wait for a connection";
    for (std::size_t i = 1; i < full; ++i)
        stop(sqs[i], &w[i]);
    ASSERT_EQ(waiting(full, 2 * full), full);
    peer.cue = true;
    run_until(2000, [this] { return outnet.count.plain_retries == 1; });
    ASSERT_EQ(outnet.count.plain_retries, 1u);
    run_for(20);
    EXPECT_EQ(waiting(full, 2 * full), full - 1)
        << "a resend waits while a connection carries nothing";
    stop_the_rest();
    expect_bound_held();
}

// "tcp queries sent again" counts queries written once more: the server
// closes a connection with three written on it; two go on new connections
// at the bound and the third waits, and its waiter stops there.
TEST_F(pool_steps_test, a_resend_never_written_is_not_counted_as_sent_again)
{
    timeout_ms = 3000;
    w.reserve(3);
    serve([](int i) { return i == 0 ? conn_rule::close_on_go : conn_rule::hold; });
    ask_and_move(3);
    run_until(2000, [this] { return written(0, 3); });
    ASSERT_TRUE(written(0, 3));
    peer.go = true;
    run_until(2000, [this] { return peer.queries == 5 && waiting(0, 3) == 1; });
    ASSERT_EQ(waiting(0, 3), 1u);
    ASSERT_EQ(peer.queries.load(), 5);
    for (std::size_t i = 0; i < 3; ++i)
        if (outnet_phase_of(sqs[i]) == outnet_phase::tcp_waiting)
            stop(sqs[i], &w[i]);
    run_for(50);
    EXPECT_EQ(outnet.count.tcp_resent, 2u) << "the two the server read again";
    stop_the_rest();
}

#ifdef OUTBOUND_LIVE_INJECT
// The failures a connection can meet at once, made at will in a build of
// these tests that wraps the calls at link time: while a field is set,
// that call fails with it. A UDP connect, a TCP connect (its socket made
// there: UV_EMFILE stands for no descriptor left) and the write of a
// query on a connection, which over TLS is the engine's.
struct injected {
    int udp_connect = 0; // an errno
    int tcp_connect = 0; // a libuv error
    int write = 0;       // a libuv error, or tls_error_*
};
injected inject;

} // namespace

// The wrappers: global, for the linker to find, under the names its
// --wrap gives.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
extern "C" int __real_connect(int fd, const sockaddr* to, socklen_t len);
extern "C" int __wrap_connect(int fd, const sockaddr* to, socklen_t len)
{
    if (inject.udp_connect != 0) {
        errno = inject.udp_connect;
        return -1;
    }
    return __real_connect(fd, to, len);
}

extern "C" int __real_uv_tcp_connect(uv_connect_t* req, uv_tcp_t* h, const sockaddr* to,
                                     uv_connect_cb cb);
extern "C" int __wrap_uv_tcp_connect(uv_connect_t* req, uv_tcp_t* h, const sockaddr* to,
                                     uv_connect_cb cb)
{
    return inject.tcp_connect != 0 ? inject.tcp_connect : __real_uv_tcp_connect(req, h, to, cb);
}

// tcp_transport_write by its linker name (OUTBOUND_LIVE_TCP_WRITE, from
// the build).
int real_tcp_write(tcp_transport* t, const unsigned char* msg, std::size_t len,
                   std::uint32_t tag) __asm__("__real_" OUTBOUND_LIVE_TCP_WRITE);
int wrap_tcp_write(tcp_transport* t, const unsigned char* msg, std::size_t len,
                   std::uint32_t tag) __asm__("__wrap_" OUTBOUND_LIVE_TCP_WRITE);
int wrap_tcp_write(tcp_transport* t, const unsigned char* msg, std::size_t len, std::uint32_t tag)
{
    return inject.write != 0 ? inject.write : real_tcp_write(t, msg, len, tag);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)

namespace {

// Nothing is delivered from inside an ask or a stop, whatever fails
// there, as a table: a connection that fails at once inside the ask (over
// UDP and over TLS), or inside a stop that lets a waiting query onto a
// connection (over TCP, where the server closed the first connection and
// each query goes once more alone, so that the third waits for room; over
// TLS, two connections full of queries waiting for their handshakes).
// The failure reaches its waiter from the loop, once, with its cause.
enum class fault { descriptors, connect, write };

struct inside_case {
    const char* name;
    const char* transport; // udp, tcp or dot
    bool at_stop;
    fault f;
    int error;
    outnet_cause cause;
};

class inside_test : public pool_test, public ::testing::WithParamInterface<row<inside_case>> {
public:
    tls_client client;

    void TearDown() override
    {
        inject = {};
        pool_test::TearDown();
        outnet.dot.clear();
        SSL_CTX_free(client.ctx);
    }

    void over_tls()
    {
        client.ctx = SSL_CTX_new(TLS_client_method());
        ASSERT_NE(client.ctx, nullptr);
        net()->dot[outnet_server_name(server.address())] =
            tls_server{&client, "dns.test", "", nullptr};
        // Connections complete in the backlog; no handshake is answered.
        ASSERT_EQ(listen(peer.listen_fd, 8), 0);
    }

    void arm(bool on)
    {
        const inside_case& c = GetParam();
        const int e = on ? c.error : 0;
        if (c.f == fault::write)
            inject.write = e;
        else if (std::string(c.transport) == "udp")
            inject.udp_connect = -e;
        else
            inject.tcp_connect = e;
    }

    // The query waiting for room, while none has ended (an ended one's
    // record may be gone).
    serviced_query* waiting_one() const
    {
        if (!cb.calls.empty())
            return nullptr;
        const auto at = std::find_if(sqs.begin(), sqs.end(), [](serviced_query* sq) {
            return outnet_phase_of(sq) == outnet_phase::tcp_waiting;
        });
        return at != sqs.end() ? *at : nullptr;
    }
};

TEST_P(inside_test, the_failure_is_delivered_from_the_loop)
{
    const inside_case& c = GetParam();
    const bool dot = std::string(c.transport) == "dot";
    if (dot)
        over_tls();
    if (HasFatalFailure())
        return;
    void* called = &waiter_a; // whose callback brings the failure
    if (!c.at_stop) {
        callbacks* rec = &cb;
        outside_network* n = net();
        const sockaddr* to = server.address();
        serviced_query* sq = nullptr;
        const auto ask_plain = [rec, n, to, &sq, called] {
            rec->depth++;
            sq = outnet_serviced_query(n, to, "q1.example.test.", 1, record, called, 0);
            rec->depth--;
        };
        if (c.f == fault::descriptors) {
            ASSERT_TRUE(out_of_descriptors(ask_plain)) << "the limit could not be lowered";
        } else {
            arm(true);
            ask_plain();
            arm(false);
        }
        EXPECT_TRUE(cb.calls.empty()) << "called back before the ask returned";
        // Still open to a new waiter, which stops before the loop runs.
        ASSERT_EQ(ask(&waiter_b), sq);
        stop(sq, &waiter_b);
    } else {
        if (dot) {
            const std::size_t full = outnet_tcp_max_connections * outnet_tcp_max_pipelined;
            w.resize(full + 1);
            for (std::size_t i = 0; i < w.size(); ++i)
                sqs.push_back(ask_for(("d" + std::to_string(i) + ".example.test.").c_str(), &w[i]));
        } else {
            serve([](int i) { return i == 0 ? conn_rule::close : conn_rule::hold; });
            ask_and_move(3);
            run_until(2000,
                      [this] { return waiting_one() != nullptr && outnet.count.tcp_resent == 2; });
            EXPECT_EQ(outnet.count.tcp_resent, 2u) << "two sent once more, the third waits";
        }
        serviced_query* const waits = waiting_one();
        ASSERT_NE(waits, nullptr) << "no query waits for room";
        called =
            &w[static_cast<std::size_t>(std::find(sqs.begin(), sqs.end(), waits) - sqs.begin())];
        // A query on a connection leaves: room for the one waiting.
        const auto on = std::find_if(sqs.begin(), sqs.end(), [](serviced_query* sq) {
            return outnet_phase_of(sq) != outnet_phase::tcp_waiting &&
                   outnet_phase_of(sq) != outnet_phase::ended;
        });
        ASSERT_NE(on, sqs.end());
        arm(true);
        stop(*on, &w[static_cast<std::size_t>(on - sqs.begin())]);
        arm(false);
        EXPECT_TRUE(cb.calls.empty()) << "called back from inside a stop";
    }
    run_until_called();
    ASSERT_FALSE(cb.calls.empty());
    EXPECT_EQ(cb.calls[0].cb_arg, called);
    EXPECT_EQ(cb.calls[0].status, outnet_status::socket_error);
    EXPECT_EQ(cb.calls[0].error, c.error);
    EXPECT_EQ(cb.calls[0].cause, c.cause);
}

INSTANTIATE_TEST_SUITE_P(
    faults, inside_test,
    ::testing::Values(inside_case{"udp_ask_out_of_descriptors", "udp", false, fault::descriptors,
                                  UV_EMFILE, outnet_cause::out_of},
                      inside_case{"udp_ask_connect_fails", "udp", false, fault::connect, UV_EPERM,
                                  outnet_cause::not_permitted},
                      inside_case{"dot_ask_out_of_descriptors", "dot", false, fault::descriptors,
                                  UV_EMFILE, outnet_cause::out_of},
                      inside_case{"dot_ask_connect_fails", "dot", false, fault::connect, UV_EPERM,
                                  outnet_cause::not_permitted},
                      inside_case{"dot_ask_write_fails", "dot", false, fault::write,
                                  tls_error_handshake, outnet_cause::tls_handshake},
                      inside_case{"tcp_stop_out_of_descriptors", "tcp", true, fault::descriptors,
                                  UV_EMFILE, outnet_cause::out_of},
                      inside_case{"tcp_stop_connect_fails", "tcp", true, fault::connect, UV_EPERM,
                                  outnet_cause::not_permitted},
                      inside_case{"tcp_stop_write_fails", "tcp", true, fault::write, UV_ENOBUFS,
                                  outnet_cause::out_of},
                      inside_case{"dot_stop_write_fails", "dot", true, fault::write,
                                  tls_error_handshake, outnet_cause::tls_handshake}),
    row_name());
#endif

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
