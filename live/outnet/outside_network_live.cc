// SPDX-License-Identifier: BSD-2-Clause
#include "live/outnet/outside_network_live.h"

#include <netinet/in.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "live/dns/dns_layout.h"
#include "live/dns/dns_match.h"
#include "live/dns/dns_name.h"
#include "live/dns/dns_query.h"
#include "live/dns/dns_reply_walk.h"
#include "live/dns/dns_wire.h"
#include "live/outnet/cookies.h"
#include "live/outnet/delay.h"
#include "live/outnet/internal.h"
#include "live/outnet/queries.h"
#include "live/outnet/random.h"
#include "live/outnet/servers.h"
#include "live/outnet/sockaddr_parts.h"
#include "live/outnet/tcp_pool.h"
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

namespace {

serviced_query* query_of(void* owner)
{
    return static_cast<serviced_query*>(owner);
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
// the first value of every field that a use reads before it sets it: the
// one place they are written. Its vectors and strings keep their storage;
// its receive buffer is the component's.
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
    sq->cookie_due = false;
    sq->cookie_sent = false;
    sq->badcookies = 0;
    sq->waiters.clear();
    index_waiters(sq); // none: the index dropped
    sq->joined = 0;
    sq->phase = query_phase::udp;
    sq->retransmitted = false;
    sq->delivering = false;
    sq->handles = 0;
    sq->pending_error = 0;
    sq->sends = 0;
    sq->sent_name_len = 0;
    sq->sent_ns = 0;
    sq->queue = -1;
    sq->due = 0;
    sq->udp = udp_transport{}; // as never opened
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
    outnet_server* const server = sq->upstream;
    outnet_server_counters& per = server->count;
    per.replies += r.status == outnet_status::answer ? 1 : 0;
    per.timeouts += r.status == outnet_status::timeout ? 1 : 0;
    per.failures +=
        r.status == outnet_status::server_failure || r.status == outnet_status::socket_error ? 1
                                                                                             : 0;
    // The server's record: up again, or one more failure of its own (a
    // socket error of this program's running out is not the server's).
    if (r.status == outnet_status::answer)
        outnet_server_answered(server);
    else if (r.status != outnet_status::socket_error ||
             (r.cause != outnet_cause::out_of && r.cause != outnet_cause::out_of_ports))
        outnet_server_failed(server, r.status == outnet_status::timeout);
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

// The cookie rules' verdict on a reply to sq whose OPT record was read
// (f), and what it teaches of the server, learnt.
outnet_cookie_verdict judge_cookie(serviced_query* sq, const unsigned char* msg,
                                   const dns_reply_facts& f)
{
    const outnet_cookie_reply reply{f.rcode, msg + f.cookie_at, f.cookie_len};
    const outnet_cookie_sent sent{sq->cookie_sent, sq->phase == query_phase::tcp, sq->badcookies};
    outnet_cookie& known = sq->upstream->cookie;
    const outnet_cookie_verdict v = outnet_cookie_judge(sent, reply, known);
    std::uint64_t& learned = sq->outnet->count.cookies_learned;
    switch (outnet_cookie_learn(&known, v, reply, uv_now(sq->outnet->loop))) {
    case 1: learned++; break;
    case -1: learned--; break;
    default: break;
    }
    return v;
}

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
// udp_size octets and carrying the server's COOKIE unless it is silent
// (cookies.h), or (0) none, and keeps the length of the name it carries
// after its header, as c-ares writes it (whole, without a pointer), where
// a reply's name may be compared with it (dns_plain_name); 0 if not.
void write_query(serviced_query* sq, std::uint16_t udp_size)
{
    unsigned char cookie[dns_cookie_max];
    const std::size_t cookie_len =
        udp_size != 0
            ? outnet_cookie_option(&sq->upstream->cookie, uv_now(sq->outnet->loop), cookie)
            : 0;
    sq->cookie_sent = cookie_len != 0;
    dns_write_query(sq->question, sq->id, udp_size, &sq->query, sq->outnet->dnssec_ok, cookie,
                    cookie_len);
    const std::vector<unsigned char>& q = sq->query;
    sq->sent_name_len = q.size() > dns_header_size && dns_plain_name(sq->question.name)
                            ? dns_name_length(q.data(), q.size(), dns_header_size)
                            : 0;
}

// Asked once more over UDP: `plain`, after a FORMERR to the query with
// EDNS (the server may not know EDNS), without it; otherwise after a
// BADCOOKIE, with EDNS and the server cookie it just gave. Under a new
// ID, so that what answers the first message (a retransmission's FORMERR,
// say) no longer matches, and with the retransmission and timeout from
// the start. A send still pending reads the first message: the new one
// replaces it only once that send has gone (on_sent comes back here).
void ask_again(serviced_query* sq, bool plain)
{
    if (sq->udp.sending) {
        (plain ? sq->plain_due : sq->cookie_due) = true;
        return;
    }
    plain = plain || sq->plain_due;
    sq->plain_due = false;
    sq->cookie_due = false;
    sq->edns = sq->edns && !plain;
    const std::uint16_t first = sq->id;
    while (sq->id == first)
        sq->id = random_id(&sq->outnet->random);
    write_query(sq, sq->edns ? dns_edns_udp_size : 0); // the same name was built before
    udp_transport_set_query(&sq->udp, sq->query.data(), sq->query.size());
    sq->retransmitted = false;
    sq->sends = 0;
    sq->outnet->count.plain_retries += plain ? 1 : 0;
    sq->sent_ns = uv_hrtime();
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
    // The round trip of a reply over UDP to a first transmission, taken
    // once the reply is used (server_record.h: Karn's rule).
    const bool sample = sq->phase == query_phase::udp && !sq->retransmitted;
    const std::uint64_t read_ns = sample ? uv_hrtime() : 0;
    const auto take_sample = [sq, sample, read_ns] {
        if (sample)
            outnet_rtt_sample(&sq->upstream->rtt, read_ns - sq->sent_ns);
    };
    // The cookie rules first, for any reply whose records were read (one
    // with TC set may be cut in the middle of one: it moves to TCP as it
    // would). A reply with TC set and no COOKIE option says nothing of
    // cookies either: truncation may have left out its OPT record (RFC
    // 6891, 7).
    if (f.rcode >= 0 && !(f.truncated && f.cookie_len == 0)) {
        switch (judge_cookie(sq, msg, f)) {
        case outnet_cookie_verdict::take:
        case outnet_cookie_verdict::silent: break;
        case outnet_cookie_verdict::not_ours:
        case outnet_cookie_verdict::client_only: c.cookie_mismatches++; return false;
        case outnet_cookie_verdict::missing:
            c.cookie_mismatches++;
            move_to_tcp(sq);
            return true;
        case outnet_cookie_verdict::retry:
            c.badcookie_retries++;
            sq->badcookies++;
            ask_again(sq, false);
            return true;
        case outnet_cookie_verdict::retry_tcp:
            c.badcookie_retries++;
            sq->badcookies++;
            move_to_tcp(sq);
            return true;
        case outnet_cookie_verdict::fail:
            server_failure(sq, f.rcode, failure_of(f.rcode));
            return true;
        }
    }
    if (f.truncated) {
        if (sq->phase == query_phase::udp) {
            take_sample();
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
        take_sample();
        if (sq->phase == query_phase::udp)
            ask_again(sq, true);
        else
            tcp_ask_without_edns(sq);
        return true;
    }
    if (rcode != dns_rcode_noerror && rcode != dns_rcode_nxdomain) {
        take_sample();
        server_failure(sq, rcode, failure_of(rcode));
        return true;
    }
    const int addresses = rcode == dns_rcode_noerror ? f.addresses : 0;
    if (addresses < 0) {
        c.bad_replies++;
        return false;
    }
    take_sample();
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
    if ((sq->plain_due || sq->cookie_due) && sq->phase == query_phase::udp)
        ask_again(sq, sq->plain_due);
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

// What a connection of the TCP pool does to a query on it.
void on_tcp_failed(serviced_query* sq, int error, outnet_cause cause)
{
    end_query(sq, {outnet_status::socket_error, 0, 0, error, cause});
}

const tcp_pool_events pool_events = {on_reply, on_tcp_failed, fail_later};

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
    sq->cookie_due = false;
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
    sq->sent_ns = uv_hrtime();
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
    random_bytes(&outnet->random, outnet->cookie_secret, sizeof outnet->cookie_secret);
    udp_set_init(&outnet->udp, loop);
    queue_init(outnet, &delay_events);
    outnet->tcp_events = &pool_events;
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
        // Asked all the same: a down server's probe may be one joined.
        outnet_server_asked(open->upstream, uv_now(outnet->loop));
        join(open, cb, cb_arg, token);
        return open;
    }

    serviced_query* sq = new_record(outnet);
    if (keyed)
        std::memcpy(&sq->key, &key, offsetof(query_key, name) + key.name_len);
    sq->hash = hash;
    sq->keyed = keyed;
    sockaddr_copy(&sq->server, server);
    // In the record's storage, which a resize within its capacity keeps.
    sq->question.name.resize(name_len);
    std::memcpy(sq->question.name.data(), qname, name_len);
    sq->question.type = qtype;
    sq->question.klass = dns_class_in;
    sq->id = random_id_and_case(&outnet->random, &sq->question.name);
    sq->upstream = outnet_server_of(outnet, server);
    sq->upstream->count.serviced++;
    outnet_server_asked(sq->upstream, uv_now(outnet->loop));
    write_query(sq, dns_edns_udp_size);
    join(sq, cb, cb_arg, token);
    if (keyed)
        table_insert(outnet->open, sq);
    outnet->count.made++;
    outnet->count.open_queries++;

    // (The server's name is formatted only where some are DNS over TLS.)
    if (outnet->tcp_only ||
        (!outnet->dot.empty() && outnet->dot.count(outnet_server_name(server)) != 0)) {
        // TCP or DNS over TLS from the start: no datagram, the connection
        // (and the handshake) inside the query's one timeout.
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
    tcp_close_idle(outnet);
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
