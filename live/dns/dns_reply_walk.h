/* SPDX-License-Identifier: BSD-2-Clause */
// What a reply that matched (dns_match.h) says, read in one walk over its
// header, questions and records, by hand: the same on every c-ares
// release, and without a question too, which is how many servers that do
// not know EDNS answer a query that carries it.
#ifndef EXAMPLES_LIVE_DNS_REPLY_WALK_H
#define EXAMPLES_LIVE_DNS_REPLY_WALK_H

#include <cstddef>

// A message parses when it holds a header, and every question and record
// its counts give, each within the message, each name laid out as a name
// may be (dns_wire.h), and at most one OPT record, in the additional
// section, owned by the root (RFC 6891, 6.1.1), whose first COOKIE option,
// if it has one, is 8 or 16 to 40 octets within its data (RFC 7873, 5.3).
// Octets after the last record are left alone.
struct dns_reply_facts {
    // The header's TC bit: the message may then be cut anywhere after its
    // question, and only the header is to be trusted. False without a
    // header.
    bool truncated;
    // The header's 4 bits of RCODE; -1 without a header.
    int header_rcode;
    // The whole RCODE: the header's 4 bits, and above them the 8 bits of
    // extended RCODE in the OPT record's TTL (RFC 6891, 6.1.3) when there
    // is one, so that BADVERS reads 16. -1 when the message does not parse.
    int rcode;
    // The number of answers of the type asked and class IN owned by the
    // question's name or by the end of a CNAME chain from it (names
    // compared without regard to ASCII case), however many; -1 when the
    // message does not parse, does not hold one question, or a CNAME on
    // that chain has a target that is not laid out as a name may be.
    int addresses;
    // The OPT record's edns-tcp-keepalive timeout (RFC 7828), in units of
    // 100 ms; -1 when there is none, or it does not hold two octets, or
    // the message does not parse.
    int keepalive;
    // The OPT record's first COOKIE option (RFC 7873, 4; later ones are
    // not read): where its data starts in the message and how long it is,
    // the client cookie first; a length of 0 (and an offset of 0) when
    // there is none or the message does not parse.
    std::size_t cookie_at;
    std::size_t cookie_len;
};

// Reads msg in one pass; `type` is the type asked (A, AAAA, ...).
dns_reply_facts dns_read_reply(const unsigned char* msg, std::size_t len, int type);

// dns_read_reply for a message of one question whose caller has found
// already that the question ends at `question_end` (within len).
dns_reply_facts dns_read_reply_after_question(const unsigned char* msg, std::size_t len, int type,
                                              std::size_t question_end);

// dns_read_reply's count of addresses alone.
int dns_count_addresses(const unsigned char* msg, std::size_t len, int type);

#endif
