/* SPDX-License-Identifier: BSD-2-Clause */
// A resolver module on the live outside-network component, keeping its
// outstanding upstream queries in outbound lists.
//
// Each query state asks one question (a name from a small set under the
// zone, type A or AAAA; a share of them one of the big names, whose answer
// comes over TCP; the question set) of up to K servers, links one
// outbound entry per serviced query, and keeps a give-up timer. The first
// answer withdraws the entries still linked one by one with
// outbound_list_remove, from inside the reply callback; a server that
// fails or times out withdraws just its entry, and when none is left and
// no server is left to ask the query state has failed; a client that
// gives up withdraws them all with outbound_list_clear. C query states
// are in flight until N are done; concurrent ones share serviced queries.
//
// Staggered asks (the default): a query state asks its servers one at a
// time, in the order of the round trip the component expects of each
// (outnet_server_expected_ns, server_record.h; ties in a random order),
// and asks the next when the last one asked has not answered within its
// RTO (outnet_server_rto_ms; counted in `staggered`) or has failed. The
// next ask goes from the query state's own timer, at the RTO or at once
// after a failure, never from inside the component's callback. Every
// server asked stays linked until the first answer or the give-up
// withdraws it. Three rules keep the order honest:
// - live_explore_percent of the query states ask first a server drawn
//   from the others that are up, so that one that got faster is noticed;
// - a server that is down (outnet_server_down) goes after those that are
//   up, except as a probe when outnet_server_probe_due says one may go:
//   then it is asked first (with K of 1, the probe is the query state's
//   one ask, lost while the server is down), and
// - a down server holds back no ask: the one after it goes at once.
// With `race`, every query state asks its K servers at once, drawn
// uniformly at random each time, as the module did before it staggered.
//
// A socket error that says this program ran out (descriptors, buffers,
// memory, local ports) stops the run: no new query state starts, those in
// flight end as they would, and `stopped_by` holds the first such error,
// `stopped_cause` its cause. With `run_out` set, modules on other loops
// share it: the first to run out sets it, and none starts a new query
// state once it is set (their own in flight end as they would).
//
// With `rate`, at most that many query states start a second: by any
// time t after the first start, at most rate x t + 1 have started. With
// `names`, the query states ask those questions in turn, as written (no
// zone, no big share), in place of the built-in set.
//
// live_module_stop ends the run early (a time limit, a signal): no new
// query state starts, and those in flight are withdrawn at once with
// outbound_list_clear and counted as cut off. live_module_drain ends the
// sending only: those in flight end as they would, within give_up_ms.
#ifndef EXAMPLES_LIVE_LIVE_MODULE_H
#define EXAMPLES_LIVE_LIVE_MODULE_H

#include <sys/queue.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <uv.h>

#include "live/outnet/outside_network_live.h"
#include "services/outbound_list.h"

// The share of staggered query states, in percent, that ask first a
// server other than the one expected fastest.
constexpr std::uint64_t live_explore_percent = 5;

// Query states in flight times servers asked by each: the entries made up
// front, a bound on the memory a run takes.
constexpr std::uint64_t live_max_entries = std::uint64_t{1} << 20;

// Query states to run when only a time limit or a signal ends the run.
constexpr std::uint64_t live_unbounded = UINT64_MAX;

// The built-in set's questions: each of its names of both kinds (the
// small and the big), as A and as AAAA. A pass over the set (outbound_live
// -n) is that many query states, though each draws its question.
constexpr std::uint64_t live_builtin_questions = 4 * std::uint64_t{OUTBOUND_LIVE_NAMES};

// A question asked as written: "www.example.test." and a type.
struct live_question {
    std::string name;
    int qtype;
};

struct live_options {
    std::vector<sockaddr_storage> servers;
    std::uint64_t queries = 10000; // or live_unbounded
    std::uint64_t concurrency = 256;
    std::uint64_t give_up_ms = 1000;
    std::uint64_t per_query = 1; // 1 .. servers.size()
    std::string zone = OUTBOUND_LIVE_ZONE ".";
    std::uint64_t big_share = 5; // percent of query states asking a big name
    std::uint64_t seed = 1;
    std::uint64_t rate = 0;           // query states started a second at most; 0: no limit
    std::uint64_t limit_ms = 0;       // none starts this long after the first; 0: no limit
    std::vector<live_question> names; // empty: the built-in set under the zone
    bool race = false;                // every server at once, not staggered
    std::uint64_t explore_percent = live_explore_percent; // staggered: see above
};

// What the summary counts a completed query state by: the RCODE of the
// last reply it had (the answer's, where one came), read whole; any
// other than these is `other`.
enum class live_rcode {
    noerror,  // 0
    nxdomain, // 3
    servfail, // 2
    refused,  // 5
    formerr,  // 1, only once asked without EDNS (outnet_failure::formerr)
    notimp,   // 4
    badvers,  // 16, with the OPT record's extended bits
    other,    // the last: live_rcodes counts up to it
};
constexpr std::size_t live_rcodes = static_cast<std::size_t>(live_rcode::other) + 1;

live_rcode live_rcode_of(int rcode);
const char* live_rcode_name(live_rcode r); // "NOERROR", ..., "other RCODE"

struct module_counters {
    std::uint64_t started = 0;
    std::uint64_t done = 0;
    std::uint64_t answered = 0;
    std::uint64_t failed = 0;
    std::uint64_t given_up = 0;
    std::uint64_t cut_off = 0; // in flight when live_module_stop came
    std::uint64_t linked = 0;
    std::uint64_t singly = 0;
    std::uint64_t cleared = 0;
    std::uint64_t clears = 0;
    std::uint64_t late_callbacks = 0; // to a withdrawn waiter: must stay 0
    // Query states that had a reply, of any RCODE, from a server they
    // asked before they ended (however they ended), by that reply's
    // RCODE; and those that failed or gave up with none (timeouts,
    // socket errors). One cut off with no reply is neither: started is
    // completed + lost + those.
    std::uint64_t completed = 0;
    std::uint64_t by_rcode[live_rcodes] = {};
    std::uint64_t lost = 0;
    std::uint64_t staggered = 0; // asks started because the last had not answered in time
};

// The sum of squared microseconds: a square of a latency under the
// longest give-up (600 s) fits in 64 bits, a sum of many does not.
__extension__ typedef unsigned __int128 latency_square_sum;

// Answer latencies in log-spaced buckets of microseconds: eight to each
// power of two, so a percentile is off by at most one part in sixteen;
// beside them the exact sum, sum of squares, least and greatest, for the
// average, the deviation and the extremes.
struct latency_histogram {
    static constexpr unsigned sub = 8;
    static constexpr unsigned buckets = 2 * sub + 40 * sub; // up to 2^44 us
    std::uint64_t count[buckets] = {};
    std::uint64_t total = 0;
    std::uint64_t sum_us = 0;
    latency_square_sum sum_squares = 0; // us^2
    std::uint64_t min_us = 0;           // 0 while total is 0
    std::uint64_t max_us = 0;
};

void latency_add(latency_histogram* h, std::uint64_t us);
// Adds `from`'s latencies to `into`, as if each had been added there.
void latency_merge(latency_histogram* into, const latency_histogram& from);
// In milliseconds, 0 if empty: the mean, and the sample standard
// deviation (over n - 1; 0 for one latency).
double latency_average(const latency_histogram* h);
double latency_deviation(const latency_histogram* h);
// Bucket b's values: lower .. upper, upper excluded; the last bucket also
// takes every value above it.
void latency_bucket_bounds(unsigned b, std::uint64_t* lower, std::uint64_t* upper);
// The p-quantile (0 <= p <= 1) in milliseconds, a bucket's midpoint
// within the least and the greatest latency; 0 if empty.
double latency_percentile(const latency_histogram* h, double p);

// One outbound entry, whether the module has it linked, and the token of
// its current use, handed to the component and checked in the callback.
struct live_entry {
    outbound_entry e; // first: cb_arg and the entry are one address
    bool linked;
    std::uint64_t generation;
};

struct module_qstate {
    struct live_module* mod;
    outbound_list out;
    std::vector<live_entry> entries; // one per server it may ask, K
    // The servers' indexes in the order they are asked, K of them, and
    // how many have been asked: entries[i] asks order[i].
    std::vector<std::size_t> order;
    std::size_t asked;
    // The question, asked of each in turn; its storage kept between uses.
    std::string qname;
    int qtype;
    // Staggered: the next ask, at the RTO of the last one asked, or at
    // once (`after_failure`) when that one failed.
    uv_timer_t next;
    bool after_failure;
    bool busy;
    std::uint64_t started_ns;
    bool replied; // a reply of any RCODE came, the last one's `rcode`
    int rcode;
    // In the module's give-up queue while busy: it gives up at give_up_at
    // (loop time, ms) unless it is done before.
    std::uint64_t give_up_at;
    TAILQ_ENTRY(module_qstate) wait;
    SLIST_ENTRY(module_qstate) idle; // in the module's idle slots while not busy
};

// The module's two lists of query states, as <sys/queue.h> keeps them.
TAILQ_HEAD(module_wait_queue, module_qstate);
SLIST_HEAD(module_idle_slots, module_qstate);

// NOLINTNEXTLINE(cert-msc32-c,cert-msc51-cpp): rng is seeded from --seed
struct live_module {
    uv_loop_t* loop;
    outside_network* outnet;
    live_options opt;
    module_counters count;
    std::vector<std::unique_ptr<module_qstate>> slots;
    // The slots not busy, the one done last first: a refill takes them
    // without looking at the busy ones.
    module_idle_slots idle = SLIST_HEAD_INITIALIZER(idle);
    uv_idle_t refill;
    uv_timer_t pace; // --rate: the next start when the rate holds it back
    // The busy query states in the order they started: every one gives up
    // after the same time, so one timer, for the head, serves them all.
    uv_timer_t give_up;
    module_wait_queue waiting; // made empty by live_module_start
    std::mt19937_64 rng;       // seeded from --seed, so that a run can be repeated
    std::uint64_t generations = 0;
    std::uint64_t t_first = 0;
    std::uint64_t t_last = 0;
    int stopped_by = 0;                               // the libuv error that stopped the run, or 0
    outnet_cause stopped_cause = outnet_cause::other; // its cause, when stopped_by is set
    std::atomic<bool>* run_out = nullptr;             // shared by the run's modules, or none
    bool stopping = false;                            // live_module_stop was called
    bool draining = false;                            // live_module_drain was called
    bool limited = false;                             // opt.limit_ms passed: drained by itself
    bool closed = false;
    latency_histogram latency;
    // What each start draws into, kept from one start to the next: the
    // servers' indexes, in the order the last draw left them.
    std::vector<std::size_t> pick;
    // A staggered start's sort keys, one a server, in storage kept (a
    // stable sort would take a buffer of its own each time).
    struct server_key {
        int rank;                  // 0: a probe due, 1: up, 2: down
        std::uint64_t expected_ns; // outnet_server_expected_ns
        std::size_t shuffled;      // its place in the shuffle: ties keep it
        std::size_t server;
    };
    std::vector<server_key> keys;
    // The component's record of each server, by its index in opt.servers.
    std::vector<outnet_server*> records;
};

// Sets the module up on the loop and the component (opt checked by the
// caller: per_query within the servers, concurrency × per_query within
// live_max_entries) and starts the first query states. The loop's run
// returns once the module is done and has closed its handles.
void live_module_start(live_module* m, uv_loop_t* loop, outside_network* outnet,
                       const live_options& opt);

// Ends the run early: no new query state starts, those in flight are
// withdrawn with outbound_list_clear (counted in cut_off), and the module
// closes its handles; the loop's run returns once the component has closed
// what the withdrawn serviced queries held. A second call does nothing.
void live_module_stop(live_module* m);

// Ends the sending (dnsperf's time limit): no new query state starts,
// and those in flight end as they would (answered, failed or given up
// within give_up_ms); then the module closes its handles. Nothing after
// live_module_stop; a second call does nothing.
void live_module_drain(live_module* m);

// The module's reply callback, handed to the component with each entry.
// A call whose entry is not linked, whose serviced query is not the one
// the entry holds, or whose token is not the entry's current generation is
// counted in late_callbacks and changes nothing else.
void live_module_on_reply(serviced_query* sq, void* cb_arg, std::uint64_t token,
                          const outnet_result* r);

#endif
