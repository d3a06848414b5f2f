// SPDX-License-Identifier: BSD-2-Clause
#include "examples/live/tcp_transport.h"

namespace {

tcp_transport* transport_of(void* data)
{
    return static_cast<tcp_transport*>(data);
}

// Room for exactly what the message under way still lacks: its length
// first, then its octets, so that a read never runs into the next one.
void on_alloc(uv_handle_t* h, std::size_t, uv_buf_t* buf)
{
    tcp_transport* t = transport_of(h->data);
    if (t->have < dns_tcp_length_octets) {
        *buf = uv_buf_init(reinterpret_cast<char*>(t->head + t->have),
                           static_cast<unsigned>(dns_tcp_length_octets - t->have));
        return;
    }
    const std::size_t at = t->have - dns_tcp_length_octets;
    *buf = uv_buf_init(reinterpret_cast<char*>(t->msg.data() + at),
                       static_cast<unsigned>(t->msg.size() - at));
}

// Once the length is in, sizes the message; once the message is in (at
// once for a length of 0: an empty message), hands it over and starts on
// the next.
void take(tcp_transport* t, std::size_t n)
{
    t->have += n;
    if (t->have == dns_tcp_length_octets)
        t->msg.resize(static_cast<std::size_t>(t->head[0]) << 8 | t->head[1]);
    if (t->have < dns_tcp_length_octets || t->have - dns_tcp_length_octets < t->msg.size())
        return;
    t->have = 0;
    const unsigned char* m = t->msg.empty() ? t->head : t->msg.data();
    t->events->message(t->owner, m, t->msg.size());
}

void on_read(uv_stream_t* s, ssize_t nread, const uv_buf_t*)
{
    tcp_transport* t = transport_of(s->data);
    if (!t->open || nread == 0)
        return;
    if (nread < 0) {
        t->events->error(t->owner, static_cast<int>(nread));
        return;
    }
    take(t, static_cast<std::size_t>(nread));
}

void on_write(uv_write_t* req, int status)
{
    tcp_transport* t = transport_of(req->data);
    if (status == UV_ECANCELED || !t->open)
        return; // closed while the write was in flight: the owner asked for it
    if (status < 0) {
        t->events->error(t->owner, status);
        return;
    }
    t->step = tcp_step::reading;
    const int rc = uv_read_start(reinterpret_cast<uv_stream_t*>(&t->tcp), on_alloc, on_read);
    if (rc < 0)
        t->events->error(t->owner, rc);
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
    t->step = tcp_step::writing;
    uv_buf_t bufs[2] = {
        uv_buf_init(reinterpret_cast<char*>(t->prefix), dns_tcp_length_octets),
        uv_buf_init(reinterpret_cast<char*>(const_cast<unsigned char*>(t->query)),
                    static_cast<unsigned>(t->query_len)),
    };
    const int rc =
        uv_write(&t->write_req, reinterpret_cast<uv_stream_t*>(&t->tcp), bufs, 2, on_write);
    if (rc < 0)
        t->events->error(t->owner, rc);
}

void on_close(uv_handle_t* h)
{
    tcp_transport* t = transport_of(h->data);
    t->events->closed(t->owner);
}

} // namespace

int tcp_transport_open(tcp_transport* t, uv_loop_t* loop, const sockaddr* server,
                       const unsigned char* query, std::size_t query_len,
                       const tcp_transport_events* events, void* owner)
{
    t->events = events;
    t->owner = owner;
    t->query = query;
    t->query_len = query_len;
    t->open = false;
    t->step = tcp_step::connecting;
    t->have = 0;
    t->msg.clear();
    t->prefix[0] = static_cast<unsigned char>(query_len >> 8);
    t->prefix[1] = static_cast<unsigned char>(query_len & 0xff);
    t->connect_req.data = t;
    t->write_req.data = t;
    if (query_len > dns_max_message)
        return UV_EMSGSIZE;
    const int rc = uv_tcp_init(loop, &t->tcp);
    if (rc < 0)
        return rc;
    t->tcp.data = t;
    t->open = true;
    return uv_tcp_connect(&t->connect_req, &t->tcp, server, on_connect);
}

bool tcp_transport_close(tcp_transport* t)
{
    if (!t->open)
        return false;
    t->open = false;
    uv_close(reinterpret_cast<uv_handle_t*>(&t->tcp), on_close);
    return true;
}
