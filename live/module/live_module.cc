// SPDX-License-Identifier: BSD-2-Clause
#include "live/module/live_module.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <tuple>

#include "live/dns/dns_layout.h"

namespace {

// The built-in question set, from live/servers/question_set.conf (CMake
// reads it; the servers hold its records): live_names names of each
// kind under the zone, those with the small prefix answered in a
// datagram, those with the big one only over TCP.
constexpr unsigned live_names = OUTBOUND_LIVE_NAMES;
constexpr std::string_view live_small = OUTBOUND_LIVE_SMALL;
constexpr std::string_view live_big = OUTBOUND_LIVE_BIG;
static_assert(live_names >= 1 && live_names <= 255,
              "cmake/outbound_live_question_set.cmake allows 1 to 255");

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

bool may_start(const live_module* m)
{
    return m->count.started < m->opt.queries && m->stopped_by == 0 && !m->stopping &&
           !m->draining && (m->run_out == nullptr || !m->run_out->load(std::memory_order_relaxed));
}

void close_module(live_module* m)
{
    m->closed = true;
    uv_close(reinterpret_cast<uv_handle_t*>(&m->refill), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&m->pace), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&m->give_up), nullptr);
    for (auto& s : m->slots)
        uv_close(reinterpret_cast<uv_handle_t*>(&s->next), nullptr);
}

// Takes qs out of the give-up queue. The timer may still run for it; it
// then finds the new head and runs again for that one.
void wait_leave(module_qstate* qs)
{
    TAILQ_REMOVE(&qs->mod->waiting, qs, wait);
}

void on_give_up(uv_timer_t* t);

// The timer runs for the queue's head, unless it runs already.
void wait_arm(live_module* m)
{
    if (m->closed || TAILQ_EMPTY(&m->waiting) ||
        uv_is_active(reinterpret_cast<uv_handle_t*>(&m->give_up)) != 0)
        return;
    const std::uint64_t now = uv_now(m->loop);
    const std::uint64_t at = TAILQ_FIRST(&m->waiting)->give_up_at;
    uv_timer_start(&m->give_up, on_give_up, at > now ? at - now : 0, 0);
}

void refill_slots(live_module* m);

void on_refill(uv_idle_t* h)
{
    uv_idle_stop(h);
    refill_slots(static_cast<live_module*>(h->data));
}

// The query state is done: counted as completed if a reply came, else
// as lost unless it was cut off; its slot takes the next one, from the
// idle phase, once the callbacks under way have returned.
void finish(module_qstate* qs, bool cut_off = false)
{
    live_module* m = qs->mod;
    if (qs->replied) {
        m->count.completed++;
        m->count.by_rcode[static_cast<std::size_t>(live_rcode_of(qs->rcode))]++;
    } else if (!cut_off) {
        m->count.lost++;
    }
    wait_leave(qs);
    uv_timer_stop(&qs->next);
    qs->busy = false;
    SLIST_INSERT_HEAD(&m->idle, qs, idle);
    m->count.done++;
    m->t_last = uv_hrtime();
    if (may_start(m))
        uv_idle_start(&m->refill, on_refill);
    else if (m->count.done == m->count.started && !m->closed)
        close_module(m);
}

void on_next(uv_timer_t* t);

} // namespace

// cppcheck-suppress constParameter ; the reply callback's type
void live_module_on_reply(serviced_query* sq, void* cb_arg, std::uint64_t token,
                          const outnet_result* r)
{
    live_entry* le = entry_of(cb_arg);
    module_qstate* qs = le->e.qstate;
    live_module* m = qs->mod;
    if (!qs->busy || !le->linked || le->e.qsent != sq || le->generation != token) {
        m->count.late_callbacks++;
        return;
    }
    if (r->status == outnet_status::answer || r->status == outnet_status::server_failure) {
        qs->replied = true;
        qs->rcode = r->rcode;
    }
    if (r->status == outnet_status::answer) {
        m->count.answered++;
        latency_add(&m->latency, (uv_hrtime() - qs->started_ns) / 1000);
        withdraw(qs, le);
        while (qs->out.first != nullptr)
            withdraw(qs, reinterpret_cast<live_entry*>(qs->out.first));
        finish(qs);
        return;
    }
    if (r->status == outnet_status::socket_error && m->stopped_by == 0 &&
        (r->cause == outnet_cause::out_of || r->cause == outnet_cause::out_of_ports)) {
        m->stopped_by = r->error;
        m->stopped_cause = r->cause;
        if (m->run_out != nullptr)
            m->run_out->store(true, std::memory_order_relaxed);
    }
    withdraw(qs, le);
    // The last one asked failed: the next goes at once, from its timer.
    const bool last = le == &qs->entries[qs->asked - 1];
    if (last && qs->asked < qs->entries.size()) {
        qs->after_failure = true;
        uv_timer_start(&qs->next, on_next, 0, 0);
        return;
    }
    if (qs->out.first == nullptr && qs->asked == qs->entries.size()) {
        m->count.failed++;
        finish(qs);
    }
}

namespace {

// Withdraws every entry of the query state still linked, in one clear.
void withdraw_all(module_qstate* qs)
{
    std::uint64_t n = 0;
    for (live_entry& le : qs->entries) {
        n += le.linked ? 1 : 0;
        le.linked = false;
    }
    outbound_list_clear(&qs->out);
    qs->mod->count.cleared += n;
    qs->mod->count.clears++;
}

// Every query state whose time is up, in the order they started.
void on_give_up(uv_timer_t* t)
{
    auto* m = static_cast<live_module*>(t->data);
    const std::uint64_t now = uv_now(m->loop);
    while (!TAILQ_EMPTY(&m->waiting) && TAILQ_FIRST(&m->waiting)->give_up_at <= now) {
        module_qstate* qs = TAILQ_FIRST(&m->waiting);
        withdraw_all(qs);
        m->count.given_up++;
        finish(qs);
    }
    wait_arm(m);
}

// Race: K distinct servers, a fresh random choice each time: the first K
// steps of a shuffle of the servers as the last start left them (a
// shuffle's steps choose uniformly whatever order they start from).
void draw_servers(live_module* m, module_qstate* qs)
{
    std::vector<std::size_t>& pick = m->pick;
    for (std::size_t i = 0; i < qs->entries.size(); ++i) {
        std::swap(pick[i], pick[i + m->rng() % (pick.size() - i)]);
        qs->order[i] = pick[i];
    }
}

// Staggered: the K servers to ask, in the order the module header says:
// a probe first, then those up by their expected round trip, then those
// down; ties in the order of a fresh shuffle. A share of the query states
// ask first another of those up.
void order_servers(live_module* m, module_qstate* qs)
{
    std::vector<std::size_t>& pick = m->pick;
    for (std::size_t i = 0; i + 1 < pick.size(); ++i)
        std::swap(pick[i], pick[i + m->rng() % (pick.size() - i)]);
    const std::uint64_t now = uv_now(m->loop);
    std::vector<live_module::server_key>& keys = m->keys;
    for (std::size_t i = 0; i < pick.size(); ++i) {
        const outnet_server* s = m->records[pick[i]];
        const int rank = !outnet_server_down(s) ? 1 : outnet_server_probe_due(s, now) ? 0 : 2;
        keys[i] = {rank, outnet_server_expected_ns(s), i, pick[i]};
    }
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        return std::tie(a.rank, a.expected_ns, a.shuffled) <
               std::tie(b.rank, b.expected_ns, b.shuffled);
    });
    for (std::size_t i = 0; i < pick.size(); ++i)
        pick[i] = keys[i].server;
    // One probe at most: the others due wait for a later query state.
    std::size_t up = 0;
    while (up < keys.size() && keys[up].rank == 0)
        ++up;
    if (up > 1) {
        std::rotate(pick.begin() + 1, pick.begin() + static_cast<std::ptrdiff_t>(up), pick.end());
        std::rotate(keys.begin() + 1, keys.begin() + static_cast<std::ptrdiff_t>(up), keys.end());
        up = 1;
    }
    std::size_t ups = up;
    while (ups < keys.size() && keys[ups].rank == 1)
        ++ups;
    const std::uint64_t n_up = ups - up;
    if (n_up > 1 && m->rng() % 100 < m->opt.explore_percent) {
        const auto j = pick.begin() + static_cast<std::ptrdiff_t>(up + 1 + m->rng() % (n_up - 1));
        std::rotate(pick.begin() + static_cast<std::ptrdiff_t>(up), j, j + 1);
    }
    std::copy_n(pick.begin(), qs->entries.size(), qs->order.begin());
}

// Links the next entry, asking the next server in the order.
void ask(live_module* m, module_qstate* qs)
{
    const std::size_t i = qs->asked++;
    live_entry& le = qs->entries[i];
    le.e.qstate = qs;
    le.generation = ++m->generations;
    le.e.qsent = outnet_serviced_query(
        m->outnet, reinterpret_cast<const sockaddr*>(&m->opt.servers[qs->order[i]]),
        qs->qname.c_str(), qs->qtype, live_module_on_reply, &le.e, le.generation);
    outbound_list_insert(&qs->out, &le.e);
    le.linked = true;
    m->count.linked++;
}

// Staggered: asks the next server, and the one after it at once while
// the one just asked is down; then waits for the last one's answer for
// its RTO, unless no server is left to ask.
void ask_next(live_module* m, module_qstate* qs)
{
    while (qs->asked < qs->entries.size()) {
        const outnet_server* s = m->records[qs->order[qs->asked]];
        const bool down = outnet_server_down(s);
        ask(m, qs);
        if (down)
            continue;
        if (qs->asked < qs->entries.size())
            uv_timer_start(&qs->next, on_next, outnet_server_rto_ms(s, m->outnet->timeout_ms), 0);
        return;
    }
}

void on_next(uv_timer_t* t)
{
    auto* qs = static_cast<module_qstate*>(t->data);
    live_module* m = qs->mod;
    if (!qs->busy)
        return;
    m->count.staggered += qs->after_failure ? 0 : 1;
    qs->after_failure = false;
    ask_next(m, qs);
}

void start(live_module* m, module_qstate* qs)
{
    const live_options& o = m->opt;
    if (m->count.started++ == 0)
        m->t_first = uv_hrtime();
    std::string& qname = qs->qname;
    int qtype = 0;
    if (o.names.empty()) {
        const bool big = m->rng() % 100 < o.big_share;
        const unsigned name = static_cast<unsigned>(m->rng() % live_names);
        qtype = (m->rng() & 1) != 0 ? dns_type_aaaa : dns_type_a;
        // The prefix, the number, ".", the zone, into storage kept.
        char digits[16];
        const auto end = std::to_chars(digits, digits + sizeof digits, name).ptr;
        const auto ndigits = static_cast<std::size_t>(end - digits);
        qname.resize((big ? live_big : live_small).size() + ndigits + 1 + o.zone.size());
        // Each prefix copied by its own constant length: a few moves, not
        // a call to memcpy.
        char* at = big ? std::copy_n(live_big.data(), live_big.size(), qname.data())
                       : std::copy_n(live_small.data(), live_small.size(), qname.data());
        at = std::copy_n(digits, ndigits, at);
        *at++ = '.';
        std::copy_n(o.zone.data(), o.zone.size(), at);
    } else {
        const live_question& q = o.names[(m->count.started - 1) % o.names.size()];
        qname = q.name;
        qtype = q.qtype;
    }
    qs->qtype = qtype;
    if (o.race)
        draw_servers(m, qs);
    else
        order_servers(m, qs);

    qs->busy = true;
    qs->started_ns = uv_hrtime();
    qs->replied = false;
    qs->rcode = 0;
    qs->asked = 0;
    qs->after_failure = false;
    outbound_list_init(&qs->out);
    if (o.race) {
        while (qs->asked < qs->entries.size())
            ask(m, qs);
    } else {
        ask_next(m, qs);
    }
    qs->give_up_at = uv_now(m->loop) + o.give_up_ms;
    TAILQ_INSERT_TAIL(&m->waiting, qs, wait);
    wait_arm(m);
}

void on_pace(uv_timer_t* t)
{
    refill_slots(static_cast<live_module*>(t->data));
}

// Under --rate: 0 if another query state may start now, or else the
// nanoseconds until it may (at most rate x t + 1 started by time t).
std::uint64_t pace_wait(const live_module* m)
{
    const std::uint64_t rate = m->opt.rate;
    if (rate == 0 || m->count.started == 0)
        return 0;
    const std::uint64_t now = uv_hrtime() - m->t_first;
    const auto due = static_cast<std::uint64_t>(static_cast<double>(m->count.started) * 1e9 /
                                                static_cast<double>(rate));
    return due > now ? due - now : 0;
}

void refill_slots(live_module* m)
{
    // The loop sees its time limit itself: the drain that says so may
    // come from another thread later than a start --rate allows.
    if (m->opt.limit_ms != 0 && m->count.started != 0 && !m->draining &&
        uv_hrtime() - m->t_first >= m->opt.limit_ms * 1000000) {
        m->limited = may_start(m);
        live_module_drain(m);
    }
    while (!SLIST_EMPTY(&m->idle) && may_start(m)) {
        const std::uint64_t wait = pace_wait(m);
        if (wait != 0) {
            uv_timer_start(&m->pace, on_pace, (wait + 999999) / 1000000, 0);
            return;
        }
        module_qstate* qs = SLIST_FIRST(&m->idle);
        SLIST_REMOVE_HEAD(&m->idle, idle);
        start(m, qs);
    }
    // Another loop's module may have run out since the last one finished.
    if (!may_start(m) && m->count.done == m->count.started && !m->closed)
        close_module(m);
}

// Bucket of a value: values below 2*sub have one each; above, each power
// of two [2^e, 2^(e+1)) has `sub` buckets of equal width.
unsigned bucket_of(std::uint64_t v)
{
    constexpr unsigned sub = latency_histogram::sub;
    if (v < std::uint64_t{2} * sub)
        return static_cast<unsigned>(v);
    // The leading one's place; v > 0 here.
    const auto e = static_cast<unsigned>(63 - __builtin_clzll(v));
    // e >= 4 here; the top bits after the leading one pick the sub-bucket
    const auto s = static_cast<unsigned>((v >> (e - 3)) & (sub - 1));
    const unsigned b = 2 * sub + (e - 4) * sub + s;
    return std::min(b, latency_histogram::buckets - 1);
}

} // namespace

void latency_bucket_bounds(unsigned b, std::uint64_t* lower, std::uint64_t* upper)
{
    constexpr unsigned sub = latency_histogram::sub;
    if (b < 2 * sub) {
        *lower = b;
        *upper = b + 1;
        return;
    }
    const unsigned e = (b - 2 * sub) / sub + 4;
    const unsigned s = (b - 2 * sub) % sub;
    const std::uint64_t width = std::uint64_t{1} << (e - 3);
    *lower = (std::uint64_t{1} << e) + s * width;
    *upper = *lower + width;
}

namespace {

double bucket_mid(unsigned b)
{
    constexpr unsigned sub = latency_histogram::sub;
    if (b < 2 * sub)
        return b;
    const unsigned e = (b - 2 * sub) / sub + 4;
    const unsigned s = (b - 2 * sub) % sub;
    const double width = std::ldexp(1.0, static_cast<int>(e) - 3);
    return std::ldexp(1.0, static_cast<int>(e)) + (s + 0.5) * width;
}

} // namespace

void latency_add(latency_histogram* h, std::uint64_t us)
{
    h->count[bucket_of(us)]++;
    h->min_us = h->total == 0 ? us : std::min(h->min_us, us);
    h->max_us = std::max(h->max_us, us);
    h->total++;
    h->sum_us += us;
    h->sum_squares += static_cast<latency_square_sum>(us) * us;
}

void latency_merge(latency_histogram* into, const latency_histogram& from)
{
    if (from.total == 0)
        return;
    for (unsigned b = 0; b < latency_histogram::buckets; ++b)
        into->count[b] += from.count[b];
    into->min_us = into->total == 0 ? from.min_us : std::min(into->min_us, from.min_us);
    into->max_us = std::max(into->max_us, from.max_us);
    into->total += from.total;
    into->sum_us += from.sum_us;
    into->sum_squares += from.sum_squares;
}

double latency_average(const latency_histogram* h)
{
    return h->total == 0 ? 0
                         : static_cast<double>(h->sum_us) / static_cast<double>(h->total) / 1000.0;
}

double latency_deviation(const latency_histogram* h)
{
    if (h->total < 2)
        return 0;
    // (sum of squares - sum^2 / n) / (n - 1), in long double: the sums are
    // exact, and the difference of two near quantities keeps its digits.
    const auto n = static_cast<long double>(h->total);
    const auto sum = static_cast<long double>(h->sum_us);
    const long double var = (static_cast<long double>(h->sum_squares) - sum * sum / n) / (n - 1);
    return static_cast<double>(std::sqrt(std::max(var, 0.0L))) / 1000.0;
}

double latency_percentile(const latency_histogram* h, double p)
{
    if (h->total == 0)
        return 0;
    // A bucket's midpoint, but never beyond the least or the greatest
    // latency, which are known exactly.
    const double lo = static_cast<double>(h->min_us) / 1000.0;
    const double hi = static_cast<double>(h->max_us) / 1000.0;
    // The rank of the nearest value below or at p, as with a sorted array.
    const auto rank =
        static_cast<std::uint64_t>(std::llround(p * static_cast<double>(h->total - 1))) + 1;
    std::uint64_t seen = 0;
    for (unsigned b = 0; b < latency_histogram::buckets; ++b) {
        seen += h->count[b];
        if (seen >= rank)
            return std::clamp(bucket_mid(b) / 1000.0, lo, hi);
    }
    return std::clamp(bucket_mid(latency_histogram::buckets - 1) / 1000.0, lo, hi);
}

live_rcode live_rcode_of(int rcode)
{
    switch (rcode) {
    case dns_rcode_noerror: return live_rcode::noerror;
    case dns_rcode_nxdomain: return live_rcode::nxdomain;
    case dns_rcode_servfail: return live_rcode::servfail;
    case dns_rcode_refused: return live_rcode::refused;
    case dns_rcode_formerr: return live_rcode::formerr;
    case dns_rcode_notimp: return live_rcode::notimp;
    case dns_rcode_badvers: return live_rcode::badvers;
    default: return live_rcode::other;
    }
}

const char* live_rcode_name(live_rcode r)
{
    switch (r) {
    case live_rcode::noerror: return "NOERROR";
    case live_rcode::nxdomain: return "NXDOMAIN";
    case live_rcode::servfail: return "SERVFAIL";
    case live_rcode::refused: return "REFUSED";
    case live_rcode::formerr: return "FORMERR";
    case live_rcode::notimp: return "NOTIMP";
    case live_rcode::badvers: return "BADVERS";
    case live_rcode::other: break;
    }
    return "other RCODE";
}

void live_module_stop(live_module* m)
{
    if (m->stopping || m->closed)
        return;
    m->stopping = true;
    for (auto& s : m->slots) {
        if (!s->busy)
            continue;
        withdraw_all(s.get());
        m->count.cut_off++;
        finish(s.get(), true);
    }
    if (m->count.done == m->count.started && !m->closed)
        close_module(m);
}

void live_module_drain(live_module* m)
{
    if (m->stopping || m->draining || m->closed)
        return;
    m->draining = true;
    if (m->count.done == m->count.started)
        close_module(m);
}

void live_module_start(live_module* m, uv_loop_t* loop, outside_network* outnet,
                       const live_options& opt)
{
    m->loop = loop;
    m->outnet = outnet;
    m->opt = opt;
    m->rng.seed(opt.seed);
    m->pick.resize(opt.servers.size());
    m->keys.resize(opt.servers.size());
    for (std::size_t i = 0; i < m->pick.size(); ++i)
        m->pick[i] = i;
    uv_idle_init(loop, &m->refill);
    m->refill.data = m;
    uv_timer_init(loop, &m->pace);
    m->pace.data = m;
    uv_timer_init(loop, &m->give_up);
    m->give_up.data = m;
    TAILQ_INIT(&m->waiting);
    const std::uint64_t slots = std::min(opt.concurrency, opt.queries);
    m->records.resize(opt.servers.size());
    for (std::size_t i = 0; i < m->records.size(); ++i)
        m->records[i] =
            outnet_server_of(outnet, reinterpret_cast<const sockaddr*>(&opt.servers[i]));
    for (std::uint64_t i = 0; i < slots; ++i) {
        auto qs = std::make_unique<module_qstate>();
        qs->mod = m;
        qs->entries.resize(opt.per_query);
        qs->order.resize(opt.per_query);
        uv_timer_init(loop, &qs->next);
        qs->next.data = qs.get();
        m->slots.push_back(std::move(qs));
    }
    // The first slot at the head, so that the first query states start in
    // the slots' order.
    for (auto s = m->slots.rbegin(); s != m->slots.rend(); ++s)
        SLIST_INSERT_HEAD(&m->idle, s->get(), idle);
    // The loop's time may be that of its last run, or of its making: the
    // first query states' timers count from now.
    uv_update_time(loop);
    refill_slots(m);
}
