// SPDX-License-Identifier: BSD-2-Clause
#include "live/outnet/server_record.h"

#include <algorithm>
#include <cstdint>

// Turns the outcomes of serviced queries into a wait time and an up or down state for a server.
// Samples feed the smoothed estimate, from which the RTO is computed, doubled by the back-off and
// clamped. Answers and failures move a separate run count, so an answer alone leaves the back-off
// standing until a sample is taken.
void outnet_rtt_sample(outnet_rtt* rtt, std::uint64_t sample_ns)
{
    if (rtt->samples++ == 0) {
        rtt->srtt_ns = sample_ns;
        rtt->rttvar_ns = sample_ns / 2;
    } else {
        const std::uint64_t diff =
            rtt->srtt_ns > sample_ns ? rtt->srtt_ns - sample_ns : sample_ns - rtt->srtt_ns;
        // Must come before SRTT changes, though diff is already taken from the old one: SRTT 800,
        // RTTVAR 400 and sample 1600 give 500, then 900.
        rtt->rttvar_ns = (3 * rtt->rttvar_ns + diff) / 4;
        rtt->srtt_ns = (7 * rtt->srtt_ns + sample_ns) / 8;
    }
    rtt->backoff = 0;
}

std::uint64_t outnet_rtt_rto_ns(const outnet_rtt* rtt)
{
    return rtt->srtt_ns + std::max(outnet_rtt_granularity_ns, 4 * rtt->rttvar_ns);
}

unsigned outnet_server_rto_ms(const outnet_server* s, unsigned timeout_ms)
{
    const std::uint64_t base_ns = s->rtt.samples == 0
                                      ? std::uint64_t{outnet_rtt_initial_ms} * 1000000
                                      : outnet_rtt_rto_ns(&s->rtt);
    // Rounded up to the millisecond before the doublings, so that a
    // doubled RTO is twice the one read before it.
    const std::uint64_t base_ms = (base_ns + 999999) / 1000000;
    const std::uint64_t doubled = base_ms << std::min(s->rtt.backoff, outnet_rtt_max_backoff);
    // Lowered to a shorter timeout, since clamp needs its low bound not above its high.
    const std::uint64_t floor = std::min(outnet_rtt_floor_ms, timeout_ms);
    return static_cast<unsigned>(std::clamp<std::uint64_t>(doubled, floor, timeout_ms));
}

void outnet_server_asked(outnet_server* s, std::uint64_t now_ms)
{
    if (outnet_server_down(s) && now_ms >= s->probe_at)
        s->probe_at = now_ms + outnet_server_probe_ms;
}

void outnet_server_answered(outnet_server* s)
{
    s->failing = 0;
    s->probe_at = 0;
}

void outnet_server_failed(outnet_server* s, bool timed_out)
{
    // Stops at the maximum, as wrapping to 0 would make a down server look up.
    if (s->failing < UINT32_MAX)
        s->failing++;
    if (timed_out && s->rtt.backoff < outnet_rtt_max_backoff)
        s->rtt.backoff++;
}
