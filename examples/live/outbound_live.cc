// A resolver module on a live outside-network component, keeping its
// outstanding upstream queries in outbound lists.
//
// Each query state asks one question (a name from a small set under the
// zone, type A or AAAA) of K servers, links one outbound entry per
// serviced query, and keeps a give-up timer. The first answer withdraws
// the entries one by one with outbound_list_remove, from inside the reply
// callback; a server that fails or times out withdraws just its entry, and
// when none is left the query state has failed; a client that gives up
// withdraws them all with outbound_list_clear. C query states are in
// flight until N are done; concurrent ones share serviced queries.
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <ares.h>
#include <uv.h>

#include "examples/live/outside_network_live.h"
#include "services/outbound_list.h"

namespace {

constexpr unsigned kNames = 64; // q0 .. q63 under the zone, each A and AAAA

struct options {
    std::vector<sockaddr_storage> servers;
    std::vector<std::string> server_names;
    std::uint64_t queries = 10000;
    std::uint64_t concurrency = 256;
    std::uint64_t timeout_ms = 500;
    std::uint64_t give_up_ms = 1000;
    std::uint64_t per_query = 0; // 0: every server
    std::string zone = "example.test.";
    std::uint64_t seed = 1;
};

struct module_counters {
    std::uint64_t answered = 0;
    std::uint64_t failed = 0;
    std::uint64_t given_up = 0;
    std::uint64_t linked = 0;
    std::uint64_t singly = 0;
    std::uint64_t cleared = 0;
    std::uint64_t clears = 0;
    std::uint64_t late_callbacks = 0; // to a withdrawn waiter: must stay 0
};

struct live_module;

} // namespace

// One outbound entry and whether the module has it linked.
struct live_entry {
    outbound_entry e; // first: cb_arg and the entry are one address
    bool linked;
};

struct module_qstate {
    live_module* mod;
    outbound_list out;
    std::vector<live_entry> entries; // one per server asked
    uv_timer_t give_up;
    bool busy;
    std::uint64_t started_ns;
};

namespace {

struct live_module {
    uv_loop_t* loop;
    outside_network outnet;
    options opt;
    module_counters count;
    std::vector<std::unique_ptr<module_qstate>> slots;
    uv_idle_t refill;
    std::mt19937_64 rng;
    std::uint64_t started = 0;
    std::uint64_t done = 0;
    std::uint64_t t_first = 0;
    std::uint64_t t_last = 0;
    std::vector<double> latency_ms; // answered query states
};

live_entry* entry_of(void* cb_arg)
{
    return reinterpret_cast<live_entry*>(static_cast<outbound_entry*>(cb_arg));
}

void withdraw(module_qstate* qs, live_entry* le)
{
    outbound_list_remove(&qs->out, &le->e);
    le->linked = false;
    qs->mod->count.singly++;
}

void refill_slots(live_module* m);

void on_refill(uv_idle_t* h)
{
    uv_idle_stop(h);
    refill_slots(static_cast<live_module*>(h->data));
}

// The query state is done: its slot takes the next one, from the idle
// phase, once the callbacks under way have returned.
void finish(module_qstate* qs)
{
    live_module* m = qs->mod;
    uv_timer_stop(&qs->give_up);
    qs->busy = false;
    m->done++;
    m->t_last = uv_hrtime();
    if (m->started < m->opt.queries) {
        uv_idle_start(&m->refill, on_refill);
    } else if (m->done == m->opt.queries) {
        uv_close(reinterpret_cast<uv_handle_t*>(&m->refill), nullptr);
        for (auto& s : m->slots)
            uv_close(reinterpret_cast<uv_handle_t*>(&s->give_up), nullptr);
    }
}

// cppcheck-suppress constParameter ; the reply callback's type
void on_reply(serviced_query* sq, void* cb_arg, const outnet_result* r)
{
    live_entry* le = entry_of(cb_arg);
    module_qstate* qs = le->e.qstate;
    if (!qs->busy || !le->linked || le->e.qsent != sq) {
        qs->mod->count.late_callbacks++;
        return;
    }
    if (r->status == outnet_status::answer) {
        qs->mod->count.answered++;
        qs->mod->latency_ms.push_back(static_cast<double>(uv_hrtime() - qs->started_ns) / 1e6);
        withdraw(qs, le);
        while (qs->out.first != nullptr)
            withdraw(qs, reinterpret_cast<live_entry*>(qs->out.first));
        finish(qs);
        return;
    }
    withdraw(qs, le);
    if (qs->out.first == nullptr) {
        qs->mod->count.failed++;
        finish(qs);
    }
}

void on_give_up(uv_timer_t* t)
{
    auto* qs = static_cast<module_qstate*>(t->data);
    std::uint64_t n = 0;
    for (live_entry& le : qs->entries) {
        n += le.linked ? 1 : 0;
        le.linked = false;
    }
    outbound_list_clear(&qs->out);
    qs->mod->count.cleared += n;
    qs->mod->count.clears++;
    qs->mod->count.given_up++;
    finish(qs);
}

void start(live_module* m, module_qstate* qs)
{
    const options& o = m->opt;
    if (m->started++ == 0)
        m->t_first = uv_hrtime();
    const unsigned name = static_cast<unsigned>(m->rng() % kNames);
    const int qtype = (m->rng() & 1) != 0 ? 28 : 1;
    const std::string qname = "q" + std::to_string(name) + "." + o.zone;
    // K distinct servers, a fresh random choice each time.
    std::vector<std::size_t> pick(o.servers.size());
    for (std::size_t i = 0; i < pick.size(); ++i)
        pick[i] = i;
    for (std::size_t i = 0; i < qs->entries.size(); ++i)
        std::swap(pick[i], pick[i + m->rng() % (pick.size() - i)]);

    qs->busy = true;
    qs->started_ns = uv_hrtime();
    outbound_list_init(&qs->out);
    for (std::size_t i = 0; i < qs->entries.size(); ++i) {
        live_entry& le = qs->entries[i];
        le.e.qstate = qs;
        le.e.qsent = outnet_serviced_query(&m->outnet,
                                           reinterpret_cast<const sockaddr*>(&o.servers[pick[i]]),
                                           qname.c_str(), qtype, on_reply, &le.e);
        outbound_list_insert(&qs->out, &le.e);
        le.linked = true;
        m->count.linked++;
    }
    uv_timer_start(&qs->give_up, on_give_up, o.give_up_ms, 0);
}

void refill_slots(live_module* m)
{
    for (auto& s : m->slots)
        if (!s->busy && m->started < m->opt.queries)
            start(m, s.get());
}

// One line on standard error, and exit status 2.
[[noreturn]] __attribute__((format(printf, 1, 2))) void usage_error(const char* fmt, ...)
{
    std::fprintf(stderr, "outbound_live: ");
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "\n");
    std::exit(2);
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
    return ss;
}

options parse(int argc, char** argv)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf("usage: outbound_live --server ADDR:PORT [--server ADDR:PORT ...] "
                        "[--queries N] [--concurrency C]\n"
                        "       [--timeout-ms T] [--give-up-ms G] [--servers-per-query K] "
                        "[--zone Z] [--seed S]\n");
            std::exit(0);
        }
        const char* value = nullptr;
        const std::size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            value = argv[i] + eq + 1;
            arg.resize(eq);
        }
        static const char* const known[] = {"--server",     "--queries",    "--concurrency",
                                            "--timeout-ms", "--give-up-ms", "--servers-per-query",
                                            "--zone",       "--seed"};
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
            o.servers.push_back(parse_server(value));
            o.server_names.emplace_back(value);
        } else if (arg == "--queries") {
            o.queries = parse_number(name, value, 1, 100000000);
        } else if (arg == "--concurrency") {
            o.concurrency = parse_number(name, value, 1, 65536);
        } else if (arg == "--timeout-ms") {
            o.timeout_ms = parse_number(name, value, 2, 600000);
        } else if (arg == "--give-up-ms") {
            o.give_up_ms = parse_number(name, value, 1, 600000);
        } else if (arg == "--servers-per-query") {
            o.per_query = parse_number(name, value, 1, 1024);
        } else if (arg == "--seed") {
            o.seed = parse_number(name, value, 0, UINT64_MAX);
        } else {
            o.zone = value;
            if (o.zone.empty() || o.zone.size() > 200 ||
                o.zone.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") !=
                    std::string::npos ||
                o.zone.find("..") != std::string::npos || o.zone[0] == '.')
                usage_error("--zone: '%s' is not a domain name", value);
            if (o.zone.back() != '.')
                o.zone += '.';
        }
    }
    if (o.servers.empty())
        usage_error("no server: give at least one --server ADDR:PORT");
    if (o.per_query == 0 || o.per_query > o.servers.size())
        o.per_query = o.servers.size();
    return o;
}

double percentile(std::vector<double>& v, double p)
{
    if (v.empty())
        return 0;
    const auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
}

} // namespace

int main(int argc, char** argv)
{
    auto m = std::make_unique<live_module>();
    m->opt = parse(argc, argv);
    const options& o = m->opt;
    if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) {
        std::fprintf(stderr, "outbound_live: c-ares did not initialise\n");
        return 1;
    }
    m->loop = uv_default_loop();
    m->rng.seed(o.seed);
    outnet_init(&m->outnet, m->loop, static_cast<unsigned>(o.timeout_ms));
    uv_idle_init(m->loop, &m->refill);
    m->refill.data = m.get();
    const std::uint64_t slots = std::min(o.concurrency, o.queries);
    for (std::uint64_t i = 0; i < slots; ++i) {
        auto qs = std::make_unique<module_qstate>();
        qs->mod = m.get();
        qs->entries.resize(o.per_query);
        uv_timer_init(m->loop, &qs->give_up);
        qs->give_up.data = qs.get();
        m->slots.push_back(std::move(qs));
    }
    refill_slots(m.get());
    uv_run(m->loop, UV_RUN_DEFAULT);
    const int loop_busy = uv_loop_close(m->loop);
    ares_library_cleanup();

    const module_counters& c = m->count;
    const outnet_counters& n = m->outnet.count;
    const double secs = static_cast<double>(m->t_last - m->t_first) / 1e9;
    std::vector<double>& lat = m->latency_ms;
    std::printf("== %" PRIu64 " query states, %zu servers (%" PRIu64 " asked by each), concurrency "
                "%" PRIu64 ", seed %" PRIu64 " ==\n",
                m->done, o.servers.size(), o.per_query, slots, o.seed);
    std::printf("query states answered:        %" PRIu64 "\n", c.answered);
    std::printf("query states failed:          %" PRIu64 "\n", c.failed);
    std::printf("query states given up:        %" PRIu64 "\n", c.given_up);
    std::printf("entries linked:               %" PRIu64 "\n", c.linked);
    std::printf("entries withdrawn singly:     %" PRIu64 "\n", c.singly);
    std::printf("entries withdrawn by clear:   %" PRIu64 " (%" PRIu64 " clears)\n", c.cleared,
                c.clears);
    std::printf("stop calls:                   %" PRIu64 "\n", n.stop_calls);
    std::printf("serviced queries made:        %" PRIu64 "\n", n.made);
    std::printf("serviced queries shared:      %" PRIu64 "\n", n.joined);
    std::printf("replies delivered:            %" PRIu64 "\n", n.replies);
    std::printf("bad replies dropped:          %" PRIu64 "\n", n.bad_replies);
    std::printf("timeouts:                     %" PRIu64 " (%" PRIu64 " retransmissions)\n",
                n.timeouts, n.retransmits);
    std::printf("socket errors:                %" PRIu64 "\n", n.socket_errors);
    std::printf("withdrawn waiters called:     %" PRIu64 "\n", c.late_callbacks);
    std::printf("serviced queries still open:  %" PRIu64 "\n", n.open_queries);
    std::printf("sockets still open:           %" PRIu64 "\n", n.open_sockets);
    std::printf("query states per second:      %.0f\n",
                secs > 0 ? static_cast<double>(m->done) / secs : 0.0);
    const double p50 = percentile(lat, 0.50);
    const double p90 = percentile(lat, 0.90);
    const double p99 = percentile(lat, 0.99);
    std::printf("latency p50:                  %.3f ms\n", p50);
    std::printf("latency p90:                  %.3f ms\n", p90);
    std::printf("latency p99:                  %.3f ms\n", p99);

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
    if (withdrawn != c.linked || n.stop_calls != withdrawn || m->done != o.queries ||
        c.answered + c.failed + c.given_up != o.queries) {
        std::printf("FAILED: every linked entry must be withdrawn by exactly one stop call\n");
        ok = false;
    }
    return ok ? 0 : 1;
}
