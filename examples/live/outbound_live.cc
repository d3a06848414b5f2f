// SPDX-License-Identifier: BSD-2-Clause
// outbound_live: the live resolver module against DNS servers on loopback,
// with its command line and its report. The module is live_module.h, the
// outside-network component outside_network_live.h. Its options and exit
// statuses: `outbound_live --help` (print_help and exit_statuses below).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <ares.h>
#include <uv.h>

#include "examples/live/dns_layout.h"
#include "examples/live/live_module.h"
#include "examples/live/live_names.h"
#include "examples/live/outside_network_live.h"

namespace {

constexpr int exit_clean = 0;
constexpr int exit_contract = 1;
constexpr int exit_usage = 2;
constexpr int exit_cannot = 3;

// What each exit status says, as --help prints it (a line break in a
// meaning goes on under it).
struct exit_status_row {
    int status;
    const char* meaning;
};
constexpr exit_status_row exit_statuses[] = {
    {exit_clean, "a clean run"},
    {exit_contract, "a broken contract: serviced queries, sockets or handles left open,\n"
                    "a withdrawn waiter called back, or stop calls that do not match\n"
                    "the withdrawals"},
    {exit_usage, "a bad command line"},
    {exit_cannot, "the program could not do its job: no event loop, c-ares did not\n"
                  "initialise, or it ran out of descriptors, buffers or memory"},
};

struct options {
    live_options run;
    std::uint64_t timeout_ms = 500;
    std::uint64_t per_query = 0; // 0: every server
};

// One line on standard error, and exit status 2.
[[noreturn]] __attribute__((format(printf, 1, 2))) void usage_error(const char* fmt, ...)
{
    std::fprintf(stderr, "outbound_live: ");
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "\n");
    std::exit(exit_usage);
}

std::uint64_t parse_number(const char* opt, const char* text, std::uint64_t min, std::uint64_t max)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0' || errno == ERANGE || v < min || v > max)
        usage_error("%s: '%s' is not a whole number in range", opt, text);
    return v;
}

bool is_loopback(const sockaddr_storage& ss)
{
    if (ss.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
        return IN6_IS_ADDR_LOOPBACK(&a->sin6_addr);
    }
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
}

// 127.255.255.255: loopback's broadcast address, which no server has
// (connect refuses it with EACCES).
bool is_loopback_broadcast(const sockaddr_storage& ss)
{
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    return ss.ss_family == AF_INET && ntohl(a->sin_addr.s_addr) == 0x7fffffffU;
}

// "127.0.0.1:5300" or "[::1]:5300".
sockaddr_storage parse_server(const char* text)
{
    sockaddr_storage ss{};
    const std::string s = text;
    std::string host;
    std::string port;
    if (!s.empty() && s[0] == '[') {
        const std::size_t close = s.find(']');
        if (close == std::string::npos || close + 1 >= s.size() || s[close + 1] != ':')
            usage_error("--server: '%s' is not ADDR:PORT or [ADDR6]:PORT", text);
        host = s.substr(1, close - 1);
        port = s.substr(close + 2);
    } else {
        const std::size_t colon = s.rfind(':');
        if (colon == std::string::npos || s.find(':') != colon)
            usage_error("--server: '%s' is not ADDR:PORT or [ADDR6]:PORT", text);
        host = s.substr(0, colon);
        port = s.substr(colon + 1);
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long p = std::strtoul(port.c_str(), &end, 10);
    if (port.empty() || port[0] < '0' || port[0] > '9' || *end != '\0' || p == 0 || p > 65535)
        usage_error("--server: '%s' has no port from 1 to 65535", text);
    const bool v6 = s[0] == '[';
    const int rc =
        v6 ? uv_ip6_addr(host.c_str(), static_cast<int>(p), reinterpret_cast<sockaddr_in6*>(&ss))
           : uv_ip4_addr(host.c_str(), static_cast<int>(p), reinterpret_cast<sockaddr_in*>(&ss));
    if (rc != 0 || host.empty())
        usage_error("--server: '%s' is not an IPv4 or bracketed IPv6 literal", text);
    if (!is_loopback(ss))
        usage_error("--server: '%s' is not a loopback address (127.0.0.0/8, ::1): this program "
                    "sends load",
                    text);
    if (is_loopback_broadcast(ss))
        usage_error("--server: '%s' is the loopback broadcast address, not a server", text);
    return ss;
}

// A relative or absolute name of letters, digits and hyphens, no empty
// label, no label over 63 octets; returned absolute.
std::string parse_zone(const char* text)
{
    std::string z = text;
    if (z.empty() || z.size() > 200 ||
        z.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                            "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") != std::string::npos ||
        z.find("..") != std::string::npos || z[0] == '.')
        usage_error("--zone: '%s' is not a domain name", text);
    if (z.back() != '.')
        z += '.';
    for (std::size_t at = 0; at < z.size();) {
        const std::size_t dot = z.find('.', at);
        if (dot - at > dns_max_label)
            usage_error("--zone: '%s' has a label of %zu octets, over %zu", text, dot - at,
                        dns_max_label);
        at = dot + 1;
    }
    return z;
}

void print_help()
{
    std::printf(
        "usage: outbound_live --server ADDR:PORT [--server ADDR:PORT ...] [--queries N]\n"
        "       [--concurrency C] [--timeout-ms T] [--give-up-ms G] [--servers-per-query K]\n"
        "       [--zone Z] [--seed S] [--big-share P]\n"
        "  C x K (entries made up front) at most %" PRIu64 "\n"
        "  --big-share P: percent of query states asking big0 .. big%u under the zone,\n"
        "  names whose answer needs TCP (default %" PRIu64 ")\n"
        "exit status:\n",
        live_max_entries, live_names - 1, live_options{}.big_share);
    for (const exit_status_row& row : exit_statuses) {
        std::printf("  %d  ", row.status);
        const char* line = row.meaning;
        for (const char* nl = nullptr; (nl = std::strchr(line, '\n')) != nullptr; line = nl + 1)
            std::printf("%.*s\n     ", static_cast<int>(nl - line), line);
        std::printf("%s\n", line);
    }
}

options parse(int argc, char** argv)
{
    options o;
    live_options& r = o.run;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            print_help();
            std::exit(exit_clean);
        }
        const char* value = nullptr;
        const std::size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            value = argv[i] + eq + 1;
            arg.resize(eq);
        }
        static const char* const known[] = {"--server",     "--queries",    "--concurrency",
                                            "--timeout-ms", "--give-up-ms", "--servers-per-query",
                                            "--zone",       "--seed",       "--big-share"};
        if (std::find_if(std::begin(known), std::end(known),
                         [&arg](const char* k) { return arg == k; }) == std::end(known))
            usage_error("unknown option '%s' (try --help)", argv[i]);
        if (value == nullptr) {
            if (i + 1 >= argc)
                usage_error("%s needs a value", arg.c_str());
            value = argv[++i];
        }
        const char* name = arg.c_str();
        if (arg == "--server") {
            r.servers.push_back(parse_server(value));
        } else if (arg == "--queries") {
            r.queries = parse_number(name, value, 1, 100000000);
        } else if (arg == "--concurrency") {
            r.concurrency = parse_number(name, value, 1, 65536);
        } else if (arg == "--timeout-ms") {
            o.timeout_ms = parse_number(name, value, 2, 600000);
        } else if (arg == "--give-up-ms") {
            r.give_up_ms = parse_number(name, value, 1, 600000);
        } else if (arg == "--servers-per-query") {
            o.per_query = parse_number(name, value, 1, 1024);
        } else if (arg == "--seed") {
            r.seed = parse_number(name, value, 0, UINT64_MAX);
        } else if (arg == "--big-share") {
            r.big_share = parse_number(name, value, 0, 100);
        } else {
            r.zone = parse_zone(value);
        }
    }
    if (r.servers.empty())
        usage_error("no server: give at least one --server ADDR:PORT");
    r.per_query =
        o.per_query == 0 || o.per_query > r.servers.size() ? r.servers.size() : o.per_query;
    const std::uint64_t in_flight = std::min(r.concurrency, r.queries);
    if (in_flight * r.per_query > live_max_entries)
        usage_error("--concurrency %" PRIu64 " x %" PRIu64 " servers per query is over %" PRIu64
                    " entries",
                    in_flight, r.per_query, live_max_entries);
    return o;
}

// The one line naming why the program could not do its job.
void report_cannot(const char* what, int uv_error)
{
    std::fprintf(stderr, "outbound_live: %s: %s (%s)", what, uv_err_name(uv_error),
                 uv_strerror(uv_error));
    rlimit lim{};
    if ((uv_error == UV_EMFILE || uv_error == UV_ENFILE) && getrlimit(RLIMIT_NOFILE, &lim) == 0)
        std::fprintf(stderr, "; descriptor limit %llu",
                     static_cast<unsigned long long>(lim.rlim_cur));
    std::fprintf(stderr, "\n");
}

void print_summary(const live_module& m)
{
    const module_counters& c = m.count;
    const outnet_counters& n = m.outnet->count;
    const live_options& r = m.opt;
    const double secs = static_cast<double>(m.t_last - m.t_first) / 1e9;
    std::printf("== %" PRIu64 " query states, %zu servers (%" PRIu64 " asked by each), concurrency "
                "%" PRIu64 ", seed %" PRIu64 ", big share %" PRIu64 "%% ==\n",
                c.done, r.servers.size(), r.per_query, std::min(r.concurrency, r.queries), r.seed,
                r.big_share);
    std::printf("query states answered:        %" PRIu64 "\n", c.answered);
    std::printf("query states failed:          %" PRIu64 "\n", c.failed);
    std::printf("query states given up:        %" PRIu64 "\n", c.given_up);
    std::printf("query states not started:     %" PRIu64 "\n", r.queries - c.started);
    std::printf("entries linked:               %" PRIu64 "\n", c.linked);
    std::printf("entries withdrawn singly:     %" PRIu64 "\n", c.singly);
    std::printf("entries withdrawn by clear:   %" PRIu64 " (%" PRIu64 " clears)\n", c.cleared,
                c.clears);
    std::printf("stop calls:                   %" PRIu64 "\n", n.stop_calls);
    std::printf("serviced queries made:        %" PRIu64 "\n", n.made);
    std::printf("serviced queries shared:      %" PRIu64 "\n", n.joined);
    std::printf("replies delivered:            %" PRIu64 "\n", n.replies);
    std::printf("tcp fallbacks:                %" PRIu64 "\n", n.tcp_fallbacks);
    std::printf("tcp replies:                  %" PRIu64 "\n", n.tcp_replies);
    std::printf("bad replies dropped:          %" PRIu64 "\n", n.bad_replies);
    std::printf("case mismatches:              %" PRIu64 "\n", n.case_mismatches);
    std::printf("timeouts:                     %" PRIu64 " (%" PRIu64 " retransmissions)\n",
                n.timeouts, n.retransmits);
    std::printf("datagrams sent:               %" PRIu64 "\n", n.sent);
    std::printf("socket errors:                %" PRIu64 "\n", n.socket_errors);
    for (std::size_t k = 0; k < outnet_causes; ++k) {
        const std::string label =
            std::string("  ") + outnet_cause_name(static_cast<outnet_cause>(k)) + ":";
        std::printf("%-29s %" PRIu64 "\n", label.c_str(), n.by_cause[k]);
    }
    std::printf("withdrawn waiters called:     %" PRIu64 "\n", c.late_callbacks);
    std::printf("serviced queries still open:  %" PRIu64 "\n", n.open_queries);
    std::printf("sockets still open:           %" PRIu64 "\n", n.open_sockets);
    std::printf("query states per second:      %.0f\n",
                secs > 0 ? static_cast<double>(c.done) / secs : 0.0);
    std::printf("latency p50:                  %.3f ms\n", latency_percentile(&m.latency, 0.50));
    std::printf("latency p90:                  %.3f ms\n", latency_percentile(&m.latency, 0.90));
    std::printf("latency p99:                  %.3f ms\n", latency_percentile(&m.latency, 0.99));
}

} // namespace

int main(int argc, char** argv)
{
    const options o = parse(argc, argv);
    const int ares = ares_library_init(ARES_LIB_INIT_ALL);
    if (ares != ARES_SUCCESS) {
        std::fprintf(stderr, "outbound_live: c-ares did not initialise: %s\n", ares_strerror(ares));
        return exit_cannot;
    }
    uv_loop_t loop;
    const int rc = uv_loop_init(&loop);
    if (rc != 0) {
        report_cannot("cannot make the event loop", rc);
        ares_library_cleanup();
        return exit_cannot;
    }
    outside_network outnet;
    outnet_init(&outnet, &loop, static_cast<unsigned>(o.timeout_ms));
    auto m = std::make_unique<live_module>();
    live_module_start(m.get(), &loop, &outnet, o.run);
    uv_run(&loop, UV_RUN_DEFAULT);
    const int loop_busy = uv_loop_close(&loop);
    ares_library_cleanup();

    print_summary(*m);
    const module_counters& c = m->count;
    const outnet_counters& n = outnet.count;
    const std::uint64_t withdrawn = c.singly + c.cleared;
    bool ok = true;
    if (n.open_queries != 0 || n.open_sockets != 0 || loop_busy != 0) {
        std::printf("FAILED: serviced queries, sockets or handles left open\n");
        ok = false;
    }
    if (c.late_callbacks != 0) {
        std::printf("FAILED: a withdrawn waiter was called back\n");
        ok = false;
    }
    if (withdrawn != c.linked || n.stop_calls != withdrawn || c.done != c.started ||
        c.answered + c.failed + c.given_up != c.done ||
        (m->stopped_by == 0 && c.done != o.run.queries)) {
        std::printf("FAILED: every linked entry must be withdrawn by exactly one stop call\n");
        ok = false;
    }
    if (m->stopped_by != 0)
        report_cannot("stopped, out of descriptors, buffers or memory", m->stopped_by);
    if (!ok)
        return exit_contract;
    return m->stopped_by != 0 ? exit_cannot : exit_clean;
}
