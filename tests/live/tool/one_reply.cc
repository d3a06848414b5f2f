// SPDX-License-Identifier: BSD-2-Clause
// A DNS server over a stream that answers one message and closes, for the
// DNS over TLS tests: stunnel4 runs it (exec) for each connection it
// accepts, the decrypted stream on standard input and output.
//
//   one_reply 127.0.0.1 PORT
//
// Reads one message after its two-octet length, asks it of the UDP server
// at 127.0.0.1:PORT (dnsmasq), writes the reply after its length and
// exits, which closes the connection. Waits 5 seconds at most for each;
// a failure says what failed on standard error and exits 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int fail(const char* what)
{
    (void)std::fprintf(stderr, "one_reply: %s\n", what);
    return 1;
}

bool read_all(unsigned char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t k = read(0, p, n);
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

bool write_all(const unsigned char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t k = write(1, p, n);
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
        return fail("usage: one_reply 127.0.0.1 PORT");
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 10)));
    if (inet_pton(AF_INET, argv[1], &server.sin_addr) != 1)
        return fail("not an IPv4 address");
    unsigned char head[2];
    unsigned char msg[65535];
    if (!read_all(head, sizeof head))
        return fail("no message");
    const std::size_t len = static_cast<std::size_t>(head[0]) << 8 | head[1];
    if (!read_all(msg, len))
        return fail("a message cut short");
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0)
        return fail("no socket");
    timeval wait{5, 0};
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
        connect(s, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0 ||
        send(s, msg, len, 0) != static_cast<ssize_t>(len))
        return fail("the query could not be sent");
    const ssize_t got = recv(s, msg, sizeof msg, 0);
    (void)close(s);
    if (got <= 0)
        return fail("no reply");
    head[0] = static_cast<unsigned char>(got >> 8);
    head[1] = static_cast<unsigned char>(got & 0xff);
    if (!write_all(head, sizeof head) || !write_all(msg, static_cast<std::size_t>(got)))
        return fail("the reply could not be written");
    return 0;
}
