// SPDX-License-Identifier: BSD-2-Clause
// A DNS over TLS server for the DoT tests, on OpenSSL of its own, that
// misbehaves as its options say. It listens on a free port of 127.0.0.1
// that the kernel picks, prints "port N" on standard output once it
// does, and serves each connection on a thread of its own: the TLS
// handshake, then each message after its two-octet length asked of the
// DNS server at 127.0.0.1:BACKEND over TCP (one connection to it a
// connection served) and its reply written back after its length.
//
//   dot_server CERT KEY BACKEND LOG [OPTION...]
//
// LOG gets a line for each of these, as it happens:
//   sni NAME | sni none      the SNI of a ClientHello
//   handshake                a handshake completed
//   reply first | reply other   a reply written, over the first key or,
//                            after a renegotiation, over --other's
//   close_notify             sent, the connection kept open (--close-after)
//   renegotiating            HelloRequest sent (--renegotiate-after)
//   renegotiated             the client went through with it
//   refused                  the connection ended during a renegotiation
//   cut eof | cut reset      a handshake cut short (--cut)
//   stalled                  the first connection's ClientHello left
//                            unanswered (--stall-first)
// Options:
//   --tls12                  TLS 1.2 at most
//   --close-after N          after N replies on a connection, its
//                            close_notify, TCP left open until the client
//                            closes it
//   --renegotiate-after N    after N replies on a connection, ask for a
//                            renegotiation (TLS 1.2 only; no resumption)
//   --other CERT KEY         the certificate and key it renegotiates to
//   --cut eof|reset          read the ClientHello, then close the
//                            connection (a FIN) or reset it (an RST)
//   --stall-first            the first connection's handshake never
//                            answered: its ClientHello read, then what
//                            follows, until the client closes
//   --hold-ms N              the handshake of each connection but the
//                            first waits N ms before its first reply
//   --delay-ms N             each query waits N ms before it is asked of
//                            the backend, one after another on a
//                            connection: its reply comes that much later
//   --seconds N              ends by itself after N seconds (default 60)
// A failure to start says what failed on standard error and exits 1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct config {
    std::string other_cert;
    std::string other_key;
    std::string cut; // "", "eof" or "reset"
    unsigned long close_after = 0;
    unsigned long renegotiate_after = 0;
    unsigned long hold_ms = 0;
    unsigned long delay_ms = 0;
    unsigned long seconds = 60;
    std::uint16_t backend = 0;
    bool tls12 = false;
    bool stall_first = false;
};

std::mutex log_guard;
std::FILE* log_file = nullptr;
std::atomic<unsigned long> accepted{0};

void note(const std::string& line)
{
    const std::lock_guard<std::mutex> hold(log_guard);
    (void)std::fprintf(log_file, "%s\n", line.c_str());
    (void)std::fflush(log_file);
}

int fail(const char* what)
{
    (void)std::fprintf(stderr, "dot_server: %s\n", what);
    return 1;
}

int on_servername(SSL* ssl, int* /*alert*/, void* /*arg*/)
{
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    note(std::string("sni ") + (name != nullptr ? name : "none"));
    return SSL_TLSEXT_ERR_OK;
}

bool read_all(int fd, unsigned char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t k = read(fd, p, n);
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

bool write_all(int fd, const unsigned char* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t k = write(fd, p, n);
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

bool ssl_read_all(SSL* ssl, unsigned char* p, std::size_t n)
{
    while (n > 0) {
        std::size_t got = 0;
        if (SSL_read_ex(ssl, p, n, &got) != 1)
            return false;
        p += got;
        n -= got;
    }
    return true;
}

// A socket to the backend, or -1.
int backend_socket(std::uint16_t port)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval wait{5, 0};
    if (setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0 ||
        connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        (void)close(s);
        return -1;
    }
    return s;
}

// Reads what the client sent first (its ClientHello), then a FIN once
// all of it is read, or an RST.
void cut(int fd, const std::string& how)
{
    unsigned char buf[16384];
    if (read(fd, buf, sizeof buf) <= 0)
        return;
    note("cut " + how);
    if (how == "reset") {
        linger l{1, 0};
        (void)setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        return;
    }
    (void)shutdown(fd, SHUT_WR);
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// Waits until the client closes, reading and dropping what it sends.
void drain(int fd)
{
    unsigned char buf[16384];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

// After the HelloRequest: whether the client went through with the
// handshake it asks for, within 5 s. The handshake runs inside SSL_peek,
// which returns once the socket has been quiet for 200 ms.
bool renegotiated(SSL* ssl, int fd)
{
    timeval quiet{0, 200000};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
    bool done = false;
    for (int i = 0; i < 25 && !done; ++i) {
        unsigned char b = 0;
        const int k = SSL_peek(ssl, &b, 1);
        done = SSL_renegotiate_pending(ssl) == 0;
        if (k <= 0 && SSL_get_error(ssl, k) != SSL_ERROR_WANT_READ)
            break;
        if (k > 0)
            break;
    }
    timeval wait{10, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    return done;
}

void serve(SSL_CTX* ctx, const config* cf, int fd, unsigned long ordinal)
{
    timeval wait{10, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (!cf->cut.empty()) {
        cut(fd, cf->cut);
        (void)close(fd);
        return;
    }
    if (cf->stall_first && ordinal == 0) {
        note("stalled");
        drain(fd);
        (void)close(fd);
        return;
    }
    SSL* ssl = SSL_new(ctx);
    const int backend = backend_socket(cf->backend);
    if (ssl == nullptr || backend < 0 || SSL_set_fd(ssl, fd) != 1) {
        SSL_free(ssl);
        if (backend >= 0)
            (void)close(backend);
        (void)close(fd);
        return;
    }
    if (cf->hold_ms != 0 && ordinal > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(cf->hold_ms));
    if (SSL_accept(ssl) == 1) {
        note("handshake");
        unsigned long replies = 0;
        bool other = false;
        bool asked = false;
        std::vector<unsigned char> msg(65535);
        unsigned char head[2];
        for (;;) {
            if (!ssl_read_all(ssl, head, sizeof head))
                break;
            const std::size_t len = static_cast<std::size_t>(head[0]) << 8 | head[1];
            if (!ssl_read_all(ssl, msg.data(), len))
                break;
            if (cf->renegotiate_after != 0 && replies == cf->renegotiate_after && !asked) {
                // Before the reply: a client that waits for it writes
                // nothing meanwhile.
                asked = true;
                if (!cf->other_cert.empty() &&
                    (SSL_use_certificate_chain_file(ssl, cf->other_cert.c_str()) != 1 ||
                     SSL_use_PrivateKey_file(ssl, cf->other_key.c_str(), SSL_FILETYPE_PEM) != 1))
                    break;
                if (SSL_renegotiate(ssl) != 1 || SSL_do_handshake(ssl) != 1)
                    break;
                note("renegotiating");
                if (!renegotiated(ssl, fd)) {
                    note("refused");
                    break;
                }
                other = true;
                note("renegotiated");
            }
            if (cf->delay_ms != 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(cf->delay_ms));
            if (!write_all(backend, head, sizeof head) || !write_all(backend, msg.data(), len) ||
                !read_all(backend, head, sizeof head))
                break;
            const std::size_t rlen = static_cast<std::size_t>(head[0]) << 8 | head[1];
            std::size_t put = 0;
            if (!read_all(backend, msg.data(), rlen) ||
                SSL_write_ex(ssl, head, sizeof head, &put) != 1 ||
                SSL_write_ex(ssl, msg.data(), rlen, &put) != 1)
                break;
            note(other ? "reply other" : "reply first");
            ++replies;
            if (cf->close_after != 0 && replies == cf->close_after) {
                (void)SSL_shutdown(ssl);
                note("close_notify");
                drain(fd);
                break;
            }
        }
    }
    ERR_clear_error();
    SSL_free(ssl);
    (void)close(backend);
    (void)close(fd);
}

bool number(const char* text, unsigned long* out)
{
    char* end = nullptr;
    *out = std::strtoul(text, &end, 10);
    return *text != '\0' && *end == '\0';
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 5)
        return fail("usage: dot_server CERT KEY BACKEND LOG [OPTION...]");
    config cf;
    unsigned long backend = 0;
    if (!number(argv[3], &backend) || backend == 0 || backend > 65535)
        return fail("BACKEND is not a port");
    cf.backend = static_cast<std::uint16_t>(backend);
    const std::pair<const char*, unsigned long*> numbers[] = {
        {"--close-after", &cf.close_after}, {"--renegotiate-after", &cf.renegotiate_after},
        {"--hold-ms", &cf.hold_ms},         {"--delay-ms", &cf.delay_ms},
        {"--seconds", &cf.seconds},
    };
    for (int i = 5; i < argc; ++i) {
        const std::string o = argv[i];
        const bool more = i + 1 < argc;
        unsigned long* value = nullptr;
        for (const auto& [name, v] : numbers)
            value = o == name ? v : value;
        if (value != nullptr && more && number(argv[i + 1], value)) {
            ++i;
        } else if (o == "--tls12") {
            cf.tls12 = true;
        } else if (o == "--stall-first") {
            cf.stall_first = true;
        } else if (o == "--other" && i + 2 < argc) {
            cf.other_cert = argv[i + 1];
            cf.other_key = argv[i + 2];
            i += 2;
        } else if (o == "--cut" && more &&
                   (std::strcmp(argv[i + 1], "eof") == 0 ||
                    std::strcmp(argv[i + 1], "reset") == 0)) {
            cf.cut = argv[++i];
        } else {
            (void)std::fprintf(stderr, "dot_server: '%s': not an option, or its value is wrong\n",
                               o.c_str());
            return 1;
        }
    }
    cf.tls12 = cf.tls12 || cf.renegotiate_after != 0; // no renegotiation in TLS 1.3
    (void)std::signal(SIGPIPE, SIG_IGN);              // a client gone is a write that fails
    log_file = std::fopen(argv[4], "a");
    if (log_file == nullptr)
        return fail("cannot open LOG");
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, argv[1]) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, argv[2], SSL_FILETYPE_PEM) != 1)
        return fail("cannot load CERT and KEY");
    if (cf.tls12 && SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1)
        return fail("no TLS 1.2");
    if (cf.renegotiate_after != 0) {
        // A full handshake each time, so that the other certificate is sent.
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION);
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    }
    SSL_CTX_set_tlsext_servername_callback(ctx, on_servername);

    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (ls < 0 || bind(ls, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        listen(ls, 128) != 0 || getsockname(ls, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
        return fail("cannot listen on 127.0.0.1");
    (void)std::printf("port %u\n", static_cast<unsigned>(ntohs(a.sin_port)));
    (void)std::fflush(stdout);

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(cf.seconds);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{ls, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        const int fd = accept(ls, nullptr, nullptr);
        if (fd < 0)
            continue;
        std::thread(serve, ctx, &cf, fd, accepted++).detach();
    }
    // The connections' threads end with the process.
    std::_Exit(0);
}
