// SPDX-License-Identifier: BSD-2-Clause
#include "live/outnet/tcp_pool.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <uv.h>

#include "live/dns/dns_layout.h"
#include "live/dns/dns_match.h"
#include "live/dns/dns_query.h"
#include "live/outnet/random.h"
#include "live/outnet/tcp_transport.h"

namespace {

tcp_connection* connection_of(void* owner)
{
    return static_cast<tcp_connection*>(owner);
}

void maybe_release_connection(tcp_connection* c)
{
    if (c->handles == 0)
        delete c;
}

void on_idle_closed(uv_handle_t* h)
{
    tcp_connection* c = connection_of(h->data);
    c->handles--;
    maybe_release_connection(c);
}

void on_connection_closed(void* owner)
{
    tcp_connection* c = connection_of(owner);
    c->outnet->count.open_sockets--;
    c->handles--;
    maybe_release_connection(c);
}

void dispatch(outside_network* outnet, const std::string& pool);

void close_handles(tcp_connection* c)
{
    retire(c);
    c->closing = true;
    if (c->counted)
        c->outnet->tcp[c->pool].open--;
    c->counted = false;
    c->outnet->count.tcp_reads += c->t.reads;
    if (c->t.tls != nullptr) {
        c->outnet->count.tls_handshakes += c->t.link.completed ? 1 : 0;
        c->outnet->count.tls_resumed += c->t.link.resumed ? 1 : 0;
    }
    uv_timer_stop(&c->idle);
    uv_close(reinterpret_cast<uv_handle_t*>(&c->idle), on_idle_closed);
    tcp_transport_close(&c->t);
}

// Closes c's handles; the queries still on it are the caller's to end or
// move. Queries waiting in the pool may then take a new connection.
void close_connection(tcp_connection* c)
{
    if (c->closing)
        return;
    close_handles(c);
    dispatch(c->outnet, c->pool);
}

void on_idle(uv_timer_t* timer)
{
    tcp_connection* c = connection_of(timer->data);
    if (c->open.empty())
        close_connection(c);
}

// With no query on it, c waits for its idle time (unreferenced, so that
// it alone does not keep the loop running), or closes at once if it is
// out of its pool; with a query, it is referenced and no timer runs.
void check_idle(tcp_connection* c)
{
    if (c->closing)
        return;
    auto* tcp = reinterpret_cast<uv_handle_t*>(&c->t.tcp);
    auto* idle = reinterpret_cast<uv_handle_t*>(&c->idle);
    if (!c->open.empty()) {
        uv_timer_stop(&c->idle);
        uv_ref(tcp);
        uv_ref(idle);
        return;
    }
    if (!c->usable) {
        close_connection(c);
        return;
    }
    uv_timer_start(&c->idle, on_idle, c->idle_ms, 0);
    uv_unref(tcp);
    uv_unref(idle);
}

// A query's write is tagged with its ID, and with this bit while it is
// the message sent once more after the server ended a connection: the
// write counts as a resend when it has gone, also if its query has left.
constexpr std::uint32_t resend_tag = 1u << 16;

// Puts sq on c under an ID that no query on c has had (drawn afresh if
// need be; the name keeps its case), its message written now or once
// connected. Returns 0 or a libuv error.
int put_on(tcp_connection* c, serviced_query* sq)
{
    while (c->sent.count(sq->id) != 0)
        sq->id = random_id(&sq->outnet->random);
    unsigned char cookie[dns_cookie_max];
    const std::size_t cookie_len =
        sq->edns ? outnet_cookie_option(&sq->upstream->cookie, uv_now(c->outnet->loop), cookie) : 0;
    const std::vector<unsigned char> m =
        dns_make_tcp_query(sq->question, sq->id, sq->edns, c->t.tls != nullptr,
                           sq->outnet->dnssec_ok, cookie, cookie_len);
    const std::uint32_t tag = sq->id | (sq->tcp_resend_due ? resend_tag : 0);
    const int rc = m.empty() ? UV_EINVAL : tcp_transport_write(&c->t, m.data(), m.size(), tag);
    if (rc < 0)
        return rc;
    c->open.emplace(sq->id, sq);
    c->sent.emplace(sq->id, sq->question);
    sq->conn = c;
    sq->cookie_sent = cookie_len != 0;
    sq->tcp_written = false;
    sq->tcp_mark = c->t.messages;
    if (c->sent.size() >= outnet_tcp_max_carried)
        retire(c);
    check_idle(c);
    return 0;
}

// Takes sq off its connection, if it is on one; c stays for the others.
void take_off(serviced_query* sq)
{
    tcp_connection* c = sq->conn;
    if (c == nullptr)
        return;
    c->open.erase(sq->id);
    sq->conn = nullptr;
    check_idle(c);
}

// Ends or moves on every query open on c, one at a time: a callback may
// stop others, which only takes them off `open`.
template <typename Each>
void each_open(tcp_connection* c, const Each& each)
{
    while (!c->open.empty()) {
        serviced_query* sq = c->open.begin()->second;
        c->open.erase(c->open.begin());
        sq->conn = nullptr;
        each(sq);
    }
}

// A message on c: the reply to the query open under its ID, a late reply
// to one that has left, or one that matches nothing sent on c (counted
// toward the hostile-peer bound, as is a reply that says nothing usable,
// and a second message for one query: a copy of its reply).
void on_connection_message(void* owner, const unsigned char* msg, std::size_t len)
{
    tcp_connection* c = connection_of(owner);
    outnet_counters& n = c->outnet->count;
    n.tcp_messages++;
    const std::uint16_t id =
        len >= dns_header_size ? static_cast<std::uint16_t>(msg[0] << 8 | msg[1]) : 0;
    const auto open = len >= dns_header_size ? c->open.find(id) : c->open.end();
    bool used = false;
    if (open != c->open.end()) {
        int keepalive = -1;
        used = c->outnet->tcp_events->reply(open->second, msg, len, &keepalive);
        c->replies += used ? 1 : 0;
        if (used)
            c->answered.insert(id);
        // The reply has ended its query (and started the idle timer if
        // it was the last): the server's timeout takes effect from here.
        if (used && keepalive >= 0) {
            c->idle_ms = static_cast<unsigned>(keepalive) * dns_keepalive_unit_ms;
            check_idle(c);
        }
    } else {
        const auto sent = len >= dns_header_size ? c->sent.find(id) : c->sent.end();
        if (sent != c->sent.end() && dns_match(msg, len, id, sent->second) == dns_verdict::reply &&
            c->answered.insert(id).second) {
            n.tcp_late_replies++;
            return;
        }
        n.bad_replies++;
    }
    if (used || c->closing || ++c->unmatched <= outnet_tcp_max_unmatched)
        return;
    close_connection(c);
    const tcp_pool_events* events = c->outnet->tcp_events;
    each_open(c, [events](serviced_query* sq) {
        events->failed(sq, UV_EPROTO, outnet_cause::hostile_peer);
    });
}

void on_connection_written(void* owner, std::uint32_t tag)
{
    tcp_connection* c = connection_of(owner);
    c->outnet->count.tcp_queries++; // also one whose query has left since
    c->outnet->count.tcp_resent += (tag & resend_tag) != 0 ? 1 : 0;
    const auto open = c->open.find(static_cast<std::uint16_t>(tag));
    if (open != c->open.end()) {
        open->second->tcp_written = true;
        open->second->tcp_resend_due = false;
    }
}

// The connection broke. What the server did (a clean close, EOF between
// messages, a reset, or a TLS handshake it cut short) sends each query
// written on it once more, alone on a connection, and moves each query
// never written to another connection once: it was never sent, so it has
// not spent its one resend. A certificate that did not verify ends every
// query on it; anything else ends each query with its cause (an error
// while connecting is met in the making of the connection). Failures met
// in placing them again are delivered from the loop.
void on_connection_error(void* owner, int error)
{
    tcp_connection* c = connection_of(owner);
    const bool opening = c->t.step == tcp_step::connecting;
    const bool handshake = error == tls_error_handshake;
    const bool by_server = !opening && ((error == UV_EOF && tcp_transport_partial(&c->t) == 0) ||
                                        error == UV_ECONNRESET || error == UV_EPIPE);
    const tcp_pool_events* events = c->outnet->tcp_events;
    close_connection(c);
    each_open(c, [events, error, opening, handshake, by_server](serviced_query* sq) {
        if (error == tls_error_certificate) {
            events->failed(sq, error, outnet_cause::tls_certificate);
        } else if (!sq->tcp_written && !sq->tcp_moved &&
                   (by_server || handshake || error == UV_EOF)) {
            sq->tcp_moved = true;
            tcp_assign(sq);
        } else if (sq->tcp_written && !sq->tcp_resent && by_server) {
            sq->tcp_resent = true;
            sq->tcp_resend_due = true;
            tcp_assign(sq);
        } else {
            events->failed(sq, error, outnet_cause_of(error, opening));
        }
    });
}

const tcp_transport_events connection_events = {on_connection_message, on_connection_written,
                                                on_connection_error, on_connection_closed};

// A new connection in the pool, connecting; null with `*error` set if
// it could not be made (its handles then close on their own).
tcp_connection* open_connection(outside_network* outnet, const std::string& pool,
                                const sockaddr_storage& server, int* error)
{
    auto* c = new tcp_connection{};
    c->outnet = outnet;
    c->pool = pool;
    c->server = server;
    c->idle_ms = outnet->tcp_idle_ms;
    uv_timer_init(outnet->loop, &c->idle);
    c->idle.data = c;
    c->handles = 1;
    const auto dot = outnet->dot.find(pool);
    const int rc = tcp_transport_open(
        &c->t, outnet->loop, reinterpret_cast<const sockaddr*>(&server), &connection_events, c,
        dot != outnet->dot.end() ? &dot->second : nullptr);
    if (c->t.open) {
        c->handles++;
        outnet->count.open_sockets++;
    }
    outnet->count.tcp_connections++;
    if (rc < 0) {
        c->usable = false;
        close_handles(c);
        *error = rc;
        return nullptr;
    }
    outnet_tcp_pool& p = outnet->tcp[pool];
    p.connections.push_back(c);
    c->counted = true;
    p.most = std::max(p.most, ++p.open);
    return c;
}

// sq's server's entry in outnet->tcp, its name the key: the server's name
// is formatted once a serviced query. (A map's entries stay put.)
std::map<std::string, outnet_tcp_pool>::value_type& pool_of(serviced_query* sq)
{
    if (sq->tcp_pool == nullptr)
        sq->tcp_pool = &*sq->outnet->tcp.try_emplace(outnet_server_name(server_of(sq))).first;
    return *sq->tcp_pool;
}

// Puts sq on a connection of its server's pool, or on a new one if the
// pool may have another (the connections that drain count): a query sent
// once more after the server closed on it goes alone on one that carries
// nothing, which then takes no other; any other query goes on one with
// room, one that has brought a reply first. Returns 1 if it did, 0 if
// there was no room, or a libuv error; a connection that fails to take
// the query takes no more. Calls back no one.
int place(serviced_query* sq)
{
    outside_network* outnet = sq->outnet;
    const auto& [pool, p] = pool_of(sq);
    tcp_connection* on = nullptr;
    for (tcp_connection* c : p.connections) {
        if (sq->tcp_resent ? !c->open.empty() : c->open.size() >= outnet_tcp_max_pipelined)
            continue;
        if (on == nullptr || (c->replies != 0 && on->replies == 0))
            on = c;
    }
    if (on == nullptr) {
        if (p.open >= outnet_tcp_max_connections)
            return 0;
        int error = 0;
        on = open_connection(outnet, pool, sq->server, &error);
        if (on == nullptr)
            return error;
    }
    const int rc = put_on(on, sq);
    if (rc < 0) {
        if (on->open.empty())
            close_handles(on);
        else
            retire(on);
        return rc;
    }
    if (sq->tcp_resent)
        retire(on);
    return 1;
}

// Queries waiting in the pool, in order, as long as there is room; their
// failures are delivered from the loop, for this runs inside a stop too.
// A query sent once more needs a connection that carries nothing: while
// there is none, it keeps its place and those after it that fit on a
// connection with room go; a query that finds no room stops the round.
void dispatch(outside_network* outnet, const std::string& pool)
{
    auto& waiting = outnet->tcp[pool].waiting;
    for (std::size_t i = 0; i < waiting.size();) {
        serviced_query* sq = waiting[i];
        const int rc = place(sq);
        if (rc == 0 && !sq->tcp_resent)
            return;
        if (rc == 0) {
            ++i;
            continue;
        }
        waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i));
        sq->tcp_waiting = false;
        if (rc < 0)
            sq->outnet->tcp_events->failed_later(sq, rc);
    }
}

} // namespace

void retire(tcp_connection* c)
{
    if (!c->usable)
        return;
    c->usable = false;
    auto& v = c->outnet->tcp[c->pool].connections;
    v.erase(std::remove(v.begin(), v.end(), c), v.end());
}

void tcp_assign(serviced_query* sq)
{
    const int rc = place(sq);
    if (rc < 0) {
        sq->outnet->tcp_events->failed_later(sq, rc);
        return;
    }
    if (rc == 0) {
        sq->tcp_waiting = true;
        sq->outnet->count.tcp_waits++;
        pool_of(sq).second.waiting.push_back(sq);
    }
}

void tcp_leave(serviced_query* sq)
{
    if (sq->tcp_waiting) {
        auto& waiting = pool_of(sq).second.waiting;
        waiting.erase(std::find(waiting.begin(), waiting.end(), sq));
        sq->tcp_waiting = false;
        return;
    }
    tcp_connection* c = sq->conn;
    take_off(sq);
    if (c != nullptr && !c->closing)
        dispatch(sq->outnet, c->pool);
}

void tcp_close_idle(outside_network* outnet)
{
    for (auto& [name, pool] : outnet->tcp) {
        const std::vector<tcp_connection*> all = pool.connections;
        for (tcp_connection* c : all)
            if (c->open.empty())
                close_connection(c);
    }
}

std::size_t outnet_tcp_connections(const outside_network* outnet)
{
    std::size_t n = 0;
    for (const auto& [name, pool] : outnet->tcp)
        n += pool.connections.size();
    return n;
}

std::string outnet_tcp_check(const outside_network* outnet)
{
    for (const auto& [name, p] : outnet->tcp) {
        const std::string at = name + ": ";
        if (p.open > outnet_tcp_max_connections || p.most > outnet_tcp_max_connections)
            return at + "more connections than the bound";
        if (p.connections.size() > p.open)
            return at + "more connections taking queries than counted";
        bool room = false;
        bool empty = false;
        for (const tcp_connection* c : p.connections) {
            if (!c->usable || !c->counted || c->closing || c->pool != name)
                return at + "a connection in the pool that takes no queries";
            for (const auto& [id, sq] : c->open)
                if (sq->conn != c || sq->phase != query_phase::tcp || sq->tcp_waiting)
                    return at + "a query on a connection that is not its own";
            room = room || c->open.size() < outnet_tcp_max_pipelined;
            empty = empty || c->open.empty();
        }
        if (!p.waiting.empty() && p.open < outnet_tcp_max_connections)
            return at + "a query waits for room below the bound";
        for (const serviced_query* sq : p.waiting) {
            if (!sq->tcp_waiting || sq->conn != nullptr || sq->phase != query_phase::tcp)
                return at + "a query in the queue that does not wait";
            if (sq->tcp_resent ? empty : room)
                return at + "a query waits for room that a connection has";
        }
    }
    return "";
}
