/* SPDX-License-Identifier: BSD-2-Clause */
// What the files of the outside-network component share, and no one
// else: the serviced query's record and its lifetime. Included by the
// files of live/outnet and their tests only; callers have
// outside_network_live.h.
//
// The component, a file a mechanism:
//   outside_network_live.cc  the component's calls (outside_network_live.h)
//                            and the serviced query's phases: its waiters,
//                            its end and its delivery, UDP, the move to TCP
//   cookies.cc               DNS cookies: the rules that judge a reply's
//                            COOKIE, and what a server's record keeps of it
//   delay.cc                 the delay queues: a timer each, its queries in
//                            the order they came
//   queries.cc               the table of open serviced queries, by key
//   random.cc                random draws: IDs and the case of names
//   servers.cc               the servers by address and port: their
//                            records (server_record.h), names, counters
//   server_record.cc         a server's round trip, timeout and down rule
//   tcp_pool.cc              each server's TCP connections, shared by its
//                            queries over TCP, and those waiting for room
//   udp_transport.cc         a serviced query's UDP socket, in the set of
//                            them the loop watches
//   tcp_transport.cc         one TCP connection's stream of messages
//   tls_transport.cc         the TLS layer a TCP connection may carry
// Each mechanism has a header of its own, and its file includes this one
// and that header (the TCP pool random.h too, for its IDs), never
// outside_network_live.cc's code: what a mechanism has to tell a serviced
// query it tells through a table of events that the component gives it
// (outnet_delay_events, tcp_pool_events; udp_transport_events and
// tcp_transport_events for the transports), so that the calls run one
// way, from the component down, and no two files need each other.
#ifndef LIVE_OUTNET_INTERNAL_H
#define LIVE_OUTNET_INTERNAL_H

#include <sys/queue.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "live/dns/dns_query.h"
#include "live/outnet/outside_network_live.h"
#include "live/outnet/udp_transport.h"

// The record of one serviced query: the waiter registry (key, question,
// waiters, the end and its delivery) and the phases that carry the query,
// UDP first, then TCP if the reply did not fit, behind udp_transport's and
// tcp_transport's calls and events.
//
// Lifetime, and what keeps the record alive in each of its phases
// (query_phase), up to its release:
//   udp       in outnet->open. New waiters join it. It waits in a
//             timeout queue (the retransmission, then the timeout:
//             outnet_delay) and the UDP transport holds
//             its socket and at most one send not yet reported. Its end (a reply,
//             its wait, a socket error), a matching reply with TC set or
//             the stop of its last waiter moves it on.
//   tcp       still in outnet->open: a matching reply came with TC set.
//             New waiters still join it. The UDP socket is closing:
//             `handles` counts it until its `closed` event, and a send of
//             it not yet reported is reported before that. It waits in the TCP
//             queue once, for the whole phase. The query waits in its
//             server's pool (outnet->tcp) for room, or is open on one
//             connection (`conn`, which finds it by its ID): the connection
//             owns the write of its message and everything it reads, so the
//             record holds no request or handle of TCP's. Its end (a reply
//             over TCP, its wait, the connection's error) or the stop of its
//             last waiter moves it on, and its connection forgets it then.
//   ended     out of outnet->open. One phase stands for ended and
//             closing: the record leaves its queue and starts closing
//             its sockets the moment it ends, delivered or not. `handles` counts the
//             handles not yet through their close callbacks; a request in
//             flight completes, cancelled, before its socket's close
//             callback, so the socket covers it. While the end is being
//             delivered, `delivering` keeps the record through any stop
//             call made from a callback; after it, each waiter still joined
//             keeps it until that waiter stops.
//   released  maybe_release gives it back to the component's pool once
//             ended, with no handle left to close, no waiter joined and no
//             delivery under way: in the last close callback, or in the
//             last waiter's stop after it. The next serviced query takes it
//             from there, every field set again (new_record); nothing of
//             the last use is read.
// The query message is built once when the record is made, and once more,
// under a new ID, without EDNS if the server answers FORMERR, with the
// new server cookie if it answers BADCOOKIE (cookies.h); never while a
// send of it is not yet reported (udp_transport_set_query's rule).
// The TCP phase builds its message each time it is put on a connection,
// under an ID that no other query on that connection has had; the
// transport copies it.
enum class query_phase { udp, tcp, ended };

// What a new waiter must ask to join a serviced query (make_key): the
// octets up to `name` and the name_len octets of `name` in use.
struct query_key {
    std::uint16_t family;
    std::uint16_t port; // network order
    std::int32_t type;
    unsigned char addr[16]; // 4 of them for IPv4
    std::uint16_t name_len;
    unsigned char name[256];
};

// The fields a datagram's way through the record reads come first, so
// that they share a few cache lines: with hundreds of queries in flight,
// a record is cold by the time its reply comes. The key and the server's
// address, read when the record is made, and the TCP phase's come last.
// A use's first values are new_record's, written there once: the struct
// has no initializers, and a record of the pool takes them again there.
struct serviced_query {
    outside_network* outnet;
    query_phase phase;
    std::uint16_t id;
    bool keyed;          // in outnet->open while joinable
    bool edns;           // the query carries an OPT record
    bool plain_due;      // a FORMERR came while a send was pending
    bool cookie_due;     // a BADCOOKIE came while a send was pending
    bool cookie_sent;    // the message last sent carries our COOKIE
    unsigned badcookies; // BADCOOKIE replies acted on (cookies.h)
    bool retransmitted;
    bool delivering;           // in the delivery loop
    bool indexed;              // slot_of is kept: more than outnet_indexed_slots
    int handles;               // handles not yet through their close callback
    int pending_error;         // met inside the caller's call, delivered from the queue of no delay
    unsigned sends;            // datagrams the transport has sent
    std::size_t sent_name_len; // of the name in `query`, if plain: write_query
    std::uint64_t hash;        // hash_key(key)
    std::uint64_t sent_ns;     // uv_hrtime at the send of the message's first transmission
    outnet_server* upstream;   // its server's record, in outnet->by_server
    std::vector<unsigned char> query;
    dns_question question; // the name in the case it is sent in

    // The waiters in join order, each in a slot that stays put while the
    // end is delivered: a stop empties its slot (cb null), and the empty
    // slots are dropped after the delivery, or once they outnumber the
    // waiters joined. A stop finds its waiter's slot by looking at each
    // while there are few slots (most serviced queries have one waiter);
    // past outnet_indexed_slots, `slot_of` finds it by its cb_arg, so that
    // delivery and stops take time in proportion to the waiters.
    struct waiter {
        outnet_reply_cb cb; // null: stopped, the slot empty
        void* cb_arg;
        std::uint64_t token;
        bool delivered;
    };
    std::vector<waiter> waiters;
    std::size_t joined; // waiters not stopped

    // The queue it waits in (outnet_delay, or -1: none), its place there
    // and when its wait is over, in the loop's milliseconds.
    int queue;
    TAILQ_ENTRY(serviced_query) queue_link{};
    std::uint64_t due;
    udp_transport udp;

    std::unordered_multimap<void*, std::size_t> slot_of; // while `indexed`
    query_key key;
    sockaddr_storage server; // the one copy; each transport is given it
    tcp_connection* conn;    // over TCP, the connection it is open on
    // Over TCP, its server's entry in outnet->tcp, found by the server's
    // name once (pool_of); null until then.
    std::map<std::string, outnet_tcp_pool>::value_type* tcp_pool;
    bool tcp_waiting;    // over TCP, in its pool's `waiting`
    bool tcp_written;    // its message has gone into the socket
    bool tcp_resent;     // written, then to go once more: the server ended its connection
    bool tcp_resend_due; // tcp_resent, its message not yet gone in again
    bool tcp_moved;      // never written, moved once off a connection that broke
    // Messages its connection had handed over when it was put on it: one
    // equal at its timeout says the connection has brought nothing since.
    std::size_t tcp_mark;
};

// The server sq asks: the one copy of its address, in the record.
inline const sockaddr* server_of(const serviced_query* sq)
{
    return reinterpret_cast<const sockaddr*>(&sq->server);
}

#endif
