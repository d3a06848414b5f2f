/* SPDX-License-Identifier: BSD-2-Clause */
// The live component's tests on real loopback sockets share this fixture:
// a UDP server socket the test drives by hand, the component on the
// test's own loop, every callback recorded (and any that reaches a waiter
// after its stop counted), the loop run until a condition holds, the loop
// held past half the timeout, and a teardown that checks that nothing is
// left open. Running out of descriptors is fd_limit.h's; the messages are
// wire.h's.
#ifndef TESTS_LIVE_LIVE_FIXTURE_H
#define TESTS_LIVE_LIVE_FIXTURE_H

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <uv.h>

#include "live/outnet/outside_network_live.h"
#include "tests/live/wire.h"

void sleep_ms(int ms);

// Whether fd has something to read within `ms` milliseconds.
bool wait_readable(int fd, int ms);

// 127.0.0.1 at `port`.
sockaddr_in loopback_at(std::uint16_t port);

// The port a socket is bound to.
std::uint16_t port_of(int fd);

// A port on 127.0.0.1 nothing listens on, below the kernel's range for
// ephemeral ports, so that no socket of the run is given it (a UDP socket
// connected to its own port reads its own query instead of an error).
std::uint16_t closed_port();

// The next datagram at fd and who sent it, or nothing within `ms`.
bytes receive_datagram(int fd, sockaddr_in* from, int ms);

// A UDP socket on 127.0.0.1 that reads queries and answers whatever the
// test says, from the same port, to whoever sent the last one read.
struct udp_server {
    int fd = -1;
    sockaddr_in addr{};
    sockaddr_in peer{};

    udp_server() = default;
    ~udp_server();
    udp_server(const udp_server&) = delete;
    udp_server& operator=(const udp_server&) = delete;

    // Binds a fresh socket to a port the kernel picks; false on failure.
    bool open();
    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&addr); }
    // The next datagram, or nothing within `ms` milliseconds.
    bytes receive(int ms = 1000) { return receive_datagram(fd, &peer, ms); }
    void send(const bytes& b) const;
};

// Every callback, any that reaches a waiter after it stopped, and any
// made from inside a call of the test's into the component (an ask or a
// stop through the fixture), which the component never makes.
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
    int depth = 0;                                    // calls into the component under way
    int inside = 0;                                   // callbacks made while one was
    std::function<void(serviced_query*, void*)> hook; // runs inside each call
};

// The running test's record, for `record`.
extern callbacks* current;

// The reply callback the tests hand the component: records the call in
// *current, then runs its hook.
void record(serviced_query* sq, void* cb_arg, std::uint64_t token, const outnet_result* r);

// Runs the loop without blocking until done() holds, for `ms` at most;
// at least one round even on a machine too busy to give it time. Plain
// calls only, and no pause between rounds: fit to run while the process
// is out of descriptors.
template <typename Done>
void spin_until(uv_loop_t* loop, int ms, const Done& done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        uv_run(loop, UV_RUN_NOWAIT);
    } while (!done() && std::chrono::steady_clock::now() < end);
}

// The component on the test's own loop, asking the server socket.
struct live_fixture : ::testing::Test {
    uv_loop_t loop{};
    outside_network outnet;
    callbacks cb;
    udp_server server;
    unsigned timeout_ms = 200;                   // set before the first ask
    udp_sockets udp_mode = udp_sockets::renewed; // set before the first ask
    int waiter_a = 0;                            // two cb_args
    int waiter_b = 0;

    void SetUp() override;
    // Whatever a test left, nothing may stay open, and no stopped waiter
    // may have been called.
    void TearDown() override;

    // The component set up with timeout_ms, once.
    outside_network* net();

    serviced_query* ask(void* cb_arg, std::uint64_t token = 0);
    // Asks `name` of `to` (the server socket by default) for cb_arg.
    serviced_query* ask_for(const char* name, void* cb_arg, const sockaddr* to = nullptr);
    void stop(serviced_query* sq, void* cb_arg);
    // Each waiter stops inside its own callback from now on.
    void stop_in_callbacks();

    // Sends what was queued and waits for the query at the server.
    bytes sent_query();

    // Runs the loop until `done` holds, for `ms` milliseconds at most; at
    // least one round even on a machine too busy to give it time.
    void run_until(int ms, const std::function<bool()>& done);
    void run_for(int ms);
    // Until the first callback, then a little longer for any that follow.
    void run_until_called(int ms = 3000);

    std::uint64_t by_cause(outnet_cause k) const;

    // The one waiter asked is called back once with this socket error, of
    // this kind, stops there, and the kind is counted once.
    void expect_one_socket_error(int error, outnet_cause cause);
};

// A table's row: its record, whose `name` says the case. gtest prints a
// row by that name (in the test list and in a failure), and row_name
// names the row's test after it; a row of a table run in both UDP modes
// is the record and the mode, named "<name>_<mode>".
template <typename Record>
struct row : Record {
    // Implicit, so that a table lists its records; a copy of the record.
    // cppcheck-suppress [noExplicitConstructor, uninitDerivedMemberVar]
    row(const Record& r) : Record(r) {}
    friend void PrintTo(const row& r, std::ostream* os) { *os << r.name; }
};

inline const char* udp_mode_name(udp_sockets m)
{
    return m == udp_sockets::fresh ? "fresh" : "renewed";
}

// Each row with a UDP socket a serviced query and with sockets renewed
// between them.
inline const auto udp_modes = ::testing::Values(udp_sockets::fresh, udp_sockets::renewed);

struct row_name {
    template <typename Record>
    std::string operator()(const ::testing::TestParamInfo<row<Record>>& p) const
    {
        return p.param.name;
    }
    template <typename Record>
    std::string
    operator()(const ::testing::TestParamInfo<std::tuple<row<Record>, udp_sockets>>& p) const
    {
        return std::string(std::get<0>(p.param).name) + "_" + udp_mode_name(std::get<1>(p.param));
    }
    std::string operator()(const ::testing::TestParamInfo<udp_sockets>& p) const
    {
        return udp_mode_name(p.param);
    }
};

// A fixture whose table runs in both modes: the mode set before the
// fixture's own SetUp.
template <typename Fixture, typename Case>
struct with_mode : Fixture, ::testing::WithParamInterface<std::tuple<row<Case>, udp_sockets>> {
    void SetUp() override
    {
        this->udp_mode = std::get<1>(this->GetParam());
        Fixture::SetUp();
    }
    const Case& param() const { return std::get<0>(this->GetParam()); }
};

// The loop held inside a check callback: `body` runs there once. A send's
// completion is a pending callback; libuv 1.44 runs those right after
// polling, before the check phase, and both it and later versions run a
// due timer before the next round's pending callbacks. An idle handle
// keeps the first poll from blocking.
struct hold_in_check {
    uv_check_t check;
    uv_idle_t idle;
    std::function<void()> body;
};

void run_in_check(uv_loop_t* loop, hold_in_check* h);

// Asks for waiter_a from inside a check callback that holds the loop past
// half the timeout (two thirds of it), so that the first send is still
// pending when the retransmission falls due. With `answer`, a thread sends
// the datagrams answer(q) gives for the first query q the server gets,
// meanwhile; join it once the loop has run. `hold` must last until then
// too.
void ask_holding_the_loop(live_fixture* t, hold_in_check* hold, std::thread* answerer = nullptr,
                          std::function<std::vector<bytes>(const bytes&)> answer = {});

#endif
