// SPDX-License-Identifier: BSD-2-Clause
// A slow DNS server for the benchmarks: a UDP relay on loopback that
// passes each query to a server and its reply back late.
//
//   udp_delay TARGET_PORT DELAY_MS [SECONDS]
//
// Binds 127.0.0.1 at a port the kernel picks and prints "delay PORT".
// Each datagram read there goes on at once to 127.0.0.1:TARGET_PORT (a
// dnsmasq of servers.sh) from one socket of its own; each reply read back
// goes to the client that last sent a query with the reply's ID, DELAY_MS
// milliseconds (0 to 10000) after that query came. Runs until it is
// killed, or for SECONDS (default 3600) at most. A failure says what
// failed on standard error and exits 1; a bad command line exits 2.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace {

std::uint64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000;
}

bool number(const char* s, long low, long high, long* v)
{
    char* end = nullptr;
    errno = 0;
    *v = std::strtol(s, &end, 10);
    return s[0] >= '0' && s[0] <= '9' && *end == '\0' && errno != ERANGE && *v >= low && *v <= high;
}

int fail(const char* what)
{
    (void)std::fprintf(stderr, "udp_delay: %s: %s\n", what, std::strerror(errno));
    return 1;
}

sockaddr_in loopback(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

struct held_reply {
    std::uint64_t due;
    sockaddr_in to;
    std::vector<unsigned char> msg;
};

} // namespace

int main(int argc, char** argv)
{
    long target = 0;
    long delay = 0;
    long seconds = 3600;
    if (argc < 3 || argc > 4 || !number(argv[1], 1, 65535, &target) ||
        !number(argv[2], 0, 10000, &delay) || (argc == 4 && !number(argv[3], 1, 86400, &seconds))) {
        (void)std::fprintf(stderr, "usage: udp_delay TARGET_PORT DELAY_MS [SECONDS] "
                                   "(a port, 0 to 10000 ms, 1 to 86400 s)\n");
        return 2;
    }
    const int front = socket(AF_INET, SOCK_DGRAM, 0);
    const int back = socket(AF_INET, SOCK_DGRAM, 0);
    if (front < 0 || back < 0)
        return fail("socket");
    sockaddr_in at = loopback(0);
    socklen_t len = sizeof at;
    if (bind(front, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        getsockname(front, reinterpret_cast<sockaddr*>(&at), &len) != 0)
        return fail("bind");
    const sockaddr_in server = loopback(static_cast<int>(target));
    if (connect(back, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0)
        return fail("connect");
    (void)std::printf("delay %d\n", ntohs(at.sin_port));
    (void)std::fflush(stdout);

    // Who asked under each ID, and when; the replies held, the first due
    // first (the delay is the same for each).
    struct asker {
        sockaddr_in from;
        std::uint64_t at;
    };
    std::vector<asker> by_id(65536, asker{{}, 0});
    std::deque<held_reply> held;
    unsigned char buf[65536];
    const std::uint64_t end = now_ms() + static_cast<std::uint64_t>(seconds) * 1000;
    for (;;) {
        const std::uint64_t now = now_ms();
        while (!held.empty() && held.front().due <= now) {
            const held_reply& r = held.front();
            (void)sendto(front, r.msg.data(), r.msg.size(), 0,
                         reinterpret_cast<const sockaddr*>(&r.to), sizeof r.to);
            held.pop_front();
        }
        if (now >= end)
            return 0;
        const std::uint64_t until = held.empty() ? end : held.front().due;
        pollfd fds[2] = {{front, POLLIN, 0}, {back, POLLIN, 0}};
        const int n = poll(fds, 2, static_cast<int>(std::min<std::uint64_t>(until - now, 1000)));
        if (n < 0 && errno != EINTR)
            return fail("poll");
        if (n <= 0)
            continue;
        if ((fds[0].revents & POLLIN) != 0) {
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            const ssize_t got = recvfrom(front, buf, sizeof buf, MSG_DONTWAIT,
                                         reinterpret_cast<sockaddr*>(&from), &from_len);
            if (got >= 12) {
                by_id[static_cast<std::size_t>(buf[0] << 8 | buf[1])] = {from, now_ms()};
                (void)send(back, buf, static_cast<std::size_t>(got), 0);
            }
        }
        if ((fds[1].revents & POLLIN) != 0) {
            const ssize_t got = recv(back, buf, sizeof buf, MSG_DONTWAIT);
            if (got >= 12) {
                const asker& a = by_id[static_cast<std::size_t>(buf[0] << 8 | buf[1])];
                if (a.at != 0)
                    held.push_back(
                        {a.at + static_cast<std::uint64_t>(delay), a.from, {buf, buf + got}});
            }
        }
    }
}
