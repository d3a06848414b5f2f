/* SPDX-License-Identifier: BSD-2-Clause */
// The live tests' DNS messages, octet by octet: the pieces of a message
// (names, header, question, records, the OPT record, compression pointers,
// the TCP length), a query read back into its fields, and a server's reply
// to a query. Written from RFC 1035 and RFC 6891 with their own literal
// values, apart from the component's message code, so that the tests
// check that code rather than share it. A reply is built afresh from the
// fields read out of the query, never by copying the query's octets: a
// query written wrong then gets no reply that hides it.
#ifndef TESTS_LIVE_WIRE_H
#define TESTS_LIVE_WIRE_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

using bytes = std::vector<unsigned char>;

bytes u16(unsigned v);
bytes cat(std::initializer_list<bytes> parts);

// A name in labels, ending with the root label ("" is the root alone).
bytes wire_name(const std::string& name);

// A compression pointer to `offset`; at_question points at the question's
// name, right after the header. (Inline, so that other files' constants
// made of it are made after it.)
bytes pointer(std::size_t offset);
inline const bytes at_question{0xc0, 12};

// A header: ID, the flags word, then the four counts in their order on
// the wire (questions, answers, authority, additional). The flags word,
// high bit first: QR | opcode (4) | AA | TC | RD | RA | Z AD CD | RCODE (4).
bytes header(std::uint16_t id, unsigned flags, unsigned qd, unsigned an, unsigned ns = 0,
             unsigned ar = 0);

bytes question(const std::string& name, unsigned type, unsigned klass = 1);

// A resource record with a TTL of 60.
bytes rr(const bytes& owner, unsigned type, unsigned klass, const bytes& rdata);

// An OPT record (RFC 6891, 6.1.2): the root as its name, type 41, the
// payload size in the class field, the extended RCODE, version 0 and no
// flags in the TTL.
bytes opt(unsigned udp_size, unsigned extended_rcode, const bytes& rdata = {});

// A message with its two-octet length in front, as TCP carries it.
bytes framed(const bytes& m);

inline const bytes loopback4{127, 0, 0, 1};
inline const bytes loopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

// The i-th address a reply holds, from 0: 127.0.0.1, 127.0.0.2, ... for
// type A (1), ::1, ::2, ... for any other type.
bytes nth_address(unsigned type, unsigned i);

std::uint16_t id_of(const bytes& m);

// A query read back: its header's ID and flags, the one question (its name
// in the case it was sent, labels joined by dots, no trailing dot), and
// the OPT record after it, if any.
struct wire_query {
    std::uint16_t id = 0;
    unsigned flags = 0;
    std::string name;
    unsigned type = 0;
    unsigned klass = 0;
    std::size_t question_end = 0; // the offset after QCLASS
    int udp_size = 0;             // the OPT record's payload size; 0 without one
    bool keepalive_asked = false; // the OPT record holds an empty edns-tcp-keepalive
    bool dnssec_ok = false;       // the OPT record has DO set (RFC 3225)
};

// False unless m is a header and one question in plain labels, followed by
// nothing or by one OPT record that ends the message, its options whole.
bool read_query(const bytes& m, wire_query* q);

// The question's name (empty when m does not read as a query).
std::string name_of(const bytes& m);

// The payload size a query advertises in its OPT record; 0 without one,
// -1 when the query does not read.
int query_udp_size(const bytes& query);

struct reply_shape {
    int rcode = 0;             // whole: above 15 it needs the OPT record
    int answers = 1;           // address records of the question's type
    bool with_question = true; // the question, as the query asked it
    bool with_opt = true;      // an OPT record of 1232, when the query has one
    bool truncated = false;    // TC set
    std::size_t pad = 0;       // an additional record of type NULL, this many octets of data
};

// The reply to `query`: its ID and RD, QR and RA set, the question, then
// `answers` records of the question's type for its name (pointers to the
// question's name when the question is there), nth_address(type, 0), ...;
// then the pad record and the OPT record, if any. Empty when the query
// does not read.
bytes make_reply(const bytes& query, const reply_shape& shape = {});

// The data of the first COOKIE option (code 10, RFC 7873) in a query's
// OPT record; empty without one, or when the query does not read.
bytes query_cookie(const bytes& query);

// m, a message without an OPT record, with one added at its end (a
// payload of 1232, ARCOUNT counting it) that holds the upper bits of the
// whole `rcode` (the header's 4 are the caller's) and, unless `cookie` is
// empty, a COOKIE option of those octets.
bytes with_cookie(bytes m, const bytes& cookie, unsigned rcode = 0);

// m with the case of each letter of its question's name turned; the first
// letter alone with `first_only`.
bytes case_turned(bytes m, bool first_only = false);

#endif
