/* SPDX-License-Identifier: BSD-2-Clause */
// The far end of the component's TCP connections, shared by the live
// tests: a listener on the port of the test's UDP server, and a thread of
// its own that serves it, every wait of which is bounded (ten seconds at
// most), so that it stops by itself. It serves in one of two ways. A
// script serves one connection at a time, from its first query on, as the
// test writes it (honest to hostile). Rules serve every connection at
// once, each by the rule the test gives for its index, for the pool's
// tests: it answers, holds, stalls, closes or resets, and counts what it
// saw. With the framed reads and writes the scripts use, and the replies
// both send. The messages are wire.h's.
#ifndef TESTS_LIVE_TCP_PEER_H
#define TESTS_LIVE_TCP_PEER_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <thread>

#include "tests/live/live_fixture.h"
#include "tests/live/wire.h"

// Exactly n octets, or fewer if the peer closes or nothing comes in time.
bytes read_exactly(int fd, std::size_t n, int ms = 2000);

// The next framed message, without its length (empty if none comes).
bytes read_framed(int fd, int ms = 2000);

// All of b, or as much as the connection takes before it fails.
void send_all(int fd, const bytes& b);

// A clean close, or a reset (RST), and fd set to -1.
void close_now(int& fd);
void reset_now(int& fd);

// The replies sent over TCP, none with an OPT record (so that a reply cut
// short is cut in its last address record): `answers` addresses and a pad
// record of `pad` octets; TC set; FORMERR with the question.
bytes reply_to(const bytes& q, int answers, std::size_t pad = 0);
bytes truncated_reply_to(const bytes& q, int answers = 0);
bytes formerr_to(const bytes& q);

struct tcp_peer;

// What a script does with a connection once it has read its first query
// (without its length): it may read and write more, wait for go, close
// or reset it (fd then -1), or leave it open (a stall).
using tcp_script = std::function<void(tcp_peer& p, int& fd, const bytes& query)>;

// What the rules' server does with each query read on a connection.
enum class conn_rule {
    answer,           // each query answered, `delay_ms` after it was read
    hold,             // nothing answered
    one_then_close,   // the first answered, then the rest read and a clean close
    reset,            // the queries read, then a reset
    close,            // the queries read, then a clean close
    stall_in_length,  // one octet of the first reply's length, then nothing
    stall_in_message, // the first reply's length and half of it, then nothing
    close_on_go,      // nothing answered; a clean close once the test says go
    answer_first,     // the first answered, the rest held
    formerr_on_cue,   // FORMERR to the first once the test gives the cue, the rest held
    answer_on_go,     // each query answered once the test says go
};

struct tcp_peer {
    int listen_fd = -1;
    std::atomic<bool> go{false};   // scripts' wait_for_go, close_on_go, answer_on_go
    std::atomic<bool> cue{false};  // formerr_on_cue's
    std::atomic<bool> done{false}; // ends a stall, and the thread
    std::atomic<int> accepted{0};
    bytes query; // a script's first query, as read; valid once `got_query`
    std::atomic<bool> got_query{false};
    // The rules' counts: connections open at once as the server sees them
    // (an end from the component is read before the next accept), and the
    // queries read on every connection.
    int delay_ms = 0; // conn_rule::answer's
    std::atomic<int> open{0};
    std::atomic<int> most_open{0};
    std::atomic<int> queries{0};

    tcp_peer() = default;
    ~tcp_peer() { stop(); }
    tcp_peer(const tcp_peer&) = delete;
    tcp_peer& operator=(const tcp_peer&) = delete;

    // A listener (not yet listening) on the UDP server's port, the server
    // opened again on another port until one is free for both; null, or
    // what failed.
    const char* open_beside(udp_server* server);

    // Each connection in turn: accepts, reads the framed query, then runs
    // the script. The connection then stays open until stop (a stall),
    // unless the script has closed it; then it accepts the next one (the
    // component sends the queries of a connection the server closed
    // cleanly once more), up to four.
    void start(const tcp_script& script);

    // Every connection at once, the i-th accepted (from 0) served by
    // rule(i).
    void serve(std::function<conn_rule(int)> rule);

    // Until the test says go, ten seconds at most.
    void wait_for_go() const;

    // Ends the thread and waits for it; what it wrote is the test's to
    // read after.
    void stop();

private:
    struct conn;

    std::function<conn_rule(int)> rule_;
    std::thread thread_;

    void run_script(const tcp_script& script);
    void run_rules();
    void end(conn& c, bool reset);
    bool read_all(conn& c);
    void on_query(conn& c, const bytes& q);
};

#endif
