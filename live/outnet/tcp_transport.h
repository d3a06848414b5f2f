/* SPDX-License-Identifier: BSD-2-Clause */
// One TCP connection to a server, for as many queries as its owner writes
// on it: each written with its two-octet length (RFC 1035, 4.2.2), in the
// order written, and the messages read back, each whole however the
// stream cuts it, in whatever order the server sends them. The record
// that owns it (a connection of the outside network's pool) calls the
// functions below and hears back through tcp_transport_events; it decides
// what a message means, which query it answers and how long the
// connection stays. Each read takes what the socket holds, up to
// dns_tcp_read_size octets, however many messages that is.
//
// The connection goes through two steps: connecting (connect_req in
// flight; writes asked for meanwhile wait here, copied) and open (reading,
// writes sent as they are asked for). Each write has a request of its own
// that holds a copy of its octets, so that nothing the owner frees is read
// by libuv afterwards; it is freed in its callback, which a close calls
// with UV_ECANCELED, reporting nothing, before the handle's close
// callback.
//
// Lifetime: the handle keeps the record that holds the transport alive
// from tcp_transport_open to its close callback, which reports `closed`;
// only there may the owner release the record (and with it connect_req
// and the read buffers). A write still waiting for the connect is freed
// with the handle, in that same callback.
#ifndef EXAMPLES_LIVE_TCP_TRANSPORT_H
#define EXAMPLES_LIVE_TCP_TRANSPORT_H

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <uv.h>

#include "live/dns/dns_layout.h"
#include "live/outnet/tls_transport.h"

struct tcp_transport_events {
    // One message from the stream, whole, without its length. `msg` is
    // valid until it returns; more may follow unless the owner closes.
    void (*message)(void* owner, const unsigned char* msg, std::size_t len);
    // The write tagged `tag` has gone into the socket.
    void (*written)(void* owner, std::uint32_t tag);
    // The connect, a write or a read failed with this libuv error, or the
    // server closed the connection (UV_EOF, for a TLS close_notify too;
    // tcp_transport_partial tells whether a message was under way): the
    // connection is broken. With TLS, whatever breaks it during the
    // handshake is tls_error_handshake, a failed check tls_error_certificate.
    void (*error)(void* owner, int error);
    // The handle is through its close callback: nothing more will follow.
    void (*closed)(void* owner);
};

// With TLS, `handshaking` comes between: connected, the handshake under
// way, the writes still waiting; nothing is written in clear.
enum class tcp_step { connecting, handshaking, open };

struct tcp_write;

struct tcp_transport {
    const tcp_transport_events* events;
    void* owner;
    uv_tcp_t tcp;
    uv_connect_t connect_req;
    bool open; // tcp initialised, uv_close not yet called
    tcp_step step;
    std::vector<tcp_write*> waiting; // written before the connect completed
    // The message being read: its length's two octets, then the message.
    unsigned char head[dns_tcp_length_octets];
    std::size_t have;                 // octets of head and message read so far
    std::size_t want;                 // the message's length, once head is in
    std::vector<unsigned char> msg;   // a message that runs across reads
    std::vector<unsigned char> rbuf;  // what one read takes: dns_tcp_read_size
    std::size_t reads;                // reads that brought octets
    std::size_t messages;             // messages handed over
    tls_server* tls;                  // null: plain TCP
    tls_link link;                    // with tls: its engine
    std::vector<unsigned char> plain; // with tls: what one read decrypted
};

// Makes the handle and starts connecting to `server` (read during this
// call only). Returns 0 or a libuv error; after an error, `open` says
// whether the handle needs closing. No event comes before the loop runs.
// With `tls`, the connection is DNS over TLS to that server: the
// handshake runs once connected, and an authentication failure is
// reported by `error` as tls_error_certificate.
int tcp_transport_open(tcp_transport* t, uv_loop_t* loop, const sockaddr* server,
                       const tcp_transport_events* events, void* owner, tls_server* tls = nullptr);

// Writes `msg` (copied; at most dns_max_message octets) after its length,
// now or once connected; `written` reports `tag` when it has gone.
// Returns 0 or a libuv error, reported by no event.
int tcp_transport_write(tcp_transport* t, const unsigned char* msg, std::size_t len,
                        std::uint32_t tag);

// Octets of the message under way that have been read, its length's two
// among them: 0 between messages.
inline std::size_t tcp_transport_partial(const tcp_transport* t)
{
    return t->have;
}

// Stops reading and closes the handle; the connect and the writes in
// flight are cancelled, unreported. Returns whether `closed` will follow
// (false if the handle was never made or is closing already).
bool tcp_transport_close(tcp_transport* t);

#endif
