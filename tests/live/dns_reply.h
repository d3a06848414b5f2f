/* SPDX-License-Identifier: BSD-2-Clause */
// The tests' own DNS server side: well-formed replies to the queries the
// live component sends, whatever those carry (an OPT record, a name in
// mixed case). Built with c-ares's record interface where the build has
// it, by hand-written bytes otherwise, so that a reply never depends on
// copying the query's octets.
#ifndef TESTS_LIVE_DNS_REPLY_H
#define TESTS_LIVE_DNS_REPLY_H

#include <vector>

struct reply_shape {
    int rcode = 0;             // read whole: above 15 it needs the OPT record
    int answers = 1;           // address records of the question's type
    bool with_question = true; // the question, as the query has it
    bool with_opt = true;      // an OPT record of 1232, when the query has one
    bool truncated = false;    // TC set
};

// The reply to `query` (one question; perhaps an OPT record): its ID, RD
// and question, QR and RA set, `answers` A or AAAA records for the
// question's name, 127.0.0.1, 127.0.0.2, ... or ::1, ::2, ... Empty when
// the query does not parse.
std::vector<unsigned char> make_reply(const std::vector<unsigned char>& query,
                                      const reply_shape& shape = {});

// Whether a query carries an OPT record and, if so, the payload it
// advertises; 0 without one, -1 when the query does not parse.
int query_udp_size(const std::vector<unsigned char>& query);

#endif
