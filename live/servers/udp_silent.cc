// SPDX-License-Identifier: BSD-2-Clause
// A silent UDP port and a closed one, for the live example and its tests.
//
//   udp_silent ADDR [SECONDS]
//
// Binds a UDP socket on ADDR (127.0.0.1 or ::1) at a port the kernel
// picks, and never reads from it: queries sent there get no answer and no
// error. Also binds and closes a second one, whose port is then closed:
// queries sent there are refused (ICMP port unreachable). Prints
//   silent PORT
//   closed PORT
// and sleeps until it is killed, or for SECONDS (default 3600) at most.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "live/outnet/sockaddr_parts.h"

namespace {

int bind_any_port(const char* addr, int* port)
{
    sockaddr_storage ss{};
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, addr, &a4->sin_addr) == 1)
        a4->sin_family = AF_INET;
    else if (inet_pton(AF_INET6, addr, &a6->sin6_addr) == 1)
        a6->sin6_family = AF_INET6;
    else
        return -1;
    auto* sa = reinterpret_cast<sockaddr*>(&ss);
    socklen_t len = sockaddr_parts_of(sa).length;
    const int fd = socket(ss.ss_family, SOCK_DGRAM, 0);
    if (fd < 0 || bind(fd, sa, len) != 0 || getsockname(fd, sa, &len) != 0)
        return -1;
    *port = ntohs(sockaddr_parts_of(sa).port);
    return fd;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        (void)std::fprintf(stderr, "usage: udp_silent ADDR [SECONDS]\n");
        return 2;
    }
    long seconds = 3600;
    if (argc == 3) {
        char* end = nullptr;
        errno = 0;
        seconds = std::strtol(argv[2], &end, 10);
        if (argv[2][0] < '0' || argv[2][0] > '9' || *end != '\0' || errno == ERANGE ||
            seconds < 1 || seconds > 86400) {
            (void)std::fprintf(stderr,
                               "udp_silent: SECONDS: '%s' is not a whole number from 1 to 86400\n",
                               argv[2]);
            return 2;
        }
    }
    int silent_port = 0;
    int closed_port = 0;
    const int silent = bind_any_port(argv[1], &silent_port);
    const int closed = bind_any_port(argv[1], &closed_port);
    if (silent < 0 || closed < 0) {
        (void)std::fprintf(stderr, "udp_silent: cannot bind on '%s': %s\n", argv[1],
                           std::strerror(errno));
        return 1;
    }
    close(closed);
    // The ports are what the caller reads: not written is a failure.
    std::printf("silent %d\nclosed %d\n", silent_port, closed_port);
    if (std::fflush(stdout) != 0) {
        (void)std::fprintf(stderr, "udp_silent: cannot write the ports: %s\n",
                           std::strerror(errno));
        return 1;
    }
    sleep(static_cast<unsigned>(seconds));
    close(silent);
    return 0;
}
