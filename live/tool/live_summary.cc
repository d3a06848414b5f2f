// SPDX-License-Identifier: BSD-2-Clause
#include "live/tool/live_summary.h"

#include <algorithm>
#include <cinttypes>

namespace {

summary_figure count(const char* label, const char* name, std::uint64_t v)
{
    summary_figure f;
    f.label = label;
    f.name = name;
    f.count = v;
    return f;
}

summary_figure noted(summary_figure f, const char* note_name, std::uint64_t note, const char* word)
{
    f.note_name = note_name;
    f.note = note;
    f.note_word = word;
    return f;
}

summary_figure measure(const char* label, const char* name, double v, int decimals,
                       const char* unit)
{
    summary_figure f;
    f.label = label;
    f.name = name;
    f.measure = v;
    f.decimals = decimals;
    f.unit = unit;
    return f;
}

// The p-quantile of the answers' latencies, or none when nothing was
// answered.
summary_figure latency(const char* label, const char* name, const latency_histogram& h, double p)
{
    summary_figure f = measure(label, name, latency_percentile(&h, p), 3, "ms");
    f.none = h.total == 0;
    return f;
}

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
            s += static_cast<char>(ch - 'A' + 'a');
        else if (!s.empty() && s.back() != '_')
            s += '_';
    }
    while (!s.empty() && s.back() == '_')
        s.pop_back();
    return s;
}

} // namespace

void summary_add(live_module* total, const live_module& part)
{
    constexpr std::size_t word = sizeof(std::uint64_t);
    module_counters& c = total->count;
    const module_counters& p = part.count;
    static_assert(sizeof(module_counters) == 11 * word, "a new module counter: add it here");
    c.started += p.started;
    c.done += p.done;
    c.answered += p.answered;
    c.failed += p.failed;
    c.given_up += p.given_up;
    c.cut_off += p.cut_off;
    c.linked += p.linked;
    c.singly += p.singly;
    c.cleared += p.cleared;
    c.clears += p.clears;
    c.late_callbacks += p.late_callbacks;

    outnet_counters& n = total->outnet->count;
    const outnet_counters& q = part.outnet->count;
    static_assert(sizeof(outnet_counters) == (29 + outnet_failures + outnet_causes) * word,
                  "a new component counter: add it here");
    n.made += q.made;
    n.joined += q.joined;
    n.stop_calls += q.stop_calls;
    n.replies += q.replies;
    n.tcp_fallbacks += q.tcp_fallbacks;
    n.tcp_replies += q.tcp_replies;
    n.delivered += q.delivered;
    n.bad_replies += q.bad_replies;
    n.case_mismatches += q.case_mismatches;
    n.plain_retries += q.plain_retries;
    n.server_failures += q.server_failures;
    for (std::size_t k = 0; k < outnet_failures; ++k)
        n.by_failure[k] += q.by_failure[k];
    n.timeouts += q.timeouts;
    n.udp_timeouts += q.udp_timeouts;
    n.tcp_timeouts += q.tcp_timeouts;
    n.sent += q.sent;
    n.retransmits += q.retransmits;
    n.socket_errors += q.socket_errors;
    for (std::size_t k = 0; k < outnet_causes; ++k)
        n.by_cause[k] += q.by_cause[k];
    n.open_queries += q.open_queries;
    n.open_sockets += q.open_sockets;
    n.tcp_reads += q.tcp_reads;
    n.tcp_messages += q.tcp_messages;
    n.tcp_connections += q.tcp_connections;
    n.tcp_queries += q.tcp_queries;
    n.tcp_waits += q.tcp_waits;
    n.tcp_late_replies += q.tcp_late_replies;
    n.tcp_resent += q.tcp_resent;
    n.waiter_steps += q.waiter_steps;
    n.tls_handshakes += q.tls_handshakes;
    n.tls_resumed += q.tls_resumed;
    total->outnet->udp.drained += part.outnet->udp.drained;

    static_assert(sizeof(outnet_server_counters) == 4 * word, "a new server counter: add it here");
    for (const auto& [name, s] : part.outnet->by_server) {
        outnet_server_counters& t = total->outnet->by_server[name];
        t.serviced += s.serviced;
        t.replies += s.replies;
        t.timeouts += s.timeouts;
        t.failures += s.failures;
    }

    for (unsigned b = 0; b < latency_histogram::buckets; ++b)
        total->latency.count[b] += part.latency.count[b];
    total->latency.total += part.latency.total;

    if (p.started != 0) {
        total->t_first =
            c.started == p.started ? part.t_first : std::min(total->t_first, part.t_first);
        total->t_last = std::max(total->t_last, part.t_last);
    }
    if (total->stopped_by == 0) {
        total->stopped_by = part.stopped_by;
        total->stopped_cause = part.stopped_cause;
    }
    total->stopping = total->stopping || part.stopping;
    total->closed = total->closed || part.closed;
}

std::vector<summary_figure> summary_figures(const live_module& m)
{
    const module_counters& c = m.count;
    const outnet_counters& n = m.outnet->count;
    const live_options& r = m.opt;
    const double secs = static_cast<double>(m.t_last - m.t_first) / 1e9;
    std::vector<summary_figure> f = {
        count("query states answered", "query_states_answered", c.answered),
        count("query states failed", "query_states_failed", c.failed),
        count("query states given up", "query_states_given_up", c.given_up),
        count("query states cut off", "query_states_cut_off", c.cut_off),
        count("query states not started", "query_states_not_started",
              r.queries == live_unbounded ? 0 : r.queries - c.started),
        count("entries linked", "entries_linked", c.linked),
        count("entries withdrawn singly", "entries_withdrawn_singly", c.singly),
        noted(count("entries withdrawn by clear", "entries_withdrawn_by_clear", c.cleared),
              "clears", c.clears, "clears"),
        count("stop calls", "stop_calls", n.stop_calls),
        count("serviced queries made", "serviced_queries_made", n.made),
        count("serviced queries shared", "serviced_queries_shared", n.joined),
        count("replies delivered", "replies_delivered", n.replies),
        count("tcp fallbacks", "tcp_fallbacks", n.tcp_fallbacks),
        count("tcp replies", "tcp_replies", n.tcp_replies),
        count("tcp connections opened", "tcp_connections_opened", n.tcp_connections),
        measure("tcp queries per connection", "tcp_queries_per_connection",
                n.tcp_connections > 0
                    ? static_cast<double>(n.tcp_queries) / static_cast<double>(n.tcp_connections)
                    : 0.0,
                1, ""),
        count("tcp late replies dropped", "tcp_late_replies_dropped", n.tcp_late_replies),
        count("tcp queries sent again", "tcp_queries_sent_again", n.tcp_resent),
        count("tls handshakes", "tls_handshakes", n.tls_handshakes),
        count("tls resumed", "tls_resumed", n.tls_resumed),
        count("bad replies dropped", "bad_replies_dropped", n.bad_replies),
        count("case mismatches", "case_mismatches", n.case_mismatches),
        noted(count("timeouts", "timeouts", n.timeouts), "retransmissions", n.retransmits,
              "retransmissions"),
        count("  over UDP", "timeouts_over_udp", n.udp_timeouts),
        count("  over TCP", "timeouts_over_tcp", n.tcp_timeouts),
        count("plain retries", "plain_retries", n.plain_retries),
        count("server failures", "server_failures", n.server_failures),
    };
    for (std::size_t k = 0; k < outnet_failures; ++k) {
        const std::string kind = outnet_failure_name(static_cast<outnet_failure>(k));
        summary_figure part = count("", "", n.by_failure[k]);
        part.label = "  " + kind;
        part.name = "server_failures_" + snake_case(kind);
        f.push_back(part);
    }
    const std::vector<summary_figure> sockets = {
        count("datagrams sent", "datagrams_sent", n.sent),
        count("datagrams drained", "datagrams_drained", m.outnet->udp.drained),
        count("socket errors", "socket_errors", n.socket_errors),
    };
    f.insert(f.end(), sockets.begin(), sockets.end());
    for (std::size_t k = 0; k < outnet_causes; ++k) {
        const std::string cause = outnet_cause_name(static_cast<outnet_cause>(k));
        summary_figure part = count("", "", n.by_cause[k]);
        part.label = "  " + cause;
        part.name = "socket_errors_" + snake_case(cause);
        f.push_back(part);
    }
    const std::vector<summary_figure> tail = {
        count("withdrawn waiters called", "withdrawn_waiters_called", c.late_callbacks),
        count("serviced queries still open", "serviced_queries_still_open", n.open_queries),
        count("sockets still open", "sockets_still_open", n.open_sockets),
        measure("query states per second", "query_states_per_second",
                secs > 0 ? static_cast<double>(c.done) / secs : 0.0, 0, ""),
        latency("latency p50", "latency_p50_ms", m.latency, 0.50),
        latency("latency p90", "latency_p90_ms", m.latency, 0.90),
        latency("latency p99", "latency_p99_ms", m.latency, 0.99),
    };
    f.insert(f.end(), tail.begin(), tail.end());
    return f;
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

std::vector<server_summary> summary_servers(const live_module& m)
{
    std::vector<server_summary> v;
    for (const sockaddr_storage& ss : m.opt.servers) {
        server_summary s;
        s.name = outnet_server_name(reinterpret_cast<const sockaddr*>(&ss));
        const auto at = m.outnet->by_server.find(s.name);
        if (at != m.outnet->by_server.end())
            s.count = at->second;
        v.push_back(s);
    }
    return v;
}

void print_summary(std::FILE* out, const live_module& m, std::uint64_t threads)
{
    // Each write's failure shows in ferror(out), which the caller checks
    // once the whole summary is out.
    const live_options& r = m.opt;
    const std::string on_threads =
        threads > 1 ? ", " + std::to_string(threads) + " threads" : std::string();
    (void)std::fprintf(out,
                       "== %" PRIu64 " query states, %zu servers (%" PRIu64
                       " asked by each), concurrency "
                       "%" PRIu64 ", seed %" PRIu64 ", big share %" PRIu64 "%%%s ==\n",
                       m.count.done, r.servers.size(), r.per_query,
                       std::min(r.concurrency, r.queries), r.seed, r.big_share, on_threads.c_str());
    for (const summary_figure& f : summary_figures(m)) {
        std::string line = f.label + ":";
        line.resize(std::max<std::size_t>(line.size(), 29), ' ');
        line += " " + summary_value_text(f);
        if (*f.unit != '\0' && !f.none)
            line += std::string(" ") + f.unit;
        if (f.note_name != nullptr)
            line += " (" + std::to_string(f.note) + " " + f.note_word + ")";
        (void)std::fprintf(out, "%s\n", line.c_str());
    }
    for (const server_summary& s : summary_servers(m)) {
        const std::string label = "server " + s.name + ":";
        (void)std::fprintf(out,
                           "%-29s %" PRIu64 " serviced queries, %" PRIu64 " replies, %" PRIu64
                           " timeouts, %" PRIu64 " failures\n",
                           label.c_str(), s.count.serviced, s.count.replies, s.count.timeouts,
                           s.count.failures);
    }
}
