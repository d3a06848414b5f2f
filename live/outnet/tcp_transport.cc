// SPDX-License-Identifier: BSD-2-Clause
#include "live/outnet/tcp_transport.h"

#include <algorithm>

// A write's request and its octets: the length, then the message.
struct tcp_write {
    uv_write_t req;
    tcp_transport* t;
    std::uint32_t tag;
    bool report; // false: the TLS engine's own records
    std::vector<unsigned char> octets;
};

namespace {

int send(tcp_transport* t, tcp_write* w);
int send_raw(tcp_transport* t, tcp_write* w);
int flush_engine(tcp_transport* t);
void flush_waiting(tcp_transport* t);

tcp_transport* transport_of(void* data)
{
    return static_cast<tcp_transport*>(data);
}

// Reports that the connection broke. While the TLS handshake is under way
// a failure of the socket (an EOF, a reset) is the handshake's: it was
// cut short.
void broken(tcp_transport* t, int error)
{
    if (t->tls != nullptr && t->step == tcp_step::handshaking && error != tls_error_certificate)
        error = tls_error_handshake;
    t->events->error(t->owner, error);
}

// The whole read buffer each time: a read takes what the socket holds,
// up to dns_tcp_read_size, whatever the messages' lengths.
void on_alloc(uv_handle_t* h, std::size_t /*suggested*/, uv_buf_t* buf)
{
    tcp_transport* t = transport_of(h->data);
    *buf =
        uv_buf_init(reinterpret_cast<char*>(t->rbuf.data()), static_cast<unsigned>(t->rbuf.size()));
}

// Cuts what a read brought into messages: the length's two octets, then
// the message (at once for a length of 0: an empty message). A message
// whole in the read is handed over where it lies; one that runs across
// reads is gathered in `msg`. Stops when the owner closes from inside
// `message`.
void take(tcp_transport* t, const unsigned char* p, std::size_t n)
{
    while (n > 0 && t->open) {
        if (t->have < dns_tcp_length_octets) {
            t->head[t->have++] = *p++;
            --n;
            if (t->have < dns_tcp_length_octets)
                continue;
            t->want = static_cast<std::size_t>(t->head[0]) << 8 | t->head[1];
            t->msg.clear();
        }
        const std::size_t got = t->have - dns_tcp_length_octets;
        const std::size_t k = std::min(n, t->want - got);
        const unsigned char* m = p;
        if (got != 0 || k < t->want) {
            t->msg.insert(t->msg.end(), p, p + k);
            m = t->msg.data();
        }
        t->have += k;
        p += k;
        n -= k;
        if (t->have - dns_tcp_length_octets < t->want)
            return;
        t->have = 0;
        t->messages++;
        t->events->message(t->owner, t->want == 0 ? t->head : m, t->want);
    }
}

void on_read(uv_stream_t* s, ssize_t nread, const uv_buf_t* /*buf*/)
{
    tcp_transport* t = transport_of(s->data);
    if (!t->open || nread == 0)
        return;
    if (nread < 0) {
        broken(t, static_cast<int>(nread));
        return;
    }
    t->reads++;
    if (t->tls == nullptr) {
        take(t, t->rbuf.data(), static_cast<std::size_t>(nread));
        return;
    }
    t->plain.clear();
    const bool was_handshaking = t->step == tcp_step::handshaking;
    const int rc =
        tls_link_feed(&t->link, t->rbuf.data(), static_cast<std::size_t>(nread), &t->plain);
    const int sent = rc < 0 ? rc : flush_engine(t);
    if (sent < 0 || !t->open) {
        if (sent < 0 && t->open)
            broken(t, sent);
        return;
    }
    if (was_handshaking && t->link.state == tls_state::open) {
        t->step = tcp_step::open;
        flush_waiting(t);
        if (!t->open)
            return;
    }
    std::vector<unsigned char> plain;
    plain.swap(t->plain);
    take(t, plain.data(), plain.size());
    // The server's close_notify, after the messages before it: its clean
    // close, as an EOF is over plain TCP.
    if (rc == tls_closed && t->open)
        t->events->error(t->owner, UV_EOF);
}

void on_write(uv_write_t* req, int status)
{
    auto* w = static_cast<tcp_write*>(req->data);
    tcp_transport* t = w->t;
    const std::uint32_t tag = w->tag;
    const bool report = w->report;
    delete w;
    if (status == UV_ECANCELED || !t->open)
        return; // closed while the write was in flight: the owner asked for it
    if (status < 0) {
        broken(t, status);
        return;
    }
    if (report)
        t->events->written(t->owner, tag);
}

int send(tcp_transport* t, tcp_write* w)
{
    if (t->tls != nullptr) {
        const int rc = tls_link_write(&t->link, w->octets.data(), w->octets.size());
        if (rc < 0) {
            delete w;
            return rc;
        }
        w->octets.clear();
        tls_link_drain(&t->link, &w->octets);
    }
    return send_raw(t, w);
}

// What the TLS engine has made on its own (handshake records, alerts),
// into the socket. Returns 0 or an error.
int flush_engine(tcp_transport* t)
{
    auto* w = new tcp_write{};
    w->req.data = w;
    w->t = t;
    w->tag = 0;
    w->report = false;
    tls_link_drain(&t->link, &w->octets);
    if (w->octets.empty()) {
        delete w;
        return 0;
    }
    return send_raw(t, w);
}

int send_raw(tcp_transport* t, tcp_write* w)
{
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(w->octets.data()),
                               static_cast<unsigned>(w->octets.size()));
    const int rc = uv_write(&w->req, reinterpret_cast<uv_stream_t*>(&t->tcp), &buf, 1, on_write);
    if (rc < 0)
        delete w;
    return rc;
}

// Sends the writes that waited for the connection (or its handshake),
// encrypted with TLS; a failure is the connection's error.
void flush_waiting(tcp_transport* t)
{
    int rc = 0;
    std::vector<tcp_write*> waiting;
    waiting.swap(t->waiting);
    for (std::size_t i = 0; i < waiting.size(); ++i) {
        if (rc == 0) {
            rc = send(t, waiting[i]);
        } else {
            delete waiting[i];
        }
    }
    if (rc < 0)
        broken(t, rc);
}

void on_connect(uv_connect_t* req, int status)
{
    tcp_transport* t = transport_of(req->data);
    if (status == UV_ECANCELED || !t->open)
        return; // closed while connecting
    if (status < 0) {
        t->events->error(t->owner, status);
        return;
    }
    int rc = uv_read_start(reinterpret_cast<uv_stream_t*>(&t->tcp), on_alloc, on_read);
    if (rc == 0 && t->tls != nullptr) {
        t->step = tcp_step::handshaking;
        rc = tls_link_start(&t->link, t->tls);
        if (rc == 0)
            rc = flush_engine(t);
        if (rc < 0)
            broken(t, rc);
        return;
    }
    if (rc < 0) {
        t->events->error(t->owner, rc);
        return;
    }
    t->step = tcp_step::open;
    flush_waiting(t);
}

void on_close(uv_handle_t* h)
{
    tcp_transport* t = transport_of(h->data);
    for (tcp_write* w : t->waiting)
        delete w;
    t->waiting.clear();
    tls_link_free(&t->link);
    t->events->closed(t->owner);
}

} // namespace

int tcp_transport_open(tcp_transport* t, uv_loop_t* loop, const sockaddr* server,
                       const tcp_transport_events* events, void* owner, tls_server* tls)
{
    t->tls = tls;
    t->link = tls_link{};
    t->events = events;
    t->owner = owner;
    t->open = false;
    t->step = tcp_step::connecting;
    t->have = 0;
    t->want = 0;
    t->reads = 0;
    t->messages = 0;
    t->msg.clear();
    t->rbuf.resize(dns_tcp_read_size);
    t->connect_req.data = t;
    const int rc = uv_tcp_init(loop, &t->tcp);
    if (rc < 0)
        return rc;
    t->tcp.data = t;
    t->open = true;
    return uv_tcp_connect(&t->connect_req, &t->tcp, server, on_connect);
}

int tcp_transport_write(tcp_transport* t, const unsigned char* msg, std::size_t len,
                        std::uint32_t tag)
{
    if (len > dns_max_message)
        return UV_EMSGSIZE;
    if (!t->open)
        return UV_EBADF;
    auto* w = new tcp_write{};
    w->req.data = w;
    w->t = t;
    w->tag = tag;
    w->report = true;
    w->octets.reserve(dns_tcp_length_octets + len);
    w->octets.push_back(static_cast<unsigned char>(len >> 8));
    w->octets.push_back(static_cast<unsigned char>(len & 0xff));
    w->octets.insert(w->octets.end(), msg, msg + len);
    if (t->step != tcp_step::open) {
        t->waiting.push_back(w);
        return 0;
    }
    return send(t, w);
}

bool tcp_transport_close(tcp_transport* t)
{
    if (!t->open)
        return false;
    t->open = false;
    uv_close(reinterpret_cast<uv_handle_t*>(&t->tcp), on_close);
    return true;
}
