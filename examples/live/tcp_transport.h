/* SPDX-License-Identifier: BSD-2-Clause */
// The TCP phase of a serviced query: one connection to the server, the
// query written once with its two-octet length (RFC 1035, 4.2.2), and the
// messages read back, each whole however the stream cuts it. The record
// that owns it calls the functions below and hears back through
// tcp_transport_events, as it does from udp_transport; it decides what a
// message means, when the phase ends and how long it may take. Each read
// takes what the socket holds, up to dns_tcp_read_size octets, however
// many messages that is.
//
// The connection goes through three steps, each with its request stored
// here: connecting (connect_req in flight), writing (write_req in flight)
// and reading. A close in any of them cancels the request in flight, whose
// callback then reports nothing; the handle's close callback comes after
// it, so the storage of both requests lives as long as the owner does.
#ifndef EXAMPLES_LIVE_TCP_TRANSPORT_H
#define EXAMPLES_LIVE_TCP_TRANSPORT_H

#include <sys/socket.h>

#include <cstddef>
#include <vector>

#include <uv.h>

#include "examples/live/dns_layout.h"

struct tcp_transport_events {
    // One message from the stream, whole, without its length. `msg` is
    // valid until it returns; more may follow unless the owner closes.
    void (*message)(void* owner, const unsigned char* msg, std::size_t len);
    // The connect, the write or a read failed with this libuv error, or
    // the server closed the connection before a whole message (UV_EOF);
    // the phase is broken.
    void (*error)(void* owner, int error);
    // The handle is through its close callback: nothing more will follow.
    void (*closed)(void* owner);
};

enum class tcp_step { connecting, writing, reading };

struct tcp_transport {
    const tcp_transport_events* events;
    void* owner;
    const unsigned char* query; // the owner's, valid while the handle is open
    std::size_t query_len;
    uv_tcp_t tcp;
    uv_connect_t connect_req;
    uv_write_t write_req;
    unsigned char prefix[dns_tcp_length_octets]; // the query's length, network order
    bool open;                                   // tcp initialised, uv_close not yet called
    tcp_step step;
    // The message being read: its length's two octets, then the message.
    unsigned char head[dns_tcp_length_octets];
    std::size_t have;                // octets of head and message read so far
    std::size_t want;                // the message's length, once head is in
    std::vector<unsigned char> msg;  // a message that runs across reads
    std::vector<unsigned char> rbuf; // what one read takes: dns_tcp_read_size
    std::size_t reads;               // reads that brought octets
    std::size_t messages;            // messages handed over
};

// Makes the handle and starts connecting to `server` (read during this
// call only); the query is written once connected, then the replies read.
// Returns 0 or a libuv error; after an error, `open` says whether the
// handle needs closing. No event comes before the loop runs.
int tcp_transport_open(tcp_transport* t, uv_loop_t* loop, const sockaddr* server,
                       const unsigned char* query, std::size_t query_len,
                       const tcp_transport_events* events, void* owner);

// Octets of the message under way that have been read, its length's two
// among them: 0 between messages.
inline std::size_t tcp_transport_partial(const tcp_transport* t)
{
    return t->have;
}

// Stops reading and closes the handle; a connect or a write in flight is
// cancelled, unreported. Returns whether `closed` will follow (false if the
// handle was never made or is closing already).
bool tcp_transport_close(tcp_transport* t);

#endif
