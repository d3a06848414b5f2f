// SPDX-License-Identifier: BSD-2-Clause
#include "live/outnet/delay.h"

#include <sys/queue.h>

#include <cstddef>
#include <cstdint>

#include <uv.h>

namespace {

void on_queue_timer(uv_timer_t* t);

void on_queue_timer_closed(uv_handle_t* h)
{
    delete reinterpret_cast<uv_timer_t*>(h);
}

// The queue's timer runs for its head, unless it already runs: for that
// head, or for one that has left since (on_queue_timer starts it again).
void queue_start(outnet_queue& q)
{
    outside_network* outnet = q.outnet;
    // Not made for an empty queue: on_queue_timer comes here after its
    // last query may have closed the queues (close_queues).
    if (TAILQ_EMPTY(&q.waits))
        return;
    if (q.timer == nullptr) {
        q.timer = new uv_timer_t;
        uv_timer_init(outnet->loop, q.timer);
        q.timer->data = &q;
    }
    if (uv_is_active(reinterpret_cast<uv_handle_t*>(q.timer)) != 0)
        return;
    const std::uint64_t now = uv_now(outnet->loop);
    const std::uint64_t due = TAILQ_FIRST(&q.waits)->due;
    uv_timer_start(q.timer, on_queue_timer, due > now ? due - now : 0, 0);
}

// Every query whose wait is over, in the order they came; each leaves
// the queue before its timer event, which may put it in another.
void on_queue_timer(uv_timer_t* t)
{
    outnet_queue& q = *static_cast<outnet_queue*>(t->data);
    const std::uint64_t now = uv_now(q.outnet->loop);
    while (!TAILQ_EMPTY(&q.waits) && TAILQ_FIRST(&q.waits)->due <= now) {
        serviced_query* sq = TAILQ_FIRST(&q.waits);
        queue_leave(sq);
        q.events->over(sq);
    }
    queue_start(q);
}

} // namespace

void queue_init(outside_network* outnet, const outnet_delay_events* events)
{
    for (outnet_queue& q : outnet->queues) {
        q.outnet = outnet;
        q.events = events;
        TAILQ_INIT(&q.waits);
    }
}

void queue_leave(serviced_query* sq)
{
    if (sq->queue < 0)
        return;
    outnet_queue& q = sq->outnet->queues[sq->queue];
    TAILQ_REMOVE(&q.waits, sq, queue_link);
    sq->queue = -1;
}

void queue_wait(serviced_query* sq, outnet_delay delay)
{
    queue_leave(sq);
    outside_network* outnet = sq->outnet;
    const unsigned half = outnet->timeout_ms / 2;
    std::uint64_t ms = 0;
    switch (delay) {
    case outnet_delay::now: ms = 0; break;
    case outnet_delay::first: ms = half; break;
    case outnet_delay::rest: ms = outnet->timeout_ms - half; break;
    case outnet_delay::tcp: ms = outnet->timeout_ms; break;
    }
    outnet_queue& q = outnet->queues[static_cast<std::size_t>(delay)];
    sq->due = uv_now(outnet->loop) + ms;
    sq->queue = static_cast<int>(delay);
    TAILQ_INSERT_TAIL(&q.waits, sq, queue_link);
    queue_start(q);
}

void close_queues(outside_network* outnet)
{
    for (outnet_queue& q : outnet->queues) {
        if (q.timer == nullptr)
            continue;
        uv_close(reinterpret_cast<uv_handle_t*>(q.timer), on_queue_timer_closed);
        q.timer = nullptr;
    }
}
