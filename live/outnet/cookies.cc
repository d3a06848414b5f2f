// SPDX-License-Identifier: BSD-2-Clause
#include "live/outnet/cookies.h"

#include <cstring>

#include "live/outnet/sockaddr_parts.h"

namespace {

// Derives a client cookie for one server, writes the COOKIE data for a query, and judges a reply
// in a step apart from learning from it. The cookie is a keyed hash of the server's family, port
// and address, so it needs no stored table. outnet_cookie_judge only reads the record, and
// outnet_cookie_learn then applies its verdict. They run in that order because learning changes
// the valid_seen that judging reads. The caller owns the record, which outnet_cookie_init must
// fill first.
std::uint64_t rotl(std::uint64_t x, unsigned b)
{
    // b must be 1 to 63: at 0 or 64 one of the shifts would be by the full width, which is
    // undefined.
    return x << b | x >> (64 - b);
}

// Eight octets as a little-endian word.
std::uint64_t word_at(const unsigned char* p)
{
    std::uint64_t w = 0;
    for (unsigned i = 0; i < 8; ++i)
        w |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return w;
}

struct sip_state {
    std::uint64_t v0, v1, v2, v3;

    void rounds(unsigned n)
    {
        for (unsigned i = 0; i < n; ++i) {
            v0 += v1;
            v1 = rotl(v1, 13) ^ v0;
            v0 = rotl(v0, 32);
            v2 += v3;
            v3 = rotl(v3, 16) ^ v2;
            v0 += v3;
            v3 = rotl(v3, 21) ^ v0;
            v2 += v1;
            v1 = rotl(v1, 17) ^ v2;
            v2 = rotl(v2, 32);
        }
    }

    void absorb(std::uint64_t m)
    {
        v3 ^= m;
        rounds(2);
        v0 ^= m;
    }
};

// Our client cookie and a server cookie after it.
bool ours(const outnet_cookie_reply& r, const outnet_cookie& known)
{
    // The length is tested first, so a reply with no cookie, or one cut short, is never read.
    return r.len >= dns_client_cookie_size &&
           std::memcmp(r.cookie, known.client, dns_client_cookie_size) == 0;
}

bool with_server_cookie(const outnet_cookie_reply& r)
{
    // The upper bound also protects outnet_cookie_learn, which copies what follows the client
    // cookie into a fixed array.
    return r.len >= dns_client_cookie_size + dns_server_cookie_min && r.len <= dns_cookie_max;
}

} // namespace

std::uint64_t outnet_siphash24(const unsigned char* key, const unsigned char* in, std::size_t len)
{
    const std::uint64_t k0 = word_at(key);
    const std::uint64_t k1 = word_at(key + 8);
    sip_state s{k0 ^ 0x736f6d6570736575u, k1 ^ 0x646f72616e646f6du, k0 ^ 0x6c7967656e657261u,
                k1 ^ 0x7465646279746573u};
    std::size_t at = 0;
    // len - at cannot wrap, as `at` moves only when 8 octets remain. For len 20 it stops at 16,
    // leaving 4.
    for (; len - at >= 8; at += 8)
        s.absorb(word_at(in + at));
    // The last word is absorbed even when no octets remain. For len 20 it holds 0x14 in its top
    // octet and in[16] to in[19] in its low four.
    std::uint64_t last = static_cast<std::uint64_t>(len & 0xff) << 56;
    for (unsigned i = 0; at + i < len; ++i)
        last |= static_cast<std::uint64_t>(in[at + i]) << (8 * i);
    s.absorb(last);
    s.v2 ^= 0xff;
    s.rounds(4);
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

void outnet_cookie_init(outnet_cookie* c, const unsigned char* secret, const sockaddr* server)
{
    const sockaddr_parts parts = sockaddr_parts_of(server);
    unsigned char in[sizeof(std::uint16_t) + sizeof parts.port + 16];
    std::size_t n = 0;
    const auto family = static_cast<std::uint16_t>(parts.family);
    std::memcpy(in + n, &family, sizeof family);
    n += sizeof family;
    std::memcpy(in + n, &parts.port, sizeof parts.port);
    n += sizeof parts.port;
    sockaddr_copy_address(in + n, parts);
    n += parts.address_size;
    // Only the n octets filled are hashed; the unused end of `in` is uninitialized.
    const std::uint64_t mac = outnet_siphash24(secret, in, n);
    *c = outnet_cookie{};
    for (std::size_t i = 0; i < dns_client_cookie_size; ++i)
        c->client[i] = static_cast<unsigned char>(mac >> (8 * i));
}

std::size_t outnet_cookie_option(const outnet_cookie* c, std::uint64_t now, unsigned char* out)
{
    // The comparison is strict: marked silent at 1000, a server gets no cookie at 600999 and the
    // client cookie alone at 601000.
    if (now < c->silent_until)
        return 0;
    std::memcpy(out, c->client, dns_client_cookie_size);
    std::memcpy(out + dns_client_cookie_size, c->server, c->server_len);
    return dns_client_cookie_size + c->server_len;
}

const char* outnet_cookie_verdict_name(outnet_cookie_verdict v)
{
    switch (v) {
    case outnet_cookie_verdict::take: return "take";
    case outnet_cookie_verdict::silent: return "silent";
    case outnet_cookie_verdict::not_ours: return "not ours";
    case outnet_cookie_verdict::client_only: return "client only";
    case outnet_cookie_verdict::missing: return "missing";
    case outnet_cookie_verdict::retry: return "retry";
    case outnet_cookie_verdict::retry_tcp: return "retry over TCP";
    case outnet_cookie_verdict::fail: return "fail";
    }
    return "?";
}

outnet_cookie_verdict outnet_cookie_judge(const outnet_cookie_sent& sent,
                                          const outnet_cookie_reply& reply,
                                          const outnet_cookie& known)
{
    using v = outnet_cookie_verdict;
    if (!sent.cookie)
        return v::take;
    if (reply.len == 0) {
        if (known.valid_seen && !sent.stream)
            return v::missing;
        return v::silent;
    }
    // A COOKIE shorter than a client cookie ends here too.
    if (!ours(reply, known))
        return v::not_ours;
    if (!with_server_cookie(reply))
        return v::client_only;
    if (reply.rcode != dns_rcode_badcookie)
        return v::take;
    if (sent.stream)
        return v::fail;
    // badcookies counts those acted on before this reply, so 0 means this is the first.
    return sent.badcookies == 0 ? v::retry : v::retry_tcp;
}

int outnet_cookie_learn(outnet_cookie* c, outnet_cookie_verdict v, const outnet_cookie_reply& reply,
                        std::uint64_t now)
{
    const bool held = c->server_len != 0;
    switch (v) {
    case outnet_cookie_verdict::silent:
        // Clearing the length is enough, since the old octets are read only up to server_len.
        c->server_len = 0;
        c->valid_seen = false;
        c->silent_until = now + outnet_cookie_silent_ms;
        break;
    case outnet_cookie_verdict::take:
    case outnet_cookie_verdict::retry:
    case outnet_cookie_verdict::retry_tcp:
    case outnet_cookie_verdict::fail:
        // Checked again because `take` also covers a query sent without a cookie, whose reply was
        // not examined.
        if (!ours(reply, *c) || !with_server_cookie(reply))
            break;
        c->server_len = reply.len - dns_client_cookie_size;
        std::memcpy(c->server, reply.cookie + dns_client_cookie_size, c->server_len);
        c->valid_seen = true;
        break;
    case outnet_cookie_verdict::not_ours:
    case outnet_cookie_verdict::client_only:
    case outnet_cookie_verdict::missing: break;
    }
    // Replacing a held cookie gives 1 - 1 = 0, so a sum of the results counts servers, not
    // cookies.
    return (c->server_len != 0 ? 1 : 0) - (held ? 1 : 0);
}
