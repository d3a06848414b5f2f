// SPDX-License-Identifier: BSD-2-Clause
#include "live/tool/live_summary.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <iterator>
#include <numeric>

#include "live/dns/dns_name.h"

namespace {

using counter_at = std::uint64_t* (*)(live_counters&);
using derived_at = summary_figure (*)(const live_totals&);

// One row of the summary's table: a line, or a count that the totals add
// up without a line of its own. A count is a field of live_counters, and
// the loops' counts are summed; a derived figure is computed from the
// totals (a rate over the merged span, a percentile of the merged
// histogram), never added up. A line's JSON name is its label in
// snake_case ("tcp fallbacks": "tcp_fallbacks"), after its unit's
// ("latency p50", ms: "latency_p50_ms"); a part's, after the name of the
// line it is a part of ("  over UDP" under "timeouts":
// "timeouts_over_udp"); a share's, its line's or part's with "_percent"
// ("queries_completed_percent"); a note's, its word's ("clears").
struct summary_row {
    const char* label = nullptr; // as printed; "  " leads a part; none: no line
    counter_at at = nullptr;     // a count: its field, or the first of `parts`
    std::size_t parts = 0;       // a count by kind: a part each, named by part_name
    const char* (*part_name)(std::size_t) = nullptr;
    derived_at derived = nullptr; // or a figure from the totals
    const char* note_word = nullptr;
    counter_at note_at = nullptr;  // a count on the same line: "(N word)"
    counter_at share_of = nullptr; // the line's count (each part's) in percent of this one
};

constexpr summary_row count(const char* label, counter_at at)
{
    summary_row r;
    r.label = label;
    r.at = at;
    return r;
}

constexpr summary_row noted(summary_row r, const char* word, counter_at at)
{
    r.note_word = word;
    r.note_at = at;
    return r;
}

constexpr summary_row shared(summary_row r, counter_at of)
{
    r.share_of = of;
    return r;
}

constexpr summary_row parts(counter_at at, std::size_t n, const char* (*name)(std::size_t))
{
    summary_row r;
    r.at = at;
    r.parts = n;
    r.part_name = name;
    return r;
}

constexpr summary_row derived(const char* label, derived_at at)
{
    summary_row r;
    r.label = label;
    r.derived = at;
    return r;
}

constexpr summary_row unprinted(counter_at at)
{
    summary_row r;
    r.at = at;
    return r;
}

summary_figure measure(double v, int decimals, const char* unit = "")
{
    summary_figure f;
    f.measure = v;
    f.decimals = decimals;
    f.unit = unit;
    return f;
}

double ratio(std::uint64_t n, std::uint64_t d)
{
    return d > 0 ? static_cast<double>(n) / static_cast<double>(d) : 0.0;
}

// A figure of the answers' latencies, or none when nothing was answered.
summary_figure latency(const live_totals& t, double ms)
{
    summary_figure f = measure(ms, 3, "ms");
    f.none = t.latency.total == 0;
    return f;
}

// The p-quantile of the answers' latencies.
summary_figure latency_at(const live_totals& t, double p)
{
    return latency(t, latency_percentile(&t.latency, p));
}

std::uint64_t* started(live_counters& c)
{
    return &c.module.started;
}

std::uint64_t* completed(live_counters& c)
{
    return &c.module.completed;
}

const char* failure_name(std::size_t k)
{
    return outnet_failure_name(static_cast<outnet_failure>(k));
}

const char* cause_name(std::size_t k)
{
    return outnet_cause_name(static_cast<outnet_cause>(k));
}

const char* rcode_name(std::size_t k)
{
    return live_rcode_name(static_cast<live_rcode>(k));
}

// The summary's lines in the order printed, then the counts it prints no
// line of. Beside each line, what it counts.
constexpr summary_row rows[] = {
    // the first answer came
    count("query states answered", [](live_counters& c) { return &c.module.answered; }),
    // every server asked failed or timed out
    count("query states failed", [](live_counters& c) { return &c.module.failed; }),
    // the give-up timer came first: clear
    count("query states given up", [](live_counters& c) { return &c.module.given_up; }),
    // in flight at --duration or a signal: clear
    count("query states cut off", [](live_counters& c) { return &c.module.cut_off; }),
    // stopped early: out of a resource or a signal
    derived("query states not started",
            [](const live_totals& t) {
                summary_figure f;
                f.count =
                    t.opt.queries == live_unbounded ? 0 : t.opt.queries - t.count.module.started;
                return f;
            }),
    count("entries linked", [](live_counters& c) { return &c.module.linked; }),
    // asks started because the last one asked had not answered within its RTO
    count("staggered asks", [](live_counters& c) { return &c.module.staggered; }),
    // outbound_list_remove
    count("entries withdrawn singly", [](live_counters& c) { return &c.module.singly; }),
    // outbound_list_clear, and the calls
    noted(count("entries withdrawn by clear", [](live_counters& c) { return &c.module.cleared; }),
          "clears", [](live_counters& c) { return &c.module.clears; }),
    // must equal the withdrawals
    count("stop calls", [](live_counters& c) { return &c.outnet.stop_calls; }),
    count("serviced queries made", [](live_counters& c) { return &c.outnet.made; }),
    // waiters that joined an open one
    count("serviced queries shared", [](live_counters& c) { return &c.outnet.joined; }),
    // serviced queries ended by a reply
    count("replies delivered", [](live_counters& c) { return &c.outnet.replies; }),
    // serviced queries moved to TCP (a reply with TC set, or the cookie rules)
    count("tcp fallbacks", [](live_counters& c) { return &c.outnet.tcp_fallbacks; }),
    // of the replies, those read over TCP
    count("tcp replies", [](live_counters& c) { return &c.outnet.tcp_replies; }),
    // shared by the fallbacks to a server
    count("tcp connections opened", [](live_counters& c) { return &c.outnet.tcp_connections; }),
    // queries written over TCP, per connection opened
    derived("tcp queries per connection",
            [](const live_totals& t) {
                return measure(ratio(t.count.outnet.tcp_queries, t.count.outnet.tcp_connections),
                               1);
            }),
    // replies to queries forgotten by their connection
    count("tcp late replies dropped", [](live_counters& c) { return &c.outnet.tcp_late_replies; }),
    // written, then sent alone after the server ended the connection
    count("tcp queries sent again", [](live_counters& c) { return &c.outnet.tcp_resent; }),
    count("tls handshakes", [](live_counters& c) { return &c.outnet.tls_handshakes; }),
    // of those, a session resumed
    count("tls resumed", [](live_counters& c) { return &c.outnet.tls_resumed; }),
    // refused by the match rule
    count("bad replies dropped", [](live_counters& c) { return &c.outnet.bad_replies; }),
    // of those, the name in another case than sent
    count("case mismatches", [](live_counters& c) { return &c.outnet.case_mismatches; }),
    // servers whose server cookie is held at the end (each loop its own)
    count("cookies learned", [](live_counters& c) { return &c.outnet.cookies_learned; }),
    // asked again for a BADCOOKIE: once more, then over TCP
    count("badcookie retries", [](live_counters& c) { return &c.outnet.badcookie_retries; }),
    // replies dropped for their cookie: another's, ours alone, or none
    count("cookie mismatches", [](live_counters& c) { return &c.outnet.cookie_mismatches; }),
    // and the datagrams sent again
    noted(count("timeouts", [](live_counters& c) { return &c.outnet.timeouts; }), "retransmissions",
          [](live_counters& c) { return &c.outnet.retransmits; }),
    // no reply after one retransmission
    count("  over UDP", [](live_counters& c) { return &c.outnet.udp_timeouts; }),
    // no whole reply in time after the move
    count("  over TCP", [](live_counters& c) { return &c.outnet.tcp_timeouts; }),
    // asked again without EDNS after a FORMERR
    count("plain retries", [](live_counters& c) { return &c.outnet.plain_retries; }),
    // replies that end as a failure, by kind below
    count("server failures", [](live_counters& c) { return &c.outnet.server_failures; }),
    parts([](live_counters& c) { return &c.outnet.by_failure[0]; }, outnet_failures, failure_name),
    // first sends and retransmissions that went out
    count("datagrams sent", [](live_counters& c) { return &c.outnet.sent; }),
    // read from a renewed socket between two queries, dropped
    count("datagrams drained", [](live_counters& c) { return &c.drained; }),
    // serviced queries ended by an error, by kind below
    count("socket errors", [](live_counters& c) { return &c.outnet.socket_errors; }),
    parts([](live_counters& c) { return &c.outnet.by_cause[0]; }, outnet_causes, cause_name),
    // a hard check
    count("withdrawn waiters called", [](live_counters& c) { return &c.module.late_callbacks; }),
    count("serviced queries still open", [](live_counters& c) { return &c.outnet.open_queries; }),
    // UDP and TCP
    count("sockets still open", [](live_counters& c) { return &c.outnet.open_sockets; }),
    // query states started, each one question (of --servers-per-query servers)
    count("queries sent", started),
    // had a reply of any RCODE before they ended; in percent of those sent
    shared(count("queries completed", completed), started),
    // by the RCODE of the last reply, the answer's where one came; in
    // percent of those completed
    shared(parts([](live_counters& c) { return &c.module.by_rcode[0]; }, live_rcodes, rcode_name),
           completed),
    // failed or gave up with no reply: timed out, given up, failed on the
    // socket (cut off with none: neither completed nor lost)
    shared(count("queries lost", [](live_counters& c) { return &c.module.lost; }), started),
    // the first start to the last end
    derived("run time",
            [](const live_totals& t) { return measure(summary_run_seconds(t), 3, "s"); }),
    // the headline rate
    derived("queries completed per second",
            [](const live_totals& t) {
                const double secs = summary_run_seconds(t);
                return measure(
                    secs > 0 ? static_cast<double>(t.count.module.completed) / secs : 0.0, 0);
            }),
    // query states done, however they ended
    derived("query states per second",
            [](const live_totals& t) {
                const double secs = summary_run_seconds(t);
                return measure(secs > 0 ? static_cast<double>(t.count.module.done) / secs : 0.0, 0);
            }),
    // of answered query states; none (null in --json) if none was. The
    // deviation is the sample's (over n - 1)
    derived("latency average",
            [](const live_totals& t) { return latency(t, latency_average(&t.latency)); }),
    derived("latency minimum",
            [](const live_totals& t) {
                return latency(t, static_cast<double>(t.latency.min_us) / 1000.0);
            }),
    derived("latency maximum",
            [](const live_totals& t) {
                return latency(t, static_cast<double>(t.latency.max_us) / 1000.0);
            }),
    derived("latency standard deviation",
            [](const live_totals& t) { return latency(t, latency_deviation(&t.latency)); }),
    derived("latency p50", [](const live_totals& t) { return latency_at(t, 0.50); }),
    derived("latency p90", [](const live_totals& t) { return latency_at(t, 0.90); }),
    derived("latency p99", [](const live_totals& t) { return latency_at(t, 0.99); }),

    unprinted([](live_counters& c) { return &c.module.done; }),
    unprinted([](live_counters& c) { return &c.outnet.delivered; }),
    unprinted([](live_counters& c) { return &c.outnet.tcp_reads; }),
    unprinted([](live_counters& c) { return &c.outnet.tcp_messages; }),
    unprinted([](live_counters& c) { return &c.outnet.tcp_queries; }),
    unprinted([](live_counters& c) { return &c.outnet.tcp_waits; }),
    unprinted([](live_counters& c) { return &c.outnet.waiter_steps; }),
};

// The counts the table names, each once: no field of live_counters may
// be left out of the sums.
constexpr std::size_t counts_named()
{
    std::size_t n = 0;
    for (const summary_row& r : rows)
        n += (r.at == nullptr ? 0 : std::max<std::size_t>(r.parts, 1)) +
             (r.note_at == nullptr ? 0 : 1);
    return n;
}
static_assert(counts_named() * sizeof(std::uint64_t) == sizeof(live_counters),
              "a count of live_counters that the summary's table does not name: give it a row");

// Each server's line: its counts, in the order printed, each named as a
// line of the summary is.
struct server_row {
    const char* label;
    std::uint64_t outnet_server_counters::*field;
};
constexpr server_row server_rows[] = {
    {"serviced queries", &outnet_server_counters::serviced},
    {"replies", &outnet_server_counters::replies},
    {"timeouts", &outnet_server_counters::timeouts},
    {"failures", &outnet_server_counters::failures},
};
static_assert(std::size(server_rows) * sizeof(std::uint64_t) == sizeof(outnet_server_counters),
              "a server count that the servers' table does not name: give it a row");

// "out of descriptors or buffers" -> "out_of_descriptors_or_buffers",
// "TC over TCP" -> "tc_over_tcp"
std::string snake_case(const std::string& words)
{
    std::string s;
    for (const char ch : words) {
        const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
        if (alnum)
            s += ch;
        else if (ch >= 'A' && ch <= 'Z')
            s += dns_lower(ch);
        else if (!s.empty() && s.back() != '_')
            s += '_';
    }
    while (!s.empty() && s.back() == '_')
        s.pop_back();
    return s;
}

} // namespace

void summary_add(live_totals* total, const live_module& part)
{
    live_counters& c = total->count;
    live_counters p{part.count, part.outnet->count, part.outnet->udp.drained};
    for (const summary_row& r : rows) {
        for (std::size_t k = 0; r.at != nullptr && k < std::max<std::size_t>(r.parts, 1); ++k)
            r.at(c)[k] += r.at(p)[k];
        if (r.note_at != nullptr)
            *r.note_at(c) += *r.note_at(p);
    }

    for (const auto& [name, s] : part.outnet->by_server) {
        server_totals& t = total->by_server[name];
        for (const server_row& r : server_rows)
            t.count.*r.field += s.count.*r.field;
        if (t.rto_ms == 0 || s.rtt.samples > t.rtt.samples) {
            t.rtt = s.rtt;
            t.rto_ms = outnet_server_rto_ms(&s, part.outnet->timeout_ms);
        }
    }

    latency_merge(&total->latency, part.latency);

    const std::uint64_t started = part.count.started;
    if (started != 0) {
        total->t_first =
            c.module.started == started ? part.t_first : std::min(total->t_first, part.t_first);
        total->t_last = std::max(total->t_last, part.t_last);
    }
    if (total->stopped_by == 0) {
        total->stopped_by = part.stopped_by;
        total->stopped_cause = part.stopped_cause;
    }
}

std::vector<summary_figure> summary_figures(const live_totals& t)
{
    live_counters c = t.count; // the rows reach a count through a record they may change
    std::vector<summary_figure> f;
    f.reserve(std::accumulate(std::begin(rows), std::end(rows), std::size_t{0},
                              [](std::size_t n, const summary_row& r) {
                                  return n + r.parts + (r.label != nullptr ? 1 : 0);
                              }));
    // The count in percent of the row's share_of, when it has one.
    const auto share = [&c](const summary_row& r, summary_figure* one) {
        if (r.share_of == nullptr)
            return;
        one->shared = true;
        one->share = 100.0 * ratio(one->count, *r.share_of(c));
    };
    for (const summary_row& r : rows) {
        for (std::size_t k = 0; k < r.parts; ++k) {
            summary_figure part;
            part.label = std::string("  ") + r.part_name(k);
            part.count = r.at(c)[k];
            share(r, &part);
            f.push_back(std::move(part));
        }
        if (r.label == nullptr)
            continue;
        summary_figure one = r.derived != nullptr ? r.derived(t) : summary_figure();
        one.label = r.label;
        if (r.derived == nullptr)
            one.count = *r.at(c);
        share(r, &one);
        if (r.note_at != nullptr) {
            one.note_word = r.note_word;
            one.note = *r.note_at(c);
        }
        f.push_back(std::move(one));
    }
    return f;
}

std::vector<summary_names> summary_json_names(const std::vector<summary_figure>& figures)
{
    std::vector<summary_names> names;
    names.reserve(figures.size());
    std::string line; // the JSON name of the last line that is not a part
    for (const summary_figure& f : figures) {
        summary_names n;
        if (f.label.compare(0, 2, "  ") == 0) {
            n.name = line + "_" + snake_case(f.label);
        } else {
            n.name = snake_case(f.label);
            line = n.name;
        }
        if (*f.unit != '\0')
            n.name += std::string("_") + f.unit;
        if (f.shared)
            n.share_name = n.name + "_percent";
        if (*f.note_word != '\0')
            n.note_name = snake_case(f.note_word);
        names.push_back(std::move(n));
    }
    return names;
}

std::string summary_value_text(const summary_figure& f)
{
    if (f.none)
        return "none";
    char buf[64];
    if (f.decimals < 0)
        (void)std::snprintf(buf, sizeof buf, "%" PRIu64, f.count);
    else
        (void)std::snprintf(buf, sizeof buf, "%.*f", f.decimals, f.measure);
    return buf;
}

std::string summary_share_text(const summary_figure& f)
{
    char buf[64];
    (void)std::snprintf(buf, sizeof buf, "%.2f", f.share);
    return buf;
}

double summary_run_seconds(const live_totals& t)
{
    return static_cast<double>(t.t_last - t.t_first) / 1e9;
}

std::vector<server_summary> summary_servers(const live_totals& t)
{
    std::vector<server_summary> v;
    v.reserve(t.opt.servers.size());
    for (const sockaddr_storage& ss : t.opt.servers) {
        server_summary s;
        s.name = outnet_server_name(reinterpret_cast<const sockaddr*>(&ss));
        const auto at = t.by_server.find(s.name);
        const server_totals server = at != t.by_server.end() ? at->second : server_totals();
        s.figures.reserve(std::size(server_rows) + 2);
        for (const server_row& r : server_rows) {
            summary_figure f;
            f.label = r.label;
            f.count = server.count.*r.field;
            s.figures.push_back(std::move(f));
        }
        summary_figure srtt = measure(static_cast<double>(server.rtt.srtt_ns) / 1e6, 3, "ms");
        srtt.label = "smoothed rtt";
        srtt.none = server.rtt.samples == 0;
        s.figures.push_back(std::move(srtt));
        summary_figure rto = measure(server.rto_ms, 0, "ms");
        rto.label = "timeout";
        s.figures.push_back(std::move(rto));
        v.push_back(std::move(s));
    }
    return v;
}

void print_summary(std::FILE* out, const live_totals& t, std::uint64_t threads)
{
    // Each write's failure shows in ferror(out), which the caller checks
    // once the whole summary is out.
    const live_options& r = t.opt;
    const std::string on_threads =
        threads > 1 ? ", " + std::to_string(threads) + " threads" : std::string();
    // The big share applies to the built-in names only.
    const std::string big_share =
        r.names.empty() ? ", big share " + std::to_string(r.big_share) + "%" : std::string();
    (void)std::fprintf(
        out,
        "== %" PRIu64 " query states, %zu server%s (%" PRIu64 " asked by each), concurrency "
        "%" PRIu64 ", seed %" PRIu64 "%s%s ==\n",
        t.count.module.done, r.servers.size(), r.servers.size() == 1 ? "" : "s", r.per_query,
        std::min(r.concurrency, r.queries), r.seed, big_share.c_str(), on_threads.c_str());
    for (const summary_figure& f : summary_figures(t)) {
        std::string line = f.label + ":";
        line.resize(std::max<std::size_t>(line.size(), 29), ' ');
        line += " " + summary_value_text(f);
        if (*f.unit != '\0' && !f.none)
            line += std::string(" ") + f.unit;
        if (f.shared)
            line += " (" + summary_share_text(f) + "%)";
        if (*f.note_word != '\0') {
            // the word as written is the plural: one without its "s"
            std::string word = f.note_word;
            if (f.note == 1 && !word.empty() && word.back() == 's')
                word.pop_back();
            line += " (" + std::to_string(f.note) + " " + word + ")";
        }
        (void)std::fprintf(out, "%s\n", line.c_str());
    }
    // A line a server (with many servers, most of the summary's work):
    // each figure before its label, a count written by to_chars into the
    // line, a measure with its unit.
    for (const server_summary& s : summary_servers(t)) {
        std::string line = "server " + s.name + ":";
        line.resize(std::max<std::size_t>(line.size(), 29), ' ');
        for (const summary_figure& f : s.figures) {
            line += &f == s.figures.data() ? " " : ", ";
            if (f.decimals < 0) {
                char digits[24];
                char* const end = std::to_chars(digits, digits + sizeof digits, f.count).ptr;
                line.append(digits, static_cast<std::size_t>(end - digits));
            } else {
                line += summary_value_text(f);
                if (!f.none)
                    line += std::string(" ") + f.unit;
            }
            line += ' ';
            line += f.label;
        }
        line += '\n';
        (void)std::fputs(line.c_str(), out);
    }
}
