// SPDX-License-Identifier: BSD-2-Clause
// Failures made at will inside an ask or a stop, for the component's
// promise that it never calls back from inside one: built only into
// outbound_live_inject_tests, whose link wraps the calls that fail here
// (tests/live/CMakeLists.txt).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <uv.h>

#include "live/outnet/outside_network_live.h"
#include "live/outnet/tcp_transport.h"
#include "live/outnet/tls_transport.h"
#include "tests/live/fd_limit.h"
#include "tests/live/live_fixture.h"
#include "tests/live/outnet/tcp_fixture.h"
#include "tests/live/tcp_peer.h"
#include "tests/live/wire.h"

#ifndef OUTBOUND_LIVE_TCP_WRITE
#error "built with the link-time wraps and OUTBOUND_LIVE_TCP_WRITE (tests/live/CMakeLists.txt)"
#endif

namespace {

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
} // namespace
