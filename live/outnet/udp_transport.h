/* SPDX-License-Identifier: BSD-2-Clause */
// The UDP phase of a serviced query: one socket connected to the server,
// the query's sends and the datagrams read back. The record that owns it
// calls the functions below and hears back through udp_transport_events;
// it decides what a datagram means and when the phase ends. The TCP phase
// is tcp_transport.h, a record of its own beside this one.
//
// The sockets of one loop are watched together, in a udp_set: an epoll
// set of their own, which the loop watches through one poll handle, so
// that a query costs the kernel what it must and no more: socket,
// connect, send, one epoll_ctl to add it, recv, close. The socket leaves
// the set as it is closed (the set holds the only reference to it: the
// program neither forks nor duplicates it), with no epoll_ctl of its own.
// Each socket is known in the set by its descriptor and a tag that is new
// with every socket, so that an event of a socket closed since in the
// same batch, whose descriptor may be another's already, is ignored.
//
// With udp_sockets::renewed a socket outlives its query: closing the
// transport disconnects it (connect to AF_UNSPEC), which takes it out of
// the kernel's table of ports and drops its port, since it was never
// bound to one; it stays in the epoll set, among the set's idle sockets
// of its address family. Nothing joins its queue from then on, so what is
// queued (a late datagram of the last query, or an ICMP error left
// pending) is all it will ever hold, and the set drops it before the
// socket serves another transport, reading to the end (the recv also
// clears the error). Level-triggered, the set reports an idle socket that
// holds something at every epoll_wait; it is drained there. An idle
// socket given back before a whole batch (fewer events than asked for)
// was taken is known empty after it: the next transport takes the one
// last known empty as it stands. With none, it makes a socket while the
// set has fewer idle sockets than transports open (so that under load the
// spares outlast a batch, and the descriptors a loop holds stay within
// twice its transports at their most); past that it takes the newest and
// drains it. The socket is then connected to its server, where the kernel
// gives it a new random ephemeral port. A query costs connect, send, recv
// and the disconnect (and the drain's recv when no idle socket was known
// empty), with no socket, close or epoll_ctl. An event of a renewed
// socket collected in the batch in which it was given to its new query is
// ignored, as one of a closed socket is: the set is level-triggered, so a
// real one comes again with the next poll.
//
// Events come from the loop only, never from inside a call: a datagram
// or a read error from the set's poll callback; `sent`, a send's error
// and `closed` from a prepare and a check handle that run on every round
// of the loop (unreferenced), before it polls and right after it, each
// transport's in the order they came. The loop still blocks in its poll
// when nothing else is due; only an event that comes due after the
// prepare handle has run (an idle handle) keeps it from blocking, so that
// the check handle delivers it at once.
#ifndef EXAMPLES_LIVE_UDP_TRANSPORT_H
#define EXAMPLES_LIVE_UDP_TRANSPORT_H

#include <sys/queue.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include <uv.h>

#include "live/dns/dns_layout.h"

struct udp_transport_events {
    // A datagram from the server, whole. `msg` is valid until it returns.
    void (*datagram)(void* owner, const unsigned char* msg, std::size_t len);
    // A datagram cut short by the buffer. (One from elsewhere never comes:
    // the kernel gives a connected socket only its peer's.)
    void (*dropped)(void* owner);
    // A send has gone out; also after udp_transport_close, before `closed`.
    void (*sent)(void* owner);
    // A send or a read failed with this libuv error; the phase is broken.
    void (*error)(void* owner, int error);
    // The socket is closed and nothing more will follow.
    void (*closed)(void* owner);
};

struct udp_transport;
struct udp_set_handles; // the set's poll handle and the handles that deliver, on the heap

// A socket of the set, by its descriptor.
struct udp_slot {
    udp_transport* t;    // null: no transport has this descriptor
    std::uint32_t tag;   // the set's `tags` when the socket was made
    std::uint64_t given; // renewed: the set's `batches` when it was taken
    bool idle;           // renewed: idle, disconnected, of no transport
};

// Fresh: a socket made and closed with each transport. Renewed: a socket
// kept between transports, its port renewed (above).
enum class udp_sockets { fresh, renewed };

// Idle sockets a set keeps, of each address family; one given back past
// it is closed.
constexpr std::size_t udp_set_idle_max = 1024;

// The sockets served at most in one poll callback (the rest stay ready,
// and the loop calls again): as many as libuv takes from its own epoll
// set. A batch of fewer than asked for proves the idle sockets it leaves
// out empty (above); one of 64 was mostly full at 256 in flight.
constexpr int udp_set_batch = 1024;

// The datagrams read from one socket at most while the loop polls once,
// as libuv reads them: more stay queued for the next poll.
constexpr std::size_t udp_set_reads = 32;

struct udp_set {
    uv_loop_t* loop = nullptr;
    udp_sockets mode = udp_sockets::renewed; // set before the first socket
    // The epoll set and the handles that watch it: made with the first
    // socket and kept for the sockets to come, unreferenced while the set
    // has neither a socket nor an event due, so that the loop's run ends
    // without them; closed by udp_set_close_idle. -1 and null while closed.
    int epfd = -1;
    udp_set_handles* handles = nullptr;
    std::size_t sockets = 0;   // open in the set
    int batch = udp_set_batch; // events asked of one epoll_wait, 1 to udp_set_batch
    // The transports open, most recent first, through their open_link.
    LIST_HEAD(udp_open, udp_transport) open{};
    std::uint32_t tags = 0;    // the last tag given
    std::uint64_t batches = 0; // epoll_wait batches taken
    std::vector<udp_slot> slots;
    // Renewed: the idle sockets, IPv4's and IPv6's: those given back since
    // the last whole batch, in the order they were, and those known empty,
    // the last known on top; and the datagrams and errors read from them
    // between two transports and dropped.
    std::vector<int> idle[2];
    std::vector<int> empty[2];
    std::uint64_t drained = 0;
    // Transports with an event due, in the order they became due, through
    // their due_link, and how many.
    STAILQ_HEAD(udp_due, udp_transport) due{};
    std::size_t due_count = 0;
    // Where every socket of the set reads its datagrams: each is handed
    // over before the next is read.
    unsigned char rbuf[dns_udp_read_size];
};

struct udp_transport {
    const udp_transport_events* events;
    void* owner;
    udp_set* set;
    const unsigned char* query; // the owner's, valid while the socket is open
    std::size_t query_len;
    const sockaddr* server; // the owner's, valid while the socket is open
    int fd;                 // -1 once closed
    std::uint32_t tag;
    int error_due;     // a send failed with this error, not yet delivered
    bool open;         // the socket made, udp_transport_close not yet called
    bool sending;      // a send taken whose `sent` (or error) is not yet delivered
    bool send_again;   // a send asked for while `sending`
    bool waiting_room; // the send waits for room in the socket's buffer
    bool sent_due;     // the send has gone out, `sent` not yet delivered
    bool closed_due;   // closed, `closed` not yet delivered
    bool listed;       // in the set's list of those with an event due
    bool watched;      // in the set's epoll set: from the first send on
    bool room_watched; // the set has it watched for room too (EPOLLOUT)
    LIST_ENTRY(udp_transport) open_link;  // in the set's `open`, while open
    STAILQ_ENTRY(udp_transport) due_link; // in the set's `due`, while listed
};

// An empty set for the sockets of `loop`. Nothing is made until the
// first socket.
void udp_set_init(udp_set* set, uv_loop_t* loop);

// Closes the set's handles, its epoll set and its disconnected sockets if
// it has no transport open and no event due (the next socket makes them
// again); else does nothing. One more run of the loop goes through their
// close callbacks.
void udp_set_close_idle(udp_set* set);

// Makes the socket, or takes an idle one (renewed, above), and connects it
// to `server` (the owner's, kept for as long as the socket is open; the
// kernel then drops datagrams from elsewhere). Reading starts with the
// first send, or at once on an idle socket taken, which the set watches
// already: a datagram from the server before the query's send is the
// owner's to judge. Returns 0 or a libuv error; after an error, `open`
// says whether the socket needs closing. No event comes before the loop
// runs.
int udp_transport_open(udp_transport* t, udp_set* set, const sockaddr* server,
                       const unsigned char* query, std::size_t query_len,
                       const udp_transport_events* events, void* owner);

// Sends the query: now, or once the send before it has been reported
// `sent`, or once the socket has room. Returns 0 or the libuv error of a
// send that could not start; events follow only from the loop.
int udp_transport_send(udp_transport* t);

// The message that sends from now on carry, in place of the one given to
// udp_transport_open: the owner's, valid while the socket is open. Only
// while no send is taken (`sending` clear), so that no send reads a
// message the owner has since replaced.
void udp_transport_set_query(udp_transport* t, const unsigned char* query, std::size_t query_len);

// Stops reading and closes the socket, or disconnects it and keeps it for
// the next transport (renewed); a send still waiting for room is
// cancelled, unreported, and one already out is reported `sent`. Returns
// whether `closed` will follow (false if the socket was never made or is
// closed already).
bool udp_transport_close(udp_transport* t);

#endif
