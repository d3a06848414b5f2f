/* SPDX-License-Identifier: BSD-2-Clause */
// The TLS layer of a kept TCP connection (DNS over TLS, RFC 7858): an
// OpenSSL engine on two memory BIOs, so that libuv owns the socket and
// the engine only reads and writes buffers. tcp_transport feeds it what
// the socket brings and writes what it produces; it hands back the
// plain octets of the stream.
//
// Authentication is strict (RFC 8310): the peer's chain must verify to
// the CA file, the certificate must carry the authentication name, and,
// with a pin, the SHA-256 of its SubjectPublicKeyInfo must be the pin.
// The name is taken without a trailing dot and checked as RFC 9525 has
// it: a host name against the DNS names of the subjectAltName only (the
// subject's CN never counts), a wildcard only as a whole left-most label;
// it is also sent as SNI. An IP literal is checked against the iPAddress
// names only and no SNI is sent (RFC 6066). Nothing is written in clear
// before that: the writes asked for meanwhile wait in tcp_transport.
// TLS 1.3, or 1.2 where the server offers no 1.3, and renegotiation
// refused, so that no other key than the one checked ever carries the
// stream. The server's close_notify is its clean close of the stream,
// as an EOF is over plain TCP. The last session of each server is kept
// and offered on its next connection.
#ifndef EXAMPLES_LIVE_TLS_TRANSPORT_H
#define EXAMPLES_LIVE_TLS_TRANSPORT_H

#include <cstddef>
#include <string>
#include <vector>

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;
struct ssl_session_st;

// The errors a TLS connection reports through tcp_transport_events'
// `error`: beyond libuv's range, so that no socket gives them.
constexpr int tls_error_certificate = -200001; // the certificate did not verify, or the pin
constexpr int tls_error_handshake = -200002;   // any other handshake or record failure
// tls_link_feed's return once the server's close_notify is read.
constexpr int tls_closed = 1;

// One client context for every server and every loop: the trust anchors,
// versions and the client session cache. Made before the loops start,
// and only read by them after (each loop has its own tls_server records).
struct tls_client {
    ssl_ctx_st* ctx = nullptr;
};

// Makes the context with the CA file's anchors. Returns "" or what failed.
std::string tls_client_init(tls_client* c, const char* ca_file);
void tls_client_free(tls_client* c);

// One --dot server's authentication: its name, an optional pin (base64
// of the SHA-256 of the SPKI's DER), and its last session.
struct tls_server {
    tls_client* client = nullptr;
    std::string name;
    std::string pin; // empty: none
    ssl_session_st* session = nullptr;
    unsigned long handshakes = 0;
    unsigned long resumed = 0;
};
void tls_server_free(tls_server* s);

enum class tls_state { handshaking, open, failed };

struct tls_link {
    tls_server* server = nullptr;
    ssl_st* ssl = nullptr;
    bio_st* in = nullptr;  // what the socket brought, for the engine
    bio_st* out = nullptr; // what the engine made, for the socket
    tls_state state = tls_state::handshaking;
    int error = 0;          // tls_error_* once failed
    bool completed = false; // the handshake completed (the link may have failed since)
    bool resumed = false;   // the handshake resumed the server's last session
    bool closed = false;    // the server's close_notify was read
};

// Starts the handshake (ClientHello into `out`). Returns 0 or an error.
int tls_link_start(tls_link* l, tls_server* s);
// Takes ciphertext from the socket; plain octets read are appended to
// `plain`. Returns 0, tls_closed (the octets before the close_notify are
// in `plain`; nothing more will come) or an error (then state is failed).
int tls_link_feed(tls_link* l, const unsigned char* p, std::size_t n,
                  std::vector<unsigned char>* plain);
// Encrypts plain octets; only when open. Returns 0 or an error.
int tls_link_write(tls_link* l, const unsigned char* p, std::size_t n);
// Moves what the engine has made for the socket into `wire`.
void tls_link_drain(tls_link* l, std::vector<unsigned char>* wire);
void tls_link_free(tls_link* l);

#endif
