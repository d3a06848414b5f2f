// SPDX-License-Identifier: BSD-2-Clause
#include "live/outnet/tls_transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <array>

namespace {

// The new session of a connection becomes its server's last one.
int on_new_session(SSL* ssl, SSL_SESSION* session)
{
    auto* s = static_cast<tls_server*>(SSL_get_app_data(ssl));
    if (s == nullptr)
        return 0;
    if (s->session != nullptr)
        SSL_SESSION_free(s->session);
    s->session = session;
    return 1; // the reference is kept
}

// The base64 of the SHA-256 of the peer's SPKI, or "".
std::string spki_pin(SSL* ssl)
{
    X509* cert = SSL_get1_peer_certificate(ssl);
    if (cert == nullptr)
        return {};
    unsigned char* der = nullptr;
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
    X509_free(cert);
    if (len <= 0)
        return {};
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(der, static_cast<std::size_t>(len), digest.data());
    OPENSSL_free(der);
    std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> b64{};
    const int n = EVP_EncodeBlock(b64.data(), digest.data(), SHA256_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n));
}

int fail(tls_link* l, int error)
{
    l->state = tls_state::failed;
    l->error = error;
    ERR_clear_error();
    return error;
}

// The handshake's failure: the certificate's when the verification
// failed, the handshake's otherwise.
int handshake_failure(tls_link* l)
{
    const long v = SSL_get_verify_result(l->ssl);
    return fail(l, v != X509_V_OK ? tls_error_certificate : tls_error_handshake);
}

// What the certificate must carry, and the SNI: the authentication name
// without its trailing dot, as a DNS-ID in a subjectAltName (never the
// subject's CN, no partial wildcard: RFC 9525, 6.3), or, for an IP
// literal, an iPAddress subjectAltName, with no SNI (RFC 6066, 3).
bool check_name(SSL* ssl, const std::string& authentication_name)
{
    std::string name = authentication_name;
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    std::array<unsigned char, sizeof(in6_addr)> addr{};
    if (inet_pton(AF_INET, name.c_str(), addr.data()) == 1 ||
        inet_pton(AF_INET6, name.c_str(), addr.data()) == 1)
        return X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT |
                                               X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 &&
           X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0) == 1;
}

// Fills each trust anchor's cache of its extensions (its key
// identifiers among them) now, while one thread runs. OpenSSL fills it
// on a certificate's first use, under the certificate's lock, and every
// later use reads it once a flag says it is filled, by an acquire load
// with no lock (X509_check_purpose's fast path). That order holds, but
// in a libcrypto not built for ThreadSanitizer the load is invisible to
// it: a loop whose first check of the anchor comes just after another
// loop filled it, before any lock orders the two, is reported as racing
// with the fill (ASN1_STRING_cmp reading the key identifier that
// ASN1_STRING_set wrote). Filled before any loop starts, the anchors are
// only read by the loops, which share them as openssl-threads(7) allows.
void fill_anchor_caches(SSL_CTX* ctx)
{
    STACK_OF(X509_OBJECT)* anchors = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
    for (int i = 0; i < sk_X509_OBJECT_num(anchors); ++i) {
        X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(anchors, i));
        if (x != nullptr)
            (void)X509_check_purpose(x, -1, 0);
    }
}

} // namespace

std::string tls_client_init(tls_client* c, const char* ca_file)
{
    c->ctx = SSL_CTX_new(TLS_client_method());
    if (c->ctx == nullptr)
        return "tls: no context";
    if (SSL_CTX_set_min_proto_version(c->ctx, TLS1_2_VERSION) != 1)
        return "tls: no TLS 1.2";
    // A TLS 1.2 server's HelloRequest is answered with a no_renegotiation
    // alert: the key checked against the pin stays the connection's.
    SSL_CTX_set_options(c->ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(c->ctx, ca_file, nullptr) != 1) {
        ERR_clear_error();
        return std::string("--tls-ca: cannot load '") + ca_file + "'";
    }
    fill_anchor_caches(c->ctx);
    SSL_CTX_set_session_cache_mode(c->ctx,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(c->ctx, on_new_session);
    return {};
}

void tls_client_free(tls_client* c)
{
    SSL_CTX_free(c->ctx);
    c->ctx = nullptr;
}

void tls_server_free(tls_server* s)
{
    if (s->session != nullptr)
        SSL_SESSION_free(s->session);
    s->session = nullptr;
}

int tls_link_start(tls_link* l, tls_server* s)
{
    l->server = s;
    l->state = tls_state::handshaking;
    l->ssl = SSL_new(s->client->ctx);
    if (l->ssl == nullptr)
        return fail(l, tls_error_handshake);
    l->in = BIO_new(BIO_s_mem());
    l->out = BIO_new(BIO_s_mem());
    if (l->in == nullptr || l->out == nullptr) {
        BIO_free(l->in);
        BIO_free(l->out);
        l->in = l->out = nullptr;
        return fail(l, tls_error_handshake);
    }
    SSL_set_bio(l->ssl, l->in, l->out); // the engine owns them from here
    SSL_set_app_data(l->ssl, s);
    SSL_set_connect_state(l->ssl);
    if (!check_name(l->ssl, s->name))
        return fail(l, tls_error_handshake);
    if (s->session != nullptr && SSL_set_session(l->ssl, s->session) != 1)
        ERR_clear_error(); // a session it will not take: a full handshake
    const int rc = SSL_do_handshake(l->ssl);
    if (rc <= 0 && SSL_get_error(l->ssl, rc) != SSL_ERROR_WANT_READ)
        return handshake_failure(l);
    return 0;
}

int tls_link_feed(tls_link* l, const unsigned char* p, std::size_t n,
                  std::vector<unsigned char>* plain)
{
    if (l->state == tls_state::failed)
        return l->error;
    if (l->closed)
        return tls_closed;
    if (BIO_write(l->in, p, static_cast<int>(n)) != static_cast<int>(n))
        return fail(l, tls_error_handshake);
    if (l->state == tls_state::handshaking) {
        const int rc = SSL_do_handshake(l->ssl);
        if (rc <= 0) {
            if (SSL_get_error(l->ssl, rc) == SSL_ERROR_WANT_READ)
                return 0;
            return handshake_failure(l);
        }
        if (!l->server->pin.empty() && spki_pin(l->ssl) != l->server->pin)
            return fail(l, tls_error_certificate);
        l->state = tls_state::open;
        l->completed = true;
        l->server->handshakes++;
        l->resumed = SSL_session_reused(l->ssl) == 1;
        l->server->resumed += l->resumed ? 1 : 0;
    }
    std::array<unsigned char, 16384> buf{};
    for (;;) {
        const int k = SSL_read(l->ssl, buf.data(), static_cast<int>(buf.size()));
        if (k > 0) {
            plain->insert(plain->end(), buf.data(), buf.data() + k);
            continue;
        }
        const int e = SSL_get_error(l->ssl, k);
        if (e == SSL_ERROR_WANT_READ)
            return 0;
        if (e == SSL_ERROR_ZERO_RETURN) {
            l->closed = true;
            return tls_closed;
        }
        return fail(l, tls_error_handshake);
    }
}

int tls_link_write(tls_link* l, const unsigned char* p, std::size_t n)
{
    if (l->state != tls_state::open)
        return l->state == tls_state::failed ? l->error : tls_error_handshake;
    const int k = SSL_write(l->ssl, p, static_cast<int>(n));
    return k == static_cast<int>(n) ? 0 : fail(l, tls_error_handshake);
}

void tls_link_drain(tls_link* l, std::vector<unsigned char>* wire)
{
    if (l->out == nullptr)
        return;
    std::array<unsigned char, 16384> buf{};
    for (;;) {
        const int k = BIO_read(l->out, buf.data(), static_cast<int>(buf.size()));
        if (k <= 0)
            return;
        wire->insert(wire->end(), buf.data(), buf.data() + k);
    }
}

void tls_link_free(tls_link* l)
{
    // A connection that ended without a TLS failure (closed when idle or
    // by the server) keeps its sessions resumable: OpenSSL forgets those
    // of a connection freed before its shutdown.
    if (l->ssl != nullptr && l->state == tls_state::open)
        SSL_set_shutdown(l->ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(l->ssl); // and its BIOs
    l->ssl = nullptr;
    l->in = l->out = nullptr;
}
