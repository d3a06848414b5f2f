/* SPDX-License-Identifier: BSD-2-Clause */
// The component's delay queues (outnet_delay, outnet_queue in
// outside_network_live.h): a serviced query waits in at most one, and
// hears that its wait is over through outnet_delay_events, from the
// loop.
#ifndef LIVE_OUTNET_DELAY_H
#define LIVE_OUTNET_DELAY_H

#include "live/outnet/internal.h"

struct outnet_delay_events {
    // sq's wait is over; it has left its queue, and may wait again.
    void (*over)(serviced_query* sq);
};

// Gives each of the component's queues the component and the events.
void queue_init(outside_network* outnet, const outnet_delay_events* events);

// Ends the wait sq is in and starts it on `delay`, from now.
void queue_wait(serviced_query* sq, outnet_delay delay);

// Takes sq out of the queue it waits in, if any.
void queue_leave(serviced_query* sq);

// The component has no serviced query left: its timers close.
void close_queues(outside_network* outnet);

#endif
