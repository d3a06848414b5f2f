/* SPDX-License-Identifier: BSD-2-Clause */
// A live outside-network component on libuv: serviced queries sent as DNS
// over UDP to upstream servers, one connected socket each, shared by every
// waiter that asks the same question of the same server. A reply too big
// for a datagram (TC set) moves its serviced query to TCP: the same
// question to the same address and port, on a connection it shares with
// the other serviced queries over TCP to that server (RFC 7766, 6.2.1):
// at most outnet_tcp_max_connections of them per server, each carrying up
// to outnet_tcp_max_pipelined queries at once, whose replies are taken in
// any order, matched by ID and question. At the bound a serviced query
// waits for room, within its own timeout. The component
// knows each waiter by its cb_arg, and hands each callback the token the
// waiter joined with, so that a caller can tell one use of a cb_arg from
// the next.
//
// Each query advertises a UDP payload with EDNS(0) (dns_edns_udp_size), and
// carries its name with the letters in a case drawn at random for that
// serviced query; waiters still share it whatever case they ask in. Only
// a reply with the name in exactly that case is the reply (dns_match.h).
// A server that answers FORMERR is asked once more, without EDNS; over TCP
// too, where the OPT record also carries edns-tcp-keepalive (RFC 7828).
// The OPT record carries the server's DNS cookie too, and a reply's is
// judged before anything else it says (cookies.h).
//
// A connection closes once it has been idle (no query on it) for
// outside_network::tcp_idle_ms, or for the keepalive timeout the server
// gave in its last reply that carried one; when the server closes it;
// or when it breaks. When the server ends it (a clean close, EOF between
// messages or a TLS close_notify; a reset; a TLS handshake cut short),
// each query written on it is sent once more, alone on a connection that
// then takes no other (a server may answer one query a connection), and
// each query never written moves to another connection once, which is not
// a resend; a framing error or a hostile peer ends each of them with its
// cause. A query that waits past its timeout on a connection that has
// brought no message since the query was put on it (a handshake or a
// reply that stalls) retires that connection: it takes no more queries
// and closes once its own have ended. Connections that have brought a
// reply are preferred for new queries. A serviced query whose last waiter
// leaves is forgotten by its connection, which stays open for the others;
// a reply that comes for it later is dropped and counted
// (tcp_late_replies).
//
// A serviced query ends once, with a reply, a timeout or a socket error,
// and that end is delivered to every waiter still joined. A waiter leaves
// with outnet_serviced_query_stop(sq, cb_arg), also from inside its own
// callback; from then on nothing is delivered to that cb_arg, over UDP or
// TCP, whatever the connection is doing. The record lives until its last
// waiter has left and its sockets are closed, so stopping a
// waiter after its callback is always valid.
//
// Nothing is delivered from inside outnet_serviced_query or
// outnet_serviced_query_stop, to any waiter of any serviced query, over
// any transport: callbacks come from the loop only. An error met inside
// either call (no descriptor for a socket, a connect or a write that
// fails at once, for the query asked or for one a stop lets onto a
// connection) is delivered from the loop, on its next turn.
#ifndef EXAMPLES_LIVE_OUTSIDE_NETWORK_LIVE_H
#define EXAMPLES_LIVE_OUTSIDE_NETWORK_LIVE_H

#include <sys/queue.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <uv.h>

#include "live/dns/dns_layout.h"
#include "live/outnet/server_record.h"
#include "live/outnet/tls_transport.h"
#include "live/outnet/udp_transport.h"
#include "services/outside_network.h"

enum class outnet_status {
    answer,         // NOERROR or NXDOMAIN; `addresses` A or AAAA records
    server_failure, // another RCODE (read whole: EDNS's BADVERS is 16), a
                    // TCP reply with TC set; FORMERR only once asked without
                    // EDNS. Counted by kind: outnet_failure
    timeout,        // no reply after one retransmission, or over TCP in time
    socket_error,   // `error`, a libuv error, of the kind `cause`
};

// What a socket error says about who failed.
enum class outnet_cause {
    refused,         // ECONNREFUSED: nothing listens on the server's port. A
                     // connected UDP socket hears of ICMP port unreachable as
                     // this error, so a spray of them across the ephemeral
                     // range ends every serviced query over UDP as refused
    out_of,          // EMFILE, ENFILE, ENOBUFS, ENOMEM: this program ran out
    out_of_ports,    // no local port left, as the exhausted range says it at
                     // each step: EADDRINUSE at the UDP bind, EAGAIN at the UDP
                     // connect, EADDRNOTAVAIL at the TCP connect
    not_permitted,   // EPERM, EACCES: the address may not be sent to
    reset,           // ECONNRESET, EPIPE: the server reset the TCP connection
    closed_early,    // EOF: the server closed the TCP connection in a message, or
                     // before the reply to a query already sent once more
    hostile_peer,    // over TCP, more than outnet_tcp_max_unmatched messages that
                     // match no query sent on the connection: it is closed
                     // (`error` is UV_EPROTO, which no socket gives a query)
    tls_certificate, // over TLS, the server's certificate did not verify for
                     // its name, or its key is not the pin: nothing was sent
    tls_handshake,   // over TLS, the handshake or a record failed otherwise
    other,           // the last: outnet_causes counts up to it
};
constexpr std::size_t outnet_causes = static_cast<std::size_t>(outnet_cause::other) + 1;

// Messages a TCP connection may bring that match no query ever sent on it
// (another ID, another question, malformed, ...), that match one but say
// nothing it can use, or that come for a query that has had its message
// (a copy of a reply), before it is closed as a hostile peer's: a peer
// streaming them would otherwise buy a core for as long as the timeouts
// let it.
constexpr unsigned outnet_tcp_max_unmatched = 16;

// TCP connections open to one server at once, and queries open at once on
// one: a few connections, so that one slow reply holds up little, and
// enough queries on each for a burst of fallbacks.
constexpr std::size_t outnet_tcp_max_connections = 2;
constexpr std::size_t outnet_tcp_max_pipelined = 32;
// Queries one connection carries over its life, after which it takes no
// more and closes once it has answered them. Servers bound it too:
// dnsmasq closes a connection after 100 queries, and a close with
// queries still unread in its socket resets the connection, which would
// fail the queries past the 100th. The connection also remembers each
// query's ID and question, so that a late reply is told from a hostile
// one and each new query's ID differs from all of them.
constexpr std::size_t outnet_tcp_max_carried = 100;

// What kind of server failure ended a serviced query: the RCODE read
// whole, or a reply over TCP with TC set.
enum class outnet_failure {
    servfail,    // SERVFAIL (2)
    refused,     // REFUSED (5)
    notimp,      // NOTIMP (4)
    formerr,     // FORMERR to the query without EDNS: after the plain
                 // retry, or over TCP
    badvers,     // BADVERS (16): the OPT's version not known
    tc_over_tcp, // TC set again on the reply over TCP
    other,       // any other RCODE; the last: outnet_failures counts up to it
};
constexpr std::size_t outnet_failures = static_cast<std::size_t>(outnet_failure::other) + 1;

const char* outnet_failure_name(outnet_failure f);

// The cause of a libuv error met while making a socket, binding or
// connecting it (where an exhausted port range shows), or, with `opening`
// false, later on.
outnet_cause outnet_cause_of(int uv_error, bool opening = false);
const char* outnet_cause_name(outnet_cause c);

struct outnet_result {
    outnet_status status;
    int rcode;
    int addresses;
    int error;          // socket_error only
    outnet_cause cause; // socket_error only
};

using outnet_reply_cb = void (*)(serviced_query* sq, void* cb_arg, std::uint64_t token,
                                 const outnet_result* result);

struct outnet_counters {
    std::uint64_t made = 0;                         // serviced queries made
    std::uint64_t joined = 0;                       // waiters that joined an open one
    std::uint64_t stop_calls = 0;                   // outnet_serviced_query_stop calls
    std::uint64_t replies = 0;                      // serviced queries ended by a reply
    std::uint64_t tcp_fallbacks = 0;                // serviced queries moved to TCP
    std::uint64_t tcp_replies = 0;                  // of replies, those read over TCP
    std::uint64_t delivered = 0;                    // callbacks made, of any kind
    std::uint64_t bad_replies = 0;                  // messages dropped by the match rule
    std::uint64_t case_mismatches = 0;              // of those, the name in another case
    std::uint64_t plain_retries = 0;                // asked again without EDNS after a FORMERR
    std::uint64_t server_failures = 0;              // serviced queries ended by a server failure
    std::uint64_t by_failure[outnet_failures] = {}; // server_failures by outnet_failure
    std::uint64_t timeouts = 0;                     // serviced queries ended by a timeout
    std::uint64_t udp_timeouts = 0;                 // of those, over UDP
    std::uint64_t tcp_timeouts = 0;                 // and over TCP
    std::uint64_t sent = 0;                         // query datagrams sent
    std::uint64_t retransmits = 0;                  // of those, second sends
    std::uint64_t socket_errors = 0;                // serviced queries ended by an error
    std::uint64_t by_cause[outnet_causes] = {};     // socket_errors by outnet_cause
    std::uint64_t open_queries = 0;                 // records not yet released
    std::uint64_t open_sockets = 0;                 // UDP and TCP handles not yet closed
    std::uint64_t tcp_reads = 0;                    // reads over TCP that brought octets
    std::uint64_t tcp_messages = 0;                 // messages read over TCP and judged
    std::uint64_t tcp_connections = 0;              // TCP connections opened
    std::uint64_t tcp_queries = 0;                  // queries gone into a TCP socket
    std::uint64_t tcp_waits = 0;                    // waits for room in a pool (a query may
                                                    // wait twice, or end waiting)
    std::uint64_t tcp_late_replies = 0;             // replies to queries no longer open
    std::uint64_t tcp_resent = 0;                   // of tcp_queries, those gone in once more
                                                    // after the server ended a connection
    std::uint64_t waiter_steps = 0;   // waiter slots looked at or moved: deliveries, stops
    std::uint64_t tls_handshakes = 0; // TLS handshakes completed
    std::uint64_t tls_resumed = 0;    // of those, a session resumed
    // Servers whose server cookie is held (cookies.h), and the queries
    // asked again for a BADCOOKIE (once more, or over TCP); replies
    // dropped for their cookie: another client cookie, ours alone, or
    // none from a server that sends them (that query then asked over TCP).
    std::uint64_t cookies_learned = 0;
    std::uint64_t badcookie_retries = 0;
    std::uint64_t cookie_mismatches = 0;
};

// The serviced queries that new waiters may still join, by server (family,
// address, port), type and name (in wire form, lower case): a hash table
// of open addressing over the records, which hold their keys.
struct outnet_table {
    std::vector<serviced_query*> slots; // a power of two of them, or none
    std::size_t used = 0;
};

// Random octets from the kernel's generator (getrandom), fetched many at a
// time: IDs and the case of names are drawn from here, each octet once.
struct outnet_random {
    unsigned char octets[4096];
    std::size_t at = sizeof octets; // the next octet not handed out
};

// "127.0.0.1:53" or "[::1]:53".
std::string outnet_server_name(const sockaddr* server);

struct outside_network;

// The record of `server` (its address and port): made, its name formatted,
// the first time it is asked for or a serviced query goes to it, and kept,
// at the same address, for the component's life. What a caller reads of
// it (its expected round trip, its RTO, whether it is down and due a
// probe) and the rules that keep it are server_record.h's.
outnet_server* outnet_server_of(outside_network* outnet, const sockaddr* server);

struct tcp_connection;

// One server's TCP connections that take new queries, and the serviced
// queries waiting for room on them, in order. `open` counts every
// connection made and not yet closing, those that take no more queries
// and drain among them: it never exceeds outnet_tcp_max_connections, and
// `most` is the highest it has been.
struct outnet_tcp_pool {
    std::vector<tcp_connection*> connections;
    std::deque<serviced_query*> waiting;
    std::size_t open = 0;
    std::size_t most = 0;
};

// The serviced queries waiting out one delay of the component's (the
// retransmission at half the timeout, the rest of it, the TCP phase's
// whole timeout, or none: an error met inside the caller's call). The
// delay is the same for each, so they wait in the order they came: a
// FIFO through the records, and one timer for its head. The timer is
// made when a query first waits and closed once the component has no
// serviced query left, so that nothing of the component stays open on
// the loop.
enum class outnet_delay { now, first, rest, tcp };
constexpr std::size_t outnet_delays = 4;

struct outside_network;

struct outnet_delay_events;
struct tcp_pool_events;

struct outnet_queue {
    outside_network* outnet = nullptr;           // set by outnet_init
    const outnet_delay_events* events = nullptr; // and how its waits end
    uv_timer_t* timer = nullptr;                 // null until a query waits
    // Its serviced queries, through their queue_link, the first due first.
    TAILQ_HEAD(outnet_waits, serviced_query) waits{};
};

struct outside_network {
    uv_loop_t* loop = nullptr;
    unsigned timeout_ms = 500;                  // over UDP a retransmission at half of it; over
                                                // TCP, from the move to the reply's last octet
    unsigned tcp_idle_ms = 2000;                // a TCP connection with no query closes after it
    std::map<std::string, outnet_tcp_pool> tcp; // by outnet_server_name
    // Serviced queries that new waiters may still join: not yet ended.
    outnet_table open;
    // Records released, kept for the serviced queries to come: a record is
    // made once and used many times. Freed with the component.
    std::vector<std::unique_ptr<serviced_query, void (*)(serviced_query*)>> pool;
    // The UDP sockets of the component, watched together, and the one
    // buffer they read into.
    udp_set udp;
    outnet_random random;
    // The run's secret the client cookies are drawn from (cookies.h), from
    // getrandom at outnet_init; never printed nor written to a report.
    unsigned char cookie_secret[outnet_cookie_secret_size];
    outnet_queue queues[outnet_delays]; // by outnet_delay
    outnet_counters count;
    // The servers' records (server_record.h), by outnet_server_name.
    std::map<std::string, outnet_server> by_server;
    // by_server's entries by the server's address in binary (family, port,
    // address), so that a serviced query finds its own without formatting.
    std::unordered_map<std::string, outnet_server*> by_address;
    // The DNS over TLS servers, by outnet_server_name: asked over TLS only,
    // from the first query on, never in clear.
    std::map<std::string, tls_server> dot;
    // Every server asked over TCP only, from the first query on, on the
    // kept connections that fallbacks share: no datagram is sent. Set
    // before the first query.
    bool tcp_only = false;
    // Queries with an OPT record set DO (RFC 3225): the server may send
    // DNSSEC records. Set before the first query.
    bool dnssec_ok = false;
    // What the TCP pool's connections do to the queries on them, told to
    // the component's serviced queries; set by outnet_init.
    const tcp_pool_events* tcp_events = nullptr;
};

// Also ignores SIGPIPE for the process: a write on a connection that the
// server has closed is then that connection's error (EPIPE), not the
// process's end.
void outnet_init(outside_network* outnet, uv_loop_t* loop, unsigned timeout_ms);

// Asks `qname` (absolute or not) of type `qtype` of `server` for the
// waiter cb_arg: joins the open serviced query for that server, name and
// type, or makes one. The callback gets `token` back, from the loop (the
// rule above); a failure to make the socket is delivered as a socket
// error.
serviced_query* outnet_serviced_query(outside_network* outnet, const sockaddr* server,
                                      const char* qname, int qtype, outnet_reply_cb cb,
                                      void* cb_arg, std::uint64_t token);

// Closes every TCP connection that carries no query, idle or connecting,
// and the UDP sockets' set if no serviced query holds a socket of it (its
// disconnected sockets too, with udp_sockets::renewed: outnet.udp.mode,
// set before the first query), at the end of a run. The
// handles of an idle connection and of the idle set are unreferenced, so
// that the loop's run ends without them; this closes them, and one more
// run of the loop goes through their close callbacks. Call it before
// uv_loop_close, also when every query went over UDP.
void outnet_close_idle(outside_network* outnet);

// TCP connections open to any server that take new queries; for tests.
std::size_t outnet_tcp_connections(const outside_network* outnet);

// What is wrong with the TCP pools, or "" when nothing is: a count past
// the bound, a connection in a pool that takes no queries, a query on a
// connection that is not its own, or a query waiting for room that a
// connection could take (one sent once more needs one that carries
// nothing). For tests, between the loop's callbacks.
std::string outnet_tcp_check(const outside_network* outnet);

// How many waiters sq has; for tests.
std::size_t outnet_waiters(const serviced_query* sq);

// Where sq is, and how many octets of a TCP message under way on its
// connection (its length's two among them) have been read; for tests.
// tcp_waiting: for room on a connection; tcp_connecting: on one being
// made; tcp_writing: its query not yet in the socket; tcp_reading: sent.
enum class outnet_phase { udp, tcp_waiting, tcp_connecting, tcp_writing, tcp_reading, ended };
outnet_phase outnet_phase_of(const serviced_query* sq);
std::size_t outnet_tcp_partial(const serviced_query* sq);

#endif
