// SPDX-License-Identifier: BSD-2-Clause
#include "live/outnet/udp_transport.h"

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/queue.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "live/outnet/sockaddr_parts.h"

struct udp_set_handles {
    udp_set* set;
    uv_poll_t poll; // the epoll set's descriptor, readable
    // Run on every round of the loop, unreferenced, so that `polling` is
    // known on every round: before the loop polls, and right after it.
    uv_prepare_t prepare;
    uv_check_t check;
    // Active while an event became due after the prepare handle ran and
    // before the check handle: the loop then polls without blocking.
    uv_idle_t idle;
    // The prepare handle has run, the check handle not yet; also from the
    // handles' making to the first check, since they may be made after the
    // loop's prepare handles ran (the new one then runs only next round).
    bool polling;
    int open;                         // of the four, not yet through their close callbacks
    epoll_event ready[udp_set_batch]; // a batch of the epoll set's events
};

namespace {

socklen_t length_of(const sockaddr* a)
{
    return sockaddr_parts_of(a).length;
}

std::size_t family_of(const sockaddr* a)
{
    return a->sa_family == AF_INET6 ? 1 : 0;
}

// An idle socket's queue read to its end and dropped: a datagram of its
// last query, or the error an ICMP message left pending. The socket is in
// no port's table, so nothing joins the queue meanwhile; one that still
// has something after this many reads is not kept.
constexpr int idle_reads = 64;

bool drain_idle(udp_set* set, int fd)
{
    for (int i = 0; i < idle_reads; ++i) {
        const ssize_t n = recv(fd, set->rbuf, sizeof set->rbuf, MSG_TRUNC | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        if (n >= 0 || errno != EINTR)
            set->drained++;
    }
    return false;
}

// The idle sockets closed.
void close_idle_sockets(udp_set* set)
{
    for (std::vector<int>* stacks : {set->idle, set->empty})
        for (std::size_t f = 0; f < 2; ++f) {
            for (const int fd : stacks[f]) {
                set->slots[static_cast<std::size_t>(fd)].idle = false;
                close(fd);
            }
            stacks[f].clear();
        }
}

// An idle socket that would not drain, no longer idle and closed.
void forget_idle(udp_set* set, int fd)
{
    for (std::vector<int>* stacks : {set->idle, set->empty})
        for (std::size_t f = 0; f < 2; ++f) {
            const auto at = std::find(stacks[f].begin(), stacks[f].end(), fd);
            if (at != stacks[f].end())
                stacks[f].erase(at);
        }
    set->slots[static_cast<std::size_t>(fd)].idle = false;
    close(fd);
}

std::size_t idle_sockets(const udp_set* set)
{
    return set->idle[0].size() + set->idle[1].size() + set->empty[0].size() + set->empty[1].size();
}

// An idle socket of the family for a new transport, off its stack (its
// slot still says idle), or -1 for a socket of its own (above): the last
// known empty; with none, -1
// while the set has fewer idle sockets than transports open and `spare`
// is asked for; else the newest, drained.
int take_idle(udp_set* set, std::size_t family, bool spare)
{
    std::vector<int>& empty = set->empty[family];
    if (!empty.empty()) {
        const int fd = empty.back();
        empty.pop_back();
        return fd;
    }
    std::vector<int>& idle = set->idle[family];
    if (spare && idle_sockets(set) < set->sockets)
        return -1;
    while (!idle.empty()) {
        const int fd = idle.back();
        idle.pop_back();
        if (drain_idle(set, fd))
            return fd;
        set->slots[static_cast<std::size_t>(fd)].idle = false;
        close(fd);
    }
    return -1;
}

std::uint64_t key_of(const udp_transport* t)
{
    return static_cast<std::uint64_t>(t->tag) << 32 | static_cast<std::uint32_t>(t->fd);
}

// The slot of the socket an event of the set was collected for, or null
// if that socket has been closed since (its descriptor may be another's
// already).
udp_slot* slot_of(udp_set* set, const epoll_event& ev)
{
    const auto fd = static_cast<std::uint32_t>(ev.data.u64);
    if (fd >= set->slots.size() ||
        set->slots[fd].tag != static_cast<std::uint32_t>(ev.data.u64 >> 32))
        return nullptr;
    return &set->slots[fd];
}

void drain(udp_set* set);

void on_prepare(uv_prepare_t* h)
{
    auto* handles = static_cast<udp_set_handles*>(h->data);
    handles->polling = true;
    drain(handles->set);
}

void on_check(uv_check_t* h)
{
    auto* handles = static_cast<udp_set_handles*>(h->data);
    handles->polling = false;
    // What the poll's callbacks made due is delivered now; what comes due
    // from here on, before the prepare handle next runs.
    uv_idle_stop(&handles->idle);
    drain(handles->set);
}

// Its being active is all it does: the check handle delivers.
void on_idle(uv_idle_t* /*h*/) {}

// Puts t at the tail of the set's list, once, and has the loop deliver it.
void list_due(udp_transport* t)
{
    udp_set* set = t->set;
    if (t->listed)
        return;
    t->listed = true;
    STAILQ_INSERT_TAIL(&set->due, t, due_link);
    set->due_count++;
    udp_set_handles* handles = set->handles;
    assert(handles != nullptr);
    // The list is not empty from here until a drain empties it: the poll
    // handle keeps the loop running the whole time.
    uv_ref(reinterpret_cast<uv_handle_t*>(&handles->poll));
    // Due after the prepare handle ran (from a callback of its own drain,
    // or of another prepare handle after it): the loop must not block in
    // the poll that follows. Due while it polls, the check handle comes
    // next anyway and stops the idle handle before the loop next decides
    // how long to block.
    if (handles->polling)
        uv_idle_start(&handles->idle, on_idle);
}

// The socket's events in the set: it joins the set with its first send.
int watch(udp_transport* t, std::uint32_t events)
{
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = key_of(t);
    if (epoll_ctl(t->set->epfd, t->watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, t->fd, &ev) != 0)
        return -errno;
    t->watched = true;
    t->room_watched = (events & EPOLLOUT) != 0;
    return 0;
}

// Waits for room in the socket's buffer, or no longer; a wait the set
// refuses is no wait, so that nothing sends for it later.
int wait_for_room(udp_transport* t, bool wait)
{
    const int rc = watch(t, EPOLLIN | (wait ? EPOLLOUT : 0U));
    if (rc == 0 || !wait)
        t->waiting_room = wait;
    return rc;
}

// One send of the query, now, also for one asked for while it waited
// for room. A send taken stays `sending` until the drain reports it:
// `sent`, or its error. The socket joins the set after its first send, as
// the server starts on the query: a reply already queued then is reported
// by the add itself.
int send_now(udp_transport* t)
{
    t->sending = true;
    ssize_t n;
    do
        n = send(t->fd, t->query, t->query_len, 0);
    while (n < 0 && errno == EINTR);
    const int error = n < 0 ? errno : 0;
    if (error == EAGAIN || error == EWOULDBLOCK) {
        const int rc = wait_for_room(t, true);
        if (rc < 0)
            t->sending = false;
        return rc;
    }
    if (error == 0)
        t->sent_due = true;
    else
        t->error_due = -error;
    if (!t->watched) {
        // Unwatched, the socket would never say what it reads: the phase
        // is broken, after the `sent` of a send that went out.
        const int rc = watch(t, EPOLLIN);
        if (rc < 0 && t->error_due == 0)
            t->error_due = rc;
    }
    list_due(t);
    return 0;
}

// A send of the query, standing also for one asked for earlier: the owner
// may start one from inside `sent`, before the drain looks at send_again.
int start_send(udp_transport* t)
{
    t->send_again = false;
    return send_now(t);
}

// The socket is readable, or has an error for us: datagrams read one at a
// time and handed over while the socket stays open, until none is queued
// or udp_set_reads are read (the level-triggered set tells again). A reply
// mostly ends the query and closes the socket: one read, then, and no
// read that finds nothing.
void read_queued(udp_transport* t)
{
    udp_set* set = t->set;
    for (std::size_t i = 0; i < udp_set_reads && t->open; ++i) {
        ssize_t n;
        do
            n = recv(t->fd, set->rbuf, sizeof set->rbuf, MSG_TRUNC);
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                t->events->error(t->owner, -errno);
            return;
        }
        if (static_cast<std::size_t>(n) > sizeof set->rbuf) {
            t->events->dropped(t->owner);
            continue;
        }
        t->events->datagram(t->owner, set->rbuf, static_cast<std::size_t>(n));
    }
}

// What the set says of one of its sockets, served: room for a send that
// waits for it, then what is queued to read.
void serve(udp_transport* t, std::uint32_t events)
{
    if ((events & EPOLLOUT) != 0 && t->waiting_room) {
        int rc = wait_for_room(t, false);
        if (rc == 0)
            rc = send_now(t);
        if (rc < 0)
            t->events->error(t->owner, rc);
        if (!t->open)
            return;
    }
    if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0)
        read_queued(t);
}

void on_ready(uv_poll_t* h, int /*status*/, int /*events*/)
{
    udp_set* set = static_cast<udp_set_handles*>(h->data)->set;
    if (set->sockets == 1 && idle_sockets(set) == 0) {
        // The set is ready only when its one socket is: that socket is
        // served without asking the set which (a read that finds nothing
        // costs what asking would). The set, polled next, is ready again
        // only if the socket still is.
        serve(LIST_FIRST(&set->open), EPOLLIN | EPOLLOUT);
        return;
    }
    epoll_event* const ready = static_cast<udp_set_handles*>(h->data)->ready;
    set->batches++;
    int n;
    do
        n = epoll_wait(set->epfd, ready, set->batch, 0);
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        // Only a fault of the program's own (the set's descriptor gone).
        std::perror("udp_set: epoll_wait");
        std::abort();
    }
    // The idle sockets with something queued since their last query,
    // read and dropped before any callback runs, or the set stays ready
    // for them. Every other idle socket was found empty; if the batch
    // holds all that were ready, each idle socket is known empty now.
    for (int i = 0; i < n; ++i) {
        const udp_slot* slot = slot_of(set, ready[i]);
        const auto fd = static_cast<int>(static_cast<std::uint32_t>(ready[i].data.u64));
        if (slot != nullptr && slot->idle && !drain_idle(set, fd))
            forget_idle(set, fd);
    }
    if (n < set->batch)
        for (std::size_t f = 0; f < 2; ++f) {
            set->empty[f].insert(set->empty[f].end(), set->idle[f].begin(), set->idle[f].end());
            set->idle[f].clear();
        }
    for (int i = 0; i < n; ++i) {
        // Closed since this batch was taken, by a callback of an event
        // before it; gone; idle since (its event was its last query's: one
        // that holds something is reported again); or given to its new
        // query since this batch was taken.
        const udp_slot* slot = slot_of(set, ready[i]);
        if (slot == nullptr || slot->t == nullptr || slot->idle || slot->given == set->batches)
            continue;
        serve(slot->t, ready[i].events);
    }
}

void on_handle_closed(uv_handle_t* h)
{
    auto* handles = static_cast<udp_set_handles*>(h->data);
    if (--handles->open == 0)
        delete handles;
}

// Its handles close, then its epoll set.
void set_close(udp_set* set)
{
    udp_set_handles* handles = set->handles;
    uv_close(reinterpret_cast<uv_handle_t*>(&handles->poll), on_handle_closed);
    uv_close(reinterpret_cast<uv_handle_t*>(&handles->prepare), on_handle_closed);
    uv_close(reinterpret_cast<uv_handle_t*>(&handles->check), on_handle_closed);
    uv_close(reinterpret_cast<uv_handle_t*>(&handles->idle), on_handle_closed);
    close(set->epfd);
    set->epfd = -1;
    set->handles = nullptr;
}

// Makes the epoll set and its handles for the first socket.
int set_open(udp_set* set)
{
    const int epfd = epoll_create1(EPOLL_CLOEXEC);
    if (epfd < 0)
        return -errno;
    auto* handles = new udp_set_handles;
    handles->set = set;
    handles->open = 0;
    int rc = uv_poll_init(set->loop, &handles->poll, epfd);
    if (rc < 0) {
        delete handles;
        close(epfd);
        return rc;
    }
    handles->poll.data = handles;
    handles->open++;
    uv_prepare_init(set->loop, &handles->prepare);
    handles->prepare.data = handles;
    uv_prepare_start(&handles->prepare, on_prepare);
    uv_unref(reinterpret_cast<uv_handle_t*>(&handles->prepare));
    uv_check_init(set->loop, &handles->check);
    handles->check.data = handles;
    uv_check_start(&handles->check, on_check);
    uv_unref(reinterpret_cast<uv_handle_t*>(&handles->check));
    uv_idle_init(set->loop, &handles->idle);
    handles->idle.data = handles;
    handles->polling = true;
    handles->open += 3;
    set->epfd = epfd;
    set->handles = handles;
    rc = uv_poll_start(&handles->poll, UV_READABLE, on_ready);
    if (rc < 0)
        set_close(set);
    return rc;
}

// Delivers the events that were due when it was called, each transport's
// in order; those that its callbacks make due wait for the next drain,
// before or after the loop's next poll, as a send's completion would.
// One event of a transport at a time, the transport put back at the tail
// for the next, so that `closed`, after which the owner may reuse it,
// comes only once nothing else of it is due and it is nowhere in the list.
void drain(udp_set* set)
{
    // Those listed now are the first due_count; only a drain takes one out.
    for (std::size_t n = set->due_count; n > 0; --n) {
        udp_transport* t = STAILQ_FIRST(&set->due);
        STAILQ_REMOVE_HEAD(&set->due, due_link);
        set->due_count--;
        t->listed = false;
        if (t->sent_due) {
            t->sent_due = false;
            t->sending = false;
            t->events->sent(t->owner);
            // The owner may have closed the transport from inside `sent`.
            if (t->send_again && t->open) {
                const int rc = start_send(t);
                if (rc < 0)
                    t->events->error(t->owner, rc);
            }
        } else if (t->error_due != 0) {
            const int error = t->error_due;
            t->error_due = 0;
            t->sending = false;
            if (t->open)
                t->events->error(t->owner, error);
        } else if (t->closed_due) {
            t->closed_due = false;
            t->events->closed(t->owner);
            continue; // t may be the owner's to reuse already
        }
        if (t->sent_due || t->error_due != 0 || t->closed_due)
            list_due(t);
    }
    // The owner may have closed the set from inside `closed`
    // (udp_set_close_idle) and made it again for a socket since.
    if (!STAILQ_EMPTY(&set->due) || set->handles == nullptr)
        return;
    uv_idle_stop(&set->handles->idle);
    // Nothing of the set keeps the loop running now; it stays open for
    // the sockets to come until udp_set_close_idle.
    if (set->sockets == 0)
        uv_unref(reinterpret_cast<uv_handle_t*>(&set->handles->poll));
}

// t, open on its socket, joins the set's open sockets (which keep the
// loop running).
void join_open(udp_set* set, udp_transport* t)
{
    t->open = true;
    if (set->sockets++ == 0)
        uv_ref(reinterpret_cast<uv_handle_t*>(&set->handles->poll));
    LIST_INSERT_HEAD(&set->open, t, open_link);
}

} // namespace

void udp_set_init(udp_set* set, uv_loop_t* loop)
{
    set->loop = loop;
    LIST_INIT(&set->open);
    STAILQ_INIT(&set->due);
}

void udp_set_close_idle(udp_set* set)
{
    if (set->handles != nullptr && set->sockets == 0 && STAILQ_EMPTY(&set->due)) {
        close_idle_sockets(set);
        set_close(set);
    }
}

int udp_transport_open(udp_transport* t, udp_set* set, const sockaddr* server,
                       const unsigned char* query, std::size_t query_len,
                       const udp_transport_events* events, void* owner)
{
    t->events = events;
    t->owner = owner;
    t->set = set;
    t->query = query;
    t->query_len = query_len;
    t->server = server;
    t->fd = -1;
    t->open = false;
    t->sending = false;
    t->send_again = false;
    t->waiting_room = false;
    t->sent_due = false;
    t->error_due = 0;
    t->closed_due = false;
    t->listed = false;
    // An idle socket, empty: it is in the set's epoll set already, under
    // the tag it was made with.
    const std::size_t family = family_of(server);
    const bool renewed = set->mode == udp_sockets::renewed;
    int fd = renewed ? take_idle(set, family, true) : -1;
    if (fd < 0) {
        fd = socket(server->sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            // No spare to be made: an idle socket after all, if there is one.
            const int error = errno;
            if (!renewed || (fd = take_idle(set, family, false)) < 0)
                return -error;
        } else {
            if (set->epfd < 0) {
                const int rc = set_open(set);
                if (rc < 0) {
                    close(fd);
                    return rc;
                }
            }
            if (static_cast<std::size_t>(fd) >= set->slots.size())
                set->slots.resize(static_cast<std::size_t>(fd) + 1, udp_slot{});
            udp_slot& made = set->slots[static_cast<std::size_t>(fd)];
            made.tag = ++set->tags;
            made.idle = false; // in the epoll set from its first send on
        }
    }
    udp_slot& slot = set->slots[static_cast<std::size_t>(fd)];
    t->fd = fd;
    t->tag = slot.tag;
    t->watched = slot.idle;  // an idle socket is in the epoll set already
    t->room_watched = false; // an idle one reads only, or it was not kept
    slot.t = t;
    slot.given = set->batches;
    slot.idle = false;
    join_open(set, t);
    return connect(fd, server, length_of(server)) == 0 ? 0 : -errno;
}

int udp_transport_send(udp_transport* t)
{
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
    udp_set* set = t->set;
    t->open = false;
    t->send_again = false;
    if (t->waiting_room) {
        t->waiting_room = false;
        t->sending = false;
    }
    udp_slot& slot = set->slots[static_cast<std::size_t>(t->fd)];
    slot.t = nullptr;
    // Kept only in the epoll set for reading alone: a socket still waiting
    // for room, or never in it, is closed; so is one the set failed to stop
    // watching for room, which would be ready on every round.
    const std::size_t family = family_of(t->server);
    std::vector<int>& stack = set->idle[family];
    bool keep = set->mode == udp_sockets::renewed && t->watched && !t->room_watched &&
                stack.size() + set->empty[family].size() < udp_set_idle_max;
    if (keep) {
        sockaddr unspec{};
        unspec.sa_family = AF_UNSPEC;
        keep = connect(t->fd, &unspec, sizeof unspec) == 0;
    }
    if (keep) {
        slot.idle = true;
        stack.push_back(t->fd);
    } else {
        close(t->fd);
    }
    t->fd = -1;
    set->sockets--;
    LIST_REMOVE(t, open_link);
    t->closed_due = true;
    list_due(t);
    return true;
}
