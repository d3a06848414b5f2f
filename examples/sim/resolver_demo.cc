// SPDX-License-Identifier: BSD-2-Clause
// A simulated resolver module using the outbound list as a real one would.
//
// Each query state sends its question to a few upstream servers and links
// one outbound entry per serviced query. The first answer withdraws the
// entries one by one; a client that gives up withdraws them all with
// clear. Query states asking the same question of the same server share a
// serviced query. Every withdrawal stops its serviced query through the
// stand-in outside-network component, which must end with none open.
#include <array>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "examples/sim/outside_network_sim.h"
#include "services/outbound_list.h"

namespace {

// Drives the outbound list and the simulated component through a short traced scene and then a
// random run, and exits nonzero if entries and stop calls do not balance. start links the entries
// and registers each as a waiter on a serviced query; a state then finishes either through
// outnet_answer, which calls on_reply and so withdraw, or through give_up. Both paths leave the
// list empty, outstanding at zero and done set, which start relies on when a slot is used again.
// The stop calls made along the way are what close the shared serviced queries.
constexpr std::size_t servers_per_query = 3;
constexpr std::size_t in_flight = 64;
constexpr double give_up_chance = 0.15; // chance a step is a client giving up

const char* const server_names[] = {"192.0.2.1",   "192.0.2.53",  "198.51.100.7", "198.51.100.9",
                                    "203.0.113.4", "2001:db8::1", "2001:db8::35", "2001:db8::53"};
const char* const labels[] = {"www", "mail", "ns1", "api", "cdn", "vpn", "ftp", "git"};
const char* const zones[] = {"example.com.", "example.net.", "example.org.", "test."};

struct counters {
    std::uint64_t linked = 0;  // outbound_list_insert
    std::uint64_t singly = 0;  // entries withdrawn by outbound_list_remove
    std::uint64_t cleared = 0; // entries withdrawn by outbound_list_clear
    std::uint64_t clears = 0;  // outbound_list_clear calls
};

} // namespace

// The demo module's query state.
struct module_qstate {
    std::uint64_t id = 0;
    std::string qname;
    outbound_list out{};
    // Entries live inside the state and their addresses are handed out as list links and cb_arg,
    // so a state must not move or be destroyed while entries are linked.
    std::array<outbound_entry, servers_per_query> entries{};
    // servers[i] belongs to entries[i]; the trace helpers turn an entry's address into that index.
    std::array<const char*, servers_per_query> servers{};
    std::size_t outstanding = 0;
    bool done = true;
    bool trace = false;
    counters* count = nullptr;
};

namespace {

void trace_list(const module_qstate* qs)
{
    std::printf("    list:");
    for (const outbound_entry* e = qs->out.first; e != nullptr; e = e->next)
        std::printf(" [%s]", qs->servers[static_cast<std::size_t>(e - qs->entries.data())]);
    std::printf("%s\n", qs->out.first == nullptr ? " (empty)" : "");
}

const char* server_of(const outbound_entry* e)
{
    const module_qstate* qs = e->qstate;
    const char* server = qs->servers[static_cast<std::size_t>(e - qs->entries.data())];
    return server;
}

void withdraw(module_qstate* qs, outbound_entry* e)
{
    if (qs->trace)
        std::printf("  withdraw entry for %s\n", server_of(e));
    // This stops the serviced query before unlinking, so if e was its last waiter and no answer is
    // being delivered, e->qsent dangles after the call.
    outbound_list_remove(&qs->out, e);
    qs->outstanding--;
    qs->count->singly++;
}

// The reply of one serviced query reaches the waiter it was sent for.
void on_reply(serviced_query* sq, void* cb_arg)
{
    auto* answered = static_cast<outbound_entry*>(cb_arg);
    module_qstate* qs = answered->qstate;
    if (qs->trace)
        std::printf("  answer for %s from %s (serviced query #%" PRIu64 ")\n", qs->qname.c_str(),
                    sq->server.c_str(), sq->id);
    // The answered entry first, then every other one, one by one.
    withdraw(qs, answered);
    // Reads the head afresh each time because every withdrawal here removes it. With entries 0, 1
    // and 2 linked the list runs 2, 1, 0, so an answer for 1 withdraws 1, then 2, then 0.
    while (qs->out.first != nullptr)
        withdraw(qs, qs->out.first);
    if (qs->trace)
        trace_list(qs);
    qs->done = true;
}

void give_up(module_qstate* qs)
{
    if (qs->trace)
        std::printf("  client of query state %" PRIu64 " gives up: clear\n", qs->id);
    outbound_list_clear(&qs->out);
    // clear reports no number, so the entries it stopped are taken from outstanding, which must be
    // read before it is zeroed.
    qs->count->cleared += qs->outstanding;
    qs->count->clears++;
    qs->outstanding = 0;
    qs->done = true;
    if (qs->trace)
        trace_list(qs);
}

void start(module_qstate* qs, outside_network* outnet, std::uint64_t id, std::string qname,
           const std::array<const char*, servers_per_query>& servers)
{
    qs->id = id;
    qs->qname = std::move(qname);
    qs->servers = servers;
    qs->done = false;
    outbound_list_init(&qs->out);
    if (qs->trace)
        std::printf("query state %" PRIu64 " asks %s of %zu servers\n", id, qs->qname.c_str(),
                    servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
        outbound_entry* e = &qs->entries[i];
        // The component raises joined only when the pair was already open, so a change across the
        // call means this entry shares a serviced query.
        const std::uint64_t joined = outnet->joined;
        e->qsent = outnet_serviced_query(outnet, servers[i], qs->qname, on_reply, e);
        e->qstate = qs;
        outbound_list_insert(&qs->out, e);
        qs->outstanding++;
        qs->count->linked++;
        if (qs->trace) {
            std::printf("  send to %s: serviced query #%" PRIu64 "%s\n", servers[i], e->qsent->id,
                        outnet->joined != joined ? " (shared with another waiter)" : " (new)");
            trace_list(qs);
        }
    }
}

// Two query states, traced: one answered, one given up, sharing a query.
bool run_trace()
{
    std::printf("== trace ==\n");
    outside_network outnet;
    outnet.trace = true;
    counters count;
    module_qstate a;
    module_qstate b;
    a.trace = b.trace = true;
    a.count = b.count = &count;
    start(&a, &outnet, 1, "www.example.com.", {server_names[0], server_names[2], server_names[5]});
    start(&b, &outnet, 2, "www.example.com.", {server_names[2], server_names[4], server_names[7]});
    // Entry 2 of a is the only waiter on serviced query #3. Its answer makes a withdraw entries 2,
    // 1 and 0; #2, for server_names[2], stays open because b joined it, and ends when b clears its
    // list.
    outnet_answer(a.entries[2].qsent); // the third server answers first
    give_up(&b);
    std::printf("serviced queries still open: %zu\n\n", outnet.open.size());
    return outnet.open.empty();
}

struct options {
    std::uint64_t queries = 100000;
    std::uint64_t seed = 1;
};

bool parse_number(const char* opt, const char* text, std::uint64_t* out)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // strtoull skips leading spaces and accepts a sign, so the first character must itself be a
    // digit: that rejects "-1", " 5" and a missing value as in "--seed=". "12x" fails on *end, and
    // a number too large on errno.
    if (*text < '0' || *text > '9' || *end != '\0' || errno == ERANGE) {
        (void)std::fprintf(stderr, "outbound_demo: %s: '%s' is not a whole number\n", opt, text);
        return false;
    }
    *out = v;
    return true;
}

// Returns -1 to go on, else the exit status.
int parse(int argc, char** argv, options* o)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
            std::printf("usage: outbound_demo [--queries N] [--seed S]\n");
            return 0;
        }
        std::uint64_t* target = nullptr;
        const char* name = nullptr;
        for (const char* opt : {"--queries", "--seed"}) {
            const std::size_t n = std::strlen(opt);
            // The character after the name must end it or be '=', so "--seed" and "--seed=7" match
            // but "--seeds" does not.
            if (std::strncmp(arg, opt, n) == 0 && (arg[n] == '\0' || arg[n] == '=')) {
                name = opt;
                target = opt[2] == 'q' ? &o->queries : &o->seed;
            }
        }
        if (target == nullptr) {
            (void)std::fprintf(stderr, "outbound_demo: unknown option '%s' (try --help)\n", arg);
            return 2;
        }
        const char* value = std::strchr(arg, '=');
        if (value != nullptr) {
            value++;
        } else if (i + 1 < argc) {
            value = argv[++i];
        } else {
            (void)std::fprintf(stderr, "outbound_demo: %s needs a value\n", name);
            return 2;
        }
        if (!parse_number(name, value, target))
            return 2;
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    options opt;
    const int status = parse(argc, argv, &opt);
    if (status >= 0)
        return status;

    bool ok = run_trace();

    outside_network outnet;
    counters count;
    // Sized once and never grown: waiters, list links and qstate hold pointers into these
    // elements.
    std::vector<module_qstate> slots(in_flight);
    for (module_qstate& qs : slots)
        qs.count = &count;
    std::mt19937_64 rng(opt.seed);
    std::uint64_t started = 0;
    auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    auto refill = [&] {
        for (module_qstate& qs : slots) {
            // With --queries 0 nothing is ever started, busy stays empty and the loop below ends
            // at once.
            if (!qs.done || started == opt.queries)
                continue;
            std::string qname =
                std::string(labels[pick(std::size(labels))]) + "." + zones[pick(std::size(zones))];
            std::array<const char*, servers_per_query> servers{};
            std::size_t first = pick(std::size(server_names));
            // Steps of 3 around 8 names give three different indexes, for example 6, 1 and 4 when
            // first is 6, so a state never waits twice on one serviced query.
            for (std::size_t i = 0; i < servers.size(); ++i) // distinct servers
                servers[i] = server_names[(first + i * 3) % std::size(server_names)];
            start(&qs, &outnet, ++started, std::move(qname), servers);
        }
    };

    const auto t0 = std::chrono::steady_clock::now();
    std::bernoulli_distribution gives_up(give_up_chance);
    for (refill();; refill()) {
        // Rebuilt at each step, since one answer can finish several states that share the serviced
        // query.
        std::vector<module_qstate*> busy;
        for (module_qstate& qs : slots)
            if (!qs.done)
                busy.push_back(&qs);
        if (busy.empty())
            break;
        // A busy state still has all three entries linked, because both ways of finishing withdraw
        // the lot, so whichever qsent is picked below is still open. The qsent of a finished state
        // may dangle, which is why only busy ones are candidates.
        module_qstate* qs = busy[pick(busy.size())];
        if (gives_up(rng))
            give_up(qs);
        else
            outnet_answer(qs->entries[pick(servers_per_query)].qsent);
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // A clear counts as one operation however many entries it stops. For example, 100 states with
    // 15 given up link 300 entries, withdraw 255 singly and clear 45 in 15 calls: 570 operations,
    // 300 entries withdrawn.
    const std::uint64_t list_ops = count.linked + count.singly + count.clears;
    const std::uint64_t withdrawn = count.singly + count.cleared;
    std::printf("== %" PRIu64 " query states, seed %" PRIu64 " ==\n", started, opt.seed);
    std::printf("entries linked:               %" PRIu64 "\n", count.linked);
    std::printf("entries withdrawn singly:     %" PRIu64 "\n", count.singly);
    std::printf("entries withdrawn by clear:   %" PRIu64 " (%" PRIu64 " clears)\n", count.cleared,
                count.clears);
    std::printf("stop calls:                   %" PRIu64 "\n", outnet.stop_calls);
    std::printf("serviced queries made:        %" PRIu64 " (%" PRIu64 " waiters joined one)\n",
                outnet.started, outnet.joined);
    std::printf("serviced queries still open:  %zu\n", outnet.open.size());
    std::printf("list operations per second:   %.0f (%" PRIu64 " in %.3f s)\n",
                secs > 0 ? static_cast<double>(list_ops) / secs : 0.0, list_ops, secs);

    // The component counts stop_calls itself while the demo counts links and withdrawals, so a
    // missed or repeated stop shifts one side only and shows up here.
    if (!outnet.open.empty() || withdrawn != count.linked || outnet.stop_calls != withdrawn) {
        std::printf("FAILED: every linked entry must be withdrawn by exactly one stop call\n");
        ok = false;
    }
    return ok ? 0 : 1;
}
