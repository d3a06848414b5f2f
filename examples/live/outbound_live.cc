// SPDX-License-Identifier: BSD-2-Clause
// outbound_live: the live resolver module against DNS servers on loopback,
// with its command line and its report. The module is live_module.h, the
// outside-network component outside_network_live.h. The options are the
// table `option_rows` and the exit statuses the table `exit_rows`; the
// parser and --help both read them.
#include <arpa/inet.h>
#include <getopt.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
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
#include "services/outbound_list.h"

namespace {

// The exit statuses, each said once: --help prints this table.
struct exit_row {
    int status;
    const char* meaning;
};
constexpr int exit_clean = 0;
constexpr int exit_contract = 1;
constexpr int exit_usage = 2;
constexpr int exit_cannot = 3;
// The last two rows hold 128 plus the signal number, 130 for SIGINT and 143 for SIGTERM, which is
// how a shell reports a process killed by that signal. The program does not exit with them in the
// normal way: die_of raises the signal itself, and falls back on the number only if raise returns.
const exit_row exit_rows[] = {
    {exit_clean, "a clean run, one ended by --duration among them"},
    {exit_contract, "a broken contract (left open, a withdrawn waiter called back,\n"
                    "       stop calls not matching withdrawals); wins over 3, 130, 143"},
    {exit_usage, "a bad command line"},
    {exit_cannot, "could not do its job (no event loop or c-ares, out of\n"
                  "       descriptors, buffers, memory or local ports)"},
    {128 + SIGINT, "SIGINT: summary printed, then death by that signal"},
    {128 + SIGTERM, "SIGTERM: the same"},
};

// What the command line comes to. `run` is handed to live_module_start as it is; the other fields
// are used by parse, main and control_start. The initial values here are also what --help prints
// as defaults, because default_of reads them from a fresh object.
struct options {
    live_options run;
    std::uint64_t timeout_ms = 500;
    // The table's minimum is 1, so 0 can only mean that the option was not given. parse turns it
    // into the number of servers in run.per_query, and the module is given that field, not this
    // one.
    std::uint64_t per_query = 0;   // 0: every server
    std::uint64_t duration_ms = 0; // 0: no time limit
    std::uint64_t interval_ms = 0; // 0: no progress lines
    // Tells a typed --queries from the default count, which the value alone cannot do. parse needs
    // it to decide whether --duration alone makes the run unbounded.
    bool queries_given = false;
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

// Returns only for a number in range; usage_error ends the process otherwise. The first character
// must be a digit because strtoull skips leading blanks and takes a sign, so "-1" would wrap round
// to a huge value and pass as a seed.
std::uint64_t parse_number(const char* opt, const char* text, std::uint64_t min, std::uint64_t max)
{
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success. For a row whose maximum is
    // UINT64_MAX the overflow result equals the maximum, so ERANGE is the only sign that the text
    // was too large.
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (*text < '0' || *text > '9' || *end != '\0' || errno == ERANGE || v < min || v > max)
        usage_error("--%s: '%s' is not a whole number in range %" PRIu64 " to %" PRIu64, opt, text,
                    min, max);
    return v;
}

// Seconds with at most three decimals, as milliseconds.
std::uint64_t parse_seconds(const char* opt, const char* text, std::uint64_t min_ms,
                            std::uint64_t max_ms)
{
    const std::string t = text;
    const std::size_t dot = t.find('.');
    const std::string whole = t.substr(0, dot);
    std::string frac = dot == std::string::npos ? "" : t.substr(dot + 1);
    // Nine digits at most before the point keep the multiplication by 1000 far inside 64 bits. A
    // point must have one to three digits after it, and something before it: "1." and ".5" are
    // both refused.
    const bool digits = !whole.empty() && whole.size() <= 9 &&
                        t.find_first_not_of("0123456789.") == std::string::npos &&
                        frac.find('.') == std::string::npos && frac.size() <= 3 &&
                        (dot == std::string::npos || !frac.empty());
    std::uint64_t ms = 0;
    if (digits) {
        // Padding on the right turns the decimals into milliseconds: "0.25" gives "25", then
        // "250", so 250 ms; "1.5" gives 1000 + 500 = 1500 ms. With no point the empty string
        // becomes "000".
        frac.resize(3, '0');
        ms = std::strtoull(whole.c_str(), nullptr, 10) * 1000 +
             std::strtoull(frac.c_str(), nullptr, 10);
    }
    if (!digits || ms < min_ms || ms > max_ms)
        usage_error("--%s: '%s' is not a number of seconds in range %" PRIu64 ".%03" PRIu64
                    " to %" PRIu64,
                    opt, text, min_ms / 1000, min_ms % 1000, max_ms / 1000);
    return ms;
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
        // For "[::1]:5300" the bracket closes at index 4, so the host is the 3 characters from
        // index 1, "::1", and the port starts at index 6.
        host = s.substr(1, close - 1);
        port = s.substr(close + 2);
    } else {
        const std::size_t colon = s.rfind(':');
        // The first and last colon must be the same one. An IPv6 address without brackets, such as
        // ::1:5300, is refused here, since its port could not be told from its last group.
        if (colon == std::string::npos || s.find(':') != colon)
            usage_error("--server: '%s' is not ADDR:PORT or [ADDR6]:PORT", text);
        host = s.substr(0, colon);
        port = s.substr(colon + 1);
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long p = std::strtoul(port.c_str(), &end, 10);
    // An overflowing port needs no look at errno: strtoul then returns ULONG_MAX, which is over
    // 65535. The digit test refuses the sign and the blanks that strtoul would accept.
    if (port.empty() || port[0] < '0' || port[0] > '9' || *end != '\0' || p == 0 || p > 65535)
        usage_error("--server: '%s' has no port from 1 to 65535", text);
    const bool v6 = s[0] == '[';
    const int rc =
        v6 ? uv_ip6_addr(host.c_str(), static_cast<int>(p), reinterpret_cast<sockaddr_in6*>(&ss))
           : uv_ip4_addr(host.c_str(), static_cast<int>(p), reinterpret_cast<sockaddr_in*>(&ss));
    // The libuv calls take address literals only and look nothing up, so a host name such as
    // localhost ends here as well.
    if (rc != 0 || host.empty())
        usage_error("--server: '%s' is not an IPv4 or bracketed IPv6 literal", text);
    // Tested on the parsed address rather than on the text, so any spelling the parser accepts is
    // judged by the address it stands for.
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
    // The closing dot also serves the loop below: with it every label is followed by a dot, so
    // find cannot come back with npos.
    if (z.back() != '.')
        z += '.';
    // Steps from label to label. For "example.com." the dots are at 7 and 11, giving labels of 7
    // and 3 octets, and `at` ends at 12, the size of the string.
    for (std::size_t at = 0; at < z.size();) {
        const std::size_t dot = z.find('.', at);
        if (dot - at > dns_max_label)
            usage_error("--zone: '%s' has a label of %zu octets, over %zu", text, dot - at,
                        dns_max_label);
        at = dot + 1;
    }
    return z;
}

// The options, each once: the parser and --help read this table. A
// number is taken into `number`, in range min .. max (seconds in
// milliseconds); any other argument is handed to `take`.
enum class arg_kind { none, number, seconds, text };
// A row's kind decides which function pointer is used. `number` returns the address of the field
// in the options passed to it, so one function serves both the parser, which writes there, and
// default_of, which reads there. `take` parses and stores a text argument by itself.
struct option_row {
    const char* name;
    char short_name; // 0: none
    const char* arg; // the argument's name in --help
    arg_kind kind;
    std::uint64_t min;
    std::uint64_t max;
    std::uint64_t* (*number)(options&);
    void (*take)(options&, const char*);
    const char* default_text; // when the default is not the field's value
    const char* what;
};

// The order here is the order in --help. parse calls the function pointers without testing them: a
// number or seconds row must have `number`, and a text row must have `take`. A row of kind none
// has neither, so parse has to handle it by name before it gets to them. Limits of seconds rows
// are in milliseconds.
const option_row option_rows[] = {
    {"server", 's', "ADDR:PORT", arg_kind::text, 0, 0, nullptr,
     [](options& o, const char* v) { o.run.servers.push_back(parse_server(v)); }, "none",
     "a DNS server on 127.0.0.0/8 or [::1]; one or more"},
    {"queries", 'n', "N", arg_kind::number, 1, 100000000,
     [](options& o) {
         // default_of calls this too, but on an object of its own, so printing the help does not
         // mark the option as given.
         o.queries_given = true;
         return &o.run.queries;
     },
     nullptr, nullptr, "query states to run (unbounded with --duration alone)"},
    {"concurrency", 'c', "C", arg_kind::number, 1, 65536,
     [](options& o) { return &o.run.concurrency; }, nullptr, nullptr,
     "query states in flight; C x K at most 1048576"},
    {"servers-per-query", 'k', "K", arg_kind::number, 1, 1024,
     [](options& o) { return &o.per_query; }, nullptr, "every server",
     "servers each query state asks, at most those given"},
    {"timeout-ms", 't', "T", arg_kind::number, 2, 600000, [](options& o) { return &o.timeout_ms; },
     nullptr, nullptr, "a serviced query's timeout (UDP: resent at half)"},
    {"give-up-ms", 'g', "G", arg_kind::number, 1, 600000,
     [](options& o) { return &o.run.give_up_ms; }, nullptr, nullptr,
     "a query state gives up (clear) after G ms"},
    {"duration", 'd', "S", arg_kind::seconds, 1, 86400000,
     [](options& o) { return &o.duration_ms; }, nullptr, "none",
     "end after S seconds, cutting off those in flight"},
    {"interval", 'i', "S", arg_kind::seconds, 1, 86400000,
     [](options& o) { return &o.interval_ms; }, nullptr, "none",
     "a progress line on stderr every S seconds"},
    {"zone", 'z', "Z", arg_kind::text, 0, 0, nullptr,
     [](options& o, const char* v) { o.run.zone = parse_zone(v); }, nullptr,
     "the zone the names asked are under"},
    {"big-share", 'b', "P", arg_kind::number, 0, 100, [](options& o) { return &o.run.big_share; },
     nullptr, nullptr, "percent asking one of the big names (answers need TCP)"},
    {"seed", 0, "S", arg_kind::number, 0, UINT64_MAX, [](options& o) { return &o.run.seed; },
     nullptr, nullptr, "seed of the names, types and servers drawn"},
    {"version", 'V', nullptr, arg_kind::none, 0, 0, nullptr, nullptr, nullptr,
     "versions of this program and its libraries"},
    {"help", 'h', nullptr, arg_kind::none, 0, 0, nullptr, nullptr, nullptr, "print this help"},
};

// The row's own text comes first, then the initial value of the field the row points to. The zone
// has no number accessor and is picked out by name, so another text row needs a default_text, or
// its default prints as nothing.
std::string default_of(const option_row& r)
{
    if (r.default_text != nullptr)
        return r.default_text;
    options o;
    if (r.number != nullptr)
        return std::to_string(*r.number(o));
    if (std::strcmp(r.name, "zone") == 0)
        return o.run.zone;
    return "";
}

void print_help()
{
    std::printf("usage: outbound_live --server ADDR:PORT [--server ADDR:PORT ...] [OPTION ...]\n"
                "Sends DNS load to servers on loopback through the outbound list and reports "
                "what\ncame back. Options (a long one also as --name=VALUE; -- ends them):\n");
    for (const option_row& r : option_rows) {
        std::string lhs = r.short_name != 0 ? std::string("  -") + r.short_name + ", " : "      ";
        lhs += std::string("--") + r.name;
        if (r.arg != nullptr)
            lhs += std::string(" ") + r.arg;
        std::printf("%-26s %s\n", lhs.c_str(), r.what);
        // The limits go on a second line, under the description. A minimum of 1 ms is printed as
        // "0" and ".", then two zeros to fill three places, then "1": "seconds, 0.001 to 86400; ".
        std::string facts;
        if (r.kind == arg_kind::number)
            facts = std::to_string(r.min) + " to " + std::to_string(r.max) + "; ";
        else if (r.kind == arg_kind::seconds)
            facts = "seconds, " + std::to_string(r.min / 1000) + "." +
                    std::string(3 - std::to_string(r.min % 1000).size(), '0') +
                    std::to_string(r.min % 1000) + " to " + std::to_string(r.max / 1000) + "; ";
        if (r.kind != arg_kind::none)
            std::printf("%-26s (%sdefault %s)\n", "", facts.c_str(), default_of(r).c_str());
    }
    std::printf("Exit status:\n");
    for (const exit_row& e : exit_rows)
        std::printf("  %-4d %s\n", e.status, e.meaning);
}

void print_version()
{
    std::printf("outbound_live %s\noutbound_list %s\nlibuv %s\nc-ares %s\n", OUTBOUND_LIVE_VERSION,
                outbound_list_version(), uv_version_string(), ares_version(nullptr));
}

// Returns only a usable set of options: a bad command line exits with 2, and --help and --version
// exit with 0. On return there is at least one server, run.per_query lies between 1 and the number
// of servers, and the entries in flight are within live_max_entries.
options parse(int argc, char** argv)
{
    constexpr std::size_t rows = sizeof option_rows / sizeof option_rows[0];
    // Starting at 256 keeps these values clear of every short option letter and of the '?' and ':'
    // that getopt_long returns for errors. The seed row, at index 10, becomes 266.
    constexpr int long_only = 256; // getopt's value for row i without a short form: 256 + i
    std::vector<option> longs;
    std::string shorts = "+:"; // stop at the first operand; ':' for a missing argument
    for (std::size_t i = 0; i < rows; ++i) {
        const option_row& r = option_rows[i];
        const int val = r.short_name != 0 ? r.short_name : long_only + static_cast<int>(i);
        longs.push_back(
            {r.name, r.kind == arg_kind::none ? no_argument : required_argument, nullptr, val});
        if (r.short_name != 0)
            shorts += std::string(1, r.short_name) + (r.kind == arg_kind::none ? "" : ":");
    }
    // getopt_long finds the end of the array by this row of zeros.
    longs.push_back({nullptr, 0, nullptr, 0});

    options o;
    // Silences getopt's own messages, so that usage_error prints the single line on standard
    // error.
    opterr = 0;
    optind = 1;
    for (;;) {
        // getopt_long moves optind on as it reads, so the index is kept from before the call to
        // let an error message quote the argument it came from.
        const int at = optind;
        const int c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
        if (c == -1)
            break;
        if (c == '?' || c == ':') {
            const std::string arg = argv[at];
            // A long option is named without its value, "--help=x" as "--help". For short options
            // optopt holds the letter at fault, which matters in a group: in "-Vq" it is the q
            // that is named, not the whole argument.
            const std::string opt = arg.rfind("--", 0) == 0 ? arg.substr(0, arg.find('='))
                                    : optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                                  : arg;
            if (c == ':')
                usage_error("%s needs a value", opt.c_str());
            if (optopt != 0 && arg.find('=') != std::string::npos)
                usage_error("%s takes no value", opt.c_str());
            usage_error("unknown option '%s' (try --help)", opt.c_str());
        }
        std::size_t i = 0;
        // The search needs no bound. Errors and the end of the options have been dealt with above,
        // and any other value getopt_long returns was put into `longs` or `shorts` from one of
        // these rows.
        while (c != option_rows[i].short_name && c != long_only + static_cast<int>(i))
            ++i;
        const option_row* r = &option_rows[i];
        // Acted on as soon as it is met, before the checks on the whole set below, so --help works
        // without a server. A mistake in an earlier option is still reported first.
        if (std::strcmp(r->name, "help") == 0) {
            print_help();
            std::exit(exit_clean);
        }
        if (std::strcmp(r->name, "version") == 0) {
            print_version();
            std::exit(exit_clean);
        }
        // A repeated number or seconds option overwrites the earlier value, while each --server
        // adds one more to the list.
        if (r->kind == arg_kind::number)
            *r->number(o) = parse_number(r->name, optarg, r->min, r->max);
        else if (r->kind == arg_kind::seconds)
            *r->number(o) = parse_seconds(r->name, optarg, r->min, r->max);
        else
            r->take(o, optarg);
    }
    if (optind < argc)
        usage_error("'%s': outbound_live takes no operands, only options (try --help)",
                    argv[optind]);

    live_options& run = o.run;
    if (run.servers.empty())
        usage_error("no server: give at least one --server ADDR:PORT");
    if (o.per_query > run.servers.size())
        usage_error("--servers-per-query %" PRIu64 " is over the number of servers given, %zu",
                    o.per_query, run.servers.size());
    run.per_query = o.per_query == 0 ? run.servers.size() : o.per_query;
    // With both options given the count stands, and whichever limit is reached first ends the run.
    if (o.duration_ms != 0 && !o.queries_given)
        run.queries = live_unbounded;
    // No more states can be in flight than are to be run. With --queries 10, --concurrency 65536
    // and 100 servers, the product tested is 10 x 100 = 1000 entries, not 6553600.
    const std::uint64_t in_flight = std::min(run.concurrency, run.queries);
    if (in_flight * run.per_query > live_max_entries)
        usage_error("--concurrency %" PRIu64 " x %" PRIu64 " servers per query is over %" PRIu64
                    " entries",
                    in_flight, run.per_query, live_max_entries);
    return o;
}

// The one line naming why the program could not do its job.
void report_cannot(const char* what, int uv_error)
{
    std::fprintf(stderr, "outbound_live: %s: %s (%s)", what, uv_err_name(uv_error),
                 uv_strerror(uv_error));
    // The limit is added only for the two errors about descriptors, and left out if it cannot be
    // read. rlim_cur is the soft limit, the one the process actually runs into.
    rlimit lim{};
    if ((uv_error == UV_EMFILE || uv_error == UV_ENFILE) && getrlimit(RLIMIT_NOFILE, &lim) == 0)
        std::fprintf(stderr, "; descriptor limit %llu",
                     static_cast<unsigned long long>(lim.rlim_cur));
    std::fprintf(stderr, "\n");
}

// Reads the counters of the module and, through m.outnet, those of the component, so both must
// still exist. main calls it after the loop has closed, when the figures no longer change.
void print_summary(const live_module& m)
{
    const module_counters& c = m.count;
    const outnet_counters& n = m.outnet->count;
    const live_options& r = m.opt;
    // Nanoseconds to seconds: a difference of 2500000000 is 2.5 s, and 5000 states done in it
    // print as 2000 per second.
    const double secs = static_cast<double>(m.t_last - m.t_first) / 1e9;
    std::printf("== %" PRIu64 " query states, %zu servers (%" PRIu64 " asked by each), concurrency "
                "%" PRIu64 ", seed %" PRIu64 ", big share %" PRIu64 "%% ==\n",
                c.done, r.servers.size(), r.per_query, std::min(r.concurrency, r.queries), r.seed,
                r.big_share);
    std::printf("query states answered:        %" PRIu64 "\n", c.answered);
    std::printf("query states failed:          %" PRIu64 "\n", c.failed);
    std::printf("query states given up:        %" PRIu64 "\n", c.given_up);
    std::printf("query states cut off:         %" PRIu64 "\n", c.cut_off);
    // An unbounded run has no total to subtract from, and a stopped one is not reported as falling
    // short; both print 0.
    std::printf("query states not started:     %" PRIu64 "\n",
                r.queries == live_unbounded || m.stopping ? 0 : r.queries - c.started);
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
    // These lines break down the socket errors above them. by_cause is indexed by the value of the
    // enum, as end_query counts it, so the order is that of outnet_cause. Padding to 29 plus one
    // space lines the numbers up with the others; a longer label is not cut but pushes its number
    // to the right.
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

// What ends the run early and what reports on it, beside the module: the
// time limit, the progress timer and the two signals. Their handles do not
// keep the loop running: it returns once the module and the component are
// done, and main closes these then.
struct run_control {
    // Borrowed, and read by the callbacks, so main sets it before control_start.
    live_module* m;
    // The four handles lie inside this struct, and libuv goes on using them until their close has
    // been processed. The struct must therefore outlive the uv_run that follows control_close.
    uv_timer_t duration;
    uv_timer_t interval;
    uv_signal_t sigint;
    uv_signal_t sigterm;
    // Set only if the time limit is what ended the run, not if the timer fired on one already
    // stopping or closed.
    bool timed_out = false;
    int signal = 0; // the first SIGINT or SIGTERM, or 0
    std::uint64_t t_start = 0;
    // The time and the count at the last progress line, so that the next one gives the rate since
    // then and not the average of the whole run.
    std::uint64_t last_ns = 0;
    std::uint64_t last_done = 0;
};

void on_duration(uv_timer_t* t)
{
    auto* rc = static_cast<run_control*>(t->data);
    // Tested before the stop call, so that it sees how the run stood when the limit was reached.
    if (!rc->m->stopping && !rc->m->closed)
        rc->timed_out = true;
    live_module_stop(rc->m);
}

// Death by signum, as if the program had never caught it.
[[noreturn]] void die_of(int signum)
{
    // The default action of these signals ends the process without flushing stdio, and a summary
    // still in the buffer of a pipe or file would be lost.
    std::fflush(stdout);
    // On the second signal libuv's handler is still installed, and raise would only run that
    // again.
    std::signal(signum, SIG_DFL);
    std::raise(signum);
    // cppcheck-suppress unreachableCode ; raise returns if the signal is blocked
    std::_Exit(128 + signum);
}

// The first signal asks the module to stop and lets the loop finish, so the summary still gets
// printed. A second one, of either kind, ends the process at once and without a summary: SIGINT
// followed by SIGTERM dies of SIGTERM.
void on_signal(uv_signal_t* h, int signum)
{
    auto* rc = static_cast<run_control*>(h->data);
    if (rc->signal != 0) {
        std::fprintf(stderr, "outbound_live: %s while stopping: ending at once\n",
                     signum == SIGINT ? "SIGINT" : "SIGTERM");
        die_of(signum);
    }
    rc->signal = signum;
    live_module_stop(rc->m);
}

void on_interval(uv_timer_t* t)
{
    auto* rc = static_cast<run_control*>(t->data);
    const module_counters& c = rc->m->count;
    const std::uint64_t now = uv_hrtime();
    // Measured rather than taken from --interval, since a busy loop can run the timer late. With
    // 1000 done at the last line and 1500 now, 0.5 s apart, the rate is 1000/s.
    const double span = static_cast<double>(now - rc->last_ns) / 1e9;
    std::fprintf(stderr,
                 "outbound_live: %.1f s: %" PRIu64 " done, %.0f/s, %" PRIu64 " answered, %" PRIu64
                 " failed, %" PRIu64 " in flight\n",
                 static_cast<double>(now - rc->t_start) / 1e9, c.done,
                 span > 0 ? static_cast<double>(c.done - rc->last_done) / span : 0.0, c.answered,
                 c.failed, c.started - c.done);
    rc->last_ns = now;
    rc->last_done = c.done;
}

// Starts the control's handles on the loop, none of them holding it open.
// Returns 0 or the libuv error of the first that failed.
int control_start(run_control* rc, uv_loop_t* loop, const options& o)
{
    // All four are initialised before any is started, because control_close closes all four even
    // after a failed start, and uv_close must not be given a handle that was never initialised.
    uv_timer_init(loop, &rc->duration);
    uv_timer_init(loop, &rc->interval);
    uv_signal_init(loop, &rc->sigint);
    uv_signal_init(loop, &rc->sigterm);
    for (uv_handle_t* h : {reinterpret_cast<uv_handle_t*>(&rc->duration),
                           reinterpret_cast<uv_handle_t*>(&rc->interval),
                           reinterpret_cast<uv_handle_t*>(&rc->sigint),
                           reinterpret_cast<uv_handle_t*>(&rc->sigterm)}) {
        h->data = rc;
        // The unref stays in force when the handle is started later, so it can be done here for
        // all of them at once.
        uv_unref(h);
    }
    rc->t_start = rc->last_ns = uv_hrtime();
    // The first error skips the starts after it. Whatever was started before it stays active until
    // the caller runs control_close.
    int err = uv_signal_start(&rc->sigint, on_signal, SIGINT);
    if (err == 0)
        err = uv_signal_start(&rc->sigterm, on_signal, SIGTERM);
    // A repeat of 0 makes this fire once. The progress timer below has its interval as both delay
    // and repeat, so its first line comes after one full interval.
    if (err == 0 && o.duration_ms != 0)
        err = uv_timer_start(&rc->duration, on_duration, o.duration_ms, 0);
    if (err == 0 && o.interval_ms != 0)
        err = uv_timer_start(&rc->interval, on_interval, o.interval_ms, o.interval_ms);
    return err;
}

// Only asks for the closes. They are carried out by the next uv_run, which stays in the loop for
// closing handles even though these are unreferenced. Call it once, after control_start, whether
// that succeeded or not.
void control_close(run_control* rc)
{
    for (uv_handle_t* h : {reinterpret_cast<uv_handle_t*>(&rc->duration),
                           reinterpret_cast<uv_handle_t*>(&rc->interval),
                           reinterpret_cast<uv_handle_t*>(&rc->sigint),
                           reinterpret_cast<uv_handle_t*>(&rc->sigterm)})
        uv_close(h, nullptr);
}

} // namespace

// Parses, sets up c-ares and the loop, starts the control and then the module, and runs the loop
// until the module and the component are done. It then closes the control, prints the summary,
// checks the counters against each other and turns the result into an exit status.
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
    auto control = std::make_unique<run_control>();
    control->m = m.get();
    // Started before the module, so that the signals are already caught and the clock already set
    // when the first query goes out.
    const int control_error = control_start(control.get(), &loop, o);
    if (control_error != 0) {
        report_cannot("cannot start the timers and signal handles", control_error);
        control_close(control.get());
        // Lets the closes just asked for complete; uv_loop_close would otherwise refuse with
        // UV_EBUSY.
        uv_run(&loop, UV_RUN_DEFAULT);
        uv_loop_close(&loop);
        ares_library_cleanup();
        return exit_cannot;
    }
    live_module_start(m.get(), &loop, &outnet, o.run);
    uv_run(&loop, UV_RUN_DEFAULT);
    control_close(control.get());
    // The second run is for the control's handles alone, which have to be gone before the loop can
    // close.
    uv_run(&loop, UV_RUN_DEFAULT);
    // Not zero if any handle is still on the loop. It is kept as a check on leaks and counted
    // below as a broken contract.
    const int loop_busy = uv_loop_close(&loop);
    ares_library_cleanup();

    print_summary(*m);
    // If a signal and the time limit both came, only the signal is named, as it also decides how
    // the process ends.
    if (control->signal != 0)
        std::printf("interrupted by %s: query states in flight cut off\n",
                    control->signal == SIGINT ? "SIGINT" : "SIGTERM");
    else if (control->timed_out)
        std::printf("ended by --duration: query states in flight cut off\n");
    const module_counters& c = m->count;
    const outnet_counters& n = outnet.count;
    const std::uint64_t withdrawn = c.singly + c.cleared;
    bool ok = true;
    // open_queries falls when a record is deleted and open_sockets when a socket's close callback
    // runs, so a remainder in either means something was never released.
    if (n.open_queries != 0 || n.open_sockets != 0 || loop_busy != 0) {
        std::printf("FAILED: serviced queries, sockets or handles left open\n");
        ok = false;
    }
    if (c.late_callbacks != 0) {
        std::printf("FAILED: a withdrawn waiter was called back\n");
        ok = false;
    }
    // The books must balance. If 30 entries were linked, 21 withdrawn singly and 9 by clear, there
    // must be exactly 30 stop calls. Each state started must have ended, in exactly one of the
    // four ways counted. The full number of states is demanded only of a run that nothing stopped,
    // since one cut short starts fewer.
    if (withdrawn != c.linked || n.stop_calls != withdrawn || c.done != c.started ||
        c.answered + c.failed + c.given_up + c.cut_off != c.done ||
        (m->stopped_by == 0 && !m->stopping && c.done != o.run.queries)) {
        std::printf("FAILED: every linked entry must be withdrawn by exactly one stop call\n");
        ok = false;
    }
    // Printed before the status is chosen, so the reason for the stop is on standard error even
    // when a broken contract decides the exit status.
    if (m->stopped_by != 0)
        report_cannot(m->stopped_cause == outnet_cause::out_of_ports
                          ? "stopped, out of local ports"
                          : "stopped, out of descriptors, buffers or memory",
                      m->stopped_by);
    // The order of these tests is the order of precedence: after the contract, an error that
    // stopped the run wins over a signal, so a run with both exits with 3 and does not die of the
    // signal.
    if (!ok)
        return exit_contract;
    if (m->stopped_by != 0)
        return exit_cannot;
    // Left until last because it does not return. The loop is closed, c-ares cleaned up and the
    // summary printed by now.
    if (control->signal != 0)
        die_of(control->signal);
    return exit_clean;
}
