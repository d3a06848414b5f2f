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

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <uv.h>

#include "live/dns/dns_match.h"
#include "live/dns/dns_query.h"
#include "live/outnet/outside_network_live.h"
#include "tests/live/fd_limit.h"
#include "tests/live/live_fixture.h"
#include "tests/live/outnet/tcp_fixture.h"
#include "tests/live/tcp_peer.h"
#include "tests/live/wire.h"

namespace {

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
    timeout_ms = 8000;
    ask(&waiter_a);
    truncate_over_udp();
    // The peer builds 4,000 records and writes them in pieces, which takes
    // seconds under the sanitizers on a loaded machine: more than the
    // fixture's usual wait, well within the test's timeout.
    run_until_called(8000);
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

} // namespace
