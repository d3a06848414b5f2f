// SPDX-License-Identifier: BSD-2-Clause
#include "live/outnet/outside_network_live.h"

#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "live/dns/dns_layout.h"
#include "live/dns/dns_match.h"
#include "live/dns/dns_name.h"
#include "live/dns/dns_query.h"
#include "live/dns/dns_reply_walk.h"
#include "live/dns/dns_wire.h"
#include "live/outnet/delay.h"
#include "live/outnet/internal.h"
#include "live/outnet/queries.h"
#include "live/outnet/random.h"
#include "live/outnet/servers.h"
#include "live/outnet/sockaddr_parts.h"
#include "live/outnet/tcp_transport.h"
#include "live/outnet/udp_transport.h"

// Released records wait in the component's pool poisoned, so that
// AddressSanitizer still catches a use after release until the record is
// taken again.
#if defined(__SANITIZE_ADDRESS__)
#define OUTNET_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OUTNET_ASAN 1
#endif
#endif
#ifdef OUTNET_ASAN
#include <sanitizer/asan_interface.h>
#define OUTNET_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define OUTNET_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define OUTNET_POISON(p, n) static_cast<void>(0)
#define OUTNET_UNPOISON(p, n) static_cast<void>(0)
#endif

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

namespace {

serviced_query* query_of(void* owner)
{
    return static_cast<serviced_query*>(owner);
}

const sockaddr* server_of(const serviced_query* sq)
{
    return reinterpret_cast<const sockaddr*>(&sq->server);
}

// Records kept at most in the pool: more than are ever open at once in
// the program's runs, few enough not to hold memory after a burst.
constexpr std::size_t pool_most = 1024;

void free_record(serviced_query* sq)
{
    OUTNET_UNPOISON(sq, sizeof *sq);
    delete sq;
}

void index_waiters(serviced_query* sq);

// A record for a new serviced query, from the pool when it has one, with
// every field of its last use set again. Its vectors and strings keep their
// storage; its receive buffer is the component's.
serviced_query* new_record(outside_network* outnet)
{
    serviced_query* sq = nullptr;
    if (outnet->pool.empty()) {
        sq = new serviced_query;
    } else {
        sq = outnet->pool.back().release();
        outnet->pool.pop_back();
        OUTNET_UNPOISON(sq, sizeof *sq);
    }
    sq->outnet = outnet;
    sq->edns = true;
    sq->plain_due = false;
    sq->waiters.clear();
    index_waiters(sq); // none: the index dropped
    sq->joined = 0;
    sq->phase = query_phase::udp;
    sq->retransmitted = false;
    sq->delivering = false;
    sq->handles = 0;
    sq->pending_error = 0;
    sq->sends = 0;
    sq->queue = -1;
    sq->queue_prev = nullptr;
    sq->queue_next = nullptr;
    sq->udp.open = false;
    sq->udp.sending = false;
    sq->udp.send_again = false;
    sq->conn = nullptr;
    sq->tcp_pool = nullptr;
    sq->tcp_waiting = false;
    sq->tcp_written = false;
    sq->tcp_resent = false;
    sq->tcp_resend_due = false;
    sq->tcp_moved = false;
    sq->tcp_mark = 0;
    return sq;
}

// Slots up to which a stop looks at each: past them, `slot_of` is kept.
constexpr std::size_t outnet_indexed_slots = 8;

// Makes slot_of anew from the slots, or drops it while they are few.
void index_waiters(serviced_query* sq)
{
    const auto& w = sq->waiters;
    // (Clearing an empty map still wipes its buckets.)
    if (!sq->slot_of.empty())
        sq->slot_of.clear();
    sq->indexed = w.size() > outnet_indexed_slots;
    if (!sq->indexed)
        return;
    for (std::size_t i = 0; i < w.size(); ++i)
        if (w[i].cb != nullptr)
            sq->slot_of.emplace(w[i].cb_arg, i);
}

void join(serviced_query* sq, outnet_reply_cb cb, void* cb_arg, std::uint64_t token)
{
    sq->waiters.push_back({cb, cb_arg, token, false});
    sq->joined++;
    if (sq->indexed)
        sq->slot_of.emplace(cb_arg, sq->waiters.size() - 1);
    else if (sq->waiters.size() > outnet_indexed_slots)
        index_waiters(sq);
}

// The slot of the earliest joined of the waiters with this cb_arg not yet
// stopped, if it joined twice, taken out of slot_of; waiters.size() if
// there is none.
std::size_t take_slot(serviced_query* sq, void* cb_arg)
{
    std::uint64_t& steps = sq->outnet->count.waiter_steps;
    if (!sq->indexed) {
        for (std::size_t i = 0; i < sq->waiters.size(); ++i) {
            steps++;
            if (sq->waiters[i].cb != nullptr && sq->waiters[i].cb_arg == cb_arg)
                return i;
        }
        return sq->waiters.size();
    }
    const auto range = sq->slot_of.equal_range(cb_arg);
    auto first = range.first;
    for (auto it = range.first; it != range.second; ++it) {
        steps++;
        if (it->second < first->second)
            first = it;
    }
    if (first == range.second)
        return sq->waiters.size();
    const std::size_t slot = first->second;
    sq->slot_of.erase(first);
    return slot;
}

// Drops the empty slots; not while the end is being delivered.
void compact_waiters(serviced_query* sq)
{
    auto& w = sq->waiters;
    sq->outnet->count.waiter_steps += w.size();
    w.erase(std::remove_if(w.begin(), w.end(),
                           [](const serviced_query::waiter& x) { return x.cb == nullptr; }),
            w.end());
    index_waiters(sq);
}

void maybe_release(serviced_query* sq)
{
    if (sq->phase != query_phase::ended || sq->handles != 0 || sq->joined != 0 || sq->delivering)
        return;
    outside_network* outnet = sq->outnet;
    if (--outnet->count.open_queries == 0)
        close_queues(outnet);
    if (outnet->pool.size() >= pool_most) {
        delete sq;
        return;
    }
    outnet->pool.emplace_back(sq, free_record);
    OUTNET_POISON(sq, sizeof *sq);
}

void tcp_leave(serviced_query* sq);

// No new waiter joins, nothing more is read, the handles close; over TCP
// the connection or the pool forgets it.
void close_query(serviced_query* sq)
{
    if (sq->phase == query_phase::ended)
        return;
    const bool tcp = sq->phase == query_phase::tcp;
    sq->phase = query_phase::ended;
    if (sq->keyed)
        table_erase(sq->outnet->open, sq);
    sq->keyed = false;
    queue_leave(sq);
    sq->handles += udp_transport_close(&sq->udp) ? 1 : 0;
    if (tcp)
        tcp_leave(sq);
}

// Delivers the end once to every waiter joined, each at most once, while
// callbacks stop waiters (any of them) and join others elsewhere.
void end_query(serviced_query* sq, const outnet_result& r)
{
    if (sq->phase == query_phase::ended)
        return;
    outnet_counters& c = sq->outnet->count;
    outnet_server_counters& per = *sq->per_server;
    per.replies += r.status == outnet_status::answer ? 1 : 0;
    per.timeouts += r.status == outnet_status::timeout ? 1 : 0;
    per.failures +=
        r.status == outnet_status::server_failure || r.status == outnet_status::socket_error ? 1
                                                                                             : 0;
    switch (r.status) {
    case outnet_status::answer:
    case outnet_status::server_failure:
        c.replies++;
        c.tcp_replies += sq->phase == query_phase::tcp ? 1 : 0;
        break;
    case outnet_status::timeout:
        c.timeouts++;
        (sq->phase == query_phase::tcp ? c.tcp_timeouts : c.udp_timeouts)++;
        break;
    case outnet_status::socket_error:
        c.socket_errors++;
        c.by_cause[static_cast<std::size_t>(r.cause)]++;
        break;
    }
    close_query(sq);
    // No waiter joins from here on (the record has left outnet->open), so
    // the slots stay where they are; a callback's stop only empties one.
    sq->delivering = true;
    for (std::size_t i = 0; i < sq->waiters.size(); ++i) {
        serviced_query::waiter& w = sq->waiters[i];
        c.waiter_steps++;
        if (w.cb == nullptr || w.delivered)
            continue;
        w.delivered = true;
        const outnet_reply_cb cb = w.cb;
        void* const arg = w.cb_arg;
        const std::uint64_t token = w.token;
        c.delivered++;
        cb(sq, arg, token, &r);
    }
    sq->delivering = false;
    compact_waiters(sq);
    maybe_release(sq);
}

void fail(serviced_query* sq, int error, bool opening = false)
{
    end_query(sq, {outnet_status::socket_error, 0, 0, error, outnet_cause_of(error, opening)});
}

// An error met inside a call of the caller's (outnet_serviced_query,
// outnet_serviced_query_stop) or of the component's own that may run in
// one (placing a query on a connection): delivered from the queue of no
// delay, from the loop, as met at the opening.
void fail_later(serviced_query* sq, int error)
{
    sq->pending_error = error;
    queue_wait(sq, outnet_delay::now);
}

void retire(tcp_connection* c);

// The wait sq was in is over.
void on_timer(serviced_query* sq)
{
    if (sq->pending_error != 0) {
        fail(sq, sq->pending_error, true);
        return;
    }
    // A query that waited past its timeout on a connection that has handed
    // over no message since it was put there: the connection is wedged (a
    // handshake or a reply that stalls) and takes no more queries; it
    // closes once its own have ended.
    if (sq->phase == query_phase::tcp && sq->conn != nullptr &&
        sq->conn->t.messages == sq->tcp_mark)
        retire(sq->conn);
    if (sq->phase == query_phase::udp && !sq->retransmitted) {
        // Sent now, or as soon as the first send completes; counted when
        // it has gone out.
        sq->retransmitted = true;
        const int rc = udp_transport_send(&sq->udp);
        if (rc < 0) {
            fail(sq, rc);
            return;
        }
        queue_wait(sq, outnet_delay::rest);
        return;
    }
    end_query(sq, {outnet_status::timeout, 0, 0, 0, outnet_cause::other});
}

const outnet_delay_events delay_events = {on_timer};

void move_to_tcp(serviced_query* sq);
void tcp_ask_without_edns(serviced_query* sq);

// Ends the query as a server failure of this kind.
void server_failure(serviced_query* sq, int rcode, outnet_failure kind)
{
    if (sq->phase == query_phase::ended)
        return;
    sq->outnet->count.server_failures++;
    sq->outnet->count.by_failure[static_cast<std::size_t>(kind)]++;
    end_query(sq, {outnet_status::server_failure, rcode, 0, 0, outnet_cause::other});
}

outnet_failure failure_of(int rcode)
{
    switch (rcode) {
    case dns_rcode_servfail: return outnet_failure::servfail;
    case dns_rcode_refused: return outnet_failure::refused;
    case dns_rcode_notimp: return outnet_failure::notimp;
    case dns_rcode_formerr: return outnet_failure::formerr;
    case dns_rcode_badvers: return outnet_failure::badvers;
    default: return outnet_failure::other;
    }
}

// Writes sq's query message under its ID, with an OPT record advertising
// udp_size octets or (0) none, and keeps the length of the name it carries
// after its header, as c-ares writes it (whole, without a pointer), where
// a reply's name may be compared with it (dns_plain_name); 0 if not.
void write_query(serviced_query* sq, std::uint16_t udp_size)
{
    dns_write_query(sq->question, sq->id, udp_size, &sq->query);
    const std::vector<unsigned char>& q = sq->query;
    sq->sent_name_len = q.size() > dns_header_size && dns_plain_name(sq->question.name)
                            ? dns_name_length(q.data(), q.size(), dns_header_size)
                            : 0;
}

// A FORMERR to the query with EDNS: the server may not know EDNS. Asked
// once more without it, under a new ID, so that what answers the first
// message (a retransmission's FORMERR, say) no longer matches, and with
// the retransmission and timeout from the start. A send still pending
// reads the first message: the new one replaces it only once that send
// has gone (on_sent comes back here).
void ask_without_edns(serviced_query* sq)
{
    if (sq->udp.sending) {
        sq->plain_due = true;
        return;
    }
    sq->plain_due = false;
    sq->edns = false;
    const std::uint16_t first = sq->id;
    while (sq->id == first)
        sq->id = random_id(&sq->outnet->random);
    write_query(sq, 0); // the same name was built before
    udp_transport_set_query(&sq->udp, sq->query.data(), sq->query.size());
    sq->retransmitted = false;
    sq->sends = 0;
    sq->outnet->count.plain_retries++;
    const int rc = udp_transport_send(&sq->udp);
    if (rc < 0) {
        fail(sq, rc);
        return;
    }
    queue_wait(sq, outnet_delay::first);
}

// A message from the server, a datagram or one read over TCP, that
// matched or not. Returns whether it was used (it ended the query, moved
// it on or asked again); `keepalive` gets its edns-tcp-keepalive timeout,
// or -1.
bool on_reply(serviced_query* sq, const unsigned char* msg, std::size_t len,
              int* keepalive = nullptr)
{
    outnet_counters& c = sq->outnet->count;
    // The name as the query carries it, after the header: c-ares wrote it
    // whole, without a pointer.
    const std::size_t sent_len = sq->sent_name_len;
    const unsigned char* sent = sent_len != 0 ? sq->query.data() + dns_header_size : nullptr;
    dns_reply_facts f{};
    const dns_verdict v = dns_match_reply(msg, len, sq->id, sq->question, sent, sent_len, &f);
    if (v != dns_verdict::reply) {
        c.bad_replies++;
        if (v == dns_verdict::wrong_case)
            c.case_mismatches++;
        return false;
    }
    if (keepalive != nullptr)
        *keepalive = f.keepalive;
    if (f.truncated) {
        if (sq->phase == query_phase::udp) {
            move_to_tcp(sq); // also when it is cut in the middle of a record
            return true;
        }
        server_failure(sq, f.header_rcode, outnet_failure::tc_over_tcp);
        return true;
    }
    const int rcode = f.rcode;
    if (rcode < 0) {
        c.bad_replies++; // the question matched but the rest is garbage
        return false;
    }
    if (rcode == dns_rcode_formerr && sq->edns) {
        if (sq->phase == query_phase::udp)
            ask_without_edns(sq);
        else
            tcp_ask_without_edns(sq);
        return true;
    }
    if (rcode != dns_rcode_noerror && rcode != dns_rcode_nxdomain) {
        server_failure(sq, rcode, failure_of(rcode));
        return true;
    }
    const int addresses = rcode == dns_rcode_noerror ? f.addresses : 0;
    if (addresses < 0) {
        c.bad_replies++;
        return false;
    }
    end_query(sq, {outnet_status::answer, rcode, addresses, 0, outnet_cause::other});
    return true;
}

void on_datagram(void* owner, const unsigned char* msg, std::size_t len)
{
    serviced_query* sq = query_of(owner);
    if (sq->phase != query_phase::udp) {
        sq->outnet->count.bad_replies++; // read before its socket closed
        return;
    }
    on_reply(sq, msg, len);
}

void on_dropped(void* owner)
{
    query_of(owner)->outnet->count.bad_replies++;
}

void on_sent(void* owner)
{
    serviced_query* sq = query_of(owner);
    sq->outnet->count.sent++;
    if (++sq->sends > 1)
        sq->outnet->count.retransmits++;
    if (sq->plain_due && sq->phase != query_phase::ended)
        ask_without_edns(sq);
}

void on_error(void* owner, int error)
{
    fail(query_of(owner), error);
}

void on_socket_closed(void* owner)
{
    serviced_query* sq = query_of(owner);
    sq->outnet->count.open_sockets--;
    sq->handles--;
    maybe_release(sq);
}

const udp_transport_events udp_events = {on_datagram, on_dropped, on_sent, on_error,
                                         on_socket_closed};

// The TCP connections of a server's pool (tcp_connection's lifetime is
// told above its record).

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

// Takes c out of its pool: it takes no new query.
void retire(tcp_connection* c)
{
    if (!c->usable)
        return;
    c->usable = false;
    auto& v = c->outnet->tcp[c->pool].connections;
    v.erase(std::remove(v.begin(), v.end(), c), v.end());
}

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
    const std::vector<unsigned char> m =
        dns_make_tcp_query(sq->question, sq->id, sq->edns, c->t.tls != nullptr);
    const std::uint32_t tag = sq->id | (sq->tcp_resend_due ? resend_tag : 0);
    const int rc = m.empty() ? UV_EINVAL : tcp_transport_write(&c->t, m.data(), m.size(), tag);
    if (rc < 0)
        return rc;
    c->open.emplace(sq->id, sq);
    c->sent.emplace(sq->id, sq->question);
    sq->conn = c;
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
        used = on_reply(open->second, msg, len, &keepalive);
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
    each_open(c, [](serviced_query* sq) {
        end_query(sq, {outnet_status::socket_error, 0, 0, UV_EPROTO, outnet_cause::hostile_peer});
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

void tcp_assign(serviced_query* sq);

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
    close_connection(c);
    each_open(c, [error, opening, handshake, by_server](serviced_query* sq) {
        if (error == tls_error_certificate) {
            end_query(sq,
                      {outnet_status::socket_error, 0, 0, error, outnet_cause::tls_certificate});
        } else if (!sq->tcp_written && !sq->tcp_moved &&
                   (by_server || handshake || error == UV_EOF)) {
            sq->tcp_moved = true;
            tcp_assign(sq);
        } else if (sq->tcp_written && !sq->tcp_resent && by_server) {
            sq->tcp_resent = true;
            sq->tcp_resend_due = true;
            tcp_assign(sq);
        } else {
            fail(sq, error, opening);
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

// Puts sq on a connection, or in its pool's queue for room; a failure to
// make the connection or write the message ends it from the loop, as met
// at the opening.
void tcp_assign(serviced_query* sq)
{
    const int rc = place(sq);
    if (rc < 0) {
        fail_later(sq, rc);
        return;
    }
    if (rc == 0) {
        sq->tcp_waiting = true;
        sq->outnet->count.tcp_waits++;
        pool_of(sq).second.waiting.push_back(sq);
    }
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
            fail_later(sq, rc);
    }
}

// sq leaves the TCP phase: its connection or its pool's queue forgets it.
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

// A FORMERR over TCP to the message with EDNS: asked once more without it,
// under a new ID, with the timeout from the start, on whichever
// connection has room. Leaving its connection, it gives the room (maybe
// a connection that carries nothing) to the queries that waited first.
void tcp_ask_without_edns(serviced_query* sq)
{
    sq->edns = false;
    sq->outnet->count.plain_retries++;
    tcp_leave(sq);
    queue_wait(sq, outnet_delay::tcp);
    tcp_assign(sq);
}

// The reply did not fit in a datagram: the UDP socket closes (with any
// retransmission due), and the same question goes over a connection of
// the server's pool, with EDNS unless the server has answered FORMERR to
// it, under one timeout from the move to the reply's last octet.
void move_to_tcp(serviced_query* sq)
{
    outside_network* outnet = sq->outnet;
    outnet->count.tcp_fallbacks++;
    sq->phase = query_phase::tcp;
    sq->edns = sq->edns && !sq->plain_due;
    sq->plain_due = false;
    queue_leave(sq);
    sq->handles += udp_transport_close(&sq->udp) ? 1 : 0;
    queue_wait(sq, outnet_delay::tcp);
    tcp_assign(sq);
}

// Socket, connection and first send; a failure ends the query from the
// queue of no delay, once the caller has its record.
int open_udp(serviced_query* sq)
{
    const int rc = udp_transport_open(&sq->udp, &sq->outnet->udp, server_of(sq), sq->query.data(),
                                      sq->query.size(), &udp_events, sq);
    if (sq->udp.open)
        sq->outnet->count.open_sockets++;
    return rc < 0 ? rc : udp_transport_send(&sq->udp);
}

} // namespace

outnet_cause outnet_cause_of(int uv_error, bool opening)
{
    if (opening &&
        (uv_error == UV_EADDRINUSE || uv_error == UV_EAGAIN || uv_error == UV_EADDRNOTAVAIL))
        return outnet_cause::out_of_ports;
    switch (uv_error) {
    case UV_ECONNREFUSED: return outnet_cause::refused;
    case tls_error_certificate: return outnet_cause::tls_certificate;
    case tls_error_handshake: return outnet_cause::tls_handshake;
    case UV_ECONNRESET:
    case UV_EPIPE: return outnet_cause::reset;
    case UV_EOF: return outnet_cause::closed_early;
    case UV_EMFILE:
    case UV_ENFILE:
    case UV_ENOBUFS:
    case UV_ENOMEM: return outnet_cause::out_of;
    case UV_EPERM:
    case UV_EACCES: return outnet_cause::not_permitted;
    default: return outnet_cause::other;
    }
}

const char* outnet_failure_name(outnet_failure f)
{
    switch (f) {
    case outnet_failure::servfail: return "SERVFAIL";
    case outnet_failure::refused: return "REFUSED";
    case outnet_failure::notimp: return "NOTIMP";
    case outnet_failure::formerr: return "FORMERR after the plain retry";
    case outnet_failure::badvers: return "BADVERS";
    case outnet_failure::tc_over_tcp: return "TC over TCP";
    case outnet_failure::other: return "other RCODE";
    }
    return "?";
}

const char* outnet_cause_name(outnet_cause c)
{
    switch (c) {
    case outnet_cause::refused: return "refused";
    case outnet_cause::out_of: return "out of descriptors or buffers";
    case outnet_cause::out_of_ports: return "out of local ports";
    case outnet_cause::not_permitted: return "not permitted";
    case outnet_cause::reset: return "reset";
    case outnet_cause::closed_early: return "closed early";
    case outnet_cause::hostile_peer: return "hostile peer";
    case outnet_cause::tls_certificate: return "tls certificate";
    case outnet_cause::tls_handshake: return "tls handshake";
    case outnet_cause::other: return "other";
    }
    return "?";
}

void outnet_init(outside_network* outnet, uv_loop_t* loop, unsigned timeout_ms)
{
    if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        std::perror("signal(SIGPIPE)");
        std::abort();
    }
    outnet->loop = loop;
    outnet->timeout_ms = timeout_ms;
    udp_set_init(&outnet->udp, loop);
    queue_init(outnet, &delay_events);
}

serviced_query* outnet_serviced_query(outside_network* outnet, const sockaddr* server,
                                      const char* qname, int qtype, outnet_reply_cb cb,
                                      void* cb_arg, std::uint64_t token)
{
    std::size_t name_len = std::strlen(qname);
    if (name_len != 0 && qname[name_len - 1] == '.')
        --name_len;
    query_key key;
    const bool keyed = make_key(server, qname, name_len, qtype, &key);
    const std::uint64_t hash = keyed ? hash_key(key) : 0;
    if (serviced_query* open = keyed ? table_find(outnet->open, key, hash) : nullptr) {
        outnet->count.joined++;
        join(open, cb, cb_arg, token);
        return open;
    }

    serviced_query* sq = new_record(outnet);
    if (keyed)
        std::memcpy(&sq->key, &key, offsetof(query_key, name) + key.name_len);
    sq->hash = hash;
    sq->keyed = keyed;
    std::memcpy(&sq->server, server, sockaddr_parts_of(server).length);
    // In the record's storage, which a resize within its capacity keeps.
    sq->question.name.resize(name_len);
    std::memcpy(sq->question.name.data(), qname, name_len);
    sq->question.type = qtype;
    sq->question.klass = dns_class_in;
    sq->id = random_id_and_case(&outnet->random, &sq->question.name);
    write_query(sq, dns_edns_udp_size);
    join(sq, cb, cb_arg, token);
    if (keyed)
        table_insert(outnet->open, sq);
    outnet->count.made++;
    sq->per_server = counters_of(outnet, server);
    sq->per_server->serviced++;
    outnet->count.open_queries++;

    // (The server's name is formatted only where some are DNS over TLS.)
    if (!outnet->dot.empty() && outnet->dot.count(outnet_server_name(server)) != 0) {
        // DNS over TLS from the start: no datagram, the handshake inside
        // the query's one timeout.
        sq->phase = query_phase::tcp;
        queue_wait(sq, outnet_delay::tcp);
        tcp_assign(sq);
        return sq;
    }
    const int rc = sq->query.empty() ? UV_EINVAL : open_udp(sq);
    if (rc < 0) {
        sq->pending_error = rc;
        queue_wait(sq, outnet_delay::now);
    } else {
        queue_wait(sq, outnet_delay::first);
    }
    return sq;
}

std::size_t outnet_waiters(const serviced_query* sq)
{
    return sq->joined;
}

outnet_phase outnet_phase_of(const serviced_query* sq)
{
    switch (sq->phase) {
    case query_phase::ended: return outnet_phase::ended;
    case query_phase::udp: return outnet_phase::udp;
    case query_phase::tcp: break;
    }
    if (sq->conn == nullptr)
        return outnet_phase::tcp_waiting;
    if (sq->conn->t.step != tcp_step::open)
        return outnet_phase::tcp_connecting;
    return sq->tcp_written ? outnet_phase::tcp_reading : outnet_phase::tcp_writing;
}

std::size_t outnet_tcp_partial(const serviced_query* sq)
{
    return sq->conn != nullptr ? tcp_transport_partial(&sq->conn->t) : 0;
}

void outnet_close_idle(outside_network* outnet)
{
    udp_set_close_idle(&outnet->udp);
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

extern "C" void outnet_serviced_query_stop(serviced_query* sq, void* cb_arg)
{
    sq->outnet->count.stop_calls++;
    const std::size_t slot = take_slot(sq, cb_arg);
    if (slot == sq->waiters.size()) {
        (void)std::fprintf(stderr, "outnet: stop for a waiter that %s does not have\n",
                           key_text(sq).c_str());
        std::abort();
    }
    sq->waiters[slot].cb = nullptr;
    sq->joined--;
    if (!sq->delivering) {
        if (sq->joined == 0)
            close_query(sq);
        else if (sq->waiters.size() > 2 * sq->joined)
            compact_waiters(sq);
    }
    maybe_release(sq);
}
