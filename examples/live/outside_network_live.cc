#include "examples/live/outside_network_live.h"

#include <netinet/in.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <ares.h>

#include "examples/live/dns_match.h"

struct serviced_query {
    outside_network* outnet;
    std::string key; // in outnet->open while joinable
    sockaddr_storage server;
    dns_question question;
    std::uint16_t id;
    std::vector<unsigned char> query;

    struct waiter {
        outnet_reply_cb cb; // cppcheck-suppress unusedStructMember
        void* cb_arg;
        bool delivered;
    };
    std::vector<waiter> waiters;

    uv_udp_t udp;
    uv_timer_t timer;
    uv_udp_send_t send_req;
    bool udp_open = false; // udp initialised and not yet closed
    bool sending = false;
    bool retransmitted = false;
    bool delivering = false; // in the delivery loop
    bool closing = false;    // ended: no longer joinable, handles closing
    int handles = 0;         // handles not yet through their close callback
    int pending_error = 0;   // a failure to deliver from the timer
    unsigned char rbuf[4096];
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

std::uint16_t random_id()
{
    std::uint16_t id = 0;
    if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
        std::perror("getrandom");
        std::abort();
    }
    return id;
}

void maybe_release(serviced_query* sq)
{
    if (sq->closing && sq->handles == 0 && sq->waiters.empty() && !sq->delivering) {
        sq->outnet->count.open_queries--;
        delete sq;
    }
}

void on_close(uv_handle_t* h)
{
    auto* sq = static_cast<serviced_query*>(h->data);
    if (h == reinterpret_cast<uv_handle_t*>(&sq->udp))
        sq->outnet->count.open_sockets--;
    sq->handles--;
    maybe_release(sq);
}

// No new waiter joins, nothing more is read, the handles close.
void close_query(serviced_query* sq)
{
    if (sq->closing)
        return;
    sq->closing = true;
    sq->outnet->open.erase(sq->key);
    uv_timer_stop(&sq->timer);
    uv_close(reinterpret_cast<uv_handle_t*>(&sq->timer), on_close);
    if (sq->udp_open) {
        sq->udp_open = false;
        uv_close(reinterpret_cast<uv_handle_t*>(&sq->udp), on_close);
    }
}

// Delivers the end once to every waiter joined, each at most once, while
// callbacks stop waiters (any of them) and join others elsewhere.
void end_query(serviced_query* sq, const outnet_result& r)
{
    if (sq->closing)
        return;
    outnet_counters& c = sq->outnet->count;
    switch (r.status) {
    case outnet_status::answer:
    case outnet_status::server_failure: c.replies++; break;
    case outnet_status::timeout: c.timeouts++; break;
    case outnet_status::socket_error: c.socket_errors++; break;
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
        c.delivered++;
        cb(sq, arg, &r);
    }
    sq->delivering = false;
    maybe_release(sq);
}

void fail(serviced_query* sq, int error)
{
    end_query(sq, {outnet_status::socket_error, 0, 0, error});
}

void on_send(uv_udp_send_t* req, int status)
{
    auto* sq = static_cast<serviced_query*>(req->data);
    sq->sending = false;
    if (status < 0 && status != UV_ECANCELED)
        fail(sq, status);
}

void send_query(serviced_query* sq)
{
    if (sq->sending)
        return;
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(sq->query.data()),
                               static_cast<unsigned>(sq->query.size()));
    const int rc = uv_udp_send(&sq->send_req, &sq->udp, &buf, 1, nullptr, on_send);
    if (rc < 0) {
        // Delivered from the timer, never from inside the caller's call.
        sq->pending_error = rc;
        return;
    }
    sq->sending = true;
}

void on_timer(uv_timer_t* t)
{
    auto* sq = static_cast<serviced_query*>(t->data);
    if (sq->pending_error != 0) {
        fail(sq, sq->pending_error);
        return;
    }
    if (!sq->retransmitted) {
        sq->retransmitted = true;
        sq->outnet->count.retransmits++;
        send_query(sq);
        const unsigned half = sq->outnet->timeout_ms / 2;
        uv_timer_start(&sq->timer, on_timer, sq->outnet->timeout_ms - half, 0);
        if (sq->pending_error != 0)
            uv_timer_start(&sq->timer, on_timer, 0, 0);
        return;
    }
    end_query(sq, {outnet_status::timeout, 0, 0, 0});
}

void on_alloc(uv_handle_t* h, std::size_t, uv_buf_t* buf)
{
    auto* sq = static_cast<serviced_query*>(h->data);
    *buf = uv_buf_init(reinterpret_cast<char*>(sq->rbuf), sizeof sq->rbuf);
}

bool same_address(const sockaddr* a, const sockaddr_storage& b)
{
    if (a->sa_family != b.ss_family)
        return false;
    if (a->sa_family == AF_INET6) {
        const auto* x = reinterpret_cast<const sockaddr_in6*>(a);
        const auto* y = reinterpret_cast<const sockaddr_in6*>(&b);
        return x->sin6_port == y->sin6_port &&
               std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof x->sin6_addr) == 0;
    }
    const auto* x = reinterpret_cast<const sockaddr_in*>(a);
    const auto* y = reinterpret_cast<const sockaddr_in*>(&b);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
}

void on_recv(uv_udp_t* h, ssize_t nread, const uv_buf_t*, const sockaddr* from, unsigned flags)
{
    auto* sq = static_cast<serviced_query*>(h->data);
    if (sq->closing)
        return;
    if (nread < 0) {
        fail(sq, static_cast<int>(nread));
        return;
    }
    if (nread == 0 && from == nullptr)
        return; // nothing more to read for now
    outnet_counters& c = sq->outnet->count;
    const auto len = static_cast<std::size_t>(nread);
    if ((flags & UV_UDP_PARTIAL) != 0 || from == nullptr || !same_address(from, sq->server) ||
        dns_match(sq->rbuf, len, sq->id, sq->question) != dns_verdict::reply) {
        c.bad_replies++;
        return;
    }
    const int rcode = dns_rcode(sq->rbuf);
    if (dns_truncated(sq->rbuf) || (rcode != 0 && rcode != 3)) {
        end_query(sq, {outnet_status::server_failure, rcode, 0, 0});
        return;
    }
    const int addresses = rcode == 0 ? dns_count_addresses(sq->rbuf, len, sq->question.type) : 0;
    if (addresses < 0) {
        c.bad_replies++; // the question matched but the rest is garbage
        return;
    }
    end_query(sq, {outnet_status::answer, rcode, addresses, 0});
}

// Socket, connection and first send; a failure ends the query from the
// timer, once the caller has its record.
int open_socket(serviced_query* sq)
{
    int rc = uv_udp_init(sq->outnet->loop, &sq->udp);
    if (rc < 0)
        return rc;
    sq->udp.data = sq;
    sq->udp_open = true;
    sq->handles++;
    sq->outnet->count.open_sockets++;
    rc = uv_udp_connect(&sq->udp, reinterpret_cast<const sockaddr*>(&sq->server));
    if (rc < 0)
        return rc;
    rc = uv_udp_recv_start(&sq->udp, on_alloc, on_recv);
    if (rc < 0)
        return rc;
    send_query(sq);
    return sq->pending_error;
}

} // namespace

void outnet_init(outside_network* outnet, uv_loop_t* loop, unsigned timeout_ms)
{
    outnet->loop = loop;
    outnet->timeout_ms = timeout_ms;
}

serviced_query* outnet_serviced_query(outside_network* outnet, const sockaddr* server,
                                      const char* qname, int qtype, outnet_reply_cb cb,
                                      void* cb_arg)
{
    dns_question q{qname, qtype, 1};
    if (!q.name.empty() && q.name.back() == '.')
        q.name.pop_back();
    std::string key = key_of(server, q);
    auto open = outnet->open.find(key);
    if (open != outnet->open.end()) {
        outnet->count.joined++;
        open->second->waiters.push_back({cb, cb_arg, false});
        return open->second;
    }

    auto* sq = new serviced_query{};
    sq->outnet = outnet;
    sq->key = key;
    std::memcpy(&sq->server, server,
                server->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
    sq->question = q;
    sq->id = random_id();
    sq->query = dns_make_query(q, sq->id);
    sq->waiters.push_back({cb, cb_arg, false});
    sq->send_req.data = sq;
    uv_timer_init(outnet->loop, &sq->timer);
    sq->timer.data = sq;
    sq->handles = 1;
    outnet->open.emplace(std::move(key), sq);
    outnet->count.made++;
    outnet->count.open_queries++;

    const int rc = sq->query.empty() ? UV_EINVAL : open_socket(sq);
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
