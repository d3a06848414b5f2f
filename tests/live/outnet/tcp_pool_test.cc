// SPDX-License-Identifier: BSD-2-Clause
// The component's TCP pool on real sockets: serviced queries for several
// names moved to TCP and pipelined on kept connections, to the peer's
// script or its rules. A reply goes to its own query; a stop leaves the
// connection to the others; the connection bound holds, with queries
// waiting for room and going once room comes; a connection the server
// ends, wedges or cuts in its handshake sends its queries on, once.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>
#include <uv.h>

#include "live/outnet/outside_network_live.h"
#include "live/outnet/tls_transport.h"
#include "tests/live/live_fixture.h"
#include "tests/live/outnet/tcp_fixture.h"
#include "tests/live/tcp_peer.h"
#include "tests/live/wire.h"

namespace {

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

// With tcp_only every serviced query goes over TCP from its first
// message, pipelined on the pool's kept connections: no datagram, no
// fallback, and nothing called back from inside the asks (the fixture
// counts any such call). DO goes with it when asked for.
TEST_F(shared_tcp_test, tcp_only_sends_no_datagram_and_shares_a_connection)
{
    listen_for([this](tcp_peer&, const int& fd, const bytes& q) {
        queries = read_queries(fd, q, n - 1);
        for (const bytes& m : queries)
            send_all(fd, framed(reply_to(m, index_of(m) + 1)));
    });
    net()->tcp_only = true;
    outnet.dnssec_ok = true;
    for (int i = 0; i < n; ++i)
        sqs[i] = ask_for(name_of_query(i).c_str(), &waiters[i]);
    run_until(2000, [this] { return cb.calls.size() == n; });
    peer.stop();
    EXPECT_TRUE(server.receive(50).empty()) << "a datagram went out";
    EXPECT_EQ(answered(), static_cast<std::size_t>(n));
    EXPECT_EQ(peer.accepted, 1);
    EXPECT_EQ(outnet.count.sent, 0u);
    EXPECT_EQ(outnet.count.tcp_fallbacks, 0u);
    EXPECT_EQ(outnet.count.tcp_replies, static_cast<std::uint64_t>(n));
    ASSERT_EQ(queries.size(), static_cast<std::size_t>(n));
    for (const bytes& q : queries) {
        wire_query w;
        EXPECT_TRUE(read_query(q, &w) && w.keepalive_asked && w.dnssec_ok) << name_of(q);
    }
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
} // namespace
