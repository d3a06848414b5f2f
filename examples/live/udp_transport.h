/* SPDX-License-Identifier: BSD-2-Clause */
// The UDP phase of a serviced query: one socket connected to the server,
// the query's sends and the datagrams read back. The record that owns it
// calls the functions below and hears back through udp_transport_events;
// it decides what a datagram means and when the phase ends. The TCP phase
// is tcp_transport.h, a record of its own beside this one.
#ifndef EXAMPLES_LIVE_UDP_TRANSPORT_H
#define EXAMPLES_LIVE_UDP_TRANSPORT_H

#include <sys/socket.h>

#include <cstddef>

#include <uv.h>

#include "examples/live/dns_layout.h"

struct udp_transport_events {
    // A datagram from the server, whole. `msg` is valid until it returns.
    void (*datagram)(void* owner, const unsigned char* msg, std::size_t len);
    // A datagram from elsewhere, or cut short by the buffer.
    void (*dropped)(void* owner);
    // A send has gone out; also after udp_transport_close, before `closed`.
    void (*sent)(void* owner);
    // A send or a read failed with this libuv error; the phase is broken.
    void (*error)(void* owner, int error);
    // The socket is through its close callback: nothing more will follow.
    void (*closed)(void* owner);
};

struct udp_transport {
    const udp_transport_events* events;
    void* owner;
    const unsigned char* query; // the owner's, valid while the handle is open
    std::size_t query_len;
    const sockaddr* server; // the owner's, valid while the handle is open
    uv_udp_t udp;
    uv_udp_send_t send_req;
    bool open;       // udp initialised, uv_close not yet called
    bool sending;    // send_req in flight
    bool send_again; // a send asked for while send_req was in flight
    // Where datagrams are read: dns_udp_read_size octets of the owner's,
    // set before udp_transport_open. One buffer may serve every transport
    // of a loop, since libuv reads a datagram into it and hands it to the
    // read callback in one go; each `datagram` event has it to itself.
    unsigned char* rbuf;
};

// Makes the socket, connects it to `server` (the owner's, kept for as
// long as the handle is open: datagrams from elsewhere are dropped) and
// starts reading. Returns 0 or a libuv error; after an error, `open` says
// whether the socket needs closing. No event comes before the loop runs.
int udp_transport_open(udp_transport* t, uv_loop_t* loop, const sockaddr* server,
                       const unsigned char* query, std::size_t query_len,
                       const udp_transport_events* events, void* owner);

// Sends the query: now, or when the send in flight completes. Returns 0 or
// the libuv error of a send that could not start; events follow only from
// the loop.
int udp_transport_send(udp_transport* t);

// The message that sends from now on carry, in place of the one given to
// udp_transport_open: the owner's, valid while the handle is open. Only
// while no send is in flight (`sending` clear), so that no send reads a
// message the owner has since replaced.
void udp_transport_set_query(udp_transport* t, const unsigned char* query, std::size_t query_len);

// Stops reading and closes the socket; a send still queued is cancelled,
// unreported, and one already out is reported `sent`. Returns whether
// `closed` will follow (false if the socket was never made or is closing
// already).
bool udp_transport_close(udp_transport* t);

#endif
