/* SPDX-License-Identifier: BSD-2-Clause */
// DNS cookies as a client keeps them (RFC 7873, with RFC 9018's
// interoperable server cookies): what the component knows of one
// server's cookies (outnet_cookie, a member of that server's record), the
// option its queries carry, and the rules that judge a reply's COOKIE as
// a pure function of what was sent, what the reply carries and what is
// known of the server, apart from any socket so that they are tested as
// a table.
//
// The rules:
//   - The client cookie is the server's own: SipHash-2-4 (the keyed hash
//     RFC 9018 gives servers for their cookies, 64 bits out, the length of
//     a client cookie) under a secret of the run (outnet_cookie_secret_size
//     octets from getrandom, drawn once by the component, never printed
//     nor written to a report) over the server's family, port and
//     address, so that two servers on one address have two cookies, and
//     one server the same for the component's life. (HMAC through
//     OpenSSL's EVP cost 6 million instructions at the first server, its
//     algorithms fetched: as much as 1,000 query states.)
//   - Every query with EDNS carries it, over UDP, TCP and TLS alike, and
//     after it the server cookie last given by that server, once one has
//     been (outnet_cookie_option). The query asked again without EDNS
//     after a FORMERR carries none, and its reply is judged as one to a
//     query without a cookie: taken as it is.
//   - A reply that carries a COOKIE to a query that carried ours: its
//     client cookie must be ours, or the reply is dropped as a spoofing
//     attempt and counted (not_ours); it must hold a server cookie too, or
//     it is dropped the same way (client_only: RFC 7873, 5.3). Its server
//     cookie is kept and sent with the next queries, and the server is
//     known to have sent a valid cookie.
//   - BADCOOKIE (RCODE 23, whole with the OPT's bits), acted on only with
//     our client cookie and a server cookie: over UDP the query is asked
//     once more with the new server cookie (retry), and over TCP if the
//     server says it again (retry_tcp); over TCP or TLS it ends the query
//     as a server failure (fail), so that nothing loops.
//   - A reply without a COOKIE to a query that carried ours, from a server
//     that has sent a valid cookie: over UDP it is dropped (a spoofer's
//     guess, RFC 7873, 5.3) and counted, and the query is asked again over
//     TCP (missing), which an off-path spoofer cannot reach, so that a
//     server that turned its cookies off stays reachable. Over TCP or TLS,
//     or from a server that never sent a valid cookie, it is taken, and
//     the server is marked as not speaking cookies (silent): its server
//     cookie is forgotten, and it is sent no cookie for
//     outnet_cookie_silent_ms, so that the same client cookie does not
//     go to a server that ignores it with every query (RFC 9018, 3).
#ifndef LIVE_OUTNET_COOKIES_H
#define LIVE_OUTNET_COOKIES_H

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "live/dns/dns_layout.h"

// The run's secret the client cookies are drawn from: 128 bits, the key
// of SipHash-2-4.
constexpr std::size_t outnet_cookie_secret_size = 16;

// How long a server that answered a cookie without one is sent none, in
// the loop's milliseconds: long enough that a server which ignores
// cookies is not sent one with each query (one in ten minutes), short
// enough that a run of some minutes notices one that turns them on.
constexpr std::uint64_t outnet_cookie_silent_ms = 600000;

// What is known of one server's cookies.
struct outnet_cookie {
    unsigned char client[dns_client_cookie_size]; // ours for this server
    unsigned char server[dns_server_cookie_max];  // its last server cookie, server_len octets
    std::size_t server_len = 0;                   // 0: none held
    std::uint64_t silent_until = 0; // does not speak cookies until then: none sent before
    bool valid_seen = false;        // has sent a valid cookie since it last was silent
};

// SipHash-2-4 of the len octets at `in` under the 16 octets of `key`.
std::uint64_t outnet_siphash24(const unsigned char* key, const unsigned char* in, std::size_t len);

// Draws c's client cookie from the run's secret and the server's family,
// port and address; nothing else known yet.
void outnet_cookie_init(outnet_cookie* c, const unsigned char* secret, const sockaddr* server);

// The COOKIE option's data a query with EDNS sent at `now` carries, into
// out (dns_cookie_max octets of room): the client cookie, then the server
// cookie if one is held. Returns its length; 0 while the server is silent.
std::size_t outnet_cookie_option(const outnet_cookie* c, std::uint64_t now, unsigned char* out);

// What was sent: whether the query carried our COOKIE, over which
// transport, and how many BADCOOKIE replies its serviced query has acted
// on already.
struct outnet_cookie_sent {
    bool cookie;
    bool stream; // over TCP or TLS
    unsigned badcookies;
};

// What the reply carries: its whole RCODE and its first COOKIE option
// (dns_reply_facts's cookie_at and cookie_len; len 0: none).
struct outnet_cookie_reply {
    int rcode;
    const unsigned char* cookie;
    std::size_t len;
};

enum class outnet_cookie_verdict {
    take,        // used as it is; its server cookie, if any, kept
    silent,      // used as it is; the server marked as not speaking cookies
    not_ours,    // dropped and counted: another client cookie
    client_only, // dropped and counted: our client cookie, no server cookie
    missing,     // dropped and counted: none from a server that sends them; asked over TCP
    retry,       // BADCOOKIE: asked once more with the new server cookie
    retry_tcp,   // BADCOOKIE again: asked over TCP with it
    fail,        // BADCOOKIE over TCP: a server failure
};

const char* outnet_cookie_verdict_name(outnet_cookie_verdict v);

// The rules above, for a reply that matched its query (dns_match.h).
outnet_cookie_verdict outnet_cookie_judge(const outnet_cookie_sent& sent,
                                          const outnet_cookie_reply& reply,
                                          const outnet_cookie& known);

// What the verdict teaches of the server, at `now`: the server cookie of
// a reply with our client cookie kept, or the server marked silent.
// Returns 1 when a server cookie is now held that was not, -1 when one
// held is forgotten, 0 otherwise (for the count of servers whose cookie
// is held).
int outnet_cookie_learn(outnet_cookie* c, outnet_cookie_verdict v, const outnet_cookie_reply& reply,
                        std::uint64_t now);

#endif
