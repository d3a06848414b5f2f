// SPDX-License-Identifier: BSD-2-Clause
#include "examples/live/udp_transport.h"

#include <netinet/in.h>

#include <cassert>
#include <cstring>

namespace {

// Runs one connected UDP socket on a libuv loop, sending the owner's query and passing what comes
// back to the owner's event table. Each libuv callback finds its transport through the `data`
// pointer that udp_transport_open sets on the handle and the request. The single send request is
// shared by start_send and on_send, with `sending` and `send_again` keeping its uses apart.
// Closing clears `open`, which silences reads and errors until on_close reports the end.
udp_transport* transport_of(void* data)
{
    return static_cast<udp_transport*>(data);
}

bool same_address(const sockaddr* a, const sockaddr* b)
{
    if (a->sa_family != b->sa_family)
        return false;
    // Any family other than AF_INET6 is read as IPv4. Ports and addresses are compared as stored,
    // both sides being in network order.
    if (a->sa_family == AF_INET6) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(b);
        return x->sin6_port == y->sin6_port &&
               std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
    }
    const auto* x = reinterpret_cast<const sockaddr_in*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
}

int start_send(udp_transport* t);

void on_send(uv_udp_send_t* req, int status)
{
    udp_transport* t = transport_of(req->data);
    // Cleared before the events run, so that the owner can replace the query or start a new send
    // from inside `sent`.
    t->sending = false;
    if (status >= 0) {
        // Gone out, also when the socket has begun closing since: the
        // owner lives until the close callback, which comes after this.
        t->events->sent(t->owner);
    } else if (status != UV_ECANCELED && t->open) {
        t->events->error(t->owner, status);
        return;
    }
    // The owner may have closed the transport from inside `sent`.
    if (t->send_again && t->open) {
        // Cleared before the attempt, since start_send clears it only on success: a send that
        // fails to start is reported once and not left pending.
        t->send_again = false;
        const int rc = start_send(t);
        if (rc < 0)
            t->events->error(t->owner, rc);
    }
}

int start_send(udp_transport* t)
{
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(const_cast<unsigned char*>(t->query)),
                               static_cast<unsigned>(t->query_len));
    // The null address means the connected peer. libuv does not copy the query's octets, so they
    // must stay unchanged until on_send.
    const int rc = uv_udp_send(&t->send_req, &t->udp, &buf, 1, nullptr, on_send);
    if (rc == 0) {
        // Also stands for a send asked for earlier: the owner may start
        // one from inside `sent`, before on_send looks at send_again.
        t->sending = true;
        t->send_again = false;
    }
    return rc;
}

void on_alloc(uv_handle_t* h, std::size_t /*suggested*/, uv_buf_t* buf)
{
    udp_transport* t = transport_of(h->data);
    *buf = uv_buf_init(reinterpret_cast<char*>(t->rbuf), dns_udp_read_size);
}

void on_recv(uv_udp_t* h, ssize_t nread, const uv_buf_t* /*buf*/, const sockaddr* from,
             unsigned flags)
{
    udp_transport* t = transport_of(h->data);
    if (!t->open)
        return;
    if (nread < 0) {
        t->events->error(t->owner, static_cast<int>(nread));
        return;
    }
    // An empty datagram also has nread 0 but comes with an address, so it goes on to the checks
    // below and can be delivered with length 0.
    if (nread == 0 && from == nullptr)
        return; // nothing more to read for now
    if ((flags & UV_UDP_PARTIAL) != 0 || from == nullptr || !same_address(from, t->server)) {
        t->events->dropped(t->owner);
        return;
    }
    t->events->datagram(t->owner, t->rbuf, static_cast<std::size_t>(nread));
}

void on_close(uv_handle_t* h)
{
    udp_transport* t = transport_of(h->data);
    t->events->closed(t->owner);
}

} // namespace

int udp_transport_open(udp_transport* t, uv_loop_t* loop, const sockaddr* server,
                       const unsigned char* query, std::size_t query_len,
                       const udp_transport_events* events, void* owner)
{
    t->events = events;
    t->owner = owner;
    t->query = query;
    t->query_len = query_len;
    t->open = false;
    t->sending = false;
    t->send_again = false;
    t->server = server;
    t->send_req.data = t;
    int rc = uv_udp_init(loop, &t->udp);
    if (rc < 0)
        return rc;
    t->udp.data = t;
    // Set before connecting, so that a failure in either call below leaves the caller a handle to
    // close.
    t->open = true;
    rc = uv_udp_connect(&t->udp, server);
    if (rc < 0)
        return rc;
    return uv_udp_recv_start(&t->udp, on_alloc, on_recv);
}

int udp_transport_send(udp_transport* t)
{
    // Requests made during a send merge: of three calls in a row, the first sends, the other two
    // set the flag, and on_send starts one more, two sends in all.
    if (t->sending) {
        t->send_again = true;
        return 0;
    }
    return start_send(t);
}

void udp_transport_set_query(udp_transport* t, const unsigned char* query, std::size_t query_len)
{
    assert(!t->sending);
    t->query = query;
    t->query_len = query_len;
}

bool udp_transport_close(udp_transport* t)
{
    if (!t->open)
        return false;
    // Cleared first, so a repeated call returns false above and uv_close runs once per handle.
    t->open = false;
    t->send_again = false;
    uv_close(reinterpret_cast<uv_handle_t*>(&t->udp), on_close);
    return true;
}
