// SPDX-License-Identifier: BSD-2-Clause
#include "tests/live/live_fixture.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>

#include <ares.h>

// Drives the component from one thread over real loopback sockets: ask queues a query, sent_query
// or one of the run functions turns the loop, and record notes each callback in the fixture's
// callbacks through the global current. SetUp has to point current at them before a callback can
// come, and TearDown clears it only after the loop is closed. The depth and stopped fields, kept
// by ask, ask_for and stop, let record tell a callback that came too late or from inside a call.
// Waiting is by nonblocking loop rounds with short sleeps, so a test can fail at a deadline and
// not hang.
void sleep_ms(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool wait_readable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    // A timeout (0) and a failed poll (-1) both give false; an error or hangup on fd also counts
    // as 1, so the read that follows may still fail.
    return poll(&p, 1, ms) == 1;
}

sockaddr_in loopback_at(std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

std::uint16_t port_of(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

std::uint16_t closed_port()
{
    // Stands when the range cannot be read or does not start with a number up to 65535.
    unsigned long low = 32768;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        char text[64];
        char* end = nullptr;
        if (std::fgets(text, sizeof text, f) != nullptr) {
            const unsigned long read = std::strtoul(text, &end, 10);
            if (end != text && read <= 65535)
                low = read;
        }
        (void)std::fclose(f); // read only
    }
    std::mt19937 rng(std::random_device{}());
    for (int tries = 0; tries < 1000 && low > 1025; ++tries) {
        // With low at 32768 the remainder is 0 to 31743, so the port is 1024 to 32767. The loop's
        // test on low keeps the divisor above 1.
        const auto port = static_cast<std::uint16_t>(1024 + rng() % (low - 1024));
        const sockaddr_in a = loopback_at(port);
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        // The bind is only a probe: the descriptor is closed either way, and nothing holds the
        // port on return.
        const bool free = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (free)
            return port;
    }
    ADD_FAILURE() << "no free port below " << low;
    return 0;
}

bytes receive_datagram(int fd, sockaddr_in* from, int ms)
{
    if (!wait_readable(fd, ms))
        return {};
    bytes b(4096);
    socklen_t len = sizeof *from;
    const ssize_t n = recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(from), &len);
    // A timeout, a failed read and an empty datagram all come back as empty bytes; a datagram
    // above 4096 octets is cut to that.
    b.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return b;
}

udp_server::~udp_server()
{
    if (fd >= 0)
        close(fd);
}

bool udp_server::open()
{
    if (fd >= 0)
        close(fd);
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    addr = loopback_at(0);
    socklen_t len = sizeof addr;
    // Port 0 lets the kernel choose, and getsockname writes the choice back into addr, which
    // address() then hands out.
    return fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
           getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
}

void udp_server::send(const bytes& b) const
{
    // The peer is filled in by receive, so a query has to be read before the first send.
    sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
}

callbacks* current = nullptr;

void record(serviced_query* sq, void* cb_arg, std::uint64_t token, const outnet_result* r)
{
    // Checked before the hook runs: a hook that stops this very waiter must not make the present
    // call count as late.
    if (current->stopped.count(cb_arg) != 0)
        current->late++;
    if (current->depth > 0)
        current->inside++;
    current->calls.push_back(
        {cb_arg, token, r->status, r->rcode, r->addresses, r->error, r->cause});
    if (current->hook)
        current->hook(sq, cb_arg);
}

void live_fixture::SetUp()
{
    ASSERT_EQ(ares_library_init(ARES_LIB_INIT_ALL), ARES_SUCCESS);
    ASSERT_EQ(uv_loop_init(&loop), 0);
    current = &cb;
    ASSERT_TRUE(server.open()) << "server socket";
}

void live_fixture::TearDown()
{
    // Bounded: a handle that never closes fails the test instead of
    // hanging it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int alive = 0;
    const auto settle = [&] {
        // uv_run gives nonzero while handles or requests are still active, so zero ends the wait
        // early.
        while ((alive = uv_run(&loop, UV_RUN_NOWAIT)) != 0 &&
               std::chrono::steady_clock::now() < end)
            sleep_ms(1);
    };
    settle(); // what was closing is closed: then nothing carries a query
    outnet_close_idle(&outnet);
    settle();
    EXPECT_EQ(alive, 0) << "the loop still has handles alive";
    EXPECT_EQ(outnet.count.open_queries, 0u);
    EXPECT_EQ(outnet.count.open_sockets, 0u);
    EXPECT_EQ(uv_loop_close(&loop), 0);
    EXPECT_EQ(cb.late, 0) << "a stopped waiter was called back";
    EXPECT_EQ(cb.inside, 0) << "a waiter was called back from inside an ask or a stop";
    current = nullptr;
    ares_library_cleanup();
}

outside_network* live_fixture::net()
{
    if (outnet.loop == nullptr) {
        outnet_init(&outnet, &loop, timeout_ms);
        outnet.udp.mode = udp_mode;
    }
    return &outnet;
}

serviced_query* live_fixture::ask(void* cb_arg, std::uint64_t token)
{
    // A waiter that stopped may ask again with the same cb_arg; left in the set, its new callbacks
    // would count as late.
    cb.stopped.erase(cb_arg);
    cb.depth++;
    serviced_query* sq = outnet_serviced_query(net(), server.address(), "q1.example.test.", 1,
                                               record, cb_arg, token);
    cb.depth--;
    return sq;
}

serviced_query* live_fixture::ask_for(const char* name, void* cb_arg, const sockaddr* to)
{
    cb.stopped.erase(cb_arg);
    cb.depth++;
    serviced_query* sq = outnet_serviced_query(net(), to != nullptr ? to : server.address(), name,
                                               1, record, cb_arg, 0);
    cb.depth--;
    return sq;
}

void live_fixture::stop(serviced_query* sq, void* cb_arg)
{
    // Entered before the call, so that a callback made from within the stop itself counts as late
    // as well as inside.
    cb.stopped.insert(cb_arg);
    cb.depth++;
    outnet_serviced_query_stop(sq, cb_arg);
    cb.depth--;
}

void live_fixture::stop_in_callbacks()
{
    cb.hook = [this](serviced_query* s, void* arg) { stop(s, arg); };
}

bytes live_fixture::sent_query()
{
    // One round lets the loop send; receive then waits up to a second. Twelve octets is the length
    // of a DNS header.
    uv_run(&loop, UV_RUN_NOWAIT);
    bytes q = server.receive();
    EXPECT_GE(q.size(), 12u) << "no query reached the server";
    return q;
}

void live_fixture::run_until(int ms, const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        uv_run(&loop, UV_RUN_NOWAIT);
        if (done())
            return;
        sleep_ms(1);
    } while (std::chrono::steady_clock::now() < end);
}

void live_fixture::run_for(int ms)
{
    run_until(ms, [] { return false; });
}

void live_fixture::run_until_called(int ms)
{
    run_until(ms, [this] { return !cb.calls.empty(); });
    // These 30 ms also run when no callback came, and they are what lets a wrongful second one
    // show up.
    run_for(30);
}

std::uint64_t live_fixture::by_cause(outnet_cause k) const
{
    return outnet.count.by_cause[static_cast<int>(k)];
}

void live_fixture::expect_one_socket_error(int error, outnet_cause cause)
{
    stop_in_callbacks();
    run_until_called();
    // Returns here on a mismatch, which keeps calls[0] below from reading an empty vector.
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::socket_error);
    EXPECT_EQ(cb.calls[0].error, error);
    EXPECT_EQ(cb.calls[0].cause, cause);
    EXPECT_EQ(by_cause(cause), 1u);
}

void run_in_check(uv_loop_t* loop, hold_in_check* h)
{
    uv_check_init(loop, &h->check);
    uv_idle_init(loop, &h->idle);
    h->check.data = h;
    uv_idle_start(&h->idle, [](uv_idle_t*) {});
    uv_check_start(&h->check, [](uv_check_t* c) {
        auto* self = static_cast<hold_in_check*>(c->data);
        // Closing stops both handles at once, so the body runs a single time even if it turns out
        // slow. Their memory stays in libuv's use until the closing phase, so h has to outlive
        // this callback.
        uv_close(reinterpret_cast<uv_handle_t*>(&self->check), nullptr);
        uv_close(reinterpret_cast<uv_handle_t*>(&self->idle), nullptr);
        self->body();
    });
}

void ask_holding_the_loop(live_fixture* t, hold_in_check* hold, std::thread* answerer,
                          std::function<std::vector<bytes>(const bytes&)> answer)
{
    hold->body = [t, answerer, answer = std::move(answer)] {
        t->ask(&t->waiter_a);
        if (answerer != nullptr)
            *answerer = std::thread([t, answer] {
                // Runs on the answerer's thread and writes server.peer, so the test must not use
                // the server before joining it. If no query comes within the second, the thread
                // ends without sending.
                const bytes q = t->server.receive();
                if (!q.empty())
                    for (const bytes& m : answer(q))
                        t->server.send(m);
            });
        // A timeout of 200 gives 133 ms, past the half at 100.
        sleep_ms(static_cast<int>(t->timeout_ms * 2 / 3));
    };
    run_in_check(&t->loop, hold);
}
