/* SPDX-License-Identifier: BSD-2-Clause */
// Hostile datagrams against the live example's message code (the match
// rule, the walk of a reply: RCODE, TC and the address count; the query
// writer), checked against a reading of the message of its own, written
// from RFC 1035 and RFC 6891 alone.
#ifndef TESTS_FUZZ_DATAGRAM_ORACLE_H
#define TESTS_FUZZ_DATAGRAM_ORACLE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "live/dns/dns_query.h"

struct oracle_header {
    unsigned id;
    unsigned flags; // QR, opcode, AA, TC, RD, RA, Z, RCODE
    unsigned qdcount;
    unsigned ancount;
};

// The first question, at offset 12: its name as labels (octets as they
// are, root is none), its type and class.
struct oracle_question {
    std::vector<std::string> labels;
    unsigned type;
    unsigned klass;
};

// False when msg is shorter than a header.
bool oracle_read_header(const std::uint8_t* msg, std::size_t len, oracle_header* h);

// False unless the name at offset 12 decodes: labels of 1 to 63 octets,
// ending in the root label, through any number of compression pointers
// (to any offset inside msg past the header, none visited twice), at most
// 255 octets in all; and its type and class follow inside msg.
bool oracle_read_question(const std::uint8_t* msg, std::size_t len, oracle_question* q);

// False unless msg decodes whole: the header, QDCOUNT questions and the
// records of the three sections after them, each name decoding as above
// and each record's data inside msg, and at most one OPT record, in the
// additional section, owned by the root (RFC 6891, 6.1.1). Octets after
// the last record are allowed. `rcode` is then the whole RCODE: the
// header's 4 bits, and the OPT record's extended RCODE above them.
bool oracle_read_message(const std::uint8_t* msg, std::size_t len, int* rcode);

// Whether q asks what `asked` does: the same labels, compared without
// regard to ASCII case (or, with `exact_case`, octet for octet), the same
// type and class. `asked.name` is plain: labels of letters, digits, '-'
// and '_' joined by dots, no trailing dot.
bool oracle_same_question(const oracle_question& q, const dns_question& asked,
                          bool exact_case = false);

// One fuzz input, taken apart: a selector octet, a parameter octet, then
// the datagram. Selector bits 0-1 choose the question asked:
//   0  the datagram's own question (as the oracle reads it), with the case
//      of its letters changed by the parameter's bits
//   1  the same with its type (or, parameter bit 7 set, its class) changed
//   2  the same with one letter or digit of its name changed, or (bit 7
//      set) its first label dropped
//   3  one of a few fixed questions, by selector bits 2-3
// (0 to 2 fall back to 3 when the datagram's question does not decode or
// is not plain). The ID asked is the datagram's own, or (selector bit 6
// set) the next one.
struct datagram_case {
    const std::uint8_t* msg;
    std::size_t len;
    std::uint16_t id;
    dns_question asked;
};

// False when the input is too short to hold a selector and a parameter.
bool datagram_case_of(const std::uint8_t* data, std::size_t size, datagram_case* c);

// Runs everything that reads a reply datagram on one fuzz input and checks
// it against the oracle: dns_match never accepts (verdict reply) a
// datagram the oracle cannot read (its question; without TC, the whole
// message), nor one with another ID, QR clear, another opcode, not one
// question (but for a whole RCODE of FORMERR with none), or another
// question than the one asked, its name in the very case asked;
// it says wrong_case only for the question asked in another case, and
// too_short exactly when the datagram is shorter than a header;
// dns_read_reply reads the header's RCODE and TC, a whole RCODE (if any)
// only of a message the oracle reads whole, and the oracle's, and nothing
// without a header;
// dns_count_addresses gives -1 or a count no larger than ANCOUNT, and -1
// for a datagram shorter than a header; and the query dns_make_query
// writes for the question
// asked reads back, by the oracle, as that question, and is not taken for
// its own reply. Empty when all of that holds, else what did not.
std::string check_datagram(const std::uint8_t* data, std::size_t size);

#endif
