// SPDX-License-Identifier: BSD-2-Clause
// What a hostile TCP peer costs the live component: twenty serviced
// queries, each moved to TCP by a truncated reply, on connections that a
// peer floods with zero-length messages for as long as they stay open (at
// most the 2 s timeout). The peer is a child process of its own on
// loopback, so that getrusage of this process counts the component's CPU
// time alone. Prints that time and how the queries ended; asserts nothing
// about time.
//
// usage: tcp_flood_bench
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <uv.h>

#include "live/outnet/outside_network_live.h"

namespace {

constexpr int queries = 20;
constexpr unsigned timeout_ms = 2000;

double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The child: answers each query over UDP with its own header and
// question, QR and TC set; reads each TCP connection's query and then
// writes zeros to it until it closes; gives up after ten seconds.
[[noreturn]] void peer(int udp, int tcp)
{
    std::vector<pollfd> fds{{udp, POLLIN, 0}, {tcp, POLLIN, 0}};
    std::vector<bool> flooding(2, false);
    const std::vector<unsigned char> zeros(65536, 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (poll(fds.data(), fds.size(), 100) < 0)
            break;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            pollfd& p = fds[i];
            if (p.fd < 0 || p.revents == 0)
                continue;
            if (i == 0) {
                unsigned char buf[512];
                sockaddr_in from{};
                socklen_t flen = sizeof from;
                const ssize_t n =
                    recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
                // The header and the question, nothing after: a query's
                // OPT record (its COOKIE option holding only our client
                // cookie) echoed back would be a reply to drop, not a TC.
                std::size_t reply_len = 12;
                while (reply_len < static_cast<std::size_t>(n) && buf[reply_len] != 0)
                    reply_len += 1 + buf[reply_len];
                reply_len += 1 + 4; // the root label, the type and the class
                if (n >= 12 && reply_len <= static_cast<std::size_t>(n)) {
                    buf[2] |= 0x82;        // QR, TC
                    buf[10] = buf[11] = 0; // no additional records
                    sendto(udp, buf, reply_len, 0, reinterpret_cast<sockaddr*>(&from), flen);
                }
            } else if (i == 1) {
                const int c = accept(tcp, nullptr, nullptr);
                if (c >= 0) {
                    fds.push_back({c, POLLIN, 0});
                    flooding.push_back(false);
                }
            } else if (!flooding[i]) {
                unsigned char buf[512];
                if (recv(p.fd, buf, sizeof buf, 0) <= 0) {
                    close(p.fd);
                    p.fd = -1;
                } else {
                    flooding[i] = true; // the query is in (one read holds it)
                    p.events = POLLOUT;
                }
            } else if (send(p.fd, zeros.data(), zeros.size(), MSG_NOSIGNAL) < 0) {
                close(p.fd);
                p.fd = -1;
            }
        }
    }
    _exit(0);
}

int status_count[4] = {};

void on_end(serviced_query* sq, void* cb_arg, std::uint64_t, const outnet_result* r)
{
    status_count[static_cast<int>(r->status)]++;
    outnet_serviced_query_stop(sq, cb_arg);
}

} // namespace

int main()
{
    // The peer answers UDP and TCP on one port, as a server does: the
    // kernel picks a free UDP port, and another program may hold that
    // number for TCP, so a few picks are tried.
    int udp = -1;
    int tcp = -1;
    sockaddr_in at{};
    for (int attempt = 0; attempt < 100 && tcp < 0; ++attempt) {
        at = sockaddr_in{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t alen = sizeof at;
        udp = socket(AF_INET, SOCK_DGRAM, 0);
        tcp = socket(AF_INET, SOCK_STREAM, 0);
        if (udp < 0 || tcp < 0 || bind(udp, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            getsockname(udp, reinterpret_cast<sockaddr*>(&at), &alen) != 0) {
            std::perror("tcp_flood_bench: the peer's UDP socket");
            return 1;
        }
        if (bind(tcp, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && listen(tcp, 64) == 0)
            break;
        if (errno != EADDRINUSE) {
            std::perror("tcp_flood_bench: the peer's TCP socket");
            return 1;
        }
        close(udp);
        close(tcp);
        udp = tcp = -1;
    }
    if (tcp < 0) {
        (void)std::fprintf(stderr, "tcp_flood_bench: no port free for both UDP and TCP\n");
        return 1;
    }
    const pid_t child = fork();
    if (child < 0) {
        std::perror("tcp_flood_bench: fork");
        return 1;
    }
    if (child == 0)
        peer(udp, tcp);
    close(udp);
    close(tcp);

    uv_loop_t loop;
    uv_loop_init(&loop);
    outside_network outnet;
    outnet_init(&outnet, &loop, timeout_ms);
    int args[queries];
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < queries; ++i)
        outnet_serviced_query(&outnet, reinterpret_cast<const sockaddr*>(&at),
                              ("q" + std::to_string(i) + ".example.test.").c_str(), 1, on_end,
                              &args[i], 0);
    uv_run(&loop, UV_RUN_DEFAULT);
    const double cpu = cpu_seconds() - cpu0;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    outnet_close_idle(&outnet);
    uv_run(&loop, UV_RUN_DEFAULT);
    const int closed = uv_loop_close(&loop);
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);

    std::printf("tcp flood: %d serviced queries, timeout %.1f s: CPU %.3f s, wall %.3f s\n",
                queries, timeout_ms / 1000.0, cpu, wall);
    std::printf("  moved to TCP %llu, TCP reads %llu, TCP messages judged %llu\n",
                static_cast<unsigned long long>(outnet.count.tcp_fallbacks),
                static_cast<unsigned long long>(outnet.count.tcp_reads),
                static_cast<unsigned long long>(outnet.count.tcp_messages));
    std::printf("  ended: answer %d, server failure %d, timeout %d, socket error %d\n",
                status_count[0], status_count[1], status_count[2], status_count[3]);
    for (std::size_t k = 0; k < outnet_causes; ++k)
        if (outnet.count.by_cause[k] != 0)
            std::printf("    %s: %llu\n", outnet_cause_name(static_cast<outnet_cause>(k)),
                        static_cast<unsigned long long>(outnet.count.by_cause[k]));
    if (closed != 0 || outnet.count.tcp_fallbacks != queries || outnet.count.open_sockets != 0 ||
        outnet.count.open_queries != 0) {
        std::fprintf(stderr, "tcp_flood_bench: not every query moved to TCP and closed\n");
        return 1;
    }
    return 0;
}
