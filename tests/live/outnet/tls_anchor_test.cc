// SPDX-License-Identifier: BSD-2-Clause
// tls_client_init fills every trust anchor's cache of its extensions
// before any loop runs, so that loops on threads only read the anchors
// (tls_transport.cc says why). X509_check_purpose is wrapped at link
// time (-Wl,--wrap): it records each certificate that the live code
// asks to fill, and once init returns every anchor loaded must be among
// them. Without the fill, ThreadSanitizer sees the race only in some
// runs; this sees the missing fill in every one.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdio>
#include <iterator>
#include <set>
#include <string>

#include "live/outnet/tls_transport.h"

namespace {

std::set<const X509*> filled; // by the live code's calls, purpose -1

} // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
extern "C" int __real_X509_check_purpose(X509* x, int id, int require_ca);

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
extern "C" int __wrap_X509_check_purpose(X509* x, int id, int require_ca)
{
    if (id == -1)
        filled.insert(x);
    return __real_X509_check_purpose(x, id, require_ca);
}

namespace {

// Appends a self-signed CA certificate of subject CN=cn, valid for an
// hour, to `out` in PEM; false if OpenSSL failed to make it.
bool write_ca(std::FILE* out, const char* cn)
{
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* x = X509_new();
    bool ok = key != nullptr && x != nullptr;
    if (ok) {
        X509_NAME* name = X509_get_subject_name(x);
        ok = X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1 &&
             X509_gmtime_adj(X509_getm_notBefore(x), 0) != nullptr &&
             X509_gmtime_adj(X509_getm_notAfter(x), 3600) != nullptr &&
             X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                        reinterpret_cast<const unsigned char*>(cn), -1, -1,
                                        0) == 1 &&
             X509_set_issuer_name(x, name) == 1 && X509_set_pubkey(x, key) == 1 &&
             X509_sign(x, key, EVP_sha256()) > 0 && PEM_write_X509(out, x) == 1;
    }
    X509_free(x);
    EVP_PKEY_free(key);
    return ok;
}

TEST(tls_anchors, every_anchor_filled_by_init)
{
    const std::string path = testing::TempDir() + "tls_anchors_ca.pem";
    std::FILE* out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr) << path;
    const char* const names[] = {"anchor one", "anchor two", "anchor three"};
    for (const char* cn : names)
        ASSERT_TRUE(write_ca(out, cn)) << cn;
    ASSERT_EQ(std::fclose(out), 0);

    tls_client c;
    filled.clear();
    ASSERT_EQ(tls_client_init(&c, path.c_str()), "");
    (void)std::remove(path.c_str());
    STACK_OF(X509_OBJECT)* anchors = X509_STORE_get0_objects(SSL_CTX_get_cert_store(c.ctx));
    std::size_t certificates = 0;
    for (int i = 0; i < sk_X509_OBJECT_num(anchors); ++i) {
        const X509* x = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(anchors, i));
        if (x == nullptr)
            continue;
        ++certificates;
        EXPECT_EQ(filled.count(x), 1U) << "anchor " << i << " left for a loop to fill";
    }
    EXPECT_EQ(certificates, std::size(names));
    tls_client_free(&c);
}

} // namespace
