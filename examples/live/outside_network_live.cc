#include "examples/live/outside_network_live.h"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <ares.h>

#include "examples/live/dns_match.h"
#include "examples/live/udp_transport.h"

// The record of one serviced query: the waiter registry (key, question,
// waiters, the end and its delivery) and the phase that carries the query,
// UDP today, behind udp_transport's calls and events.
//
// Lifetime, and what keeps the record alive in each state:
//   joinable  in outnet->open, `ended` clear. New waiters join it. The
//             timer runs and the transport holds its socket and at most
//             one send request. Only its end (a reply, the timer, a socket
//             error) or the stop of its last waiter moves it on.
//   ended     `ended` set, out of outnet->open. One flag stands for ended
//             and closing: the record starts closing its timer and socket
//             the moment it ends, delivered or not. `handles` counts the
//             handles not yet through their close callbacks; a send request
//             in flight completes, cancelled, before its socket's close
//             callback, so the socket covers it. While the end is being
//             delivered, `delivering` keeps the record through any stop
//             call made from a callback; after it, each waiter still joined
//             keeps it until that waiter stops.
//   released  maybe_release deletes it once ended, with no handle left to
//             close, no waiter joined and no delivery under way.
// The query message is built once when the record is made, and once more,
// under a new ID and without EDNS, if the server answers FORMERR; never
// while a send of it is pending, since libuv reads it only as it sends.
struct serviced_query {
    outside_network* outnet;
    std::string key;       // in outnet->open while joinable
    dns_question question; // the name in the case it is sent in
    std::uint16_t id;
    std::vector<unsigned char> query;
    bool edns = true;       // the query carries an OPT record
    bool plain_due = false; // a FORMERR came while a send was pending

    struct waiter {
        outnet_reply_cb cb; // cppcheck-suppress unusedStructMember
        void* cb_arg;
        std::uint64_t token;
        bool delivered;
    };
    std::vector<waiter> waiters;

    uv_timer_t timer;
    udp_transport udp;
    bool retransmitted = false;
    bool delivering = false; // in the delivery loop
    bool ended = false;      // not joinable, handles closing
    int handles = 0;         // handles not yet through their close callback
    int pending_error = 0;   // met inside the caller's call, delivered from the timer
    unsigned sends = 0;      // datagrams the transport has sent
};

namespace {

std::string key_of(const sockaddr* server, const dns_question& q)
{
    char host[INET6_ADDRSTRLEN] = "";
    int port = 0;
    if (server->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(server);
        uv_ip6_name(a, host, sizeof host);
        port = ntohs(a->sin6_port);
    } else {
        const auto* a = reinterpret_cast<const sockaddr_in*>(server);
        uv_ip4_name(a, host, sizeof host);
        port = ntohs(a->sin_port);
    }
    std::string name = q.name;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return std::string(host) + "#" + std::to_string(port) + " " + name + " " +
           std::to_string(q.type);
}

void random_bytes(void* out, std::size_t len)
{
    if (getrandom(out, len, 0) != static_cast<ssize_t>(len)) {
        std::perror("getrandom");
        std::abort();
    }
}

std::uint16_t random_id()
{
    std::uint16_t id = 0;
    random_bytes(&id, sizeof id);
    return id;
}

// The name with its letters in a case of chance, one bit each (a name
// has at most 253 characters).
std::string random_case(const std::string& name)
{
    unsigned char bits[32];
    const std::size_t len = std::min(sizeof bits, (name.size() + 7) / 8);
    random_bytes(bits, len);
    return dns_mixed_case(name, bits, len);
}

serviced_query* query_of(void* owner)
{
    return static_cast<serviced_query*>(owner);
}

void maybe_release(serviced_query* sq)
{
    if (sq->ended && sq->handles == 0 && sq->waiters.empty() && !sq->delivering) {
        sq->outnet->count.open_queries--;
        delete sq;
    }
}

void on_timer_closed(uv_handle_t* h)
{
    serviced_query* sq = query_of(h->data);
    sq->handles--;
    maybe_release(sq);
}

// No new waiter joins, nothing more is read, the handles close.
void close_query(serviced_query* sq)
{
    if (sq->ended)
        return;
    sq->ended = true;
    sq->outnet->open.erase(sq->key);
    uv_timer_stop(&sq->timer);
    uv_close(reinterpret_cast<uv_handle_t*>(&sq->timer), on_timer_closed);
    sq->handles = 1 + (udp_transport_close(&sq->udp) ? 1 : 0);
}

// Delivers the end once to every waiter joined, each at most once, while
// callbacks stop waiters (any of them) and join others elsewhere.
void end_query(serviced_query* sq, const outnet_result& r)
{
    if (sq->ended)
        return;
    outnet_counters& c = sq->outnet->count;
    switch (r.status) {
    case outnet_status::answer:
    case outnet_status::server_failure: c.replies++; break;
    case outnet_status::timeout: c.timeouts++; break;
    case outnet_status::socket_error:
        c.socket_errors++;
        c.by_cause[static_cast<std::size_t>(r.cause)]++;
        break;
    }
    close_query(sq);
    sq->delivering = true;
    for (;;) {
        auto w = std::find_if(sq->waiters.begin(), sq->waiters.end(),
                              [](const serviced_query::waiter& x) { return !x.delivered; });
        if (w == sq->waiters.end())
            break;
        w->delivered = true;
        const outnet_reply_cb cb = w->cb;
        void* const arg = w->cb_arg;
        const std::uint64_t token = w->token;
        c.delivered++;
        cb(sq, arg, token, &r);
    }
    sq->delivering = false;
    maybe_release(sq);
}

void fail(serviced_query* sq, int error)
{
    end_query(sq, {outnet_status::socket_error, 0, 0, error, outnet_cause_of(error)});
}

void on_timer(uv_timer_t* t)
{
    serviced_query* sq = query_of(t->data);
    if (sq->pending_error != 0) {
        fail(sq, sq->pending_error);
        return;
    }
    if (!sq->retransmitted) {
        // Sent now, or as soon as the first send completes; counted when
        // it has gone out.
        sq->retransmitted = true;
        const int rc = udp_transport_send(&sq->udp);
        if (rc < 0) {
            fail(sq, rc);
            return;
        }
        const unsigned half = sq->outnet->timeout_ms / 2;
        uv_timer_start(&sq->timer, on_timer, sq->outnet->timeout_ms - half, 0);
        return;
    }
    end_query(sq, {outnet_status::timeout, 0, 0, 0, outnet_cause::other});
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
        sq->id = random_id();
    sq->query = dns_make_query(sq->question, sq->id); // the same name was built before
    udp_transport_set_query(&sq->udp, sq->query.data(), sq->query.size());
    sq->retransmitted = false;
    sq->sends = 0;
    sq->outnet->count.plain_retries++;
    const int rc = udp_transport_send(&sq->udp);
    if (rc < 0) {
        fail(sq, rc);
        return;
    }
    uv_timer_start(&sq->timer, on_timer, sq->outnet->timeout_ms / 2, 0);
}

void on_datagram(void* owner, const unsigned char* msg, std::size_t len)
{
    serviced_query* sq = query_of(owner);
    outnet_counters& c = sq->outnet->count;
    const dns_verdict v = dns_match(msg, len, sq->id, sq->question);
    if (v != dns_verdict::reply) {
        c.bad_replies++;
        if (v == dns_verdict::wrong_case)
            c.case_mismatches++;
        return;
    }
    if (dns_truncated(msg)) {
        end_query(sq, {outnet_status::server_failure, dns_rcode(msg), 0, 0, outnet_cause::other});
        return;
    }
    const int rcode = dns_reply_rcode(msg, len);
    if (rcode < 0) {
        c.bad_replies++; // the question matched but the rest is garbage
        return;
    }
    if (rcode == ns_r_formerr && sq->edns) {
        ask_without_edns(sq);
        return;
    }
    if (rcode != ns_r_noerror && rcode != ns_r_nxdomain) {
        end_query(sq, {outnet_status::server_failure, rcode, 0, 0, outnet_cause::other});
        return;
    }
    const int addresses =
        rcode == ns_r_noerror ? dns_count_addresses(msg, len, sq->question.type) : 0;
    if (addresses < 0) {
        c.bad_replies++;
        return;
    }
    end_query(sq, {outnet_status::answer, rcode, addresses, 0, outnet_cause::other});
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
    if (sq->plain_due && !sq->ended)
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

// Socket, connection and first send; a failure ends the query from the
// timer, once the caller has its record.
int open_udp(serviced_query* sq, const sockaddr* server)
{
    const int rc = udp_transport_open(&sq->udp, sq->outnet->loop, server, sq->query.data(),
                                      sq->query.size(), &udp_events, sq);
    if (sq->udp.open)
        sq->outnet->count.open_sockets++;
    return rc < 0 ? rc : udp_transport_send(&sq->udp);
}

} // namespace

outnet_cause outnet_cause_of(int uv_error)
{
    switch (uv_error) {
    case UV_ECONNREFUSED: return outnet_cause::refused;
    case UV_EMFILE:
    case UV_ENFILE:
    case UV_ENOBUFS:
    case UV_ENOMEM: return outnet_cause::out_of;
    case UV_EPERM:
    case UV_EACCES: return outnet_cause::not_permitted;
    default: return outnet_cause::other;
    }
}

const char* outnet_cause_name(outnet_cause c)
{
    switch (c) {
    case outnet_cause::refused: return "refused";
    case outnet_cause::out_of: return "out of descriptors or buffers";
    case outnet_cause::not_permitted: return "not permitted";
    case outnet_cause::other: return "other";
    }
    return "?";
}

void outnet_init(outside_network* outnet, uv_loop_t* loop, unsigned timeout_ms)
{
    outnet->loop = loop;
    outnet->timeout_ms = timeout_ms;
}

serviced_query* outnet_serviced_query(outside_network* outnet, const sockaddr* server,
                                      const char* qname, int qtype, outnet_reply_cb cb,
                                      void* cb_arg, std::uint64_t token)
{
    dns_question q{qname, qtype, ns_c_in};
    if (!q.name.empty() && q.name.back() == '.')
        q.name.pop_back();
    std::string key = key_of(server, q);
    auto open = outnet->open.find(key);
    if (open != outnet->open.end()) {
        outnet->count.joined++;
        open->second->waiters.push_back({cb, cb_arg, token, false});
        return open->second;
    }

    auto* sq = new serviced_query{};
    sq->outnet = outnet;
    sq->key = key;
    sq->question = q;
    sq->question.name = random_case(q.name);
    sq->id = random_id();
    sq->query = dns_make_query(sq->question, sq->id, dns_edns_udp_size);
    sq->waiters.push_back({cb, cb_arg, token, false});
    uv_timer_init(outnet->loop, &sq->timer);
    sq->timer.data = sq;
    outnet->open.emplace(std::move(key), sq);
    outnet->count.made++;
    outnet->count.open_queries++;

    const int rc = sq->query.empty() ? UV_EINVAL : open_udp(sq, server);
    if (rc < 0) {
        sq->pending_error = rc;
        uv_timer_start(&sq->timer, on_timer, 0, 0);
    } else {
        uv_timer_start(&sq->timer, on_timer, outnet->timeout_ms / 2, 0);
    }
    return sq;
}

std::size_t outnet_waiters(const serviced_query* sq)
{
    return sq->waiters.size();
}

extern "C" void outnet_serviced_query_stop(serviced_query* sq, void* cb_arg)
{
    sq->outnet->count.stop_calls++;
    auto w = std::find_if(sq->waiters.begin(), sq->waiters.end(),
                          [cb_arg](const serviced_query::waiter& x) { return x.cb_arg == cb_arg; });
    if (w == sq->waiters.end()) {
        std::fprintf(stderr, "outnet: stop for a waiter that %s does not have\n", sq->key.c_str());
        std::abort();
    }
    sq->waiters.erase(w);
    if (sq->waiters.empty() && !sq->delivering)
        close_query(sq);
    maybe_release(sq);
}
