/* SPDX-License-Identifier: BSD-2-Clause */
// The TCP pool: each server's connections (tcp_connection), shared by the
// serviced queries over TCP to it, and the queries waiting for room on
// them (outnet_tcp_pool, outside_network::tcp). A connection hears its
// transport's events and tells the component what they do to each query
// on it through tcp_pool_events (outside_network::tcp_events).
#ifndef LIVE_OUTNET_TCP_POOL_H
#define LIVE_OUTNET_TCP_POOL_H

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <uv.h>

#include "live/dns/dns_query.h"
#include "live/outnet/internal.h"
#include "live/outnet/tcp_transport.h"

// A TCP connection (tcp_connection) is a record of its own, shared by the
// serviced queries open on it. Lifetime: made when a query needs one and
// its server's pool has room for another; in the pool while it takes new
// queries, until it breaks, the server closes it, its idle timer fires
// (no query on it for its idle time) or it has carried
// outnet_tcp_max_carried queries (then it closes once it has none). Its
// two handles, the transport's and the idle timer, keep it alive;
// `handles` counts them, and the last of their close callbacks releases
// it. No serviced query keeps it alive: each one leaving it is only taken
// out of `open`.
struct tcp_connection {
    outside_network* outnet;
    std::string pool; // its key in outnet->tcp
    sockaddr_storage server;
    tcp_transport t;
    uv_timer_t idle;
    unsigned idle_ms;
    std::unordered_map<std::uint16_t, serviced_query*> open; // by the ID sent
    std::unordered_map<std::uint16_t, dns_question> sent;    // every query written, by ID
    // Of those, the IDs a message has come for (its reply, or one late):
    // a server sends one.
    std::unordered_set<std::uint16_t> answered;
    unsigned unmatched = 0;  // messages that matched no query sent, or said nothing
    std::size_t replies = 0; // messages that were a query's reply
    bool usable = true;      // in its pool: takes new queries
    bool counted = false;    // in its pool's `open`: from its making to its closing
    bool closing = false;    // its handles are closing
    int handles = 0;         // handles not yet through their close callback
};

struct tcp_pool_events {
    // A message for sq, open on its connection under the message's ID.
    // Returns whether it was used (it ended sq, moved it on or asked
    // again); `keepalive` gets its edns-tcp-keepalive timeout, or -1.
    bool (*reply)(serviced_query* sq, const unsigned char* msg, std::size_t len, int* keepalive);
    // sq's connection broke or was closed as a hostile peer's: sq ends now
    // with this error, of this cause. sq has left the connection.
    void (*failed)(serviced_query* sq, int error, outnet_cause cause);
    // A failure met in putting sq on a connection, which may be inside a
    // call of the caller's: sq ends from the loop, as met at the opening.
    void (*failed_later)(serviced_query* sq, int error);
};

// Puts sq on a connection, or in its pool's queue for room; a failure to
// make the connection or write the message ends it from the loop, as met
// at the opening.
void tcp_assign(serviced_query* sq);

// sq leaves the TCP phase: its connection or its pool's queue forgets it.
void tcp_leave(serviced_query* sq);

// Takes c out of its pool: it takes no new query.
void retire(tcp_connection* c);

// Closes every connection that carries no query (outnet_close_idle).
void tcp_close_idle(outside_network* outnet);

#endif
