// SPDX-License-Identifier: BSD-2-Clause
// outbound_live's totals of a run of several loops against a reference:
// every count the sum of the loops' own, word by word, whatever the
// summary's table says of it, and the rest as the run of one module.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "live/tool/live_summary.h"

namespace {

constexpr std::size_t count_words = sizeof(live_counters) / sizeof(std::uint64_t);

std::vector<std::uint64_t> words_of(const live_counters& c)
{
    std::vector<std::uint64_t> w(count_words);
    std::memcpy(w.data(), &c, sizeof c);
    return w;
}

// One loop's run: its module, and the component the module counts in.
struct loop_run {
    outside_network outnet;
    live_module m{};
    loop_run() { m.outnet = &outnet; }
};

// The word of live_counters at `i`, by field, for a failure's message.
std::string word_name(std::size_t i)
{
    constexpr std::size_t in_module = sizeof(module_counters) / sizeof(std::uint64_t);
    constexpr std::size_t in_outnet = sizeof(outnet_counters) / sizeof(std::uint64_t);
    if (i < in_module)
        return "module_counters word " + std::to_string(i);
    if (i < in_module + in_outnet)
        return "outnet_counters word " + std::to_string(i - in_module);
    return "drained";
}

// Loops with counts drawn at random (each word its own value, so that a
// count summed into another's place shows), some servers each, some
// latencies, a span each or none started: their totals against the sums
// taken word by word over the records themselves.
TEST(live_summary, totals_are_the_loops_sums_word_by_word)
{
    std::mt19937_64 rng(20270102);
    const std::vector<std::string> servers = {"127.0.0.1:53", "127.0.0.2:5300", "[::1]:53"};
    for (int round = 0; round < 200; ++round) {
        const std::size_t loops = 1 + rng() % 4;
        std::vector<std::unique_ptr<loop_run>> runs;
        std::vector<std::uint64_t> want(count_words, 0);
        std::map<std::string, outnet_server_counters> want_servers;
        latency_histogram want_latency;
        bool any_started = false;
        std::uint64_t want_first = 0;
        std::uint64_t want_last = 0;
        for (std::size_t l = 0; l < loops; ++l) {
            auto& r = *runs.emplace_back(std::make_unique<loop_run>());
            std::vector<std::uint64_t> w(count_words);
            for (std::uint64_t& x : w)
                x = rng() % 1000000;
            const bool started = rng() % 4 != 0; // a loop that started nothing
            live_counters c;
            std::memcpy(static_cast<void*>(&c), w.data(), sizeof c); // every field a word
            if (!started)
                c.module.started = 0;
            r.m.count = c.module;
            r.outnet.count = c.outnet;
            r.outnet.udp.drained = c.drained;
            const std::vector<std::uint64_t> own = words_of(c);
            for (std::size_t i = 0; i < count_words; ++i)
                want[i] += own[i];
            for (const std::string& s : servers) {
                if (rng() % 2 == 0)
                    continue;
                const outnet_server_counters sc{rng() % 1000, rng() % 1000, rng() % 1000,
                                                rng() % 1000};
                r.outnet.by_server[s].count = sc;
                outnet_server_counters& t = want_servers[s];
                t.serviced += sc.serviced;
                t.replies += sc.replies;
                t.timeouts += sc.timeouts;
                t.failures += sc.failures;
            }
            for (int k = static_cast<int>(rng() % 5); k > 0; --k) {
                const std::uint64_t us = rng() % 5000000;
                latency_add(&r.m.latency, us);
                latency_add(&want_latency, us);
            }
            if (started) {
                r.m.t_first = 1000 + rng() % 1000;
                r.m.t_last = r.m.t_first + rng() % 100000;
                want_first = any_started ? std::min(want_first, r.m.t_first) : r.m.t_first;
                want_last = std::max(want_last, r.m.t_last);
                any_started = true;
            }
        }
        live_totals t;
        for (const auto& r : runs)
            summary_add(&t, r->m);

        const std::vector<std::uint64_t> got = words_of(t.count);
        for (std::size_t i = 0; i < count_words; ++i)
            ASSERT_EQ(got[i], want[i]) << word_name(i) << ", round " << round;
        ASSERT_EQ(t.by_server.size(), want_servers.size()) << "round " << round;
        for (const auto& [name, s] : want_servers) {
            const outnet_server_counters& g = t.by_server.at(name).count;
            ASSERT_EQ(std::vector<std::uint64_t>({g.serviced, g.replies, g.timeouts, g.failures}),
                      std::vector<std::uint64_t>({s.serviced, s.replies, s.timeouts, s.failures}))
                << name << ", round " << round;
        }
        ASSERT_EQ(t.latency.total, want_latency.total);
        ASSERT_EQ(std::memcmp(t.latency.count, want_latency.count, sizeof want_latency.count), 0)
            << "round " << round;
        ASSERT_EQ(
            std::vector<std::uint64_t>({t.latency.sum_us, t.latency.min_us, t.latency.max_us}),
            std::vector<std::uint64_t>(
                {want_latency.sum_us, want_latency.min_us, want_latency.max_us}))
            << "round " << round;
        ASSERT_TRUE(t.latency.sum_squares == want_latency.sum_squares) << "round " << round;
        ASSERT_EQ(t.t_first, want_first) << "round " << round;
        ASSERT_EQ(t.t_last, want_last) << "round " << round;
    }
}

// A server's round trip across loops: each loop measures it in its own
// record, and the totals keep the estimate and RTO of the loop that took
// the most samples, whichever order the loops are added in; a server
// never measured reads none on its line, null in the JSON.
TEST(live_summary, a_server_s_round_trip_is_the_most_sampled_loop_s)
{
    const std::string name = "127.0.0.1:53";
    for (const bool most_last : {false, true}) {
        std::vector<std::unique_ptr<loop_run>> runs;
        for (const std::uint64_t samples_ms : {2u, 30u}) {
            auto& r = *runs.emplace_back(std::make_unique<loop_run>());
            r.outnet.timeout_ms = 500;
            outnet_server& s = r.outnet.by_server[name];
            for (std::uint64_t i = 0; i < samples_ms / 2 + 1; ++i)
                outnet_rtt_sample(&s.rtt, samples_ms * 1000000);
            r.outnet.by_server["[::1]:53"].count.serviced = 1;
        }
        if (most_last)
            std::swap(runs[0], runs[1]);
        live_totals t;
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(53);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in6 b{};
        b.sin6_family = AF_INET6;
        b.sin6_port = htons(53);
        b.sin6_addr = in6addr_loopback;
        t.opt.servers.resize(2);
        std::memcpy(&t.opt.servers[0], &a, sizeof a);
        std::memcpy(&t.opt.servers[1], &b, sizeof b);
        for (const auto& r : runs)
            summary_add(&t, r->m);
        const std::vector<server_summary> v = summary_servers(t);
        ASSERT_EQ(v.size(), 2u);
        ASSERT_EQ(v[0].figures.size(), 6u);
        EXPECT_EQ(v[0].figures[4].label, "smoothed rtt");
        EXPECT_EQ(summary_value_text(v[0].figures[4]), "30.000") << "the loop of 16 samples";
        EXPECT_EQ(v[0].figures[5].label, "timeout");
        EXPECT_EQ(summary_value_text(v[0].figures[5]), "31")
            << "30 + G: 4 RTTVAR is below 1 ms by then";
        EXPECT_TRUE(v[1].figures[4].none) << "never measured";
        EXPECT_EQ(summary_value_text(v[1].figures[5]), "100") << "outnet_rtt_initial_ms";
    }
}

// The error that stopped a loop: the first loop's that has one, with its
// cause, whatever the others' (loops in the order added).
TEST(live_summary, the_first_stopped_loop_gives_the_error)
{
    struct stop_case {
        std::vector<int> errors; // each loop's stopped_by, 0: not stopped
        int want;
        outnet_cause want_cause;
    };
    const stop_case cases[] = {
        {{0, 0}, 0, outnet_cause::other},
        {{-24}, -24, outnet_cause::out_of},
        {{0, -98, -24}, -98, outnet_cause::out_of_ports},
        {{-24, -98}, -24, outnet_cause::out_of},
    };
    for (const stop_case& c : cases) {
        std::vector<std::unique_ptr<loop_run>> runs;
        live_totals t;
        for (const int e : c.errors) {
            auto& r = *runs.emplace_back(std::make_unique<loop_run>());
            r.m.stopped_by = e;
            r.m.stopped_cause = e == -98   ? outnet_cause::out_of_ports
                                : e == -24 ? outnet_cause::out_of
                                           : outnet_cause::other;
            summary_add(&t, r.m);
        }
        EXPECT_EQ(t.stopped_by, c.want) << ::testing::PrintToString(c.errors);
        EXPECT_EQ(t.stopped_cause, c.want_cause) << ::testing::PrintToString(c.errors);
    }
}

// The summary as print_summary writes it.
std::string print_of(const live_totals& t)
{
    char* buf = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&buf, &size);
    EXPECT_NE(out, nullptr);
    print_summary(out, t, 1);
    (void)std::fclose(out);
    std::string text(buf, size);
    std::free(buf); // NOLINT(cppcoreguidelines-no-malloc): open_memstream's
    return text;
}

sockaddr_storage server_at(const char* addr, std::uint16_t port)
{
    sockaddr_storage ss{};
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, addr, &a->sin_addr);
    return ss;
}

// The heading and the notes in their number: one server, one clear and
// one retransmission in the singular, two in the plural; the big share,
// which --names makes meaningless, left out with it.
TEST(live_summary, the_heading_and_the_notes_in_their_number)
{
    struct number_case {
        std::size_t servers;
        bool names;
        std::uint64_t clears;
        std::uint64_t retransmits;
        const char* heading;
        const char* clear_line;
        const char* timeout_line;
    };
    const number_case cases[] = {
        {1, false, 1, 1,
         "== 4 query states, 1 server (1 asked by each), concurrency 4, seed 1, big share 5% ==\n",
         "\nentries withdrawn by clear:   1 (1 clear)\n",
         "\ntimeouts:                     1 (1 retransmission)\n"},
        {2, true, 2, 0,
         "== 4 query states, 2 servers (1 asked by each), concurrency 4, seed 1 ==\n",
         "\nentries withdrawn by clear:   1 (2 clears)\n",
         "\ntimeouts:                     1 (0 retransmissions)\n"},
    };
    for (const number_case& c : cases) {
        live_totals t;
        for (std::size_t i = 0; i < c.servers; ++i)
            t.opt.servers.push_back(server_at("127.0.0.1", static_cast<std::uint16_t>(53 + i)));
        if (c.names)
            t.opt.names = {{"q1.example.test.", 1}};
        t.opt.queries = 4;
        t.opt.concurrency = 10;
        t.count.module.started = t.count.module.done = 4;
        t.count.module.cleared = 1;
        t.count.module.clears = c.clears;
        t.count.outnet.timeouts = 1;
        t.count.outnet.retransmits = c.retransmits;
        const std::string text = print_of(t);
        EXPECT_EQ(text.substr(0, text.find('\n') + 1), c.heading);
        EXPECT_NE(text.find(c.clear_line), std::string::npos) << text;
        EXPECT_NE(text.find(c.timeout_line), std::string::npos) << text;
    }
}

// A run of known counts: its load tester's lines as printed, and their
// JSON names, a share's and a note's beside the line's.
TEST(live_summary, the_figures_a_load_tester_reads_first)
{
    live_totals t;
    t.opt.servers = {server_at("127.0.0.1", 53)};
    t.opt.queries = 4;
    module_counters& m = t.count.module;
    m.started = m.done = 4;
    m.answered = 2;
    m.failed = 1;
    m.given_up = 1;
    m.completed = 3;
    m.by_rcode[static_cast<int>(live_rcode::noerror)] = 2;
    m.by_rcode[static_cast<int>(live_rcode::refused)] = 1;
    m.lost = 1;
    t.t_first = 1000;
    t.t_last = 1000 + 1500000000; // 1.5 s
    latency_add(&t.latency, 1000);
    latency_add(&t.latency, 3000);
    const std::string text = print_of(t);
    EXPECT_NE(text.find("\nqueries sent:                 4\n"
                        "queries completed:            3 (75.00%)\n"
                        "  NOERROR:                    2 (66.67%)\n"
                        "  NXDOMAIN:                   0 (0.00%)\n"
                        "  SERVFAIL:                   0 (0.00%)\n"
                        "  REFUSED:                    1 (33.33%)\n"
                        "  FORMERR:                    0 (0.00%)\n"
                        "  NOTIMP:                     0 (0.00%)\n"
                        "  BADVERS:                    0 (0.00%)\n"
                        "  other RCODE:                0 (0.00%)\n"
                        "queries lost:                 1 (25.00%)\n"
                        "run time:                     1.500 s\n"
                        "queries completed per second: 2\n"
                        "query states per second:      3\n"
                        "latency average:              2.000 ms\n"
                        "latency minimum:              1.000 ms\n"
                        "latency maximum:              3.000 ms\n"
                        "latency standard deviation:   1.414 ms\n"
                        // 3000 us: its bucket's midpoint
                        "latency p50:                  2.944 ms\n"),
              std::string::npos)
        << text;

    const std::vector<summary_figure> figures = summary_figures(t);
    const std::vector<summary_names> names = summary_json_names(figures);
    std::map<std::string, std::string> of; // label: its names, joined
    for (std::size_t i = 0; i < names.size(); ++i)
        of[figures[i].label] = names[i].name + " " + names[i].share_name + " " + names[i].note_name;
    EXPECT_EQ(of["queries completed"], "queries_completed queries_completed_percent ");
    EXPECT_EQ(of["  REFUSED"], "queries_completed_refused queries_completed_refused_percent ");
    EXPECT_EQ(of["  other RCODE"],
              "queries_completed_other_rcode queries_completed_other_rcode_percent ");
    EXPECT_EQ(of["queries lost"], "queries_lost queries_lost_percent ");
    EXPECT_EQ(of["run time"], "run_time_s  ");
    EXPECT_EQ(of["latency standard deviation"], "latency_standard_deviation_ms  ");
    EXPECT_EQ(of["entries withdrawn by clear"], "entries_withdrawn_by_clear  clears");
}

} // namespace
