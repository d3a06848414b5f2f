// SPDX-License-Identifier: BSD-2-Clause
#include "tests/live/tcp_peer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

} // namespace

// Each wait has its own `ms`, so a peer that trickles octets can hold the call for much longer
// than that in all.
bytes read_exactly(int fd, std::size_t n, int ms)
{
    bytes b(n);
    std::size_t have = 0;
    while (have < n && wait_readable(fd, ms)) {
        const ssize_t r = recv(fd, b.data() + have, n - have, 0);
        if (r <= 0)
            break;
        have += static_cast<std::size_t>(r);
    }
    b.resize(have);
    return b;
}

// The length is big-endian: octets 1 and 44 announce 300. A length of zero also gives an empty
// result, and a message cut short comes back shorter than announced.
bytes read_framed(int fd, int ms)
{
    const bytes len = read_exactly(fd, 2, ms);
    if (len.size() != 2)
        return {};
    return read_exactly(fd, static_cast<std::size_t>(len[0] << 8 | len[1]), ms);
}

void send_all(int fd, const bytes& b)
{
    std::size_t at = 0;
    while (at < b.size()) {
        // MSG_NOSIGNAL makes a connection the peer has closed a failed send instead of a SIGPIPE
        // that would end the test process.
        const ssize_t n = send(fd, b.data() + at, b.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        at += static_cast<std::size_t>(n);
    }
}

void close_now(int& fd)
{
    close(fd);
    fd = -1;
}

void reset_now(int& fd)
{
    // Lingering for zero seconds makes close drop what is unsent and send an RST instead of a FIN,
    // so it must be set before the close.
    const linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close_now(fd);
}

bytes reply_to(const bytes& q, int answers, std::size_t pad)
{
    return make_reply(q, reply_shape{0, answers, true, false, false, pad});
}

bytes truncated_reply_to(const bytes& q, int answers)
{
    return make_reply(q, reply_shape{0, answers, true, false, true});
}

bytes formerr_to(const bytes& q)
{
    return make_reply(q, reply_shape{1, 0, true, false});
}

const char* tcp_peer::open_beside(udp_server* server)
{
    for (int tries = 0; tries < 50 && listen_fd < 0; ++tries) {
        // The first try takes the port the server already has. A UDP port can be taken for TCP, so
        // each later try opens the server again.
        if (tries > 0 && !server->open())
            return "server socket";
        const int t = socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(t, server->address(), sizeof server->addr) == 0)
            listen_fd = t;
        else
            close(t);
    }
    return listen_fd >= 0 ? nullptr : "no port free for both UDP and TCP";
}

// The thread keeps its own copy of the script. Call this or serve once only: assigning over a
// thread not yet joined terminates the process.
void tcp_peer::start(const tcp_script& script)
{
    thread_ = std::thread([this, script] { run_script(script); });
}

void tcp_peer::serve(std::function<conn_rule(int)> rule)
{
    // Set before the thread starts, so the thread reads it without a lock.
    rule_ = std::move(rule);
    thread_ = std::thread([this] { run_rules(); });
}

void tcp_peer::wait_for_go() const
{
    for (int i = 0; i < 1000 && !go; ++i)
        sleep_ms(10);
}

void tcp_peer::stop()
{
    // Set before the join, since the thread's loops watch it. The joinable test lets the
    // destructor call this again after a test has.
    done = true;
    if (thread_.joinable())
        thread_.join();
}

void tcp_peer::run_script(const tcp_script& script)
{
    for (int n = 0; n < 4 && !done; ++n) {
        bool ready = false;
        // Up to five seconds, in waits of 10 ms so that `done` is noticed soon.
        for (int i = 0; i < 500 && !done && !ready; ++i)
            ready = wait_readable(listen_fd, 10);
        if (!ready)
            return;
        int fd = accept(listen_fd, nullptr, nullptr);
        if (fd < 0)
            return;
        accepted++;
        query = read_framed(fd);
        // Set after `query` is written, so a test that sees it true can read the first query. It
        // is set even if the read gave nothing.
        got_query = true;
        script(*this, fd, query);
        // A script that closed the connection left fd at -1, which skips this wait and goes on to
        // the next accept.
        for (int i = 0; i < 1000 && fd >= 0 && !done; ++i)
            sleep_ms(10);
        if (fd >= 0) {
            close(fd);
            return;
        }
    }
}

struct tcp_peer::conn {
    int fd;
    conn_rule rule;
    int read = 0;                                              // queries read on it
    std::vector<std::pair<clock_type::time_point, bytes>> due; // framed replies
    bytes first;                                               // formerr_on_cue's
    std::vector<bytes> held;                                   // answer_on_go's, framed
};

// Lowers `open`, so it must run once per connection; fd at -1 marks one already ended.
void tcp_peer::end(conn& c, bool reset)
{
    if (reset) {
        reset_now(c.fd);
    } else {
        close_now(c.fd);
    }
    open--;
}

// Reads every query the connection holds now; false at its end.
bool tcp_peer::read_all(conn& c)
{
    while (wait_readable(c.fd, 0)) {
        const bytes q = read_framed(c.fd, 200);
        // Shorter than a DNS header: the peer closed (an empty read) or its message was cut short.
        if (q.size() < 12)
            return false;
        on_query(c, q);
        // The rule has ended the connection itself; true keeps the caller from ending it again.
        if (c.fd < 0)
            return true;
    }
    return true;
}

void tcp_peer::on_query(conn& c, const bytes& q)
{
    queries++;
    const bool first = c.read++ == 0;
    const bytes f = framed(reply_to(q, 1));
    switch (c.rule) {
    case conn_rule::answer:
        c.due.emplace_back(clock_type::now() + std::chrono::milliseconds(delay_ms), f);
        break;
    case conn_rule::hold:
    case conn_rule::close_on_go: break;
    case conn_rule::answer_first:
        if (first)
            send_all(c.fd, f);
        break;
    case conn_rule::formerr_on_cue:
        if (first)
            c.first = q;
        break;
    case conn_rule::answer_on_go: c.held.push_back(f); break;
    case conn_rule::one_then_close:
        if (first) {
            send_all(c.fd, f);
            sleep_ms(20); // the reply read, and whatever else was sent
            // Unread data at close would turn the FIN into an RST. Queries dropped here bypass
            // on_query, so `queries` does not count them.
            while (wait_readable(c.fd, 0) && !read_framed(c.fd, 200).empty()) {
            }
            end(c, false);
        }
        break;
    case conn_rule::reset:
    case conn_rule::close:
        sleep_ms(20); // the others sent
        while (wait_readable(c.fd, 0) && !read_framed(c.fd, 200).empty()) {
        }
        end(c, c.rule == conn_rule::reset);
        break;
    case conn_rule::stall_in_length:
        if (first)
            send_all(c.fd, bytes(f.begin(), f.begin() + 1));
        break;
    case conn_rule::stall_in_message:
        // Half of the framed reply: of 62 octets, 31 go out, the two of the length and 29 of the
        // message's 60.
        if (first)
            send_all(c.fd, bytes(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(f.size() / 2)));
        break;
    }
}

void tcp_peer::run_rules()
{
    std::vector<conn> conns;
    const auto until = clock_type::now() + std::chrono::seconds(10);
    while (!done && clock_type::now() < until) {
        // Entry i is for conns[i] and the listener comes last, so conns must not change until the
        // results are read.
        std::vector<pollfd> p;
        p.reserve(conns.size() + 1);
        for (const conn& c : conns)
            p.push_back({c.fd, POLLIN, 0});
        p.push_back({listen_fd, POLLIN, 0});
        // The 5 ms limit lets the loop notice go, cue, done and replies falling due while the
        // sockets are quiet.
        poll(p.data(), p.size(), 5);
        // Ends first, so that a connection the component closed before
        // it opened another is not counted beside it.
        for (std::size_t i = 0; i + 1 < p.size(); ++i)
            if ((p[i].revents & (POLLIN | POLLHUP)) != 0 && !read_all(conns[i]) && conns[i].fd >= 0)
                end(conns[i], false);
        if ((p.back().revents & POLLIN) != 0) {
            const int fd = accept(listen_fd, nullptr, nullptr);
            if (fd >= 0) {
                // The rule gets the count before it is raised, so the first connection has index
                // 0. Its queries are read from the next round on.
                conns.push_back({fd, rule_(accepted++), 0, {}, {}, {}});
                most_open = std::max(most_open.load(), ++open);
            }
        }
        const auto now = clock_type::now();
        for (conn& c : conns) {
            if (c.rule == conn_rule::formerr_on_cue && cue && c.fd >= 0 && !c.first.empty()) {
                send_all(c.fd, framed(formerr_to(c.first)));
                c.first.clear();
            }
            if (c.rule == conn_rule::close_on_go && go && c.fd >= 0) {
                read_all(c); // nothing unread: the close is clean
                if (c.fd >= 0)
                    end(c, false);
            }
            if (c.rule == conn_rule::answer_on_go && go && c.fd >= 0) {
                for (const bytes& reply : c.held)
                    send_all(c.fd, reply);
                c.held.clear();
            }
            // With delay_ms 30, a query read at 100 ms is due at 130 and goes out in the first
            // round at or after that. Clearing the reply marks it sent, and the erase after the
            // loop drops it.
            for (auto& [when, reply] : c.due)
                if (c.fd >= 0 && when <= now && !reply.empty()) {
                    send_all(c.fd, reply);
                    reply.clear();
                }
            c.due.erase(std::remove_if(c.due.begin(), c.due.end(),
                                       [](const auto& d) { return d.second.empty(); }),
                        c.due.end());
        }
        // Ended connections go only here, once nothing refers to them by index; a fd of -1 would
        // otherwise stay in the list.
        conns.erase(
            std::remove_if(conns.begin(), conns.end(), [](const conn& c) { return c.fd < 0; }),
            conns.end());
    }
    // Closed without end(), so `open` keeps its last count for the test to read.
    for (conn& c : conns)
        if (c.fd >= 0)
            close(c.fd);
}
