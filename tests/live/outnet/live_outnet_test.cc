// SPDX-License-Identifier: BSD-2-Clause
// The live component on real sockets against a UDP server the test drives
// by hand: hostile datagrams are dropped and counted, a FORMERR is asked
// again without EDNS, and a waiter that has stopped is never called back.
// A stop in each step of a serviced query's life, over UDP and over TCP,
// is in the table of live_tcp_test.cc.
#include <gtest/gtest.h>

#include <arpa/nameser.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <uv.h>

#include "live/outnet/outside_network_live.h"
#include "tests/live/fd_limit.h"
#include "tests/live/live_fixture.h"
#include "tests/live/wire.h"

namespace {

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The component with a timeout of 200 ms (a retransmission at 100).
struct live_outnet_test : live_fixture {};

// Hostile datagrams, each sent in answer to the query: all dropped and
// counted, none delivered; then the good reply still gets through.
struct hostile_case {
    const char* name;
    std::function<std::vector<bytes>(const bytes& query)> datagrams;
    std::uint64_t case_mismatches = 0; // of the bad replies
};

bytes with(const bytes& q, const std::function<void(bytes&)>& edit)
{
    bytes m = make_reply(q);
    edit(m);
    return m;
}

using hostile_test = with_mode<live_outnet_test, hostile_case>;

TEST_P(hostile_test, dropped_and_counted_never_delivered)
{
    serviced_query* sq = ask(&waiter_a);
    const bytes q = sent_query();
    const std::vector<bytes> bad = param().datagrams(q);
    for (const bytes& b : bad)
        server.send(b);
    run_until(2000, [&] { return outnet.count.bad_replies >= bad.size(); });
    run_for(20);
    EXPECT_TRUE(cb.calls.empty());
    EXPECT_EQ(outnet.count.bad_replies, bad.size());
    EXPECT_EQ(outnet.count.case_mismatches, param().case_mismatches);

    server.send(make_reply(q));
    run_until_called();
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::answer);
    stop(sq, &waiter_a);
}

std::vector<bytes> random_bytes(std::size_t count, const bytes& q, bool keep_header)
{
    std::mt19937 rng(42);
    std::vector<bytes> out;
    for (std::size_t i = 0; i < count; ++i) {
        bytes b(12 + rng() % 200);
        for (unsigned char& c : b)
            c = static_cast<unsigned char>(rng());
        if (keep_header) { // the right ID, QR set, one question: the rest is noise
            b[0] = q[0];
            b[1] = q[1];
            b[2] = 0x81; // the flags' high octet: QR and RD
            b[4] = 0;
            b[5] = 1;
        } else if (b[0] == q[0] && b[1] == q[1]) {
            b[1] ^= 1;
        }
        out.push_back(b);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    datagrams, hostile_test,
    ::testing::Combine(
        ::testing::Values(
            hostile_case{"wrong_id",
                         [](const bytes& q) {
                             return std::vector<bytes>{with(q, [](bytes& m) { m[0] ^= 0xff; })};
                         }},
            hostile_case{"other_question",
                         [](const bytes& q) {
                             return std::vector<bytes>{with(q, [](bytes& m) { m[14] = 'x'; })};
                         }},
            // The first letter of "q1.example.test" in the other case, then
            // every letter: the query's case of chance is not the reply's.
            hostile_case{"name_in_other_case",
                         [](const bytes& q) {
                             return std::vector<bytes>{case_turned(make_reply(q), true),
                                                       case_turned(make_reply(q))};
                         },
                         2},
            hostile_case{"name_in_lower_case_and_other_type",
                         [](const bytes& q) {
                             return std::vector<bytes>{with(q, [](bytes& m) {
                                 for (std::size_t i = 13; i < 13 + 15; ++i)
                                     m[i] = static_cast<unsigned char>(std::tolower(m[i]));
                                 m[13 + 16 + 1] = ns_t_aaaa;
                             })};
                         }},
            hostile_case{
                "truncated_header",
                [](const bytes& q) { return std::vector<bytes>{bytes(q.begin(), q.begin() + 7)}; }},
            hostile_case{
                "without_qr",
                [](const bytes&
                       q) { return std::vector<bytes>{with(q, [](bytes& m) { m[2] &= 0x7f; })}; }},
            hostile_case{
                "garbage_answer",
                [](const bytes&
                       q) { return std::vector<bytes>{with(q, [](bytes& m) { m[7] = 5; })}; }},
            hostile_case{"random_bytes", [](const bytes& q) { return random_bytes(50, q, false); }},
            hostile_case{"random_after_a_good_header",
                         [](const bytes& q) { return random_bytes(50, q, true); }}),
        udp_modes),
    row_name());

// What the hostile responder sends the previous serviced query's socket,
// or from the previous query's server, once that query has ended: never
// taken by the next one, even a reply that matches the next one's query
// (sent to the previous query's port, or from the previous server to the
// next one's port), nor a duplicate queued as the previous one ended.
enum class previous_by { duplicate_queued, reply_to_the_old_port, reply_from_the_old_server };

struct previous_case {
    const char* name;
    previous_by how;
};

using previous_test = with_mode<live_outnet_test, previous_case>;

TEST_P(previous_test, never_taken_by_the_next_query)
{
    const previous_by how = param().how;
    udp_server other;
    ASSERT_TRUE(other.open()) << "second server socket";
    serviced_query* first = ask(&waiter_a);
    const bytes q1 = sent_query();
    const sockaddr_in old_port = server.peer;
    server.send(make_reply(q1));
    if (how == previous_by::duplicate_queued)
        server.send(make_reply(q1));
    run_until(2000, [&] { return cb.calls.size() == 1; });
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::answer);
    stop(first, &waiter_a);

    udp_server& next = how == previous_by::reply_from_the_old_server ? other : server;
    serviced_query* second = ask_for("q2.example.test", &waiter_b, next.address());
    uv_run(&loop, UV_RUN_NOWAIT);
    const bytes q2 = next.receive();
    ASSERT_GE(q2.size(), 12u) << "no query reached the server";
    const sockaddr_in new_port = next.peer;
    if (how == previous_by::reply_to_the_old_port) {
        if (new_port.sin_port == old_port.sin_port) {
            stop(second, &waiter_b);
            GTEST_SKIP() << "the same port twice, by chance";
        }
        server.peer = old_port;
        server.send(make_reply(q2));
    }
    if (how == previous_by::reply_from_the_old_server) {
        server.peer = new_port;
        server.send(make_reply(q2));
    }
    run_for(50);
    EXPECT_EQ(cb.calls.size(), 1u) << "the next query took what was not its own";
    EXPECT_EQ(outnet.count.bad_replies, 0u);
    if (how == previous_by::duplicate_queued) {
        EXPECT_EQ(outnet.udp.drained, udp_mode == udp_sockets::renewed ? 1u : 0u);
    }

    next.peer = new_port;
    next.send(make_reply(q2));
    run_until(2000, [&] { return cb.calls.size() == 2; });
    ASSERT_EQ(cb.calls.size(), 2u);
    EXPECT_EQ(cb.calls[1].cb_arg, &waiter_b);
    EXPECT_EQ(cb.calls[1].status, outnet_status::answer);
    stop(second, &waiter_b);
}

INSTANTIATE_TEST_SUITE_P(
    datagrams, previous_test,
    ::testing::Combine(::testing::Values(previous_case{"duplicate_queued",
                                                       previous_by::duplicate_queued},
                                         previous_case{"reply_to_the_old_port",
                                                       previous_by::reply_to_the_old_port},
                                         previous_case{"reply_from_the_old_server",
                                                       previous_by::reply_from_the_old_server}),
                       udp_modes),
    row_name());

// A name asked with a last dot ("q1.example.test.." loses one) carries a
// dot that c-ares writes as the root label: a reply that echoes the
// query's question has the same wire form but, expanded, another name,
// which the match rule reads; it is a bad reply, never an answer.
TEST_F(live_outnet_test, a_name_with_a_last_dot_is_matched_as_expanded_text)
{
    serviced_query* sq = outnet_serviced_query(net(), server.address(), "q1.example.test..", 1,
                                               record, &waiter_a, 0);
    ASSERT_NE(sq, nullptr);
    const bytes q = sent_query();
    server.send(make_reply(q));
    run_until(2000, [&] { return outnet.count.bad_replies >= 1; });
    run_for(20);
    EXPECT_TRUE(cb.calls.empty());
    EXPECT_EQ(outnet.count.bad_replies, 1u);
    stop(sq, &waiter_a);
}

// Forty copies of the good reply at once: the first ends the query and is
// delivered; the rest are never delivered, even to a waiter that stays
// joined after its callback, and end nothing more.
TEST_F(live_outnet_test, a_burst_of_duplicates_is_delivered_once)
{
    serviced_query* sq = ask(&waiter_a);
    ASSERT_EQ(ask(&waiter_b), sq);
    const bytes reply = make_reply(sent_query());
    for (int i = 0; i < 40; ++i)
        server.send(reply);
    run_until_called();
    run_for(50);
    ASSERT_EQ(cb.calls.size(), 2u);
    EXPECT_EQ(cb.calls[0].cb_arg, &waiter_a);
    EXPECT_EQ(cb.calls[1].cb_arg, &waiter_b);
    EXPECT_EQ(cb.calls[0].status, outnet_status::answer);
    EXPECT_EQ(outnet.count.replies, 1u);
    EXPECT_EQ(outnet.count.delivered, 2u);
    EXPECT_EQ(outnet.count.open_sockets, 0u) << "the socket closes with the end";
    EXPECT_EQ(outnet.count.open_queries, 1u) << "the record stays for its waiters";
    stop(sq, &waiter_a);
    stop(sq, &waiter_b);
    EXPECT_EQ(outnet.count.open_queries, 0u);
}

// A waiter that stops and joins the same open query again is called once,
// with the token of its second join.
TEST_F(live_outnet_test, the_callback_carries_the_token_of_the_current_join)
{
    serviced_query* sq = ask(&waiter_a, 1);
    ASSERT_EQ(ask(&waiter_b, 2), sq); // keeps it open across a's stop
    const bytes q = sent_query();
    stop(sq, &waiter_a);
    ASSERT_EQ(ask(&waiter_a, 3), sq);
    server.send(make_reply(q));
    stop_in_callbacks();
    run_until_called();
    ASSERT_EQ(cb.calls.size(), 2u);
    EXPECT_EQ(cb.calls[0].cb_arg, &waiter_b);
    EXPECT_EQ(cb.calls[0].token, 2u);
    EXPECT_EQ(cb.calls[1].cb_arg, &waiter_a);
    EXPECT_EQ(cb.calls[1].token, 3u);
}

TEST_F(live_outnet_test, shared_query_survives_the_first_stop_and_ends_with_the_second)
{
    serviced_query* sq = ask(&waiter_a);
    ASSERT_EQ(ask(&waiter_b), sq);
    EXPECT_EQ(outnet.count.made, 1u);
    EXPECT_EQ(outnet.count.joined, 1u);
    const bytes q = sent_query();
    stop(sq, &waiter_a);
    EXPECT_EQ(outnet_waiters(sq), 1u);
    EXPECT_EQ(outnet.count.open_sockets, 1u);

    server.send(make_reply(q));
    run_until_called();
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].cb_arg, &waiter_b);
    stop(sq, &waiter_b);
    run_for(20);
    EXPECT_EQ(outnet.count.open_sockets, 0u);
    EXPECT_EQ(outnet.count.open_queries, 0u);
}

TEST_F(live_outnet_test, a_waiter_stopped_by_another_s_callback_is_not_called)
{
    serviced_query* sq = ask(&waiter_a);
    ask(&waiter_b);
    server.send(make_reply(sent_query()));
    cb.hook = [this](serviced_query* s, void*) {
        stop(s, &waiter_a);
        stop(s, &waiter_b);
    };
    run_until_called();
    ASSERT_EQ(cb.calls.size(), 1u);
    (void)sq;
}

// Many waiters on one serviced query: a quarter stop before the end, in
// the order they joined. Of the rest, one in four stops, in its callback,
// itself and the next, which is then never called; the third stays joined
// past its callback and stops after the delivery, the last joined first;
// the fourth stops in its callback. The waiter slots looked at or moved stay in proportion to the
// waiters: one walk over them, a look-up a stop, and the dropping of the
// stopped.
TEST_F(live_outnet_test, delivery_and_stops_are_linear_in_the_waiters)
{
    constexpr std::size_t n = 4096;
    std::vector<int> args(n);
    serviced_query* sq = ask(&args[0]);
    for (std::size_t i = 1; i < n; ++i)
        ASSERT_EQ(ask(&args[i]), sq);
    const bytes q = sent_query();
    for (std::size_t i = 0; i < n / 4; ++i)
        stop(sq, &args[i]);
    EXPECT_EQ(outnet_waiters(sq), n - n / 4);
    cb.hook = [this, &args](serviced_query* s, void* arg) {
        const auto i = static_cast<std::size_t>(static_cast<int*>(arg) - args.data());
        if (i % 4 != 2)
            stop(s, arg);
        if (i % 4 == 0)
            stop(s, &args[i + 1]);
    };
    server.send(make_reply(q));
    run_until_called();
    EXPECT_EQ(cb.calls.size(), (n - n / 4) / 4 * 3);
    for (const auto& c : cb.calls)
        EXPECT_NE((static_cast<int*>(c.cb_arg) - args.data()) % 4, 1);
    for (std::size_t i = n; i-- > n / 4;)
        if (i % 4 == 2)
            stop(sq, &args[i]);
    EXPECT_EQ(outnet.count.stop_calls, n);
    EXPECT_EQ(outnet.count.open_queries, 0u);
    EXPECT_LE(outnet.count.waiter_steps, 4 * n);
}

TEST_F(live_outnet_test, a_closed_port_is_a_socket_error)
{
    const sockaddr_in closed = loopback_at(closed_port());
    serviced_query* sq = outnet_serviced_query(net(), reinterpret_cast<const sockaddr*>(&closed),
                                               "q1.example.test.", ns_t_a, record, &waiter_a, 0);
    expect_one_socket_error(UV_ECONNREFUSED, outnet_cause::refused);
    (void)sq;
}

TEST_F(live_outnet_test, silence_is_a_timeout_after_one_retransmission)
{
    ask(&waiter_a);
    sent_query();
    stop_in_callbacks();
    run_until_called(3000);
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::timeout);
    EXPECT_EQ(outnet.count.retransmits, 1u);
    EXPECT_EQ(outnet.count.udp_timeouts, 1u);
    EXPECT_EQ(outnet.count.tcp_timeouts, 0u);
    EXPECT_GE(server.receive().size(), 12u) << "the retransmission";
}

} // namespace

namespace {
// A retransmission falls due while the first send has not completed: the
// query is made inside a check callback that then holds the loop past half
// the timeout (ask_holding_the_loop).
TEST_F(live_outnet_test, a_retransmission_due_while_the_first_send_is_pending_is_sent)
{
    hold_in_check hold;
    ask_holding_the_loop(this, &hold);
    stop_in_callbacks();
    uv_run(&loop, UV_RUN_DEFAULT);
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::timeout);
    int received = 0;
    while (server.receive().size() >= 12)
        received++;
    EXPECT_EQ(outnet.count.retransmits, 1u);
    EXPECT_EQ(received, 2) << "the first send and the retransmission";
}
// The reply read in the same poll as a retransmission that was queued
// from the first send's callback: the reply ends the query, its waiter
// stops in the callback, and the record goes in that round's close
// callbacks. Another handle keeps the loop going for rounds after that,
// in which nothing may still refer to the record.
TEST_F(live_outnet_test, a_reply_read_while_a_retransmission_is_queued)
{
    std::thread answer;
    hold_in_check hold;
    ask_holding_the_loop(this, &hold, &answer,
                         [](const bytes& q) { return std::vector<bytes>{make_reply(q)}; });
    stop_in_callbacks();
    uv_timer_t later;
    uv_timer_init(&loop, &later);
    uv_timer_start(
        &later, [](uv_timer_t* t) { uv_close(reinterpret_cast<uv_handle_t*>(t), nullptr); }, 150,
        0);
    uv_run(&loop, UV_RUN_DEFAULT);
    answer.join();
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::answer);
    EXPECT_EQ(outnet.count.open_queries, 0u);
}

// A FORMERR read while a send of the first message is still pending: the
// query is made inside a check callback that holds the loop past half the
// timeout while a thread answers FORMERR, so that the retransmission and
// the FORMERR both meet a send not yet completed. The message without EDNS
// replaces the first only once that send is done: every datagram the
// server gets is a whole query, the first message (perhaps twice) and then
// the second, under its own ID.
TEST_F(live_outnet_test, a_formerr_while_a_send_is_pending_waits_for_it)
{
    std::thread answer;
    hold_in_check hold;
    ask_holding_the_loop(this, &hold, &answer, [](const bytes& q) {
        return std::vector<bytes>{make_reply(q, reply_shape{1, 0, false, false})};
    });
    run_until(2000, [this] { return outnet.count.plain_retries == 1; });
    answer.join();
    ASSERT_EQ(outnet.count.plain_retries, 1u);
    std::vector<bytes> got;
    for (bytes q = server.receive(); q.size() >= 12; q = server.receive()) {
        got.push_back(q);
        if (query_udp_size(q) == 0)
            break;
    }
    ASSERT_FALSE(got.empty());
    const bytes& plain = got.back();
    ASSERT_EQ(query_udp_size(plain), 0) << "no query without EDNS";
    EXPECT_LE(got.size(), 3u);
    for (std::size_t i = 0; i + 1 < got.size(); ++i) {
        EXPECT_EQ(query_udp_size(got[i]), 1232);
        EXPECT_EQ(got[i].size(), plain.size() + 11 + 12)
            << "a whole query with its OPT record and a client cookie";
        EXPECT_NE(id_of(got[i]), id_of(plain));
    }
    server.send(make_reply(plain));
    stop_in_callbacks();
    run_until_called();
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::answer);
    EXPECT_EQ(cb.calls[0].addresses, 1);
    EXPECT_TRUE(server.receive(50).empty()) << "the second message sent twice";
    EXPECT_EQ(outnet.count.sent, 1 + got.size()) << "the thread read the first";
}
} // namespace

namespace {
// Out of descriptors, the socket cannot be made: a socket error whose cause
// is the program's own, delivered from the loop, never from inside the
// call that asked (only plain calls while the descriptors are out).
TEST_F(live_outnet_test, out_of_descriptors_is_a_socket_error_of_its_own_kind)
{
    outside_network* const n = net();
    const sockaddr* to = server.address();
    void* const a = &waiter_a;
    const std::size_t calls_before = cb.calls.size();
    serviced_query* sq = nullptr;
    ASSERT_TRUE(out_of_descriptors(
        [&] { sq = outnet_serviced_query(n, to, "q1.example.test.", ns_t_a, record, a, 0); }));
    EXPECT_EQ(cb.calls.size(), calls_before) << "called back from inside the call";
    expect_one_socket_error(UV_EMFILE, outnet_cause::out_of);
    (void)sq;
}

// Each libuv error a socket, a connection or a read may fail with, and
// the kind it is counted under; those of an exhausted port range only
// where the range shows them, in the making of a socket or connection.
TEST(outnet_cause, each_error_has_its_kind)
{
    const struct {
        int error;
        outnet_cause cause;
    } table[] = {
        {UV_ECONNREFUSED, outnet_cause::refused}, {UV_EMFILE, outnet_cause::out_of},
        {UV_ENFILE, outnet_cause::out_of},        {UV_ENOBUFS, outnet_cause::out_of},
        {UV_ENOMEM, outnet_cause::out_of},        {UV_EPERM, outnet_cause::not_permitted},
        {UV_EACCES, outnet_cause::not_permitted}, {UV_EINVAL, outnet_cause::other},
        {UV_EHOSTUNREACH, outnet_cause::other},   {UV_ECONNRESET, outnet_cause::reset},
        {UV_EPIPE, outnet_cause::reset},          {UV_EOF, outnet_cause::closed_early},
        {UV_EADDRINUSE, outnet_cause::other},     {UV_EAGAIN, outnet_cause::other},
        {UV_EADDRNOTAVAIL, outnet_cause::other},
    };
    for (const auto& row : table) {
        EXPECT_EQ(outnet_cause_of(row.error), row.cause) << uv_err_name(row.error);
        const bool port =
            row.error == UV_EADDRINUSE || row.error == UV_EAGAIN || row.error == UV_EADDRNOTAVAIL;
        EXPECT_EQ(outnet_cause_of(row.error, true), port ? outnet_cause::out_of_ports : row.cause)
            << uv_err_name(row.error) << " while opening";
    }
    EXPECT_STREQ(outnet_cause_name(outnet_cause::closed_early), "closed early");
    // The TLS layer's own errors, outside libuv's range.
    EXPECT_EQ(outnet_cause_of(tls_error_certificate), outnet_cause::tls_certificate);
    EXPECT_EQ(outnet_cause_of(tls_error_handshake, true), outnet_cause::tls_handshake);
    EXPECT_STREQ(outnet_cause_name(outnet_cause::tls_certificate), "tls certificate");
}
} // namespace

namespace {
// Every query carries an OPT record of 1232 octets and its name in a case
// drawn for that serviced query; each new serviced query draws again.
TEST_F(live_outnet_test, each_query_advertises_edns_and_a_case_of_its_own)
{
    std::set<std::string> names;
    for (int i = 0; i < 16; ++i) {
        serviced_query* sq = ask(&waiter_a);
        const bytes q = sent_query();
        EXPECT_EQ(query_udp_size(q), 1232);
        EXPECT_EQ(lower(name_of(q)), "q1.example.test");
        names.insert(name_of(q));
        stop(sq, &waiter_a);
    }
    // Twelve letters: sixteen draws all alike would take odds of 2^-180.
    EXPECT_GT(names.size(), 1u);
}

// With dnssec_ok, the query's OPT record has DO set (RFC 3225); without,
// clear.
TEST_F(live_outnet_test, dnssec_ok_sets_do_in_the_query)
{
    for (const bool dnssec_ok : {false, true}) {
        net()->dnssec_ok = dnssec_ok;
        serviced_query* sq = ask(&waiter_a);
        wire_query w;
        ASSERT_TRUE(read_query(sent_query(), &w));
        EXPECT_EQ(w.udp_size, 1232);
        EXPECT_EQ(w.dnssec_ok, dnssec_ok);
        stop(sq, &waiter_a);
    }
}

// The open serviced query is found by its name in any case; the reply
// must keep the case the query was sent in, not the case asked.
TEST_F(live_outnet_test, a_name_asked_in_another_case_shares_the_query)
{
    serviced_query* sq = ask(&waiter_a);
    serviced_query* again = outnet_serviced_query(net(), server.address(), "Q1.EXAMPLE.test",
                                                  ns_t_a, record, &waiter_b, 0);
    EXPECT_EQ(again, sq);
    EXPECT_EQ(outnet.count.joined, 1u);
    const bytes q = sent_query();
    server.send(make_reply(q));
    stop_in_callbacks();
    run_until_called();
    ASSERT_EQ(cb.calls.size(), 2u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::answer);
    EXPECT_EQ(cb.calls[1].status, outnet_status::answer);
    EXPECT_EQ(outnet.count.case_mismatches, 0u);
}

// Two names asked of the same server for the same type share a serviced
// query exactly when their wire forms are the same but for the case of
// letters: where the dots fall counts, one last dot is dropped, and a name
// or a label too long for a message is shared by no one.
struct shared_case {
    const char* name;
    std::string first;
    std::string second;
    bool shared;
};

class shared_test : public live_outnet_test,
                    public ::testing::WithParamInterface<row<shared_case>> {};

TEST_P(shared_test, by_the_wire_form_but_for_case)
{
    const shared_case& c = GetParam();
    serviced_query* a =
        outnet_serviced_query(net(), server.address(), c.first.c_str(), 1, record, &waiter_a, 0);
    serviced_query* b =
        outnet_serviced_query(net(), server.address(), c.second.c_str(), 1, record, &waiter_b, 0);
    EXPECT_EQ(a == b, c.shared);
    EXPECT_EQ(outnet.count.joined, c.shared ? 1u : 0u);
    stop(a, &waiter_a);
    stop(b, &waiter_b);
    run_until(2000, [&] { return outnet.count.open_queries == 0; });
}

const std::string label63(63, 'a');
// The longest name: 253 characters, 255 octets in wire form.
const std::string long253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
const std::string long253_upper =
    label63 + "." + label63 + "." + label63 + "." + std::string(61, 'B');

INSTANTIATE_TEST_SUITE_P(
    names, shared_test,
    ::testing::Values(shared_case{"same", "a.example.test", "a.example.test", true},
                      shared_case{"other_case", "A.Example.TEST", "a.example.test", true},
                      shared_case{"last_dot", "a.example.test.", "a.example.test", true},
                      shared_case{"dots_elsewhere", "ab.c.test", "a.bc.test", false},
                      shared_case{"one_letter_more", "a.example.test", "aa.example.test", false},
                      shared_case{"an_empty_label", "a..test", "a.test", false},
                      shared_case{"only_letters_fold", "a1.test", "a\x11.test", false},
                      shared_case{"longest", long253, long253_upper, true},
                      shared_case{"one_too_long", long253 + "b", long253 + "b", false},
                      shared_case{"longest_label", label63 + ".test", label63 + ".TEST", true},
                      shared_case{"label_too_long", label63 + "a.test", label63 + "a.test", false},
                      shared_case{"too_long", long253 + "bb", long253 + "bb", false}),
    row_name());

// A FORMERR to the query with EDNS, in each shape servers send it: asked
// once more without EDNS, under a new ID, the name in the same case; the
// FORMERR again, to the first ID, is then a bad reply; the answer to the
// second query ends it.
struct formerr_case {
    const char* name;
    reply_shape formerr;
};

class formerr_test : public live_outnet_test,
                     public ::testing::WithParamInterface<row<formerr_case>> {};

TEST_P(formerr_test, asked_again_once_without_edns)
{
    serviced_query* sq = ask(&waiter_a);
    const bytes first = sent_query();
    ASSERT_EQ(query_udp_size(first), 1232);
    const bytes formerr = make_reply(first, GetParam().formerr);
    ASSERT_FALSE(formerr.empty());
    server.send(formerr);
    run_until(2000, [this] { return outnet.count.plain_retries == 1; });
    const bytes second = server.receive();
    ASSERT_GE(second.size(), 12u) << "no second query";
    EXPECT_EQ(query_udp_size(second), 0);
    EXPECT_NE(id_of(second), id_of(first));
    EXPECT_EQ(name_of(second), name_of(first));

    server.send(formerr);
    run_until(2000, [this] { return outnet.count.bad_replies == 1; });
    EXPECT_TRUE(cb.calls.empty());

    server.send(make_reply(second, reply_shape{0, 2}));
    run_until_called();
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::answer);
    EXPECT_EQ(cb.calls[0].addresses, 2);
    EXPECT_EQ(outnet.count.plain_retries, 1u);
    EXPECT_EQ(outnet.count.sent, 2u);
    EXPECT_EQ(outnet.count.retransmits, 0u);
    stop(sq, &waiter_a);
}

INSTANTIATE_TEST_SUITE_P(shapes, formerr_test,
                         ::testing::Values(formerr_case{"without_question", {1, 0, false, false}},
                                           formerr_case{"with_the_question", {1, 0, true, false}},
                                           formerr_case{"with_the_question_and_opt",
                                                        {1, 0, true, true}}),
                         row_name());

// Without EDNS, a FORMERR is the server's answer: a server failure, and
// no third query.
TEST_F(live_outnet_test, a_formerr_to_the_query_without_edns_ends_it)
{
    ask(&waiter_a);
    server.send(make_reply(sent_query(), reply_shape{1, 0, false}));
    run_until(2000, [this] { return outnet.count.plain_retries == 1; });
    const bytes second = server.receive();
    ASSERT_GE(second.size(), 12u) << "no second query";
    server.send(make_reply(second, reply_shape{1, 0}));
    stop_in_callbacks();
    run_until_called();
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::server_failure);
    EXPECT_EQ(cb.calls[0].rcode, 1);
    EXPECT_EQ(outnet.count.sent, 2u);
    EXPECT_EQ(outnet.count.by_failure[static_cast<std::size_t>(outnet_failure::formerr)], 1u);
}

// RCODEs read whole, with the OPT record's extended bits: only NOERROR
// and NXDOMAIN answer; any other is a server failure, counted by its kind.
TEST_F(live_outnet_test, each_rcode_read_whole)
{
    const outnet_failure none = outnet_failure::other;
    const struct {
        int rcode;
        outnet_status status;
        int addresses;
        outnet_failure kind; // server failures only
    } rows[] = {
        {0, outnet_status::answer, 1, none},
        {3, outnet_status::answer, 0, none},
        {2, outnet_status::server_failure, 0, outnet_failure::servfail},
        {5, outnet_status::server_failure, 0, outnet_failure::refused},
        {4, outnet_status::server_failure, 0, outnet_failure::notimp},
        {16, outnet_status::server_failure, 0, outnet_failure::badvers},
        // NXDOMAIN's bits, with extended ones
        {19, outnet_status::server_failure, 0, outnet_failure::other},
    };
    stop_in_callbacks();
    for (const auto& row : rows) {
        cb.calls.clear();
        const outnet_counters before = outnet.count;
        ask(&waiter_a);
        const bytes reply = make_reply(sent_query(), reply_shape{row.rcode, 1});
        ASSERT_FALSE(reply.empty()) << row.rcode;
        server.send(reply);
        run_until_called();
        ASSERT_EQ(cb.calls.size(), 1u) << row.rcode;
        EXPECT_EQ(cb.calls[0].status, row.status) << row.rcode;
        EXPECT_EQ(cb.calls[0].rcode, row.rcode);
        EXPECT_EQ(cb.calls[0].addresses, row.addresses) << row.rcode;
        const bool failed = row.status == outnet_status::server_failure;
        const auto kind = static_cast<std::size_t>(row.kind);
        EXPECT_EQ(outnet.count.server_failures - before.server_failures, failed ? 1u : 0u);
        EXPECT_EQ(outnet.count.by_failure[kind] - before.by_failure[kind], failed ? 1u : 0u)
            << row.rcode;
    }
    EXPECT_EQ(outnet.count.plain_retries, 0u);
}
} // namespace
