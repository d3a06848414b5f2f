/* SPDX-License-Identifier: BSD-2-Clause */
/**
 * DOC: outnet_server - what the component knows of one server
 *
 * The component keeps a record of each server it sends to, one per
 * address and port (several servers on 127.0.0.1 each have their own),
 * made with the first serviced query to it, or when a caller asks for it
 * (outnet_server_of), and kept for the component's life, so that the
 * records take memory in proportion to the servers asked. Every serviced
 * query points at its server's record (serviced_query::upstream) from its
 * making to its release. A record holds the server's counts, its
 * round-trip estimate and timeout, whether it is down, and its DNS
 * cookies (cookies.h).
 *
 * Round trip: RFC 6298's estimator, in nanoseconds of uv_hrtime (loopback
 * round trips are tens of microseconds, below uv_now's millisecond). The
 * first sample R sets SRTT = R and RTTVAR = R/2; each one after sets
 * RTTVAR = 3/4 RTTVAR + 1/4 |SRTT - R| (with the SRTT before it), then
 * SRTT = 7/8 SRTT + 1/8 R (alpha 1/8, beta 1/4), each rounded down to
 * the nanosecond. The timeout is then RTO = SRTT + max(G, K x RTTVAR),
 * with K = 4 and G = outnet_rtt_granularity_ns.
 *
 * Samples: only a reply over UDP to a serviced query's first
 * transmission, the time from its send to its read (Karn's rule: a reply
 * after a retransmission may answer either send, so it says nothing).
 * A reply over TCP, after a move to TCP or over TLS with its handshake,
 * gives none; nor does a serviced query withdrawn before it ended (its
 * last waiter stopped it, another server having answered first), which
 * is neither a sample nor a failure.
 *
 * Back-off: each serviced query to the server that ends by its timeout
 * doubles the RTO, up to outnet_rtt_max_backoff doublings, and it stays
 * doubled until the next valid sample, which resets the doublings.
 *
 * Bounds: the RTO a caller reads (outnet_server_rto_ms) is, in whole
 * milliseconds rounded up, clamped between outnet_rtt_floor_ms and the
 * serviced query's own timeout: waiting longer than the query's timeout
 * for the server's answer would wait for what cannot come. Before any
 * sample it is outnet_rtt_initial_ms, clamped the same way.
 *
 * Down: a server whose last outnet_server_down_after serviced queries in
 * a row all ended by a timeout or a failure of the server's (a server
 * failure, or a socket error other than this program's running out) is
 * down until it answers again: a caller asks it only as a probe, at most
 * once each outnet_server_probe_ms, and any ask of it from then on (a
 * serviced query made, or a waiter joining an open one) counts as that
 * probe. Its next answer (NOERROR or NXDOMAIN, over any transport) makes
 * it up again.
 */
#ifndef LIVE_OUTNET_SERVER_RECORD_H
#define LIVE_OUTNET_SERVER_RECORD_H

#include <cstdint>
#include <string>

#include "live/outnet/cookies.h"

// G: the granularity of the clock that acts on the RTO. The samples are
// taken in nanoseconds, but the loop's timers that wait out an RTO count
// in milliseconds, so that an RTO closer than that to the SRTT is not
// kept to anyway.
constexpr std::uint64_t outnet_rtt_granularity_ns = 1000000;

// The floor of the RTO. RFC 6298's 1 s is made for TCP's coarse clocks
// and delayed acknowledgements and is a whole timeout's length for DNS,
// whose servers answer from their cache in well under a millisecond.
// 10 ms: above the few milliseconds the kernel's scheduler may keep a
// server's process (or this one) off its core, so that a server that
// answers in microseconds is not given up on for a time slice lost, and
// ten times the timers' millisecond, so that a timer's lateness counts
// little; below the round trip to any server away from this host.
constexpr unsigned outnet_rtt_floor_ms = 10;

// The RTO of a server not yet measured: a tenth of RFC 6298's 1 s, as a
// DNS round trip is shorter than a TCP connection's setup, within the
// floor and the query's timeout like any other.
constexpr unsigned outnet_rtt_initial_ms = 100;

// Doublings of the RTO at most: with the query's timeout as the bound, a
// few are all that can matter, and the shift stays in range.
constexpr unsigned outnet_rtt_max_backoff = 16;

// Serviced queries in a row ended by a timeout or a failure after which
// the server is down, and the time between two probes of a down server.
constexpr unsigned outnet_server_down_after = 3;
constexpr unsigned outnet_server_probe_ms = 1000;

/**
 * struct outnet_rtt - a server's round-trip estimate (RFC 6298)
 */
struct outnet_rtt {
    std::uint64_t srtt_ns = 0;   // SRTT; 0 with no sample
    std::uint64_t rttvar_ns = 0; // RTTVAR
    std::uint64_t samples = 0;   // valid samples taken
    unsigned backoff = 0;        // doublings since the last sample
};

// One server's serviced queries: made, and ended by an answer (NOERROR or
// NXDOMAIN), by a timeout, or by a failure (a server failure or a socket
// error). The rest were withdrawn before they ended.
struct outnet_server_counters {
    std::uint64_t serviced = 0;
    std::uint64_t replies = 0;
    std::uint64_t timeouts = 0;
    std::uint64_t failures = 0;
};

/**
 * struct outnet_server - a server's record, in outside_network::by_server
 * under its name, found by its address and port through
 * outside_network::by_address
 */
struct outnet_server {
    std::string name; // outnet_server_name
    outnet_server_counters count;
    outnet_rtt rtt;
    unsigned failing = 0;       // serviced queries in a row ended by a timeout or a failure
    std::uint64_t probe_at = 0; // down: the loop's time (ms) from which it may be probed
    outnet_cookie cookie; // its DNS cookies (cookies.h), the client cookie drawn at its making
};

/**
 * outnet_rtt_sample() - take a valid round-trip sample
 * @rtt: the estimate
 * @sample_ns: the round trip, in nanoseconds
 *
 * Return: nothing. The back-off is reset.
 */
void outnet_rtt_sample(outnet_rtt* rtt, std::uint64_t sample_ns);

/**
 * outnet_rtt_rto_ns() - RFC 6298's RTO from the estimate, unclamped and
 * before any back-off
 * @rtt: the estimate, with at least one sample
 *
 * Return: SRTT + max(G, 4 x RTTVAR), in nanoseconds.
 */
std::uint64_t outnet_rtt_rto_ns(const outnet_rtt* rtt);

/**
 * outnet_server_rto_ms() - how long to wait for the server's answer
 * before asking another
 * @s: the server's record
 * @timeout_ms: the serviced query's timeout (outside_network::timeout_ms)
 *
 * Return: the RTO (or outnet_rtt_initial_ms before any sample) doubled by
 * the back-off, rounded up to the millisecond, within outnet_rtt_floor_ms
 * and timeout_ms (timeout_ms alone when it is below the floor).
 */
unsigned outnet_server_rto_ms(const outnet_server* s, unsigned timeout_ms);

/**
 * outnet_server_expected_ns() - the round trip the server is expected to
 * take: its SRTT
 * @s: the server's record
 *
 * Return: SRTT in nanoseconds or, when the server has not been measured
 * yet, outnet_rtt_initial_ms: a server measured at less is asked before
 * it, and one that has never answered in time is not put first for ever.
 */
inline std::uint64_t outnet_server_expected_ns(const outnet_server* s)
{
    return s->rtt.samples != 0 ? s->rtt.srtt_ns : std::uint64_t{outnet_rtt_initial_ms} * 1000000;
}

/**
 * outnet_server_down() - whether the server is down: to be asked only as
 * a probe
 * @s: the server's record
 *
 * Return: true after outnet_server_down_after timeouts or failures in a
 * row, until it answers.
 */
inline bool outnet_server_down(const outnet_server* s)
{
    return s->failing >= outnet_server_down_after;
}

/**
 * outnet_server_probe_due() - whether a down server may be probed now
 * @s: the server's record
 * @now_ms: the loop's time (uv_now)
 *
 * Return: true when the server is down and no probe has gone to it for
 * outnet_server_probe_ms; false when it is up (ask it as usual) or a
 * probe went out lately.
 */
inline bool outnet_server_probe_due(const outnet_server* s, std::uint64_t now_ms)
{
    return outnet_server_down(s) && now_ms >= s->probe_at;
}

/**
 * outnet_server_asked() - the server is asked: a serviced query to it is
 * made, or a waiter joins one open
 * @s: the server's record
 * @now_ms: the loop's time
 *
 * When the server is down it is the probe: the next may go
 * outnet_server_probe_ms later. Return: nothing.
 */
void outnet_server_asked(outnet_server* s, std::uint64_t now_ms);

/**
 * outnet_server_answered() - a serviced query to the server ended by an
 * answer (NOERROR or NXDOMAIN): the server is up
 * @s: the server's record
 *
 * Return: nothing.
 */
void outnet_server_answered(outnet_server* s);

/**
 * outnet_server_failed() - a serviced query to the server ended by a
 * timeout or a failure of the server's
 * @s: the server's record
 * @timed_out: by its timeout: the RTO doubles
 *
 * Return: nothing.
 */
void outnet_server_failed(outnet_server* s, bool timed_out);

#endif
