// SPDX-License-Identifier: BSD-2-Clause
// The live resolver module through its own interface, against the live
// component on real loopback sockets: a responder on the test's own loop,
// a port that never answers and a port that refuses. Every run must end
// with each linked entry withdrawn by exactly one stop call, no withdrawn
// waiter called back and nothing left open.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <ares.h>
#include <uv.h>

#include "live/module/live_module.h"
#include "live/outnet/outside_network_live.h"
#include "tests/live/fd_limit.h"
#include "tests/live/live_fixture.h"
#include "tests/live/wire.h"

namespace {

sockaddr_storage loopback(std::uint16_t port)
{
    sockaddr_storage ss{};
    const sockaddr_in a = loopback_at(port);
    std::memcpy(&ss, &a, sizeof a);
    return ss;
}

// A responder on the test's loop: answers every query with one address
// record for its question (and an OPT record), from the port it was
// asked on; or with no record and its `rcode`.
struct responder {
    uv_udp_t udp;
    unsigned char buf[4096];
    std::uint64_t received = 0;
    int rcode = 0;
};

void responder_recv(uv_udp_t* h, ssize_t n, const uv_buf_t* /*buf*/, const sockaddr* from,
                    unsigned /*flags*/)
{
    auto* r = static_cast<responder*>(h->data);
    if (n < 12 || n > static_cast<ssize_t>(sizeof r->buf) || from == nullptr)
        return;
    r->received++;
    reply_shape shape;
    shape.rcode = r->rcode;
    shape.answers = r->rcode == 0 ? 1 : 0;
    std::vector<unsigned char> m = make_reply({r->buf, r->buf + n}, shape);
    if (m.empty())
        return;
    uv_buf_t b = uv_buf_init(reinterpret_cast<char*>(m.data()), static_cast<unsigned>(m.size()));
    uv_udp_try_send(h, &b, 1, from);
}

// Loopback ports for the four kinds of server.
struct servers {
    responder answering;
    responder refusing; // REFUSED to every query
    int silent = -1;    // bound, never read
    sockaddr_storage answering_at{};
    sockaddr_storage refusing_at{};
    sockaddr_storage silent_at{};
    sockaddr_storage closed_at{};
};

struct live_module_test : ::testing::Test {
    uv_loop_t loop{};
    outside_network outnet;
    servers s;
    std::unique_ptr<live_module> m = std::make_unique<live_module>();

    void SetUp() override
    {
        ASSERT_EQ(ares_library_init(ARES_LIB_INIT_ALL), ARES_SUCCESS);
        ASSERT_EQ(uv_loop_init(&loop), 0);
        start_responder(&s.answering, &s.answering_at);
        s.refusing.rcode = ns_r_refused;
        start_responder(&s.refusing, &s.refusing_at);
        sockaddr_storage any = loopback(0);
        s.silent = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_EQ(bind(s.silent, reinterpret_cast<sockaddr*>(&any), sizeof(sockaddr_in)), 0);
        s.silent_at = loopback(port_of(s.silent));
        s.closed_at = loopback(closed_port());
    }

    void start_responder(responder* r, sockaddr_storage* at)
    {
        ASSERT_EQ(uv_udp_init(&loop, &r->udp), 0);
        r->udp.data = r;
        sockaddr_storage any = loopback(0);
        ASSERT_EQ(uv_udp_bind(&r->udp, reinterpret_cast<sockaddr*>(&any), 0), 0);
        uv_os_fd_t fd = -1;
        uv_fileno(reinterpret_cast<uv_handle_t*>(&r->udp), &fd);
        *at = loopback(port_of(fd));
        ASSERT_EQ(uv_udp_recv_start(
                      &r->udp,
                      [](uv_handle_t* h, std::size_t, uv_buf_t* b) {
                          auto* rr = static_cast<responder*>(h->data);
                          *b = uv_buf_init(reinterpret_cast<char*>(rr->buf), sizeof rr->buf);
                      },
                      responder_recv),
                  0);
    }

    void TearDown() override
    {
        close(s.silent);
        ares_library_cleanup();
    }

    live_options options(std::vector<sockaddr_storage> to, std::uint64_t queries)
    {
        live_options o;
        o.servers = std::move(to);
        o.per_query = o.servers.size();
        o.queries = queries;
        o.concurrency = 32;
        o.give_up_ms = 5000;
        return o;
    }

    // Runs the loop until the module has closed its handles and the last
    // serviced query is gone (the responder keeps the loop alive until
    // then), then closes the loop: nothing may be left open.
    void run_to_end()
    {
        uv_prepare_t watch;
        uv_prepare_init(&loop, &watch);
        watch.data = this;
        uv_prepare_start(&watch, [](uv_prepare_t* p) {
            auto* t = static_cast<live_module_test*>(p->data);
            if (t->m->closed && t->outnet.count.open_queries == 0) {
                uv_close(reinterpret_cast<uv_handle_t*>(p), nullptr);
                uv_close(reinterpret_cast<uv_handle_t*>(&t->s.answering.udp), nullptr);
                uv_close(reinterpret_cast<uv_handle_t*>(&t->s.refusing.udp), nullptr);
            }
        });
        uv_run(&loop, UV_RUN_DEFAULT);
        outnet_close_idle(&outnet);
        uv_run(&loop, UV_RUN_DEFAULT);
        EXPECT_EQ(uv_loop_close(&loop), 0) << "a handle left open";
    }

    // Runs the module to its end, then checks what every run must hold.
    void run(const live_options& o, unsigned timeout_ms)
    {
        outnet_init(&outnet, &loop, timeout_ms);
        live_module_start(m.get(), &loop, &outnet, o);
        run_to_end();

        const module_counters& c = m->count;
        const outnet_counters& n = outnet.count;
        EXPECT_EQ(c.done, c.started);
        EXPECT_EQ(c.answered + c.failed + c.given_up, c.done);
        EXPECT_EQ(c.completed + c.lost, c.done) << "nothing cut off: completed or lost";
        std::uint64_t by_rcode = 0;
        for (const std::uint64_t k : c.by_rcode)
            by_rcode += k;
        EXPECT_EQ(by_rcode, c.completed) << "each completed query state by one RCODE";
        if (o.race)
            EXPECT_EQ(c.linked, c.started * o.per_query);
        else
            EXPECT_LE(c.linked, c.started * o.per_query);
        EXPECT_GE(c.linked, c.started);
        EXPECT_EQ(c.singly + c.cleared, c.linked) << "every linked entry withdrawn";
        EXPECT_EQ(n.stop_calls, c.linked) << "by exactly one stop call";
        EXPECT_EQ(c.late_callbacks, 0u);
        EXPECT_EQ(n.open_queries, 0u);
        EXPECT_EQ(n.open_sockets, 0u);
    }

    std::uint64_t by(outnet_cause k) const { return outnet.count.by_cause[static_cast<int>(k)]; }
    std::uint64_t by(live_rcode k) const { return m->count.by_rcode[static_cast<int>(k)]; }
};

TEST_F(live_module_test, an_answering_server_answers_every_query_state)
{
    run(options({s.answering_at}, 300), 1000);
    EXPECT_EQ(m->count.answered, 300u);
    EXPECT_EQ(m->count.singly, 300u);
    EXPECT_EQ(outnet.count.replies, outnet.count.made);
    EXPECT_EQ(m->latency.total, 300u);
    EXPECT_GT(latency_percentile(&m->latency, 0.5), 0.0);
    EXPECT_EQ(m->count.completed, 300u);
    EXPECT_EQ(by(live_rcode::noerror), 300u);
}

TEST_F(live_module_test, a_silent_server_times_out_after_one_retransmission_each)
{
    run(options({s.silent_at}, 100), 20);
    EXPECT_EQ(m->count.failed, 100u);
    EXPECT_EQ(m->count.lost, 100u);
    EXPECT_EQ(outnet.count.timeouts, outnet.count.made);
    EXPECT_EQ(outnet.count.retransmits, outnet.count.made);
    EXPECT_EQ(outnet.count.sent, 2 * outnet.count.made);
}

TEST_F(live_module_test, clients_that_give_up_withdraw_with_clear)
{
    live_options o = options({s.silent_at}, 50);
    o.give_up_ms = 5;
    run(o, 10000);
    EXPECT_EQ(m->count.given_up, 50u);
    EXPECT_EQ(m->count.lost, 50u);
    EXPECT_EQ(m->count.cleared, 50u);
    EXPECT_EQ(m->count.clears, 50u);
    EXPECT_EQ(outnet.count.timeouts, 0u);
}

// A drain ends the sending: no query state starts after it, and those in
// flight end as they would, here given up; none is cut off, and a second
// drain changes nothing.
TEST_F(live_module_test, a_drain_starts_nothing_more_and_lets_those_in_flight_end)
{
    live_options o = options({s.silent_at}, live_unbounded);
    o.concurrency = 8;
    o.give_up_ms = 30;
    struct at_drain {
        live_module* m;
        std::uint64_t started;
        std::uint64_t done;
    } seen{m.get(), 0, 0};
    uv_timer_t drain;
    ASSERT_EQ(uv_timer_init(&loop, &drain), 0);
    drain.data = &seen;
    uv_timer_start(
        &drain,
        [](uv_timer_t* h) {
            auto* at = static_cast<at_drain*>(h->data);
            at->started = at->m->count.started;
            at->done = at->m->count.done;
            live_module_drain(at->m);
            live_module_drain(at->m);
            uv_close(reinterpret_cast<uv_handle_t*>(h), nullptr);
        },
        100, 0);
    run(o, 10000);
    EXPECT_GT(seen.done, 0u) << "the drain came before the first give-up";
    EXPECT_EQ(m->count.started, seen.started) << "started after the drain";
    EXPECT_GT(m->count.done, seen.done) << "those in flight were not left to end";
    EXPECT_EQ(m->count.cut_off, 0u);
    EXPECT_EQ(m->count.given_up, m->count.started);
}

// The loop keeps its time limit itself, with no drain from outside:
// under a rate of 200 a second, the starts due at 0, 5, ..., 145 ms and
// none after (at most 30), the run then ending by itself; with no rate,
// the starts stop at the limit all the same.
TEST_F(live_module_test, a_time_limit_ends_the_sending_with_no_drain)
{
    live_options o = options({s.answering_at}, live_unbounded);
    o.rate = 200;
    o.limit_ms = 150;
    run(o, 1000);
    EXPECT_TRUE(m->limited);
    EXPECT_GE(m->count.started, 1u);
    EXPECT_LE(m->count.started, 30u) << "a start the rate allowed after the limit";
    EXPECT_EQ(m->count.answered, m->count.started);
}

TEST_F(live_module_test, a_time_limit_ends_an_unpaced_run_too)
{
    live_options o = options({s.answering_at}, live_unbounded);
    o.limit_ms = 50;
    run(o, 1000);
    EXPECT_TRUE(m->limited);
    EXPECT_EQ(m->count.cut_off, 0u);
}

TEST_F(live_module_test, a_refusing_server_fails_its_entry_and_the_other_answers)
{
    run(options({s.answering_at, s.closed_at}, 200), 1000);
    EXPECT_EQ(m->count.answered, 200u);
    EXPECT_EQ(m->count.completed, 200u);
    EXPECT_EQ(m->count.failed, 0u);
    EXPECT_GT(by(outnet_cause::refused), 0u);
    EXPECT_EQ(by(outnet_cause::refused), outnet.count.socket_errors);
    EXPECT_EQ(m->stopped_by, 0);
}

TEST_F(live_module_test, a_refusing_server_alone_fails_every_query_state)
{
    run(options({s.closed_at}, 100), 1000);
    EXPECT_EQ(m->count.failed, 100u);
    EXPECT_EQ(m->count.lost, 100u) << "failed on the socket: lost";
    EXPECT_EQ(by(outnet_cause::refused), outnet.count.made);
    EXPECT_EQ(m->stopped_by, 0) << "a refusal is the server's failure, not the program's";
}

// A reply of any RCODE completes a query state, counted by the RCODE of
// the last reply it had: a refusal alone, a refusal and an answer (in
// either order: the answer ends it), a refusal and a silent server that
// the client gives up on.
struct rcode_case {
    const char* name;
    bool answering;
    bool silent;
    std::uint64_t give_up_ms;
    std::uint64_t answered, failed, given_up;
    live_rcode counted_as;
};

class rcode_test : public live_module_test,
                   public ::testing::WithParamInterface<row<rcode_case>> {};

TEST_P(rcode_test, a_reply_of_any_rcode_completes_by_the_last_one)
{
    const rcode_case& c = GetParam();
    std::vector<sockaddr_storage> to = {s.refusing_at};
    if (c.answering)
        to.push_back(s.answering_at);
    if (c.silent)
        to.push_back(s.silent_at);
    live_options o = options(to, 100);
    o.give_up_ms = c.give_up_ms;
    run(o, 10000);
    EXPECT_EQ(m->count.answered, c.answered);
    EXPECT_EQ(m->count.failed, c.failed);
    EXPECT_EQ(m->count.given_up, c.given_up);
    EXPECT_EQ(m->count.completed, 100u);
    EXPECT_EQ(m->count.lost, 0u);
    EXPECT_EQ(by(c.counted_as), 100u) << live_rcode_name(c.counted_as);
}

INSTANTIATE_TEST_SUITE_P(servers, rcode_test,
                         ::testing::Values(rcode_case{"refused_alone", false, false, 5000, 0, 100,
                                                      0, live_rcode::refused},
                                           rcode_case{"refused_then_answered", true, false, 5000,
                                                      100, 0, 0, live_rcode::noerror},
                                           rcode_case{"refused_then_given_up", false, true, 300, 0,
                                                      0, 100, live_rcode::refused}),
                         row_name());

// Out of descriptors, the module starts no new query state and lets those
// in flight end.
TEST_F(live_module_test, out_of_descriptors_stops_the_run)
{
    live_options o = options({s.answering_at}, 5000);
    o.concurrency = 64;
    outnet_init(&outnet, &loop, 1000);
    live_module* const mod = m.get();
    uv_loop_t* const l = &loop;
    outside_network* const net = &outnet;
    ASSERT_TRUE(out_of_descriptors(
        [mod, l, net, &o] {
            live_module_start(mod, l, net, o);
            // the first round of query states, each making its socket
            uv_run(l, UV_RUN_NOWAIT);
        },
        8));
    run_to_end();
    EXPECT_EQ(m->stopped_by, UV_EMFILE);
    EXPECT_LE(m->count.started, 64u) << "no query state started after the first error";
    EXPECT_EQ(m->count.done, m->count.started);
    EXPECT_GT(by(outnet_cause::out_of), 0u);
    EXPECT_EQ(outnet.count.stop_calls, m->count.linked);
    EXPECT_EQ(m->count.late_callbacks, 0u);
    EXPECT_EQ(outnet.count.open_queries, 0u);
    EXPECT_EQ(outnet.count.open_sockets, 0u);
}

// A stray callback for an earlier use of an entry that has since joined the
// same serviced query again: linked, same serviced query, the query state
// busy; only the generation tells it from a callback for the current use.
TEST_F(live_module_test, a_callback_for_an_earlier_use_of_an_entry_is_late)
{
    live_options o = options({s.silent_at}, 1);
    o.give_up_ms = 10;
    outnet_init(&outnet, &loop, 10000);
    live_module_start(m.get(), &loop, &outnet, o);
    live_entry& le = m->slots[0]->entries[0];
    ASSERT_TRUE(le.linked);
    const outnet_result r{outnet_status::answer, ns_r_noerror, 1, 0, outnet_cause::other};
    live_module_on_reply(le.e.qsent, &le.e, le.generation - 1, &r);
    EXPECT_EQ(m->count.late_callbacks, 1u);
    EXPECT_EQ(m->count.answered, 0u);
    EXPECT_TRUE(le.linked);
    uv_close(reinterpret_cast<uv_handle_t*>(&s.answering.udp), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&s.refusing.udp), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT); // gives up, withdraws, closes
    outnet_close_idle(&outnet);
    uv_run(&loop, UV_RUN_DEFAULT);
    EXPECT_EQ(uv_loop_close(&loop), 0);
    EXPECT_EQ(m->count.given_up, 1u);
    EXPECT_EQ(outnet.count.stop_calls, 1u);
}

// With --race, each query state asks K distinct servers of N at once, a
// fresh uniform choice each time: one query state in flight, every server refusing, so that a
// server drawn twice shows as a join, and each server's share of the
// serviced queries is K/N within six standard deviations.
struct draw_case {
    const char* name;
    std::size_t k;
    std::size_t n;
};

class draw_test : public live_module_test, public ::testing::WithParamInterface<row<draw_case>> {};

TEST_P(draw_test, distinct_servers_in_uniform_shares)
{
    const draw_case& c = GetParam();
    std::vector<sockaddr_storage> to;
    std::vector<std::uint16_t> ports;
    while (to.size() < c.n) {
        const std::uint16_t port = closed_port();
        ASSERT_NE(port, 0u);
        if (std::find(ports.begin(), ports.end(), port) != ports.end())
            continue;
        ports.push_back(port);
        to.push_back(loopback(port));
    }
    constexpr std::uint64_t queries = 1200;
    live_options o = options(to, queries);
    o.per_query = c.k;
    o.concurrency = 1;
    o.race = true;
    run(o, 1000);
    EXPECT_EQ(m->count.failed, queries);
    EXPECT_EQ(outnet.count.joined, 0u) << "a server drawn twice for one query state";
    EXPECT_EQ(outnet.count.made, queries * c.k);
    const double p = static_cast<double>(c.k) / static_cast<double>(c.n);
    const double mean = static_cast<double>(queries) * p;
    const double sigma = std::sqrt(static_cast<double>(queries) * p * (1 - p));
    for (const sockaddr_storage& a : to) {
        const std::string name = outnet_server_name(reinterpret_cast<const sockaddr*>(&a));
        const auto it = outnet.by_server.find(name);
        ASSERT_NE(it, outnet.by_server.end()) << name << " never asked";
        EXPECT_NEAR(static_cast<double>(it->second.count.serviced), mean, 6 * sigma + 0.5) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(servers, draw_test,
                         ::testing::Values(draw_case{"one_of_three", 1, 3},
                                           draw_case{"two_of_four", 2, 4},
                                           draw_case{"three_of_five", 3, 5},
                                           draw_case{"all_four", 4, 4}),
                         row_name());

// A server of the test's own on its loop, for the order of asks: it logs
// each question it is asked (in lower case) under its number, and answers
// after `delay_ms`, or not at all when the name starts with one of
// `ignore`.
struct logged_server {
    uv_udp_t udp;
    unsigned char buf[4096];
    int id = 0;
    unsigned delay_ms = 0;
    std::vector<std::string> ignore;
    std::vector<std::pair<std::string, int>>* log = nullptr;
    sockaddr_storage at{};
};

// One late answer, on a timer of its own that closes itself once sent.
struct late_answer {
    uv_timer_t timer;
    uv_udp_t* udp;
    std::vector<unsigned char> reply;
    sockaddr_storage to;
};

void logged_recv(uv_udp_t* h, ssize_t n, const uv_buf_t* /*buf*/, const sockaddr* from,
                 unsigned /*flags*/)
{
    auto* srv = static_cast<logged_server*>(h->data);
    if (n < 12 || n > static_cast<ssize_t>(sizeof srv->buf) || from == nullptr)
        return;
    const bytes q(srv->buf, srv->buf + n);
    std::string name = name_of(q);
    std::transform(name.begin(), name.end(), name.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    srv->log->emplace_back(name, srv->id);
    for (const std::string& prefix : srv->ignore)
        if (name.rfind(prefix, 0) == 0)
            return;
    auto* a = new late_answer;
    a->udp = h;
    a->reply = make_reply(q);
    std::memcpy(&a->to, from, sizeof(sockaddr_in));
    uv_timer_init(h->loop, &a->timer);
    a->timer.data = a;
    uv_timer_start(
        &a->timer,
        [](uv_timer_t* t) {
            auto* la = static_cast<late_answer*>(t->data);
            uv_buf_t b = uv_buf_init(reinterpret_cast<char*>(la->reply.data()),
                                     static_cast<unsigned>(la->reply.size()));
            uv_udp_try_send(la->udp, &b, 1, reinterpret_cast<const sockaddr*>(&la->to));
            uv_close(reinterpret_cast<uv_handle_t*>(t),
                     [](uv_handle_t* th) { delete static_cast<late_answer*>(th->data); });
        },
        srv->delay_ms, 0);
}

struct stagger_test : live_module_test {
    std::vector<std::pair<std::string, int>> log;
    std::vector<std::unique_ptr<logged_server>> logged;

    logged_server* add_server(unsigned delay_ms, std::vector<std::string> ignore = {})
    {
        auto srv = std::make_unique<logged_server>();
        srv->id = static_cast<int>(logged.size());
        srv->delay_ms = delay_ms;
        srv->ignore = std::move(ignore);
        srv->log = &log;
        EXPECT_EQ(uv_udp_init(&loop, &srv->udp), 0);
        srv->udp.data = srv.get();
        sockaddr_storage any = loopback(0);
        EXPECT_EQ(uv_udp_bind(&srv->udp, reinterpret_cast<sockaddr*>(&any), 0), 0);
        uv_os_fd_t fd = -1;
        uv_fileno(reinterpret_cast<uv_handle_t*>(&srv->udp), &fd);
        srv->at = loopback(port_of(fd));
        uv_udp_recv_start(
            &srv->udp,
            [](uv_handle_t* h, std::size_t, uv_buf_t* b) {
                auto* r = static_cast<logged_server*>(h->data);
                *b = uv_buf_init(reinterpret_cast<char*>(r->buf), sizeof r->buf);
            },
            logged_recv);
        logged.push_back(std::move(srv));
        return logged.back().get();
    }

    // The record of a server, given round trips so that the order does
    // not wait on a draw.
    void measured(const sockaddr_storage& at, std::initializer_list<std::uint64_t> rtt_ns)
    {
        for (const std::uint64_t r : rtt_ns)
            outnet_rtt_sample(
                &outnet_server_of(&outnet, reinterpret_cast<const sockaddr*>(&at))->rtt, r);
    }

    // A server that answers at once, expected at 5.875 ms with an RTO of
    // 46 ms (SRTT 7/8 x 1 + 1/8 x 40, RTTVAR 3/4 x 0.5 + 1/4 x 39): its
    // answers, in microseconds, come well within it however busy the
    // machine, and the few the test takes keep it above 30 ms.
    void measured_fast(const sockaddr_storage& at) { measured(at, {1000000, 40000000}); }

    // The servers asked for each name, in the order asked (a
    // retransmission is no new ask).
    std::map<std::string, std::vector<int>> asked() const
    {
        std::map<std::string, std::vector<int>> by_name;
        for (const auto& [name, id] : log) {
            std::vector<int>& v = by_name[name];
            if (std::find(v.begin(), v.end(), id) == v.end())
                v.push_back(id);
        }
        return by_name;
    }

    // The run, its servers' handles closed with the module's end.
    void run_staggered(const live_options& o)
    {
        live_module_start(m.get(), &loop, &outnet, o);
        uv_prepare_t watch;
        uv_prepare_init(&loop, &watch);
        watch.data = this;
        uv_prepare_start(&watch, [](uv_prepare_t* p) {
            auto* t = static_cast<stagger_test*>(p->data);
            if (t->m->closed && t->outnet.count.open_queries == 0) {
                uv_close(reinterpret_cast<uv_handle_t*>(p), nullptr);
                for (auto& srv : t->logged)
                    uv_close(reinterpret_cast<uv_handle_t*>(&srv->udp), nullptr);
            }
        });
        run_to_end();
        const module_counters& c = m->count;
        EXPECT_EQ(c.singly + c.cleared, c.linked) << "every linked entry withdrawn";
        EXPECT_EQ(outnet.count.stop_calls, c.linked) << "by exactly one stop call";
        EXPECT_EQ(c.late_callbacks, 0u);
    }

    static live_question a(const char* name) { return {name, ns_t_a}; }
};

// Three servers whose round trips are far apart: one at once, one 40 ms
// late, one that never answers. Each name is asked of the fastest first,
// of the next once the last has not answered within its RTO, and of no
// more once one has answered: the order asserted, not the timing.
TEST_F(stagger_test, the_fastest_first_the_next_after_its_rto_until_an_answer)
{
    outnet_init(&outnet, &loop, 1000);
    const logged_server* fast = add_server(0, {"skip", "none"});
    const logged_server* late = add_server(40, {"none"});
    const logged_server* silent = add_server(0, {""});
    measured_fast(fast->at);
    measured(late->at, {40000000}); // RTO: 40 + 4 x 20 = 120 ms
    // silent: not measured, expected at outnet_rtt_initial_ms
    live_options o = options({silent->at, late->at, fast->at}, 5);
    o.concurrency = 1;
    o.explore_percent = 0;
    o.names = {a("q1.example.test."), a("skip1.example.test."), a("q2.example.test."),
               a("none1.example.test."), a("q3.example.test.")};
    run_staggered(o);
    using order = std::vector<int>;
    const std::map<std::string, order> want = {
        {"q1.example.test", order{fast->id}},
        {"skip1.example.test", order{fast->id, late->id}},
        {"q2.example.test", order{fast->id}},
        {"none1.example.test", order{fast->id, late->id, silent->id}},
        {"q3.example.test", order{fast->id}},
    };
    EXPECT_EQ(asked(), want);
    EXPECT_EQ(m->count.answered, 4u);
    EXPECT_EQ(m->count.failed, 1u);
    EXPECT_EQ(m->count.staggered, 3u) << "skip1's second ask, none1's second and third";
    EXPECT_EQ(m->count.linked, 8u);
}

// A server that refuses: the next is asked at once (no RTO waited, no
// staggered ask); after three failures in a row it is down, asked once
// more as a probe (first, the next at once beside it), then not at all
// within the probe period while another answers. Asking one server a
// query state, the probe is the query state's one ask, which it fails.
struct probe_case {
    const char* name;
    std::uint64_t per_query;
    std::uint64_t answered; // of the 8
    std::uint64_t linked;
};

class probe_test : public stagger_test, public ::testing::WithParamInterface<row<probe_case>> {};

TEST_P(probe_test, a_failing_server_is_left_after_three_and_probed)
{
    const probe_case& c = GetParam();
    outnet_init(&outnet, &loop, 1000);
    const logged_server* fast = add_server(0);
    measured(s.closed_at, {1000}); // expected first
    measured_fast(fast->at);
    live_options o = options({fast->at, s.closed_at}, 8);
    o.per_query = c.per_query;
    o.concurrency = 1;
    o.explore_percent = 0;
    for (const char* n : {"q1.t.", "q2.t.", "q3.t.", "q4.t.", "q5.t.", "q6.t.", "q7.t.", "q8.t."})
        o.names.push_back(a(n));
    run_staggered(o);
    const outnet_server* closed =
        outnet_server_of(&outnet, reinterpret_cast<const sockaddr*>(&s.closed_at));
    EXPECT_EQ(closed->count.serviced, outnet_server_down_after + 1) << "three, then the probe";
    EXPECT_EQ(closed->count.failures, outnet_server_down_after + 1);
    EXPECT_TRUE(outnet_server_down(closed));
    EXPECT_EQ(m->count.answered, c.answered);
    EXPECT_EQ(m->count.failed, 8u - c.answered);
    EXPECT_EQ(m->count.staggered, 0u) << "a failure is not waited for";
    EXPECT_EQ(log.size(), c.answered) << "the answering server asked each name once";
    EXPECT_EQ(m->count.linked, c.linked);
}

constexpr std::uint64_t down_and_probe = outnet_server_down_after + 1;

INSTANTIATE_TEST_SUITE_P(servers_a_query_state, probe_test,
                         ::testing::Values(probe_case{"two", 2, 8, 8 + down_and_probe},
                                           probe_case{"one", 1, 8 - down_and_probe, 8}),
                         row_name());

// One server a query state, a down server that never answers, and one
// name: the probe's serviced query is still open (its timeout, 1.5 s, is
// longer than the probe period) when the next probe is due. A query state
// that joins it is asked of the down server alone, yet is no probe made:
// the next probe stays due. Over a 2 s run, at most one such query state
// a probe period may be lost to it.
TEST_F(stagger_test, a_joined_probe_still_holds_back_the_next_probe)
{
    outnet_init(&outnet, &loop, 1500);
    const logged_server* fast = add_server(0);
    const logged_server* silent = add_server(0, {""});
    measured_fast(fast->at);
    outnet_server* down = outnet_server_of(&outnet, reinterpret_cast<const sockaddr*>(&silent->at));
    down->failing = outnet_server_down_after;
    live_options o = options({fast->at, silent->at}, 40);
    o.per_query = 1;
    o.concurrency = 16;
    o.rate = 20; // starts at 0, 50, ..., 1950 ms
    o.explore_percent = 0;
    o.names = {a("q1.t.")};
    run_staggered(o);
    EXPECT_LE(m->count.failed, 3u) << "query states asked of the down server alone";
    EXPECT_EQ(m->count.answered + m->count.failed, 40u);
}

// A staggered query state cut off or answered at each of its steps, with
// two servers the test reads by hand (A expected first, B second): the
// next ask pending, two asks outstanding, and the first server's answer
// read just after the next ask went out. Every entry
// linked is withdrawn by one stop call, and nothing is asked after.
struct step_case {
    const char* name;
    bool second_asked; // B is asked before the end
    bool answered;     // A's answer ends it, else live_module_stop
    std::uint64_t singly;
    std::uint64_t cleared;
};

class stagger_step_test : public stagger_test,
                          public ::testing::WithParamInterface<row<step_case>> {};

TEST_P(stagger_step_test, every_entry_withdrawn_once_at_each_step)
{
    const step_case& c = GetParam();
    outnet_init(&outnet, &loop, 1000);
    udp_server a_srv;
    udp_server b_srv;
    ASSERT_TRUE(a_srv.open());
    ASSERT_TRUE(b_srv.open());
    sockaddr_storage a_at{};
    sockaddr_storage b_at{};
    std::memcpy(&a_at, &a_srv.addr, sizeof a_srv.addr);
    std::memcpy(&b_at, &b_srv.addr, sizeof b_srv.addr);
    measured(a_at, {1000000}); // RTO 10 ms
    measured(b_at, {5000000});
    live_options o = options({b_at, a_at}, 1);
    o.concurrency = 1;
    o.explore_percent = 0;
    o.names = {a("q1.example.test.")};
    // The loop's time left behind by more than A's RTO: the module's
    // timers count from its start all the same.
    sleep_ms(20);
    live_module_start(m.get(), &loop, &outnet, o);
    uv_run(&loop, UV_RUN_NOWAIT);
    const bytes q = a_srv.receive();
    ASSERT_EQ(name_of(q).size(), std::string("q1.example.test").size()) << "A asked first";
    EXPECT_TRUE(b_srv.receive(0).empty());
    EXPECT_EQ(m->count.linked, 1u);
    if (c.answered) {
        // Past A's RTO, the loop's next turn asks B from the timer (which
        // libuv runs before the poll up to 1.44 and after it from 1.45 on:
        // either way in that turn); A's answer, sent then, is read while
        // B's ask is out, the sent report of its datagram due in the same
        // turn, and withdraws it.
        sleep_ms(30);
        uv_run(&loop, UV_RUN_NOWAIT);
        EXPECT_EQ(m->count.staggered, 1u);
        EXPECT_FALSE(b_srv.receive().empty()) << "B was asked in that turn";
        a_srv.send(make_reply(q));
        const auto start = uv_now(&loop);
        while (m->count.answered == 0 && uv_now(&loop) < start + 2000) {
            uv_run(&loop, UV_RUN_NOWAIT);
            uv_update_time(&loop);
        }
        EXPECT_EQ(m->count.answered, 1u);
    } else if (c.second_asked) {
        const auto start = uv_now(&loop);
        while (m->count.staggered == 0 && uv_now(&loop) < start + 2000) {
            uv_run(&loop, UV_RUN_ONCE);
            uv_update_time(&loop);
        }
        EXPECT_EQ(m->count.linked, 2u) << "two outstanding";
        EXPECT_FALSE(b_srv.receive().empty());
        live_module_stop(m.get());
    } else {
        live_module_stop(m.get()); // the next ask pending
    }
    uv_close(reinterpret_cast<uv_handle_t*>(&s.answering.udp), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&s.refusing.udp), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
    outnet_close_idle(&outnet);
    uv_run(&loop, UV_RUN_DEFAULT);
    EXPECT_EQ(uv_loop_close(&loop), 0);
    EXPECT_TRUE(b_srv.receive(30).empty() || c.second_asked || c.answered)
        << "B asked after the end";
    EXPECT_EQ(m->count.linked, c.second_asked ? 2u : 1u);
    EXPECT_EQ(m->count.singly, c.singly);
    EXPECT_EQ(m->count.cleared, c.cleared);
    EXPECT_EQ(outnet.count.stop_calls, m->count.linked);
    EXPECT_EQ(m->count.cut_off, c.answered ? 0u : 1u);
    EXPECT_EQ(m->count.late_callbacks, 0u);
    EXPECT_EQ(outnet.count.open_queries, 0u);
}

INSTANTIATE_TEST_SUITE_P(steps, stagger_step_test,
                         ::testing::Values(step_case{"next_pending", false, false, 0, 1},
                                           step_case{"two_outstanding", true, false, 0, 2},
                                           step_case{"answer_as_the_next_goes", true, true, 2, 0}),
                         row_name());

// Percentiles from the histogram against the sorted values they stand
// for: within the bucket width, one part in sixteen.
TEST(latency_histogram, percentiles_within_a_bucket_of_the_exact_ones)
{
    std::mt19937_64 rng(5);
    std::vector<std::uint64_t> v;
    latency_histogram h;
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t us = rng() % 2 == 0 ? rng() % 40 : (rng() % 3000000) + 1;
        v.push_back(us);
        latency_add(&h, us);
    }
    std::sort(v.begin(), v.end());
    for (const double p : {0.0, 0.01, 0.5, 0.9, 0.99, 1.0}) {
        const auto k = static_cast<std::size_t>(std::lround(p * static_cast<double>(v.size() - 1)));
        const double exact = static_cast<double>(v[k]) / 1000.0;
        const double got = latency_percentile(&h, p);
        EXPECT_NEAR(got, exact, exact / 16 + 0.001) << "p" << p;
    }
    latency_histogram empty;
    EXPECT_EQ(latency_percentile(&empty, 0.5), 0.0);
    EXPECT_EQ(sizeof(latency_histogram), sizeof h) << "fixed size, whatever the count";
}

// The exact figures beside the buckets against the values themselves: the
// mean, the sample deviation, the least and greatest, and the percentiles
// never outside those two; a histogram merged from parts (empty ones
// among them) the same as one that took every value.
TEST(latency_histogram, exact_figures_and_merges_against_the_values)
{
    std::mt19937_64 rng(33);
    for (int round = 0; round < 50; ++round) {
        const std::size_t n = 1 + rng() % 2000;
        std::vector<std::uint64_t> v;
        latency_histogram all;
        latency_histogram merged;
        latency_histogram part;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint64_t us = 50 + rng() % (round % 2 == 0 ? 200 : 600000000);
            v.push_back(us);
            latency_add(&all, us);
            latency_add(&part, us);
            if (rng() % 7 == 0) {
                latency_merge(&merged, part);
                part = latency_histogram();
                latency_merge(&merged, part); // an empty part changes nothing
            }
        }
        latency_merge(&merged, part);
        long double sum = 0;
        for (const std::uint64_t us : v)
            sum += static_cast<long double>(us);
        const long double mean = sum / static_cast<long double>(n);
        long double squares = 0;
        for (const std::uint64_t us : v)
            squares +=
                (static_cast<long double>(us) - mean) * (static_cast<long double>(us) - mean);
        const double deviation =
            n < 2 ? 0.0 : static_cast<double>(std::sqrt(squares / static_cast<long double>(n - 1)));
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        for (const latency_histogram* h : {&all, &merged}) {
            const char* which = h == &all ? "one histogram" : "merged";
            ASSERT_EQ(h->total, n) << which;
            EXPECT_EQ(std::memcmp(h->count, all.count, sizeof all.count), 0) << which;
            EXPECT_EQ(h->min_us, *lo) << which;
            EXPECT_EQ(h->max_us, *hi) << which;
            EXPECT_NEAR(latency_average(h), static_cast<double>(mean) / 1000.0, 1e-9) << which;
            EXPECT_NEAR(latency_deviation(h), deviation / 1000.0, 1e-9 + deviation * 1e-9)
                << which << ", round " << round;
            for (const double p : {0.0, 0.5, 0.99, 1.0}) {
                EXPECT_GE(latency_percentile(h, p), static_cast<double>(*lo) / 1000.0);
                EXPECT_LE(latency_percentile(h, p), static_cast<double>(*hi) / 1000.0);
            }
        }
    }
    // Squares past 64 bits: a thousand latencies of 600 s, none apart.
    latency_histogram slow;
    for (int i = 0; i < 1000; ++i)
        latency_add(&slow, 600000000);
    EXPECT_EQ(latency_average(&slow), 600000.0);
    EXPECT_EQ(latency_deviation(&slow), 0.0);
    latency_histogram one;
    latency_add(&one, 1234);
    EXPECT_EQ(latency_deviation(&one), 0.0) << "one latency: no deviation";
    EXPECT_EQ(latency_percentile(&one, 0.5), 1.234) << "within the one value";
}

} // namespace
