// SPDX-License-Identifier: BSD-2-Clause
// outbound_live: the live resolver module against DNS servers on loopback,
// with its command line and its report. The module is live_module.h, the
// outside-network component outside_network_live.h, the command line
// options.h.
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <ares.h>
#include <nlohmann/json.hpp> // settings_json, for the JSON report
#include <uv.h>

#include "live/module/live_module.h"
#include "live/outnet/outside_network_live.h"
#include "live/tool/live_summary.h"
#include "live/tool/live_uncaught.h"
#include "live/tool/options.h"

namespace {

// Flushes `out`: false if anything written to it was lost (errno says
// why), as into a full disk or a pipe whose reader is gone.
bool written(std::FILE* out = stdout)
{
    return std::fflush(out) == 0 && std::ferror(out) == 0;
}

// The one line naming why the program could not do its job.
void report_cannot(const char* what, int uv_error)
{
    (void)std::fprintf(stderr, "outbound_live: %s: %s (%s)", what, uv_err_name(uv_error),
                       uv_strerror(uv_error));
    rlimit lim{};
    if ((uv_error == UV_EMFILE || uv_error == UV_ENFILE) && getrlimit(RLIMIT_NOFILE, &lim) == 0)
        (void)std::fprintf(stderr, "; descriptor limit %llu",
                           static_cast<unsigned long long>(lim.rlim_cur));
    (void)std::fprintf(stderr, "\n");
}

// Linux grows a process's descriptor table by doubling as descriptors are
// taken, and while threads share the table each growth first waits out an
// RCU grace period (milliseconds), the opening thread blocked. So the table
// is grown once, while only this thread runs, to what the loops can hold at
// most: a UDP socket for each server every query state in flight asks (and
// as many idle spares with renewed sockets: udp_transport.h), the TCP
// connections each loop keeps (two a server) and the loops' own handles.
// It never shrinks. Best effort: under a lower limit the sockets meet
// EMFILE as they would have.
void reserve_descriptors(const tool_options& o, int fd)
{
    const std::uint64_t in_flight = std::min(o.run.concurrency, o.run.queries);
    const std::uint64_t udp =
        in_flight * o.run.per_query * (o.udp_mode == udp_sockets::renewed ? 2 : 1);
    std::uint64_t need = udp + o.threads * (2 * o.run.servers.size() + 16) + 64;
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        need = std::min<std::uint64_t>(need, lim.rlim_cur - 1);
    need = std::min<std::uint64_t>(need, INT_MAX);
    const int high = fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(need));
    if (high >= 0)
        (void)close(high);
}

// One loop on its own thread, with its own component, module, lists and
// random state: nothing in it is shared with another loop. Before the
// thread starts the main thread sets it up; while it runs, the main thread
// only asks it to stop (`stop`, sent under `stop_guard` until the loop has
// closed it; `duration_due` says why) and reads `progress`, which the loop
// writes after each of its iterations under --interval; after the join,
// the main thread reads everything.
struct worker_progress {
    std::atomic<std::uint64_t> started{0};
    std::atomic<std::uint64_t> done{0};
    std::atomic<std::uint64_t> answered{0};
    std::atomic<std::uint64_t> failed{0};
};

struct worker {
    uv_loop_t loop;
    uv_async_t stop;
    uv_check_t publish; // --interval: progress written after each iteration
    bool loop_made = false;
    bool stop_made = false;
    bool publish_made = false;
    std::mutex stop_guard;
    bool stop_closed = false; // under stop_guard
    std::atomic<bool> duration_due{false};
    std::atomic<bool> stop_due{false};  // a signal or --duration: stop
    std::atomic<bool> drain_due{false}; // -l: end the sending only
    bool timed_out = false;
    bool limited = false; // -l ended the sending while there was more to send
    int loop_busy = 0;
    live_options opt; // this thread's share of the run
    unsigned timeout_ms = 0;
    udp_sockets udp_mode = udp_sockets::renewed;
    bool tcp_only = false;
    bool dnssec_ok = false;
    std::map<std::string, tls_server> dot; // the --dot servers, for outnet.dot
    outside_network outnet;
    std::unique_ptr<live_module> m = std::make_unique<live_module>();
    worker_progress progress;
    struct run_control* control = nullptr;
    std::thread thread;
};

// What ends the run early and what reports on it, on the main thread's own
// loop: the time limit, the progress timer and the two signals, none of
// them holding the loop open; `finished`, which each worker sends when its
// loop is closed, holds it until every worker has. Each stop goes to every
// worker with uv_async_send.
struct run_control {
    uv_loop_t loop;
    std::vector<std::unique_ptr<worker>> workers;
    std::size_t running = 0; // workers whose thread started
    std::atomic<std::size_t> finished_count{0};
    uv_async_t finished;
    uv_timer_t duration;
    uv_timer_t limit; // -l
    uv_timer_t interval;
    std::FILE* progress = stderr; // where --interval's lines go, or -S's
    uv_signal_t sigint;
    uv_signal_t sigterm;
    bool closing = false;
    int signal = 0; // the first SIGINT or SIGTERM, or 0
    // Set by the first worker out of local ports, descriptors, buffers or
    // memory; then no worker starts a new query state.
    std::atomic<bool> out_of{false};
    std::uint64_t t_start = 0;
    std::uint64_t last_ns = 0;
    std::uint64_t last_done = 0;
    std::vector<interval_sample> samples; // for --json
    std::uint64_t samples_dropped = 0;
};

// Why a worker's loop is asked to stop its module.
enum class stop_why { signal, duration, limit };

// Asks a worker's loop to stop its module, or with -l's limit to end its
// sending, if the loop still listens.
void stop_worker(worker* w, stop_why why)
{
    const std::lock_guard<std::mutex> hold(w->stop_guard);
    if (w->stop_closed)
        return;
    if (why == stop_why::duration)
        w->duration_due.store(true);
    (why == stop_why::limit ? w->drain_due : w->stop_due).store(true);
    uv_async_send(&w->stop);
}

// On the worker's loop: as the single loop's time limit and signals did.
// Sends may come together: a stop wins over a drain.
void on_stop(uv_async_t* a)
{
    auto* w = static_cast<worker*>(a->data);
    live_module* m = w->m.get();
    if (w->stop_due.load()) {
        if (w->duration_due.load() && !m->stopping && !m->closed)
            w->timed_out = true;
        live_module_stop(m);
    } else if (w->drain_due.load()) {
        if (!m->stopping && !m->draining && !m->closed && m->count.started < m->opt.queries)
            w->limited = true;
        live_module_drain(m);
    }
}

void publish_progress(worker* w)
{
    const module_counters& c = w->m->count;
    // started before done, done released: whoever acquires a done sees a
    // started at least as large (on_interval reads them the other way).
    w->progress.started.store(c.started, std::memory_order_relaxed);
    w->progress.done.store(c.done, std::memory_order_release);
    w->progress.answered.store(c.answered, std::memory_order_relaxed);
    w->progress.failed.store(c.failed, std::memory_order_relaxed);
}

void on_publish(uv_check_t* h)
{
    publish_progress(static_cast<worker*>(h->data));
}

// The worker's thread: the module runs until it and the component are
// done, then the loop closes the worker's own handles and itself.
void worker_run(worker* w)
{
    outnet_init(&w->outnet, &w->loop, w->timeout_ms);
    w->outnet.udp.mode = w->udp_mode;
    w->outnet.tcp_only = w->tcp_only;
    w->outnet.dnssec_ok = w->dnssec_ok;
    w->outnet.dot = w->dot;
    w->m->run_out = &w->control->out_of;
    live_module_start(w->m.get(), &w->loop, &w->outnet, w->opt);
    uv_run(&w->loop, UV_RUN_DEFAULT);
    outnet_close_idle(&w->outnet);
    {
        const std::lock_guard<std::mutex> hold(w->stop_guard);
        w->stop_closed = true;
    }
    uv_close(reinterpret_cast<uv_handle_t*>(&w->stop), nullptr);
    if (w->publish_made)
        uv_close(reinterpret_cast<uv_handle_t*>(&w->publish), nullptr);
    uv_run(&w->loop, UV_RUN_DEFAULT);
    w->loop_busy = uv_loop_close(&w->loop);
    for (auto& [name, server] : w->outnet.dot)
        tls_server_free(&server);
    publish_progress(w);
    w->control->finished_count.fetch_add(1);
    uv_async_send(&w->control->finished);
}

// Closes what a worker that never ran has made.
void worker_discard(worker* w)
{
    if (!w->loop_made)
        return;
    if (w->stop_made)
        uv_close(reinterpret_cast<uv_handle_t*>(&w->stop), nullptr);
    if (w->publish_made)
        uv_close(reinterpret_cast<uv_handle_t*>(&w->publish), nullptr);
    uv_run(&w->loop, UV_RUN_DEFAULT);
    uv_loop_close(&w->loop);
}

// Thread i's share of a total split among n, the remainder spread.
std::uint64_t share_of(std::uint64_t total, std::uint64_t n, std::uint64_t i)
{
    return total / n + (i < total % n ? 1 : 0);
}

// Makes the workers' loops and handles, each with its share of the run:
// 0, or the libuv error and what failed.
int workers_make(run_control* rc, const tool_options& o, const char** what)
{
    for (std::uint64_t i = 0; i < o.threads; ++i) {
        rc->workers.push_back(std::make_unique<worker>());
        worker* w = rc->workers.back().get();
        w->control = rc;
        w->timeout_ms = static_cast<unsigned>(o.timeout_ms);
        w->udp_mode = o.udp_mode;
        w->tcp_only = o.mode == tool_mode::tcp;
        w->dnssec_ok = o.dnssec_ok;
        w->opt = o.run;
        if (o.run.queries != live_unbounded)
            w->opt.queries = share_of(o.run.queries, o.threads, i);
        w->opt.concurrency = share_of(o.run.concurrency, o.threads, i);
        w->opt.rate = share_of(o.run.rate, o.threads, i);
        w->opt.limit_ms = o.limit_ms;
        w->opt.seed = o.run.seed + i;
        for (const auto& [ss, name] : o.dot) {
            tls_server& t = w->dot[outnet_server_name(reinterpret_cast<const sockaddr*>(&ss))];
            t.client = o.tls.get();
            t.name = name.empty() ? o.tls_name : name;
            t.pin = o.tls_pin;
        }
        *what = "cannot make the event loop";
        int err = uv_loop_init(&w->loop);
        if (err != 0)
            return err;
        w->loop_made = true;
        *what = "cannot start the timers and signal handles";
        err = uv_async_init(&w->loop, &w->stop, on_stop);
        if (err != 0)
            return err;
        w->stop_made = true;
        w->stop.data = w;
        uv_unref(reinterpret_cast<uv_handle_t*>(&w->stop));
        if (o.interval_ms != 0) {
            uv_check_init(&w->loop, &w->publish);
            w->publish_made = true;
            w->publish.data = w;
            uv_check_start(&w->publish, on_publish);
            uv_unref(reinterpret_cast<uv_handle_t*>(&w->publish));
        }
    }
    return 0;
}

void control_close(run_control* rc)
{
    rc->closing = true;
    for (uv_handle_t* h :
         {reinterpret_cast<uv_handle_t*>(&rc->duration), reinterpret_cast<uv_handle_t*>(&rc->limit),
          reinterpret_cast<uv_handle_t*>(&rc->interval),
          reinterpret_cast<uv_handle_t*>(&rc->sigint),
          reinterpret_cast<uv_handle_t*>(&rc->sigterm)})
        uv_close(h, nullptr);
    uv_unref(reinterpret_cast<uv_handle_t*>(&rc->finished));
}

void on_finished(uv_async_t* a)
{
    auto* rc = static_cast<run_control*>(a->data);
    if (!rc->closing && rc->finished_count.load() == rc->running)
        control_close(rc);
}

void on_duration(uv_timer_t* t)
{
    auto* rc = static_cast<run_control*>(t->data);
    for (auto& w : rc->workers)
        stop_worker(w.get(), stop_why::duration);
}

void on_limit(uv_timer_t* t)
{
    auto* rc = static_cast<run_control*>(t->data);
    for (auto& w : rc->workers)
        stop_worker(w.get(), stop_why::limit);
}

// Blocks SIGINT and SIGTERM in the calling thread; returns the mask to
// restore.
sigset_t block_stop_signals()
{
    sigset_t stop;
    sigset_t before;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, &before);
    return before;
}

// Death by signum, as if the program had never caught it.
[[noreturn]] void die_of(int signum)
{
    (void)std::fflush(stdout); // the summary's loss, if any, was reported
    (void)std::signal(signum, SIG_DFL);
    (void)std::raise(signum);
    // cppcheck-suppress unreachableCode ; raise returns if the signal is blocked
    std::_Exit(128 + signum);
}

void on_signal(uv_signal_t* h, int signum)
{
    auto* rc = static_cast<run_control*>(h->data);
    if (rc->signal != 0) {
        (void)std::fprintf(stderr, "outbound_live: %s while stopping: ending at once\n",
                           signum == SIGINT ? "SIGINT" : "SIGTERM");
        die_of(signum);
    }
    rc->signal = signum;
    for (auto& w : rc->workers)
        stop_worker(w.get(), stop_why::signal);
}

// The progress of every loop, summed, as each last wrote it.
void on_interval(uv_timer_t* t)
{
    auto* rc = static_cast<run_control*>(t->data);
    std::uint64_t started = 0;
    std::uint64_t done = 0;
    std::uint64_t answered = 0;
    std::uint64_t failed = 0;
    for (const auto& w : rc->workers) {
        // done first, acquired, then started: never fewer started than done
        done += w->progress.done.load(std::memory_order_acquire);
        started += w->progress.started.load(std::memory_order_relaxed);
        answered += w->progress.answered.load(std::memory_order_relaxed);
        failed += w->progress.failed.load(std::memory_order_relaxed);
    }
    const std::uint64_t now = uv_hrtime();
    const double span = static_cast<double>(now - rc->last_ns) / 1e9;
    const interval_sample s{static_cast<double>(now - rc->t_start) / 1e9,
                            done,
                            span > 0 ? static_cast<double>(done - rc->last_done) / span : 0.0,
                            answered,
                            failed,
                            started > done ? started - done : 0};
    (void)std::fprintf(rc->progress,
                       "outbound_live: %.1f s: %" PRIu64 " done, %.0f/s, %" PRIu64
                       " answered, %" PRIu64 " failed, %" PRIu64 " in flight\n",
                       s.elapsed_s, s.done, s.per_second, s.answered, s.failed, s.in_flight);
    if (rc->samples.size() < max_interval_samples)
        rc->samples.push_back(s);
    else
        rc->samples_dropped++;
    rc->last_ns = now;
    rc->last_done = done;
}

// Starts the control's handles on the main loop, none but `finished`
// holding it open. Returns 0 or the libuv error of the first that failed.
int control_start(run_control* rc, const tool_options& o)
{
    uv_timer_init(&rc->loop, &rc->duration);
    uv_timer_init(&rc->loop, &rc->limit);
    uv_timer_init(&rc->loop, &rc->interval);
    uv_signal_init(&rc->loop, &rc->sigint);
    uv_signal_init(&rc->loop, &rc->sigterm);
    rc->progress = o.progress_stdout ? stdout : stderr;
    for (uv_handle_t* h :
         {reinterpret_cast<uv_handle_t*>(&rc->duration), reinterpret_cast<uv_handle_t*>(&rc->limit),
          reinterpret_cast<uv_handle_t*>(&rc->interval),
          reinterpret_cast<uv_handle_t*>(&rc->sigint),
          reinterpret_cast<uv_handle_t*>(&rc->sigterm)}) {
        h->data = rc;
        uv_unref(h);
    }
    rc->finished.data = rc;
    rc->t_start = rc->last_ns = uv_hrtime();
    int err = uv_signal_start(&rc->sigint, on_signal, SIGINT);
    if (err == 0)
        err = uv_signal_start(&rc->sigterm, on_signal, SIGTERM);
    if (err == 0 && o.duration_ms != 0)
        err = uv_timer_start(&rc->duration, on_duration, o.duration_ms, 0);
    if (err == 0 && o.limit_ms != 0)
        err = uv_timer_start(&rc->limit, on_limit, o.limit_ms, 0);
    if (err == 0 && o.interval_ms != 0)
        err = uv_timer_start(&rc->interval, on_interval, o.interval_ms, o.interval_ms);
    return err;
}

// Ends a run that could not start: every worker thread started is asked
// to stop and joined, and every handle and loop made closed.
int give_up_start(run_control* rc)
{
    for (std::size_t i = 0; i < rc->running; ++i)
        stop_worker(rc->workers[i].get(), stop_why::signal);
    for (std::size_t i = 0; i < rc->running; ++i)
        rc->workers[i]->thread.join();
    for (std::size_t i = rc->running; i < rc->workers.size(); ++i)
        worker_discard(rc->workers[i].get());
    control_close(rc);
    uv_close(reinterpret_cast<uv_handle_t*>(&rc->finished), nullptr);
    uv_run(&rc->loop, UV_RUN_DEFAULT);
    uv_loop_close(&rc->loop);
    ares_library_cleanup();
    return exit_cannot;
}

// The failures of one loop's run against the contract, in the order the
// summary prints them, into `failed` (each once).
void check_worker(const worker& w, bool failed[3])
{
    const live_module& m = *w.m;
    const module_counters& c = m.count;
    const outnet_counters& n = w.outnet.count;
    const std::uint64_t withdrawn = c.singly + c.cleared;
    if (n.open_queries != 0 || n.open_sockets != 0 || w.loop_busy != 0)
        failed[0] = true;
    if (c.late_callbacks != 0)
        failed[1] = true;
    if (withdrawn != c.linked || n.stop_calls != withdrawn || c.done != c.started ||
        c.answered + c.failed + c.given_up + c.cut_off != c.done ||
        (!w.control->out_of.load() && !m.stopping && !m.draining && c.done != w.opt.queries))
        failed[2] = true;
}

} // namespace

int main(int argc, char** argv)
{
    std::set_terminate(live_on_uncaught<exit_cannot>);
    // Every write is checked: a pipe whose reader is gone is EPIPE, a
    // failure the exit table names, not death by SIGPIPE (status 141).
    (void)std::signal(SIGPIPE, SIG_IGN);
    parse_result parsed = parse(argc, argv);
    if (parsed.end == parse_end::usage) {
        (void)std::fputs(parsed.text.c_str(), stderr);
        return parsed.status;
    }
    if (parsed.end != parse_end::run) {
        (void)std::fputs(parsed.text.c_str(), stdout);
        if (!written()) {
            (void)std::fprintf(stderr, "outbound_live: --%s could not be written: %s\n",
                               parsed.end == parse_end::help ? "help" : "version",
                               std::strerror(errno));
            return exit_cannot;
        }
        return parsed.status;
    }
    const tool_options o = std::move(parsed.opt);
    // c-ares once for every thread, before any starts.
    const int ares = ares_library_init(ARES_LIB_INIT_ALL);
    if (ares != ARES_SUCCESS) {
        (void)std::fprintf(stderr, "outbound_live: c-ares did not initialise: %s\n",
                           ares_strerror(ares));
        return exit_cannot;
    }
    auto control = std::make_unique<run_control>();
    const int rc = uv_loop_init(&control->loop);
    if (rc != 0) {
        report_cannot("cannot make the event loop", rc);
        ares_library_cleanup();
        return exit_cannot;
    }
    reserve_descriptors(o, uv_backend_fd(&control->loop));
    const char* what = nullptr;
    int err = uv_async_init(&control->loop, &control->finished, on_finished);
    if (err != 0) {
        report_cannot("cannot start the timers and signal handles", err);
        uv_loop_close(&control->loop);
        ares_library_cleanup();
        return exit_cannot;
    }
    err = control_start(control.get(), o);
    what = "cannot start the timers and signal handles";
    if (err == 0)
        err = workers_make(control.get(), o, &what);
    if (err != 0) {
        report_cannot(what, err);
        return give_up_start(control.get());
    }
    // The workers start with SIGINT and SIGTERM blocked, so that the main
    // thread takes both, in the order the kernel delivers them.
    const sigset_t before = block_stop_signals();
    for (auto& w : control->workers) {
        try {
            w->thread = std::thread(worker_run, w.get());
        } catch (const std::system_error& e) {
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            (void)std::fprintf(stderr, "outbound_live: cannot start thread %zu of %zu: %s\n",
                               control->running + 1, control->workers.size(), e.what());
            return give_up_start(control.get());
        }
        control->running++;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    uv_run(&control->loop, UV_RUN_DEFAULT);
    for (const auto& w : control->workers)
        w->thread.join();
    uv_close(reinterpret_cast<uv_handle_t*>(&control->finished), nullptr);
    uv_run(&control->loop, UV_RUN_DEFAULT);
    const int loop_busy = uv_loop_close(&control->loop);
    ares_library_cleanup();

    // The run as one: every loop's figures added up.
    auto m = std::make_unique<live_totals>();
    m->opt = o.run;
    bool failed[3] = {loop_busy != 0, false, false};
    bool timed_out = false;
    bool limited = false;
    for (const auto& w : control->workers) {
        summary_add(m.get(), *w->m);
        check_worker(*w, failed);
        timed_out = timed_out || w->timed_out;
        limited = limited || w->limited || w->m->limited;
    }
    // The summary on stdout, or on stderr when the JSON report goes there.
    std::FILE* const out = o.json_path == "-" ? stderr : stdout;
    print_summary(out, *m, o.threads);
    if (control->signal != 0)
        (void)std::fprintf(out, "interrupted by %s: query states in flight cut off\n",
                           control->signal == SIGINT ? "SIGINT" : "SIGTERM");
    else if (timed_out)
        (void)std::fprintf(out, "ended by --duration: query states in flight cut off\n");
    else if (limited)
        (void)std::fprintf(out, "ended by -l: no query state started after %.3f s\n",
                           static_cast<double>(o.limit_ms) / 1000.0);
    run_report report;
    if (failed[0])
        report.failures.emplace_back("serviced queries, sockets or handles left open");
    if (failed[1])
        report.failures.emplace_back("a withdrawn waiter was called back");
    if (failed[2])
        report.failures.emplace_back(
            "every linked entry must be withdrawn by exactly one stop call");
    for (const std::string& f : report.failures)
        (void)std::fprintf(out, "FAILED: %s\n", f.c_str());
    // The summary is what the run is for: not written is not done.
    const bool summary_lost = !written(out);
    if (summary_lost)
        (void)std::fprintf(stderr, "outbound_live: the summary could not be written: %s\n",
                           std::strerror(errno));
    if (m->stopped_by != 0)
        report_cannot(m->stopped_cause == outnet_cause::out_of_ports
                          ? "stopped, out of local ports"
                          : "stopped, out of descriptors, buffers or memory",
                      m->stopped_by);
    // No reply at all is worth a line even where the exit status is 0
    // (every server silent or closed); a run stopped by this program's
    // own failure, or whose summary was lost, has said why already.
    else if (!summary_lost && m->count.module.completed == 0)
        (void)std::fprintf(
            stderr, "outbound_live: no query completed: none of the %" PRIu64 " sent had a reply\n",
            m->count.module.started);
    report.exit_status = !report.failures.empty()             ? exit_contract
                         : m->stopped_by != 0 || summary_lost ? exit_cannot
                         : control->signal != 0               ? 128 + control->signal
                                                              : exit_clean;
    report.ended_by = control->signal == SIGINT    ? "SIGINT"
                      : control->signal == SIGTERM ? "SIGTERM"
                      : timed_out                  ? "duration"
                      : limited                    ? "time limit"
                      : m->stopped_by != 0 && m->stopped_cause == outnet_cause::out_of_ports
                          ? "out of local ports"
                      : m->stopped_by != 0 ? "out of descriptors, buffers or memory"
                                           : "queries";
    if (!o.json_path.empty()) {
        report.interval_ms = o.interval_ms;
        report.samples = control->samples;
        report.samples_dropped = control->samples_dropped;
        // SIGINT and SIGTERM held back while the report is written, now
        // that nothing catches them: the temporary file is renamed or
        // removed before one ends the program.
        const sigset_t before_write = block_stop_signals();
        const std::string error = write_json_report(o.json_path, *m, report, settings_json(o));
        pthread_sigmask(SIG_SETMASK, &before_write, nullptr);
        if (!error.empty()) {
            (void)std::fprintf(stderr, "outbound_live: --json %s: %s\n", o.json_path.c_str(),
                               error.c_str());
            if (report.exit_status != exit_contract)
                return exit_cannot;
        }
    }
    if (report.exit_status > 128)
        die_of(control->signal);
    return report.exit_status;
}
