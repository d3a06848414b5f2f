/* SPDX-License-Identifier: BSD-2-Clause */
// Which datagrams are the reply to a query: the match rule of the live
// outside-network component, apart from any socket so that it can be
// tested as a table. What a reply says is dns_reply_walk.h's.
#ifndef EXAMPLES_LIVE_DNS_MATCH_H
#define EXAMPLES_LIVE_DNS_MATCH_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "live/dns/dns_query.h"
#include "live/dns/dns_reply_walk.h"

// What a datagram is, seen from one query.
enum class dns_verdict {
    reply,          // the reply: same ID, QR set, the same one question
                    // (or a FORMERR without a question)
    too_short,      // shorter than a DNS header
    wrong_id,       // another query's ID
    not_a_response, // QR clear, or not a standard query
    wrong_question, // another name, type or class, or two questions or more
    wrong_case,     // the name asked, but its letters in another case
    malformed,      // the question does not parse; no question but for a
                    // FORMERR; without TC, the rest does not parse
};

const char* dns_verdict_name(dns_verdict v);

// Classifies msg against the query with this ID and question. Reads the
// header's ID, flags and counts by hand, the question's name through
// c-ares once it is laid out as a name may be (dns_wire.h), and the rest
// with dns_read_reply. A server that cannot parse a query may answer
// FORMERR without echoing the question (servers that do not know EDNS
// often do): with the right ID and QR set, and a whole RCODE (header and
// OPT together) of FORMERR, that is the reply too; any other message
// without a question is malformed. A reply with TC set may be cut
// anywhere after its question, so nothing past the question is read for
// it; any other reply must parse whole.
dns_verdict dns_match(const unsigned char* msg, std::size_t len, std::uint16_t id,
                      const dns_question& q);

// Whether c-ares writes `name` octet for octet and expands it back the
// same: a name by dns_check_name's rule (dns_name.h) without a last dot,
// which c-ares writes as the root label and which the expanded text lacks.
bool dns_plain_name(const std::string& name);

// dns_match, and for a reply what dns_read_reply(msg, len, q.type) says,
// in *facts: the reply is walked once for both. `sent` is the question's
// name as the query carries it (sent_len octets, no pointer), given only
// where dns_plain_name(q.name) holds (the caller's check, made once for
// the messages of a query), or null; with it, the name is compared in
// wire form, octet by octet, without expanding the reply's: the same
// verdict as dns_match's, which compares the expanded text.
dns_verdict dns_match_reply(const unsigned char* msg, std::size_t len, std::uint16_t id,
                            const dns_question& q, const unsigned char* sent, std::size_t sent_len,
                            dns_reply_facts* facts);

#endif
