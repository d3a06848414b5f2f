// SPDX-License-Identifier: BSD-2-Clause
// The live component on real sockets against a responder the test drives
// by hand: hostile datagrams are dropped and counted, and a waiter that
// has stopped is never called back, even when its reply already sits in
// the socket buffer or its timer is due.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

#include <ares.h>
#include <uv.h>

#include "examples/live/dns_match.h"
#include "examples/live/outside_network_live.h"
#include "tests/live/dns_reply.h"
#include "tests/live/fd_limit.h"

namespace {

using bytes = std::vector<unsigned char>;

// A UDP socket on 127.0.0.1 that reads queries and sends whatever the test
// says, from the same port.
struct responder {
    int fd = -1;
    sockaddr_in addr{};
    sockaddr_in peer{};

    responder()
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "responder socket";
    }
    ~responder() { close(fd); }
    responder(const responder&) = delete;
    responder& operator=(const responder&) = delete;

    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&addr); }

    // The next query, or nothing within `ms` milliseconds.
    bytes receive(int ms = 1000)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return {};
        bytes b(4096);
        socklen_t len = sizeof peer;
        const ssize_t n =
            recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
        b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return b;
    }

    void send(const bytes& b) const
    {
        sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    }
};

// The QR bit (a response) in the header's third octet, the high one of
// the flags; and RD, which the query sets, in the same octet.
constexpr unsigned char qr_bit = 0x80;
constexpr unsigned char rd_bit = 0x01;

// The reply a good server sends to query q: one A record, and an OPT
// record when q has one.
bytes good_reply(const bytes& q)
{
    return make_reply(q);
}

std::uint16_t id_of(const bytes& m)
{
    return static_cast<std::uint16_t>(m[0] << 8 | m[1]);
}

// The question's name as the message spells it, in plain labels.
std::string name_of(const bytes& m)
{
    std::string name;
    for (std::size_t at = 12; at < m.size() && m[at] != 0 && m[at] < 64; at += 1u + m[at]) {
        if (!name.empty())
            name += '.';
        name.append(m.begin() + static_cast<long>(at) + 1,
                    m.begin() + static_cast<long>(std::min(m.size(), at + 1u + m[at])));
    }
    return name;
}

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Every callback, and any that reaches a waiter after it stopped.
struct callbacks {
    struct call {
        void* cb_arg;
        std::uint64_t token;
        outnet_status status;
        int rcode;
        int addresses;
        int error;
        outnet_cause cause;
    };
    std::vector<call> calls;
    std::set<void*> stopped;
    int late = 0;
    std::function<void(serviced_query*, void*)> hook; // runs inside each call
};

callbacks* current = nullptr;

void record(serviced_query* sq, void* cb_arg, std::uint64_t token, const outnet_result* r)
{
    if (current->stopped.count(cb_arg) != 0)
        current->late++;
    current->calls.push_back(
        {cb_arg, token, r->status, r->rcode, r->addresses, r->error, r->cause});
    if (current->hook)
        current->hook(sq, cb_arg);
}

struct live_outnet_test : ::testing::Test {
    uv_loop_t loop{};
    outside_network outnet;
    callbacks cb;
    responder server;
    int waiter_a = 0; // two cb_args
    int waiter_b = 0;

    void SetUp() override
    {
        ASSERT_EQ(ares_library_init(ARES_LIB_INIT_ALL), ARES_SUCCESS);
        ASSERT_EQ(uv_loop_init(&loop), 0);
        outnet_init(&outnet, &loop, 200);
        current = &cb;
    }

    void TearDown() override
    {
        // Whatever a test left, nothing may stay open.
        EXPECT_EQ(uv_run(&loop, UV_RUN_DEFAULT), 0);
        EXPECT_EQ(outnet.count.open_queries, 0u);
        EXPECT_EQ(outnet.count.open_sockets, 0u);
        EXPECT_EQ(uv_loop_close(&loop), 0);
        EXPECT_EQ(cb.late, 0) << "a stopped waiter was called back";
        current = nullptr;
        ares_library_cleanup();
    }

    serviced_query* ask(void* cb_arg, std::uint64_t token = 0)
    {
        cb.stopped.erase(cb_arg);
        return outnet_serviced_query(&outnet, server.address(), "q1.example.test.", ns_t_a, record,
                                     cb_arg, token);
    }

    void stop(serviced_query* sq, void* cb_arg)
    {
        cb.stopped.insert(cb_arg);
        outnet_serviced_query_stop(sq, cb_arg);
    }

    // Sends what was queued and waits for the query at the responder.
    bytes sent_query()
    {
        uv_run(&loop, UV_RUN_NOWAIT);
        bytes q = server.receive();
        EXPECT_GE(q.size(), 12u) << "no query reached the responder";
        return q;
    }

    // Runs the loop until `done` holds, for `ms` milliseconds at most; at
    // least one round even on a machine too busy to give it time.
    void run_until(int ms, const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        do {
            uv_run(&loop, UV_RUN_NOWAIT);
            if (done())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } while (std::chrono::steady_clock::now() < end);
    }

    void run_for(int ms)
    {
        run_until(ms, [] { return false; });
    }

    // Until the first callback, then a little longer for any that follow.
    void run_until_called(int ms = 2000)
    {
        run_until(ms, [this] { return !cb.calls.empty(); });
        run_for(20);
    }

    // The one waiter asked is called back once with this socket error, of
    // this kind, stops there, and the kind is counted once.
    void expect_one_socket_error(int error, outnet_cause cause)
    {
        cb.hook = [this](serviced_query* s, void* arg) { stop(s, arg); };
        run_until_called();
        ASSERT_EQ(cb.calls.size(), 1u);
        EXPECT_EQ(cb.calls[0].status, outnet_status::socket_error);
        EXPECT_EQ(cb.calls[0].error, error);
        EXPECT_EQ(cb.calls[0].cause, cause);
        EXPECT_EQ(outnet.count.by_cause[static_cast<int>(cause)], 1u);
    }
};

// Hostile datagrams, each sent in answer to the query: all dropped and
// counted, none delivered; then the good reply still gets through.
struct hostile_case {
    const char* name;
    std::function<std::vector<bytes>(const bytes& query)> datagrams;
    std::uint64_t case_mismatches = 0; // of the bad replies
};

void PrintTo(const hostile_case& c, std::ostream* os)
{
    *os << c.name;
}

bytes with(const bytes& q, const std::function<void(bytes&)>& edit)
{
    bytes m = good_reply(q);
    edit(m);
    return m;
}

class hostile_test : public live_outnet_test, public ::testing::WithParamInterface<hostile_case> {};

TEST_P(hostile_test, dropped_and_counted_never_delivered)
{
    serviced_query* sq = ask(&waiter_a);
    const bytes q = sent_query();
    const std::vector<bytes> bad = GetParam().datagrams(q);
    for (const bytes& b : bad)
        server.send(b);
    run_until(2000, [&] { return outnet.count.bad_replies >= bad.size(); });
    run_for(20);
    EXPECT_TRUE(cb.calls.empty());
    EXPECT_EQ(outnet.count.bad_replies, bad.size());
    EXPECT_EQ(outnet.count.case_mismatches, GetParam().case_mismatches);

    server.send(good_reply(q));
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
            b[2] = qr_bit | rd_bit;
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
                         return std::vector<bytes>{with(q, [](bytes& m) { m[13] ^= 0x20; }),
                                                   with(q, [](bytes& m) {
                                                       for (std::size_t i = 13; i < 13 + 15; ++i)
                                                           if (std::isalpha(m[i]) != 0)
                                                               m[i] ^= 0x20;
                                                   })};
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
        hostile_case{"without_qr",
                     [](const bytes& q) {
                         return std::vector<bytes>{
                             with(q, [](bytes& m) { m[2] &= ~qr_bit & 0xff; })};
                     }},
        hostile_case{
            "garbage_answer",
            [](const bytes& q) { return std::vector<bytes>{with(q, [](bytes& m) { m[7] = 5; })}; }},
        hostile_case{"random_bytes", [](const bytes& q) { return random_bytes(50, q, false); }},
        hostile_case{"random_after_a_good_header",
                     [](const bytes& q) { return random_bytes(50, q, true); }}),
    [](const ::testing::TestParamInfo<hostile_case>& p) { return std::string(p.param.name); });

// Forty copies of the good reply at once: the first ends the query and is
// delivered; the rest are never delivered, even to a waiter that stays
// joined after its callback, and end nothing more.
TEST_F(live_outnet_test, a_burst_of_duplicates_is_delivered_once)
{
    serviced_query* sq = ask(&waiter_a);
    ASSERT_EQ(ask(&waiter_b), sq);
    const bytes reply = good_reply(sent_query());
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
    server.send(good_reply(q));
    cb.hook = [this](serviced_query* s, void* arg) { stop(s, arg); };
    run_until_called();
    ASSERT_EQ(cb.calls.size(), 2u);
    EXPECT_EQ(cb.calls[0].cb_arg, &waiter_b);
    EXPECT_EQ(cb.calls[0].token, 2u);
    EXPECT_EQ(cb.calls[1].cb_arg, &waiter_a);
    EXPECT_EQ(cb.calls[1].token, 3u);
}

TEST_F(live_outnet_test, stopped_with_the_reply_in_the_socket_buffer)
{
    serviced_query* sq = ask(&waiter_a);
    server.send(good_reply(sent_query()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the reply is waiting
    stop(sq, &waiter_a);
    run_for(100);
    EXPECT_TRUE(cb.calls.empty());
    EXPECT_EQ(outnet.count.open_sockets, 0u);
}

TEST_F(live_outnet_test, stopped_with_the_timer_due)
{
    serviced_query* sq = ask(&waiter_a);
    sent_query();
    // The retransmission at half the timeout, then the timeout is due.
    while (outnet.count.retransmits == 0)
        uv_run(&loop, UV_RUN_ONCE);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    stop(sq, &waiter_a);
    run_for(50);
    EXPECT_TRUE(cb.calls.empty());
    EXPECT_EQ(outnet.count.timeouts, 0u);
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

    server.send(good_reply(q));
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
    server.send(good_reply(sent_query()));
    cb.hook = [this](serviced_query* s, void*) {
        stop(s, &waiter_a);
        stop(s, &waiter_b);
    };
    run_until_called();
    ASSERT_EQ(cb.calls.size(), 1u);
    (void)sq;
}

// A port nothing listens on, below the kernel's range for ephemeral ports,
// so that the component's own socket is never given it (a UDP socket
// connected to its own port reads its own query instead of an error).
sockaddr_in closed_port()
{
    unsigned low = 32768;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%u", &low) != 1)
            low = 32768;
        std::fclose(f);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::mt19937 rng(std::random_device{}());
    for (int tries = 0; tries < 1000 && low > 1025; ++tries) {
        a.sin_port = htons(static_cast<std::uint16_t>(1024 + rng() % (low - 1024)));
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (free)
            return a;
    }
    ADD_FAILURE() << "no free port below " << low;
    return a;
}

TEST_F(live_outnet_test, a_closed_port_is_a_socket_error)
{
    sockaddr_in closed = closed_port();
    serviced_query* sq = outnet_serviced_query(&outnet, reinterpret_cast<sockaddr*>(&closed),
                                               "q1.example.test.", ns_t_a, record, &waiter_a, 0);
    expect_one_socket_error(UV_ECONNREFUSED, outnet_cause::refused);
    (void)sq;
}

TEST_F(live_outnet_test, silence_is_a_timeout_after_one_retransmission)
{
    ask(&waiter_a);
    sent_query();
    cb.hook = [this](serviced_query* s, void* arg) { stop(s, arg); };
    run_until_called(3000);
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::timeout);
    EXPECT_EQ(outnet.count.retransmits, 1u);
    EXPECT_GE(server.receive().size(), 12u) << "the retransmission";
}

} // namespace

namespace {
// A retransmission falls due while the first send has not completed: the
// query is made inside a check callback that then holds the loop past half
// the timeout. A send's completion is a pending callback; libuv 1.44 runs
// those right after polling, before the check phase, and both it and later
// versions run the due timer before the next round's pending callbacks. An
// idle handle keeps the first poll from blocking.
struct hold_in_check {
    uv_check_t check;
    uv_idle_t idle;
    std::function<void()> body;
};

void run_in_check(uv_loop_t* loop, hold_in_check* h)
{
    uv_check_init(loop, &h->check);
    uv_idle_init(loop, &h->idle);
    h->check.data = h;
    uv_idle_start(&h->idle, [](uv_idle_t*) {});
    uv_check_start(&h->check, [](uv_check_t* c) {
        auto* self = static_cast<hold_in_check*>(c->data);
        uv_close(reinterpret_cast<uv_handle_t*>(&self->check), nullptr);
        uv_close(reinterpret_cast<uv_handle_t*>(&self->idle), nullptr);
        self->body();
    });
}

// Asks for waiter_a from inside a check callback that holds the loop past
// half the timeout (200 ms), so that the first send is still pending when
// the retransmission falls due. With `answer`, a thread sends answer(q) for
// the first query q the server gets, meanwhile; join it once the loop has
// run. `hold` must last until then too.
void ask_holding_the_loop(live_outnet_test* t, hold_in_check* hold, std::thread* answerer = nullptr,
                          std::function<bytes(const bytes&)> answer = {})
{
    hold->body = [t, answerer, answer = std::move(answer)] {
        t->ask(&t->waiter_a);
        if (answerer != nullptr)
            *answerer = std::thread([t, answer] {
                const bytes q = t->server.receive();
                if (!q.empty())
                    t->server.send(answer(q));
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(130)); // timeout 200
    };
    run_in_check(&t->loop, hold);
}

TEST_F(live_outnet_test, a_retransmission_due_while_the_first_send_is_pending_is_sent)
{
    hold_in_check hold;
    ask_holding_the_loop(this, &hold);
    cb.hook = [this](serviced_query* s, void* arg) { stop(s, arg); };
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
    ask_holding_the_loop(this, &hold, &answer, [](const bytes& q) { return good_reply(q); });
    cb.hook = [this](serviced_query* s, void* arg) { stop(s, arg); };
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
        return make_reply(q, reply_shape{1, 0, false, false});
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
        EXPECT_EQ(got[i].size(), plain.size() + 11) << "a whole query with its OPT record";
        EXPECT_NE(id_of(got[i]), id_of(plain));
    }
    server.send(good_reply(plain));
    cb.hook = [this](serviced_query* s, void* arg) { stop(s, arg); };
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
// call that asked. (Only plain calls while the descriptors are out: the
// sanitizers' own checks of a virtual call need a descriptor.)
TEST_F(live_outnet_test, out_of_descriptors_is_a_socket_error_of_its_own_kind)
{
    outside_network* net = &outnet;
    const sockaddr* to = server.address();
    void* const a = &waiter_a;
    const std::size_t calls_before = cb.calls.size();
    serviced_query* sq = nullptr;
    bool limited = false;
    {
        descriptors_exhausted limit;
        limited = limit.ok;
        if (limited)
            sq = outnet_serviced_query(net, to, "q1.example.test.", ns_t_a, record, a, 0);
        limit.restore();
    }
    ASSERT_TRUE(limited);
    EXPECT_EQ(cb.calls.size(), calls_before) << "called back from inside the call";
    expect_one_socket_error(UV_EMFILE, outnet_cause::out_of);
    (void)sq;
}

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
        {UV_EHOSTUNREACH, outnet_cause::other},
    };
    for (const auto& row : table)
        EXPECT_EQ(outnet_cause_of(row.error), row.cause) << uv_err_name(row.error);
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

// The open serviced query is found by its name in any case; the reply
// must keep the case the query was sent in, not the case asked.
TEST_F(live_outnet_test, a_name_asked_in_another_case_shares_the_query)
{
    serviced_query* sq = ask(&waiter_a);
    serviced_query* again = outnet_serviced_query(&outnet, server.address(), "Q1.EXAMPLE.test",
                                                  ns_t_a, record, &waiter_b, 0);
    EXPECT_EQ(again, sq);
    EXPECT_EQ(outnet.count.joined, 1u);
    const bytes q = sent_query();
    server.send(good_reply(q));
    cb.hook = [this](serviced_query* s, void* arg) { stop(s, arg); };
    run_until_called();
    ASSERT_EQ(cb.calls.size(), 2u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::answer);
    EXPECT_EQ(cb.calls[1].status, outnet_status::answer);
    EXPECT_EQ(outnet.count.case_mismatches, 0u);
}

// A FORMERR to the query with EDNS, in each shape servers send it: asked
// once more without EDNS, under a new ID, the name in the same case; the
// FORMERR again, to the first ID, is then a bad reply; the answer to the
// second query ends it.
struct formerr_case {
    const char* name;
    reply_shape formerr;
};

void PrintTo(const formerr_case& c, std::ostream* os)
{
    *os << c.name;
}

class formerr_test : public live_outnet_test, public ::testing::WithParamInterface<formerr_case> {};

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

INSTANTIATE_TEST_SUITE_P(
    shapes, formerr_test,
    ::testing::Values(formerr_case{"without_question", {1, 0, false, false}},
                      formerr_case{"with_the_question", {1, 0, true, false}},
                      formerr_case{"with_the_question_and_opt", {1, 0, true, true}}),
    [](const ::testing::TestParamInfo<formerr_case>& p) { return std::string(p.param.name); });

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
    cb.hook = [this](serviced_query* s, void* arg) { stop(s, arg); };
    run_until_called();
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::server_failure);
    EXPECT_EQ(cb.calls[0].rcode, 1);
    EXPECT_EQ(outnet.count.sent, 2u);
}

// The waiter leaves between the FORMERR and the second query's answer:
// nothing reaches it, nothing stays open.
TEST_F(live_outnet_test, stopped_while_asking_again)
{
    serviced_query* sq = ask(&waiter_a);
    server.send(make_reply(sent_query(), reply_shape{1, 0, false}));
    run_until(2000, [this] { return outnet.count.plain_retries == 1; });
    const bytes second = server.receive();
    ASSERT_GE(second.size(), 12u);
    server.send(good_reply(second));
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // the answer is waiting
    stop(sq, &waiter_a);
    run_for(50);
    EXPECT_TRUE(cb.calls.empty());
}

// RCODEs read whole, with the OPT record's extended bits: only NOERROR
// and NXDOMAIN answer.
TEST_F(live_outnet_test, each_rcode_read_whole)
{
    const struct {
        int rcode;
        outnet_status status;
        int addresses;
    } rows[] = {
        {0, outnet_status::answer, 1},          {3, outnet_status::answer, 0},
        {2, outnet_status::server_failure, 0},  {5, outnet_status::server_failure, 0},
        {16, outnet_status::server_failure, 0}, // BADVERS
        {19, outnet_status::server_failure, 0}, // NXDOMAIN's bits, with extended ones
    };
    cb.hook = [this](serviced_query* s, void* arg) { stop(s, arg); };
    for (const auto& row : rows) {
        cb.calls.clear();
        ask(&waiter_a);
        const bytes reply = make_reply(sent_query(), reply_shape{row.rcode, 1});
        ASSERT_FALSE(reply.empty()) << row.rcode;
        server.send(reply);
        run_until_called();
        ASSERT_EQ(cb.calls.size(), 1u) << row.rcode;
        EXPECT_EQ(cb.calls[0].status, row.status) << row.rcode;
        EXPECT_EQ(cb.calls[0].rcode, row.rcode);
        EXPECT_EQ(cb.calls[0].addresses, row.addresses) << row.rcode;
    }
    EXPECT_EQ(outnet.count.plain_retries, 0u);
}
} // namespace
