// SPDX-License-Identifier: BSD-2-Clause
// The cost of many waiters on one serviced query of the live component:
// N waiters join, the reply comes from a UDP socket of this program's own
// on loopback, and each waiter stops itself in its callback; or, in the
// second workload, every waiter stops before the end, in the order they
// joined. Prints the best of a few rounds for 16k and 64k waiters and
// their ratio (linear costs about 4, the old vector about 16). Asserts
// nothing about time: a failure here is a round that went wrong.
//
// usage: waiters_bench [--quick]
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <uv.h>

#include "live/outnet/outside_network_live.h"

namespace {

struct round_state {
    std::uint64_t calls = 0;
};

void stop_self(serviced_query* sq, void* cb_arg, std::uint64_t, const outnet_result*)
{
    outnet_serviced_query_stop(sq, cb_arg);
}

void never(serviced_query*, void*, std::uint64_t, const outnet_result*)
{
    std::fprintf(stderr, "waiters_bench: a stopped waiter was called\n");
    std::abort();
}

// The query at fd, answered: its own octets with QR set (the question and
// the OPT record kept), which the match rule takes as the reply.
bool answer(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1)
        return false;
    unsigned char buf[512];
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 12)
        return false;
    buf[2] |= 0x80;
    return sendto(fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                  flen) == n;
}

// One round: seconds taken from the first join to the record's release,
// or a negative number when the round went wrong.
double one_round(int server_fd, const sockaddr_in& server, std::size_t n, bool stop_first)
{
    uv_loop_t loop;
    uv_loop_init(&loop);
    outside_network outnet;
    outnet_init(&outnet, &loop, 2000);
    std::vector<int> args(n);
    const auto t0 = std::chrono::steady_clock::now();
    serviced_query* sq = nullptr;
    for (std::size_t i = 0; i < n; ++i)
        sq = outnet_serviced_query(&outnet, reinterpret_cast<const sockaddr*>(&server),
                                   "q1.example.test.", 1, stop_first ? never : stop_self, &args[i],
                                   i);
    bool ok = true;
    if (stop_first) {
        for (std::size_t i = 0; i < n; ++i)
            outnet_serviced_query_stop(sq, &args[i]);
    } else {
        uv_run(&loop, UV_RUN_NOWAIT); // the query goes out
        ok = answer(server_fd);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ok && outnet.count.open_queries != 0 && std::chrono::steady_clock::now() < deadline)
        uv_run(&loop, UV_RUN_ONCE);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ok = ok && outnet.count.open_queries == 0 && outnet.count.stop_calls == n &&
         outnet.count.delivered == (stop_first ? 0 : n);
    outnet_close_idle(&outnet);
    uv_run(&loop, UV_RUN_DEFAULT);
    ok = uv_loop_close(&loop) == 0 && ok;
    return ok ? secs : -1;
}

} // namespace

int main(int argc, char** argv)
{
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const int rounds = quick ? 1 : 5;
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t slen = sizeof server;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&server), &slen) != 0) {
        std::perror("waiters_bench: the server socket");
        return 1;
    }
    int status = 0;
    for (const bool stop_first : {false, true}) {
        double best[2] = {0, 0};
        const std::size_t sizes[2] = {16384, 65536};
        for (int s = 0; s < 2; ++s) {
            for (int r = 0; r < rounds; ++r) {
                const double t = one_round(fd, server, sizes[s], stop_first);
                if (t < 0) {
                    std::fprintf(stderr, "waiters_bench: a round of %zu waiters went wrong\n",
                                 sizes[s]);
                    close(fd);
                    return 1;
                }
                best[s] = r == 0 ? t : std::min(best[s], t);
            }
        }
        std::printf("%-34s 16k %8.3f ms  64k %8.3f ms  64k/16k %5.2f\n",
                    stop_first ? "waiters stop before the end:"
                               : "waiters stop in their callbacks:",
                    best[0] * 1e3, best[1] * 1e3, best[1] / best[0]);
    }
    close(fd);
    return status;
}
