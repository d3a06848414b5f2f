// SPDX-License-Identifier: BSD-2-Clause
// The live example's UDP transport driven directly on loopback sockets:
// the transports of one udp_set opened, sent on and closed by the test and
// by the callbacks of a recording owner while they are called. Each event
// is logged for the opening it belongs to (a record opened again is a new
// owner, so that a late event of the last opening shows), with the round
// of the loop it came in; an event from inside a call of the transport,
// or after `closed`, is counted and fails the test at its end, which also
// checks that the set lets the loop close.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <uv.h>

#include "live/dns/dns_layout.h"
#include "live/outnet/udp_transport.h"
#include "tests/live/fd_limit.h"
#include "tests/live/live_fixture.h"
#include "tests/live/wire.h"

namespace {

enum class kind { datagram, dropped, sent, error, closed };

std::ostream& operator<<(std::ostream& os, kind k)
{
    switch (k) {
    case kind::datagram: return os << "datagram";
    case kind::dropped: return os << "dropped";
    case kind::sent: return os << "sent";
    case kind::error: return os << "error";
    case kind::closed: return os << "closed";
    }
    return os;
}

struct event {
    kind what;
    bytes data{};  // a datagram's
    int error = 0; // an error's
    int round = 0; // the loop's round it came in
};

struct udp_set_test;

// One opening of a transport record: the owner its events are given.
struct session {
    udp_set_test* test = nullptr;
    udp_transport* t = nullptr;
    std::vector<event> log;
    std::function<void(session*, const event&)> hook; // runs inside each event
    bool closed = false;
    int after_closed = 0;
    bool sent_unlogged = false; // its `sent` kept out of the log and from the hook
    int unlogged_sents = 0;     // then: the one `sent`, before any other event
};

void note(void* owner, event e);

const udp_transport_events recorder = {
    [](void* owner, const unsigned char* msg, std::size_t len) {
        note(owner, {kind::datagram, bytes(msg, msg + len)});
    },
    [](void* owner) { note(owner, {kind::dropped}); },
    [](void* owner) { note(owner, {kind::sent}); },
    [](void* owner, int error) {
        note(owner, {kind::error, {}, error});
    },
    [](void* owner) { note(owner, {kind::closed}); },
};

std::vector<kind> kinds(const session* s)
{
    std::vector<kind> k;
    for (const event& e : s->log)
        k.push_back(e.what);
    return k;
}

// Whether fd has an error pending (a connected UDP socket's ICMP) within
// `ms` milliseconds.
bool wait_error(int fd, int ms)
{
    pollfd p{fd, 0, 0};
    return poll(&p, 1, ms) == 1 && (p.revents & POLLERR) != 0;
}

struct udp_set_test : ::testing::Test {
    uv_loop_t loop{};
    udp_set set;
    udp_server server;
    udp_server other; // a second server, opened by the tests that need one
    std::array<udp_transport, 4> rec{};
    std::deque<session> sessions; // where they stay put
    sockaddr_in nowhere{};        // a closed port, for as long as a socket may use it
    int round = 0;
    int depth = 0;                   // inside a call of the transport
    int inside_calls = 0;            // events that came from inside one
    std::function<bool()> stop_when; // after an event: stop the loop if true
    const bytes q1{'q', '1'};
    const bytes q2{'q', '2', '2'};

    void SetUp() override
    {
        ASSERT_EQ(uv_loop_init(&loop), 0);
        udp_set_init(&set, &loop);
        ASSERT_TRUE(server.open()) << "server socket";
    }

    // Whatever a test left open is closed; then the set must let the loop
    // end and close, and no owner may have heard an event from inside a
    // call or after its `closed`.
    void TearDown() override
    {
        // A test's hooks hold its body's locals, which are gone by now.
        for (session& s : sessions)
            s.hook = nullptr;
        for (session& s : sessions)
            if (s.t->owner == &s && s.t->open)
                close(&s);
        run_until(2000, [this] { return STAILQ_EMPTY(&set.due); });
        udp_set_close_idle(&set);
        run_until(2000, [this] { return uv_loop_alive(&loop) == 0; });
        EXPECT_EQ(uv_loop_close(&loop), 0) << "the set left a handle open";
        EXPECT_EQ(inside_calls, 0) << "an event came from inside a call";
        for (const session& s : sessions) {
            EXPECT_EQ(s.after_closed, 0) << "an event after `closed`";
            if (s.sent_unlogged) {
                EXPECT_EQ(s.unlogged_sents, 1) << "its first send's `sent`";
            }
        }
    }

    session* make(udp_transport* t)
    {
        sessions.emplace_back();
        session* s = &sessions.back();
        s->test = this;
        s->t = t;
        return s;
    }

    // t opened for a new owner, connected to `to` (the server unless told).
    session* open(udp_transport* t, const bytes& query, const sockaddr* to = nullptr)
    {
        session* s = make(t);
        ++depth;
        const int rc = udp_transport_open(t, &set, to != nullptr ? to : server.address(),
                                          query.data(), query.size(), &recorder, s);
        --depth;
        EXPECT_EQ(rc, 0) << uv_strerror(rc);
        return s;
    }

    // t opened and reading: a socket joins the set with its first send,
    // so its query is sent, and the `sent` kept out of its log.
    session* open_reading(udp_transport* t, const bytes& query)
    {
        session* s = open(t, query);
        s->sent_unlogged = true;
        EXPECT_EQ(send(s), 0);
        return s;
    }

    int send(session* s)
    {
        ++depth;
        const int rc = udp_transport_send(s->t);
        --depth;
        return rc;
    }

    // A send while every change to the set fails: the set's descriptor is
    // swapped for a pipe's around it, which epoll_ctl refuses (EINVAL).
    int send_refused_by_the_set(session* s)
    {
        int p[2];
        EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
        const int epfd = set.epfd;
        set.epfd = p[0];
        const int rc = send(s);
        set.epfd = epfd;
        ::close(p[0]);
        ::close(p[1]);
        return rc;
    }

    bool close(session* s)
    {
        ++depth;
        const bool more = udp_transport_close(s->t);
        --depth;
        return more;
    }

    // A send went out and then failed: the owner hears the `sent`, then
    // the error, and may close the socket as for any other.
    void expect_sent_then_error(session* s, int error)
    {
        run_until(2000, [&] { return s->log.size() >= 2; });
        a_few_rounds();
        ASSERT_EQ(kinds(s), (std::vector<kind>{kind::sent, kind::error}));
        EXPECT_EQ(s->log[1].error, error) << uv_strerror(s->log[1].error);
        EXPECT_TRUE(close(s));
        run_until(2000, [&] { return s->closed; });
        EXPECT_EQ(kinds(s), (std::vector<kind>{kind::sent, kind::error, kind::closed}));
    }

    void set_query(session* s, const bytes& query)
    {
        ++depth;
        udp_transport_set_query(s->t, query.data(), query.size());
        --depth;
    }

    // b from the server to the socket of s.
    void to(const session* s, const bytes& b) const
    {
        const sockaddr_in a = loopback_at(port_of(s->t->fd));
        const ssize_t n = sendto(server.fd, b.data(), b.size(), 0,
                                 reinterpret_cast<const sockaddr*>(&a), sizeof a);
        EXPECT_EQ(n, static_cast<ssize_t>(b.size()));
    }

    // The datagrams that reach the server until it is quiet for `ms`;
    // each must be one of the queries.
    std::vector<bytes> at_server(int ms = 50)
    {
        std::vector<bytes> got;
        for (int i = 0; i < 100; ++i) {
            bytes b = server.receive(ms);
            if (b.empty())
                break;
            EXPECT_TRUE(b == q1 || b == q2);
            got.push_back(b);
        }
        return got;
    }

    void one_round()
    {
        uv_run(&loop, UV_RUN_NOWAIT);
        ++round;
    }

    void a_few_rounds()
    {
        for (int i = 0; i < 5; ++i)
            one_round();
    }

    template <typename Done>
    void run_until(int ms, const Done& done)
    {
        spin_until(&loop, ms, [&] {
            ++round;
            return done();
        });
    }

    // Rounds of uv_run(UV_RUN_ONCE), each free to block in its poll, until
    // done() or a timer of `ms` beside them has run: whether done() came
    // first. An event due that the loop blocks on shows as that timer. The
    // event that makes done() true stops the loop, so that the round it
    // came in does not block once nothing is due.
    bool run_blocking_until(int ms, const std::function<bool()>& done)
    {
        stop_when = done;
        uv_timer_t guard;
        bool fired = false;
        uv_timer_init(&loop, &guard);
        guard.data = &fired;
        uv_timer_start(
            &guard, [](uv_timer_t* h) { *static_cast<bool*>(h->data) = true; },
            static_cast<std::uint64_t>(ms), 0);
        while (!done() && !fired) {
            uv_run(&loop, UV_RUN_ONCE);
            ++round;
        }
        stop_when = nullptr;
        uv_close(reinterpret_cast<uv_handle_t*>(&guard), nullptr);
        one_round(); // its close callback
        return !fired;
    }

    // uv_run(UV_RUN_DEFAULT) beside an unreferenced timer that stops it
    // after `ms` if the loop is still alive then: whether it ended by
    // itself.
    bool run_to_end(int ms)
    {
        uv_timer_t guard;
        bool stopped = false;
        uv_timer_init(&loop, &guard);
        guard.data = &stopped;
        uv_timer_start(
            &guard,
            [](uv_timer_t* h) {
                *static_cast<bool*>(h->data) = true;
                uv_stop(h->loop);
            },
            static_cast<std::uint64_t>(ms), 0);
        uv_unref(reinterpret_cast<uv_handle_t*>(&guard));
        const int alive = uv_run(&loop, UV_RUN_DEFAULT);
        ++round;
        uv_close(reinterpret_cast<uv_handle_t*>(&guard), nullptr);
        one_round(); // its close callback
        return !stopped && alive == 0;
    }
};

void note(void* owner, event e)
{
    auto* s = static_cast<session*>(owner);
    udp_set_test* test = s->test;
    if (test->depth > 0)
        test->inside_calls++;
    if (s->closed)
        s->after_closed++;
    s->closed = s->closed || e.what == kind::closed;
    e.round = test->round;
    if (e.what == kind::sent && s->sent_unlogged) {
        EXPECT_TRUE(s->log.empty()) << "`sent` after another event";
        EXPECT_EQ(++s->unlogged_sents, 1) << "more than the one `sent`";
    } else {
        s->log.push_back(e);
        if (s->hook) {
            const std::function<void(session*, const event&)> hook = s->hook;
            hook(s, e);
        }
    }
    if (test->stop_when && test->stop_when())
        uv_stop(&test->loop);
}

// A table of cases, each run with a socket a transport and with sockets
// renewed between transports (udp_modes).
template <typename Case>
struct by_mode : udp_set_test, ::testing::WithParamInterface<std::tuple<row<Case>, udp_sockets>> {
    void SetUp() override
    {
        udp_set_test::SetUp();
        set.mode = std::get<1>(this->GetParam());
    }
    const Case& param() const { return std::get<0>(this->GetParam()); }
};

// Calls made before the loop runs, and the events the loop then gives:
// nothing comes from inside a call, `sent` comes before `closed`, and a
// send asked for while one is due goes out only once that one is reported.
enum class step { send, close };

struct calls_case {
    const char* name;
    std::vector<step> steps;
    std::size_t out_before; // queries at the server before the loop runs
    std::vector<kind> events;
    std::size_t out_after; // and in all
};

using calls_test = by_mode<calls_case>;

TEST_P(calls_test, events_come_from_the_loop_in_order)
{
    const calls_case& c = param();
    session* s = open(&rec[0], q1);
    bool closed_before = false;
    for (const step st : c.steps) {
        if (st == step::send) {
            EXPECT_EQ(send(s), 0);
        } else {
            EXPECT_EQ(close(s), !closed_before) << "only the first close has `closed` follow";
            closed_before = true;
        }
    }
    EXPECT_TRUE(s->log.empty());
    const std::size_t before = at_server().size();
    EXPECT_EQ(before, c.out_before);
    run_until(2000, [&] { return s->log.size() >= c.events.size(); });
    a_few_rounds();
    EXPECT_EQ(kinds(s), c.events);
    EXPECT_EQ(before + at_server().size(), c.out_after);
}

INSTANTIATE_TEST_SUITE_P(
    udp_set, calls_test,
    ::testing::Combine(
        ::testing::Values(
            calls_case{
                "send_then_close", {step::send, step::close}, 1, {kind::sent, kind::closed}, 1},
            calls_case{"second_send_goes_once_the_first_is_sent",
                       {step::send, step::send},
                       1,
                       {kind::sent, kind::sent},
                       2},
            calls_case{"second_send_dropped_by_the_close",
                       {step::send, step::send, step::close},
                       1,
                       {kind::sent, kind::closed},
                       1},
            calls_case{"close_alone", {step::close}, 0, {kind::closed}, 0},
            calls_case{"closed_twice",
                       {step::send, step::close, step::close},
                       1,
                       {kind::sent, kind::closed},
                       1}),
        udp_modes),
    row_name());

// The owner acting inside the first `sent`, when the query is at the
// server already: what it asks there is reported in order, `closed` once
// and last, and without the loop blocking in a poll on its way (the first
// `sent` comes before the loop's first poll, so what the owner asks in it
// is due after the set's last chance before that poll).
struct in_sent_case {
    const char* name;
    int sends_before;
    std::function<void(udp_set_test*, session*)> act;
    std::vector<kind> events;
    std::vector<int> out; // the queries at the server, in order: 1 for q1, 2 for q2
};

using in_sent_test = by_mode<in_sent_case>;

TEST_P(in_sent_test, reported_in_order)
{
    const in_sent_case& c = param();
    session* s = open(&rec[0], q1);
    bool acted = false;
    s->hook = [&](session* self, const event& e) {
        if (e.what != kind::sent || acted)
            return;
        acted = true;
        EXPECT_TRUE(wait_readable(server.fd, 1000)) << "`sent` before the query went out";
        c.act(this, self);
    };
    for (int i = 0; i < c.sends_before; ++i)
        EXPECT_EQ(send(s), 0);
    EXPECT_TRUE(run_blocking_until(3000, [&] { return s->log.size() >= c.events.size(); }))
        << "the loop blocked in its poll with an event due";
    a_few_rounds();
    EXPECT_EQ(kinds(s), c.events);
    std::vector<int> out;
    for (const bytes& b : at_server())
        out.push_back(b == q1 ? 1 : 2);
    EXPECT_EQ(out, c.out);
}

INSTANTIATE_TEST_SUITE_P(
    udp_set, in_sent_test,
    ::testing::Combine(::testing::Values(in_sent_case{"close_with_a_send_asked_again",
                                                      2,
                                                      [](udp_set_test* t, session* s) {
                                                          EXPECT_TRUE(t->close(s));
                                                      },
                                                      {kind::sent, kind::closed},
                                                      {1}},
                                         in_sent_case{"replace_the_query_and_send",
                                                      1,
                                                      [](udp_set_test* t, session* s) {
                                                          t->set_query(s, t->q2);
                                                          EXPECT_EQ(t->send(s), 0);
                                                      },
                                                      {kind::sent, kind::sent},
                                                      {1, 2}},
                                         in_sent_case{"send_then_close",
                                                      1,
                                                      [](udp_set_test* t, session* s) {
                                                          EXPECT_EQ(t->send(s), 0);
                                                          EXPECT_TRUE(t->close(s));
                                                      },
                                                      {kind::sent, kind::sent, kind::closed},
                                                      {1, 1}}),
                       udp_modes),
    row_name());

// A socket opened and sent on from a callback of the program's own, in
// one phase of the loop or another: its `sent` comes without the loop
// blocking in a poll on its way, whether the set has a socket already
// (and nothing due, so that its own handles may not be due to run) or is
// made by that open. A prepare handle of the program's runs in the same
// phase as the set's, before it or while the set's is not started.
enum class acts_in { timer, idle_handle, prepare_handle };

struct due_case {
    const char* name;
    acts_in where;
    bool set_made; // a socket of the set open before the loop runs
};

using due_test = by_mode<due_case>;

TEST_P(due_test, sent_without_the_loop_blocking)
{
    const due_case& c = param();
    session* s = nullptr;
    std::function<void()> act = [&] {
        s = open(&rec[1], q2);
        EXPECT_EQ(send(s), 0);
    };
    if (c.set_made)
        open(&rec[0], q1);
    uv_timer_t timer;
    uv_idle_t idle;
    uv_prepare_t prepare;
    uv_handle_t* mine = nullptr;
    switch (c.where) {
    case acts_in::timer:
        uv_timer_init(&loop, &timer);
        uv_timer_start(
            &timer, [](uv_timer_t* h) { (*static_cast<std::function<void()>*>(h->data))(); }, 0, 0);
        mine = reinterpret_cast<uv_handle_t*>(&timer);
        break;
    case acts_in::idle_handle:
        uv_idle_init(&loop, &idle);
        uv_idle_start(&idle, [](uv_idle_t* h) {
            uv_idle_stop(h);
            (*static_cast<std::function<void()>*>(h->data))();
        });
        mine = reinterpret_cast<uv_handle_t*>(&idle);
        break;
    case acts_in::prepare_handle:
        uv_prepare_init(&loop, &prepare);
        uv_prepare_start(&prepare, [](uv_prepare_t* h) {
            uv_prepare_stop(h);
            (*static_cast<std::function<void()>*>(h->data))();
        });
        mine = reinterpret_cast<uv_handle_t*>(&prepare);
        break;
    }
    mine->data = &act;
    EXPECT_TRUE(run_blocking_until(3000, [&] { return s != nullptr && !s->log.empty(); }))
        << "the loop blocked in its poll with an event due";
    uv_close(mine, nullptr);
    one_round(); // its close callback
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(kinds(s), std::vector<kind>{kind::sent});
    const std::vector<bytes> out = at_server();
    EXPECT_EQ(std::count(out.begin(), out.end(), q2), 1);
}

INSTANTIATE_TEST_SUITE_P(
    udp_set, due_test,
    ::testing::Combine(::testing::Values(due_case{"in_a_timer", acts_in::timer, true},
                                         due_case{"in_an_idle_handle", acts_in::idle_handle, true},
                                         due_case{"in_a_prepare_handle", acts_in::prepare_handle,
                                                  true},
                                         due_case{"in_a_prepare_handle_the_first_socket",
                                                  acts_in::prepare_handle, false}),
                       udp_modes),
    row_name());

// The owner opens the same record again inside its `closed`, while
// another transport's events are due after it: the old opening hears
// nothing more, the new one only its own.
struct reopen_case {
    const char* name;
    bool send;
    bool close;
    std::vector<kind> events; // of the new opening
};

using reopen_test = by_mode<reopen_case>;

TEST_P(reopen_test, inside_closed)
{
    const reopen_case& c = param();
    session* other = open(&rec[1], q1);
    session* s = open(&rec[0], q1);
    session* again = nullptr;
    s->hook = [&](session* self, const event& e) {
        if (e.what != kind::closed)
            return;
        again = open(self->t, q2);
        if (c.send) {
            EXPECT_EQ(send(again), 0);
        }
        if (c.close) {
            EXPECT_TRUE(close(again));
        }
    };
    ASSERT_EQ(send(s), 0);
    ASSERT_EQ(send(other), 0);
    EXPECT_TRUE(close(s));
    EXPECT_TRUE(close(other));
    run_until(2000, [&] {
        return other->closed && again != nullptr && again->log.size() >= c.events.size();
    });
    a_few_rounds();
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(kinds(s), (std::vector<kind>{kind::sent, kind::closed}));
    EXPECT_EQ(kinds(other), (std::vector<kind>{kind::sent, kind::closed}));
    EXPECT_EQ(kinds(again), c.events);
    const std::vector<bytes> out = at_server();
    EXPECT_EQ(std::count(out.begin(), out.end(), q1), 2);
    EXPECT_EQ(std::count(out.begin(), out.end(), q2), c.send ? 1 : 0);
    if (!c.close) { // the new socket reads for the new opening
        to(again, {'r'});
        run_until(2000, [&] { return again->log.size() > c.events.size(); });
        ASSERT_EQ(again->log.size(), c.events.size() + 1);
        EXPECT_EQ(again->log.back().what, kind::datagram);
        EXPECT_EQ(again->log.back().data, bytes{'r'});
        EXPECT_EQ(s->log.size(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    udp_set, reopen_test,
    ::testing::Combine(
        ::testing::Values(reopen_case{"and_send", true, false, {kind::sent}},
                          reopen_case{"send_and_close", true, true, {kind::sent, kind::closed}},
                          reopen_case{"and_close", false, true, {kind::closed}}),
        udp_modes),
    row_name());

// A socket connected to a closed port hears the ICMP: as a read error,
// or as the error of the next send, reported from the loop in both cases
// whether that send is asked for while the first is due or inside its
// `sent`.
enum class refused_by { read, send_asked_again, send_inside_sent };

struct refused_case {
    const char* name;
    refused_by how;
};

using refused_test = by_mode<refused_case>;

TEST_P(refused_test, is_an_error_from_the_loop)
{
    const refused_case& c = param();
    nowhere = loopback_at(closed_port());
    session* s = open(&rec[0], q1, reinterpret_cast<const sockaddr*>(&nowhere));
    ASSERT_EQ(send(s), 0);
    if (c.how == refused_by::send_asked_again) {
        ASSERT_TRUE(wait_error(s->t->fd, 1000)) << "no ICMP";
        EXPECT_EQ(send(s), 0);
    }
    if (c.how == refused_by::send_inside_sent)
        s->hook = [&](session* self, const event& e) {
            if (e.what != kind::sent)
                return;
            EXPECT_TRUE(wait_error(self->t->fd, 1000)) << "no ICMP";
            EXPECT_EQ(send(self), 0);
        };
    expect_sent_then_error(s, UV_ECONNREFUSED);
}

INSTANTIATE_TEST_SUITE_P(
    udp_set, refused_test,
    ::testing::Combine(
        ::testing::Values(refused_case{"read", refused_by::read},
                          refused_case{"send_asked_again", refused_by::send_asked_again},
                          refused_case{"send_inside_sent", refused_by::send_inside_sent}),
        udp_modes),
    row_name());

// Datagrams queued at one socket before the loop runs: each delivered
// whole or dropped, in the order they came, all in one round (as many as
// a round reads), none after the callback closes the socket.
struct reads_case {
    const char* name;
    std::vector<std::size_t> sizes; // the i-th filled with i + 1
    std::vector<kind> events;       // the i-th of the i-th datagram, then `closed`
    int close_in = -1;              // the event inside which the socket is closed
};

using reads_test = by_mode<reads_case>;

TEST_P(reads_test, queued_datagrams)
{
    const reads_case& c = param();
    session* s = open_reading(&rec[0], q1);
    std::vector<bytes> sent;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        sent.emplace_back(c.sizes[i], static_cast<unsigned char>(i + 1));
        to(s, sent.back());
    }
    ASSERT_TRUE(wait_readable(s->t->fd, 1000));
    sleep_ms(20); // the ones behind the first queued too
    if (c.close_in >= 0)
        s->hook = [&](session* self, const event&) {
            if (self->log.size() == static_cast<std::size_t>(c.close_in) + 1) {
                EXPECT_TRUE(close(self));
            }
        };
    run_until(3000, [&] { return s->log.size() >= c.events.size(); });
    a_few_rounds();
    ASSERT_EQ(kinds(s), c.events);
    // The reads by round: as many as a round reads, in as few rounds as
    // they fit in.
    std::map<int, std::size_t> per_round;
    std::size_t reads = 0;
    for (std::size_t i = 0; i < s->log.size(); ++i) {
        const event& e = s->log[i];
        if (e.what == kind::datagram) {
            EXPECT_EQ(e.data, sent[i]) << "datagram " << i;
        }
        if (e.what != kind::closed) {
            per_round[e.round]++;
            reads++;
        }
    }
    EXPECT_EQ(per_round.size(), (reads + udp_set_reads - 1) / udp_set_reads);
    for (const auto& [r, n] : per_round)
        EXPECT_LE(n, udp_set_reads) << "round " << r;
}

const std::size_t read_size = dns_udp_read_size;

INSTANTIATE_TEST_SUITE_P(
    udp_set, reads_test,
    ::testing::Combine(
        ::testing::Values(
            reads_case{
                "in_order",
                {12, 13, 14, 15, 16},
                {kind::datagram, kind::datagram, kind::datagram, kind::datagram, kind::datagram}},
            reads_case{"read_size_whole_one_more_dropped",
                       {read_size, read_size + 1, 12},
                       {kind::datagram, kind::dropped, kind::datagram}},
            reads_case{"empty", {0, 12}, {kind::datagram, kind::datagram}},
            reads_case{"largest_dropped", {65507, 12}, {kind::dropped, kind::datagram}},
            reads_case{"more_than_a_round_reads", std::vector<std::size_t>(udp_set_reads + 8, 12),
                       std::vector<kind>(udp_set_reads + 8, kind::datagram)},
            reads_case{"closed_in_the_second",
                       {12, 13, 14},
                       {kind::datagram, kind::datagram, kind::closed},
                       1},
            reads_case{"closed_in_dropped", {read_size + 1, 12}, {kind::dropped, kind::closed}, 0}),
        udp_modes),
    row_name());

// A socket reads from its first send on: a datagram queued before it
// waits, and comes after the send's `sent`, in the same round.
TEST_F(udp_set_test, reads_from_the_first_send_on)
{
    session* s = open(&rec[0], q1);
    to(s, {'e'});
    ASSERT_TRUE(wait_readable(s->t->fd, 1000));
    a_few_rounds();
    EXPECT_TRUE(s->log.empty()) << "read before its first send";
    ASSERT_EQ(send(s), 0);
    run_until(2000, [&] { return s->log.size() >= 2; });
    ASSERT_EQ(kinds(s), (std::vector<kind>{kind::sent, kind::datagram}));
    EXPECT_EQ(s->log[1].data, bytes{'e'});
    EXPECT_EQ(s->log[0].round, s->log[1].round);
    EXPECT_EQ(at_server(), std::vector<bytes>{q1});
}

// Two sockets readable in one batch; the callback of the first closes the
// other (and itself, in one case) and opens new sockets, which the kernel
// gives the descriptors just freed, each with a datagram queued already.
// The stale events of the closed ones must be ignored: a read of theirs
// would hand the new sockets' datagrams over in the same round.
struct reuse_case {
    const char* name;
    bool close_itself;
};

using reuse_test = by_mode<reuse_case>;

TEST_P(reuse_test, stale_events_of_a_batch_are_ignored)
{
    const reuse_case& c = param();
    session* a = open_reading(&rec[0], q1);
    session* b = open_reading(&rec[1], q1);
    to(a, {'a'});
    to(b, {'b'});
    ASSERT_TRUE(wait_readable(a->t->fd, 1000));
    ASSERT_TRUE(wait_readable(b->t->fd, 1000));
    session* first = nullptr;
    session* other = nullptr;
    std::vector<int> freed;
    std::vector<int> given;
    std::vector<session*> fresh;
    const auto act = [&](session* self, const event& e) {
        if (first != nullptr || e.what != kind::datagram)
            return;
        first = self;
        other = self == a ? b : a;
        freed.push_back(other->t->fd);
        EXPECT_TRUE(close(other));
        if (c.close_itself) {
            freed.push_back(self->t->fd);
            EXPECT_TRUE(close(self));
        }
        for (std::size_t i = 0; i < freed.size(); ++i) {
            session* n = open_reading(&rec[2 + i], q1);
            fresh.push_back(n);
            given.push_back(n->t->fd);
            to(n, {'n', static_cast<unsigned char>('0' + i)});
            EXPECT_TRUE(wait_readable(n->t->fd, 1000));
        }
    };
    a->hook = act;
    b->hook = act;
    run_until(2000, [&] { return first != nullptr; });
    ASSERT_NE(first, nullptr);
    std::sort(freed.begin(), freed.end());
    std::sort(given.begin(), given.end());
    ASSERT_EQ(given, freed) << "the new sockets did not take the freed descriptors";
    for (const session* n : fresh)
        EXPECT_TRUE(n->log.empty()) << "a stale event read a new socket";
    EXPECT_EQ(kinds(other), std::vector<kind>{kind::closed}) << "the closed one read on";

    run_until(2000, [&] {
        return std::all_of(fresh.begin(), fresh.end(),
                           [](const session* n) { return !n->log.empty(); });
    });
    a_few_rounds();
    EXPECT_EQ(kinds(first), c.close_itself ? (std::vector<kind>{kind::datagram, kind::closed})
                                           : std::vector<kind>{kind::datagram});
    EXPECT_EQ(first->log[0].data, bytes{static_cast<unsigned char>(first == a ? 'a' : 'b')});
    EXPECT_EQ(kinds(other), std::vector<kind>{kind::closed});
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        ASSERT_EQ(kinds(fresh[i]), std::vector<kind>{kind::datagram});
        EXPECT_EQ(fresh[i]->log[0].data, (bytes{'n', static_cast<unsigned char>('0' + i)}));
    }
}

INSTANTIATE_TEST_SUITE_P(udp_set, reuse_test,
                         ::testing::Combine(::testing::Values(reuse_case{"the_other_closed", false},
                                                              reuse_case{"both_closed", true}),
                                            udp_modes),
                         row_name());

// The set's handles keep the loop running while a socket is open or an
// event is due, and not after: a run of the loop ends by itself once the
// last `closed` is delivered. They stay for the sockets to come until
// udp_set_close_idle, which does nothing while a socket is open or an
// event due; after it the next socket makes the set again.
TEST_F(udp_set_test, lets_the_loop_end_and_closes_when_idle)
{
    udp_set_close_idle(&set); // nothing made yet
    EXPECT_EQ(set.handles, nullptr);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "made" : "made again");
        session* s = open(&rec[0], q1);
        udp_set_handles* const made = set.handles;
        ASSERT_NE(made, nullptr);
        udp_set_close_idle(&set);
        EXPECT_EQ(set.handles, made) << "closed with a socket open";
        EXPECT_FALSE(run_to_end(100)) << "the loop ended with a socket open";
        s->hook = [&](session* self, const event& e) {
            if (e.what == kind::sent) {
                EXPECT_EQ(server.receive(), q1);
                to(self, {'r'});
            }
            if (e.what == kind::datagram) {
                EXPECT_TRUE(close(self));
                udp_set_close_idle(&set);
                EXPECT_EQ(set.handles, made) << "closed with `closed` due";
            }
        };
        ASSERT_EQ(send(s), 0);
        EXPECT_TRUE(run_to_end(2000)) << "the set kept the loop running";
        EXPECT_EQ(kinds(s), (std::vector<kind>{kind::sent, kind::datagram, kind::closed}));
        EXPECT_EQ(set.handles, made) << "not kept for the sockets to come";
        udp_set_close_idle(&set);
        EXPECT_EQ(set.handles, nullptr);
        EXPECT_EQ(set.epfd, -1);
        EXPECT_TRUE(run_to_end(2000));
        EXPECT_EQ(uv_loop_alive(&loop), 0);
    }
}

// An owner that closes the set as its last socket's `closed` is
// delivered: no socket is open then and no event due, so the set either
// closes there or stays for udp_set_close_idle after; the loop ends either
// way, and the next socket works.
TEST_F(udp_set_test, close_idle_inside_the_last_closed)
{
    session* s = open(&rec[0], q1);
    s->hook = [&](session*, const event& e) {
        if (e.what == kind::closed)
            udp_set_close_idle(&set);
    };
    ASSERT_EQ(send(s), 0);
    EXPECT_TRUE(close(s));
    EXPECT_TRUE(run_to_end(2000)) << "the set kept the loop running";
    EXPECT_EQ(kinds(s), (std::vector<kind>{kind::sent, kind::closed}));
    EXPECT_EQ(at_server().size(), 1u);

    session* after = open(&rec[0], q1);
    EXPECT_EQ(send(after), 0);
    EXPECT_EQ(at_server().size(), 1u);
    to(after, {'r'});
    run_until(2000, [&] { return after->log.size() >= 2; });
    EXPECT_EQ(kinds(after), (std::vector<kind>{kind::sent, kind::datagram}));
}

// Out of descriptors, an open fails with UV_EMFILE and leaves nothing to
// close: whether the socket fails, or the set's epoll set made with the
// first socket, whose descriptor is then free again. The set works after.
struct no_descriptor_case {
    const char* name;
    bool set_made;
    int spare; // descriptors free
};

using no_descriptor_test = by_mode<no_descriptor_case>;

TEST_P(no_descriptor_test, open_fails_whole)
{
    const no_descriptor_case& c = param();
    session* by = c.set_made ? open(&rec[1], q1) : nullptr;
    session* s = make(&rec[0]);
    udp_transport* t = &rec[0];
    udp_set* st = &set;
    const sockaddr* server_address = server.address();
    const bytes* query = &q1;
    int rc = 0;
    bool open_after = true;
    bool free_again = false;
    const bool ran = out_of_descriptors(
        [&] {
            rc = udp_transport_open(t, st, server_address, query->data(), query->size(), &recorder,
                                    s);
            open_after = t->open;
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            free_again = fd >= 0;
            if (fd >= 0)
                ::close(fd);
        },
        c.spare);
    if (!ran)
        GTEST_SKIP() << "the descriptor limit could not be lowered";
    EXPECT_EQ(rc, UV_EMFILE) << uv_strerror(rc);
    EXPECT_FALSE(open_after);
    EXPECT_EQ(free_again, c.spare > 0);
    EXPECT_FALSE(close(s));
    EXPECT_EQ(set.handles == nullptr, !c.set_made);
    a_few_rounds();
    EXPECT_TRUE(s->log.empty());

    session* after = open(&rec[0], q1);
    EXPECT_EQ(send(after), 0);
    if (by != nullptr) {
        EXPECT_EQ(send(by), 0);
    }
    EXPECT_EQ(at_server().size(), by != nullptr ? 2u : 1u);
    to(after, {'r'});
    run_until(2000, [&] { return after->log.size() >= 2; });
    EXPECT_EQ(kinds(after), (std::vector<kind>{kind::sent, kind::datagram}));
}

INSTANTIATE_TEST_SUITE_P(
    udp_set, no_descriptor_test,
    ::testing::Combine(::testing::Values(no_descriptor_case{"socket_refused", false, 0},
                                         no_descriptor_case{"epoll_set_refused", false, 1},
                                         no_descriptor_case{"socket_refused_beside_an_open_one",
                                                            true, 0}),
                       udp_modes),
    row_name());

// The add to the set after a send that went out fails: the owner hears
// the `sent`, then the error, and may close the socket as for any other.
TEST_F(udp_set_test, add_refused_after_the_send)
{
    session* s = open(&rec[0], q1);
    const int rc = send_refused_by_the_set(s);
    ASSERT_EQ(rc, 0) << uv_strerror(rc);
    EXPECT_FALSE(s->t->watched);
    EXPECT_EQ(at_server(), std::vector<bytes>{q1});
    expect_sent_then_error(s, UV_EINVAL);
}

// The kernel's ephemeral ports, [first, last].
std::pair<unsigned, unsigned> port_range()
{
    unsigned first = 32768;
    unsigned last = 60999;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        char text[64];
        if (std::fgets(text, sizeof text, f) != nullptr) {
            char* end = nullptr;
            const unsigned long low = std::strtoul(text, &end, 10);
            char* after = nullptr;
            const unsigned long high = std::strtoul(end, &after, 10);
            if (after != end && low < high && high <= 65535) {
                first = static_cast<unsigned>(low);
                last = static_cast<unsigned>(high);
            }
        }
        (void)std::fclose(f); // read only
    }
    return {first, last};
}

// The socket behind a descriptor: a renewed socket keeps it, a fresh one
// has one of its own.
ino_t inode_of(int fd)
{
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    return st.st_ino;
}

// Of a Poisson draw of mean `mean`, the chance of `k` or more.
double poisson_tail(double mean, int k)
{
    double term = std::exp(-mean);
    double below = 0;
    for (int i = 0; i < k; ++i) {
        below += term;
        term *= mean / (i + 1);
    }
    return 1 - below;
}

struct mode_test : udp_set_test, ::testing::WithParamInterface<udp_sockets> {
    std::vector<udp_transport> many; // outlives TearDown's look at them

    // Transports one after another to `to`; see the tests below.
    void expect_uniform_ports(const sockaddr* to);

    void SetUp() override
    {
        udp_set_test::SetUp();
        set.mode = GetParam();
    }
};

// One transport after another, each sent on and closed before the next
// opens (its socket renewed, or a new one): the ports spread over the
// ephemeral range as a uniform draw does (a chi-squared test over buckets
// of it, at a chance of 1 in 1,000,000 of failing a uniform draw: CI runs
// it in a dozen builds, beside tests that hold ephemeral ports of their
// own), and a port comes twice in a row no more often than such a draw
// allows.
void mode_test::expect_uniform_ports(const sockaddr* to)
{
    const auto [first, last] = port_range();
    ASSERT_LT(first, last);
    const unsigned range = last - first + 1;
    constexpr int draws = 20000;
    constexpr unsigned buckets = 64;
    many.resize(draws);
    std::vector<double> seen(buckets);
    std::set<ino_t> sockets;
    unsigned before = 0;
    int repeats = 0;
    for (int i = 0; i < draws; ++i) {
        session* s = open(&many[static_cast<std::size_t>(i)], q1, to);
        s->sent_unlogged = true;
        ASSERT_EQ(send(s), 0);
        const unsigned port = port_of(s->t->fd);
        ASSERT_TRUE(port >= first && port <= last) << port;
        seen[(port - first) * buckets / range]++;
        repeats += port == before ? 1 : 0;
        before = port;
        sockets.insert(inode_of(s->t->fd));
        EXPECT_TRUE(close(s));
        if (i % 256 == 255)
            a_few_rounds();
    }
    EXPECT_EQ(sockets.size(), GetParam() == udp_sockets::renewed ? 1U : std::size_t{draws})
        << "not the mode asked for";
    double chi2 = 0;
    for (unsigned b = 0; b < buckets; ++b) {
        // The ports that fall in bucket b: those p with p * buckets / range == b.
        const unsigned low = (b * range + buckets - 1) / buckets;
        const unsigned high = ((b + 1) * range + buckets - 1) / buckets;
        const double expected = static_cast<double>(draws) * (high - low) / range;
        chi2 += (seen[b] - expected) * (seen[b] - expected) / expected;
    }
    // The chi-squared quantile of 1 - 1e-6 (Wilson and Hilferty).
    const double df = buckets - 1;
    const double z = 4.753;
    const double bound = df * std::pow(1 - 2 / (9 * df) + z * std::sqrt(2 / (9 * df)), 3);
    EXPECT_LT(chi2, bound) << "the ports are not a uniform draw over " << first << ".." << last;
    int most = 0;
    while (poisson_tail(static_cast<double>(draws) / range, most + 1) > 1e-4)
        ++most;
    EXPECT_LE(repeats, most) << "a port twice in a row " << repeats << " times in " << draws
                             << " draws over " << range << " ports";
}

TEST_P(mode_test, ports_spread_as_a_uniform_draw)
{
    expect_uniform_ports(server.address());
}

TEST_P(mode_test, ports_spread_as_a_uniform_draw_over_ipv6)
{
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof at;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
        ::close(fd);
        GTEST_SKIP() << "no [::1] here";
    }
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len), 0);
    expect_uniform_ports(reinterpret_cast<const sockaddr*>(&at));
    // Every transport is closed: none sends to `at` any more.
    ::close(fd);
}

// A pending ICMP error (port unreachable) of the last transport of a
// socket, never read: the next one's send and read go as if it had never
// been, and a renewed socket's drain counts it.
TEST_P(mode_test, an_icmp_error_of_the_last_transport_never_fails_the_next)
{
    nowhere = loopback_at(closed_port());
    session* a = open(&rec[0], q1, reinterpret_cast<const sockaddr*>(&nowhere));
    ASSERT_EQ(send(a), 0);
    ASSERT_TRUE(wait_error(a->t->fd, 1000)) << "no ICMP";
    const ino_t socket_a = inode_of(a->t->fd);
    EXPECT_TRUE(close(a));
    session* b = open(&rec[1], q2);
    EXPECT_EQ(inode_of(b->t->fd) == socket_a, GetParam() == udp_sockets::renewed);
    ASSERT_EQ(send(b), 0);
    ASSERT_EQ(server.receive(), q2);
    to(b, {'r'});
    run_until(2000, [&] { return b->log.size() >= 2 && a->closed; });
    a_few_rounds();
    EXPECT_EQ(kinds(b), (std::vector<kind>{kind::sent, kind::datagram}));
    EXPECT_EQ(kinds(a), (std::vector<kind>{kind::sent, kind::closed}));
    EXPECT_EQ(set.drained, GetParam() == udp_sockets::renewed ? 1U : 0U);
}

// Four transports of one set, each event logged across them in the order
// the loop gives them: the set delivers them in the order they became
// due, a transport put back at the tail for its next one (A's `closed`
// after the `sent` of those listed behind it); and the transports closed
// from the middle and the end of the set's open ones leave C, the only
// one open, to read its datagram (through the set's shortcut for a lone
// socket, with fresh sockets).
TEST_P(mode_test, events_across_transports_in_the_order_they_came_due)
{
    const char* const names[] = {"A", "B", "C", "D"};
    std::vector<std::string> order;
    session* s[4] = {};
    for (std::size_t i = 0; i < 4; ++i) {
        s[i] = open(&rec[i], q1);
        s[i]->hook = [&order, name = names[i]](session*, const event& e) {
            std::ostringstream line;
            line << name << " " << e.what;
            order.push_back(line.str());
        };
    }
    EXPECT_EQ(send(s[2]), 0);
    EXPECT_EQ(send(s[0]), 0);
    EXPECT_TRUE(close(s[1])) << "never sent on: only `closed` is due";
    EXPECT_EQ(send(s[3]), 0);
    EXPECT_TRUE(close(s[0])) << "its `sent` still due";
    run_until(2000, [&] { return order.size() >= 5; });
    EXPECT_EQ(order,
              (std::vector<std::string>{"C sent", "A sent", "B closed", "D sent", "A closed"}));
    EXPECT_EQ(at_server().size(), 3u);
    EXPECT_TRUE(close(s[3]));
    to(s[2], q2);
    run_until(2000, [&] { return order.size() >= 7; });
    a_few_rounds();
    EXPECT_EQ(order, (std::vector<std::string>{"C sent", "A sent", "B closed", "D sent", "A closed",
                                               "D closed", "C datagram"}));
    EXPECT_EQ(s[2]->log.back().data, q2);
}

INSTANTIATE_TEST_SUITE_P(udp_set, mode_test, udp_modes, row_name());

// A datagram meant for the last transport of a socket never reaches the
// next: one queued in it as it closes, one sent to its old port after, and
// one from its server to the next transport's port, which is another
// server's. Each comes before the next transport's own reply.
enum class stale_by { queued_at_close, late_to_the_old_port, from_the_old_server };

struct stale_case {
    const char* name;
    stale_by how;
};

using stale_test = by_mode<stale_case>;

TEST_P(stale_test, never_reaches_the_next_transport)
{
    const stale_case& c = param();
    const bool renewed = std::get<1>(GetParam()) == udp_sockets::renewed;
    ASSERT_TRUE(other.open()) << "second server socket";
    session* a = open_reading(&rec[0], q1);
    ASSERT_EQ(server.receive(), q1);
    const sockaddr_in old_port = server.peer;
    const ino_t socket_a = inode_of(a->t->fd);
    if (c.how == stale_by::queued_at_close) {
        to(a, {'x'});
        ASSERT_TRUE(wait_readable(a->t->fd, 1000));
    }
    EXPECT_TRUE(close(a));
    udp_server& next = c.how == stale_by::from_the_old_server ? other : server;
    session* b = open(&rec[1], q2, next.address());
    EXPECT_EQ(inode_of(b->t->fd) == socket_a, renewed) << "not the mode asked for";
    ASSERT_EQ(send(b), 0);
    ASSERT_EQ(next.receive(), q2);
    const sockaddr_in new_port = next.peer;
    if (c.how == stale_by::late_to_the_old_port && new_port.sin_port == old_port.sin_port)
        GTEST_SKIP() << "the same port twice, by chance";
    const auto stale_to = [&](const sockaddr_in& at) {
        const unsigned char x = 'x';
        EXPECT_EQ(sendto(server.fd, &x, 1, 0, reinterpret_cast<const sockaddr*>(&at), sizeof at),
                  1);
    };
    if (c.how == stale_by::late_to_the_old_port)
        stale_to(old_port);
    if (c.how == stale_by::from_the_old_server)
        stale_to(new_port);
    const unsigned char r = 'r';
    EXPECT_EQ(
        sendto(next.fd, &r, 1, 0, reinterpret_cast<const sockaddr*>(&new_port), sizeof new_port),
        1);
    run_until(2000, [&] { return b->log.size() >= 2 && a->closed; });
    a_few_rounds();
    ASSERT_EQ(kinds(b), (std::vector<kind>{kind::sent, kind::datagram}));
    EXPECT_EQ(b->log[1].data, bytes{'r'});
    EXPECT_EQ(kinds(a), std::vector<kind>{kind::closed});
    EXPECT_EQ(set.drained, renewed && c.how == stale_by::queued_at_close ? 1U : 0U);
}

INSTANTIATE_TEST_SUITE_P(
    udp_set, stale_test,
    ::testing::Combine(
        ::testing::Values(stale_case{"queued_at_close", stale_by::queued_at_close},
                          stale_case{"late_to_the_old_port", stale_by::late_to_the_old_port},
                          stale_case{"from_the_old_server", stale_by::from_the_old_server}),
        udp_modes),
    row_name());

// Renewed sockets under load: which idle socket the next transport takes.
struct idle_test : udp_set_test {
    std::vector<udp_transport> many = std::vector<udp_transport>(70); // never resized

    void SetUp() override
    {
        udp_set_test::SetUp();
        set.mode = udp_sockets::renewed;
    }

    // The transport's datagrams once the server's reply 'r' has come.
    std::vector<bytes> reply_to(session* s)
    {
        EXPECT_EQ(send(s), 0);
        EXPECT_FALSE(server.receive().empty());
        to(s, {'r'});
        run_until(2000, [&] { return s->log.size() >= 2; });
        a_few_rounds();
        std::vector<bytes> got;
        for (const event& e : s->log)
            if (e.what == kind::datagram)
                got.push_back(e.data);
        return got;
    }
};

// With transports open, one given back is not taken by the next at once
// (a spare is made); once a whole batch has gone by, the socket is known
// empty and is taken first, as it stands: a datagram it held as it was
// given back was read and dropped in that batch.
struct known_empty_case {
    const char* name;
    bool stale; // a datagram queued in it as it is given back
};

struct known_empty_test : idle_test, ::testing::WithParamInterface<row<known_empty_case>> {};

TEST_P(known_empty_test, after_a_whole_batch_the_idle_socket_is_taken_first)
{
    session* a = open_reading(&many[0], q1);
    session* x = open_reading(&many[1], q2);
    open_reading(&many[2], q2);
    EXPECT_EQ(at_server().size(), 3U);
    const ino_t socket_a = inode_of(a->t->fd);
    if (GetParam().stale) {
        to(a, {'x'});
        ASSERT_TRUE(wait_readable(a->t->fd, 1000));
    }
    EXPECT_TRUE(close(a));
    session* spare = open(&many[3], q1);
    EXPECT_NE(inode_of(spare->t->fd), socket_a) << "two open, one idle: a spare is made";
    to(x, {'r'});
    run_until(2000, [&] { return x->log.size() >= 1 && a->closed; });
    EXPECT_EQ(set.drained, GetParam().stale ? 1U : 0U);
    session* next = open(&many[4], q1);
    EXPECT_EQ(inode_of(next->t->fd), socket_a) << "known empty, not taken first";
    EXPECT_EQ(reply_to(next), std::vector<bytes>{bytes{'r'}});
}

INSTANTIATE_TEST_SUITE_P(udp_set, known_empty_test,
                         ::testing::Values(known_empty_case{"empty", false},
                                           known_empty_case{"stale", true}),
                         row_name());

// A batch as long as the set asks for may leave a ready socket out: it
// proves no idle socket empty. Sixty-four transports with a datagram
// each, then an idle socket holding a stale one behind them; one round
// reads a batch of sixty-four (the set asks for no more here), and the
// stale one must not reach the next transport.
TEST_F(idle_test, a_full_batch_proves_no_idle_socket_empty)
{
    constexpr std::size_t others = 64;
    set.batch = others;
    std::vector<session*> open_ones;
    for (std::size_t i = 0; i < others; ++i)
        open_ones.push_back(open_reading(&many[i], q2));
    session* a = open_reading(&many[others], q1);
    EXPECT_EQ(at_server().size(), others + 1);
    for (session* s : open_ones)
        to(s, {'r'});
    to(a, {'x'});
    ASSERT_TRUE(wait_readable(a->t->fd, 1000));
    EXPECT_TRUE(close(a));
    one_round();
    std::size_t served = 0;
    for (const session* s : open_ones)
        served += s->log.empty() || s->log.back().what != kind::datagram ? 0 : 1;
    ASSERT_EQ(served, others) << "not one batch of all the others";
    ASSERT_EQ(set.drained, 0U) << "the stale one was in the batch after all";
    for (session* s : open_ones)
        EXPECT_TRUE(close(s));
    session* next = open(&many[others + 1], q1);
    EXPECT_EQ(reply_to(next), std::vector<bytes>{bytes{'r'}});
    run_until(2000, [&] { return set.drained == 1; });
    EXPECT_EQ(set.drained, 1U) << "the stale datagram, dropped in a later batch";
}

#ifdef OUTBOUND_LIVE_WRAP_SEND
// Built with -Wl,--wrap=send: the transport's next `eagain_sends` sends
// find no room, as a full send buffer would say.
int eagain_sends = 0;

} // namespace

// The names the linker's --wrap gives.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
extern "C" ssize_t __real_send(int fd, const void* buf, std::size_t len, int flags);

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
extern "C" ssize_t __wrap_send(int fd, const void* buf, std::size_t len, int flags)
{
    if (eagain_sends > 0) {
        --eagain_sends;
        errno = EAGAIN;
        return -1;
    }
    return __real_send(fd, buf, len, flags);
}

// And with -Wl,--wrap=epoll_ctl: the next `refused_mods` changes of a
// socket's events fail as the kernel's out of memory would say.
int refused_mods = 0;

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
extern "C" int __real_epoll_ctl(int epfd, int op, int fd, epoll_event* ev);

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
extern "C" int __wrap_epoll_ctl(int epfd, int op, int fd, epoll_event* ev)
{
    if (op == EPOLL_CTL_MOD && refused_mods > 0) {
        --refused_mods;
        errno = ENOMEM;
        return -1;
    }
    return __real_epoll_ctl(epfd, op, fd, ev);
}

namespace {

// A first send that finds no room: the socket, not yet in the set, joins
// it to wait for room, sends once there is, and reads from then on; closed
// while it waits, nothing goes out. Alone in the set (the poll callback
// serves it without asking the set) and beside another socket.
struct room_case {
    const char* name;
    int eagains;      // sends refused before one goes out
    bool beside;      // another socket open and reading in the set
    bool close_first; // closed before the loop runs
};

using room_test = by_mode<room_case>;

TEST_P(room_test, first_send_waits_for_room)
{
    const room_case& c = param();
    session* other = c.beside ? open_reading(&rec[1], q2) : nullptr;
    if (other != nullptr) {
        EXPECT_EQ(at_server(), std::vector<bytes>{q2});
    }
    session* s = open(&rec[0], q1);
    eagain_sends = c.eagains;
    const int rc = send(s);
    ASSERT_EQ(rc, 0) << uv_strerror(rc);
    EXPECT_TRUE(s->t->waiting_room);
    if (c.close_first) {
        eagain_sends = 0;
        EXPECT_TRUE(close(s));
        run_until(2000, [&] { return s->closed; });
        a_few_rounds();
        EXPECT_EQ(kinds(s), std::vector<kind>{kind::closed});
        EXPECT_TRUE(at_server().empty());
        return;
    }
    run_until(2000, [&] { return !s->log.empty(); });
    EXPECT_EQ(eagain_sends, 0);
    ASSERT_EQ(kinds(s), std::vector<kind>{kind::sent});
    EXPECT_EQ(at_server(), std::vector<bytes>{q1});
    to(s, {'r'});
    if (other != nullptr)
        to(other, {'o'});
    run_until(2000,
              [&] { return s->log.size() >= 2 && (other == nullptr || !other->log.empty()); });
    a_few_rounds();
    ASSERT_EQ(kinds(s), (std::vector<kind>{kind::sent, kind::datagram}));
    EXPECT_EQ(s->log[1].data, bytes{'r'});
    if (other != nullptr) {
        ASSERT_EQ(kinds(other), std::vector<kind>{kind::datagram});
        EXPECT_EQ(other->log[0].data, bytes{'o'});
    }
}

INSTANTIATE_TEST_SUITE_P(
    udp_set, room_test,
    ::testing::Combine(::testing::Values(room_case{"alone", 1, false, false},
                                         room_case{"alone_refused_twice", 2, false, false},
                                         room_case{"beside_another", 1, true, false},
                                         room_case{"beside_refused_twice", 2, true, false},
                                         room_case{"closed_while_waiting", 1, false, true},
                                         room_case{"closed_beside_another", 1, true, true}),
                       udp_modes),
    row_name());

// A first send that finds no room while the set refuses the socket: the
// send fails whole. Sent again, and answered, the query goes out once:
// nothing of the failed wait for room is left to send it a second time.
TEST_F(udp_set_test, failed_wait_for_room_leaves_no_send_behind)
{
    session* s = open(&rec[0], q1);
    eagain_sends = 1;
    const int rc = send_refused_by_the_set(s);
    EXPECT_EQ(rc, UV_EINVAL) << uv_strerror(rc);
    EXPECT_FALSE(s->t->waiting_room);
    ASSERT_EQ(send(s), 0);
    run_until(2000, [&] { return !s->log.empty(); });
    EXPECT_EQ(at_server(), std::vector<bytes>{q1});
    to(s, {'r'});
    run_until(2000, [&] { return s->log.size() >= 2; });
    a_few_rounds();
    EXPECT_EQ(kinds(s), (std::vector<kind>{kind::sent, kind::datagram}));
    EXPECT_TRUE(at_server().empty()) << "the query sent again";
}

// Room comes, but the set fails to stop watching the socket for it: the
// send is not made and the failure is the socket's. Closed, the socket is
// not kept idle, where the set would find it writable on every round, and
// the next transport makes a socket of its own.
TEST_F(udp_set_test, failed_end_of_a_wait_for_room_keeps_no_idle_socket)
{
    set.mode = udp_sockets::renewed;
    session* s = open(&rec[0], q1);
    eagain_sends = 1;
    ASSERT_EQ(send(s), 0);
    ASSERT_TRUE(s->t->waiting_room);
    const int fd = s->t->fd;
    refused_mods = 1;
    run_until(2000, [&] { return !s->log.empty(); });
    EXPECT_EQ(refused_mods, 0);
    ASSERT_EQ(kinds(s), std::vector<kind>{kind::error});
    EXPECT_EQ(s->log[0].error, UV_ENOMEM);
    EXPECT_TRUE(close(s));
    run_until(2000, [&] { return s->closed; });
    EXPECT_TRUE(set.idle[0].empty() && set.empty[0].empty()) << "the socket kept idle";
    EXPECT_TRUE(at_server().empty());
    session* next = open(&rec[1], q2);
    EXPECT_FALSE(next->t->watched) << "the idle socket " << fd << " taken";
    ASSERT_EQ(send(next), 0);
    EXPECT_EQ(at_server(), std::vector<bytes>{q2});
}
#endif

} // namespace
