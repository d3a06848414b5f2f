// SPDX-License-Identifier: BSD-2-Clause
// Replays every input of the datagram fuzzer's corpus (seeds and the
// regression cases of what it found) against the oracle, and checks the
// verdict the seeds were written for.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "live/dns/dns_match.h"
#include "live/dns/dns_reply_walk.h"
#include "tests/fuzz/datagram_oracle.h"

namespace {

std::vector<std::uint8_t> read_input(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(datagram_corpus, every_input_holds_against_the_oracle)
{
    std::size_t inputs = 0;
    for (const auto& f : std::filesystem::directory_iterator(OUTBOUND_LIVE_DATAGRAM_CORPUS)) {
        if (!f.is_regular_file())
            continue;
        const std::vector<std::uint8_t> bytes = read_input(f.path());
        EXPECT_EQ(check_datagram(bytes.data(), bytes.size()), "") << f.path();
        ++inputs;
    }
    EXPECT_GT(inputs, 0u) << "empty corpus at " << OUTBOUND_LIVE_DATAGRAM_CORPUS;
}

constexpr int not_counted = -2;

struct seed {
    const char* file;
    dns_verdict verdict;
    int addresses; // by dns_count_addresses, for the type asked
    bool truncated;
};

const seed seeds[] = {
    {"good_reply", dns_verdict::reply, 1, false},
    {"case_flipped", dns_verdict::wrong_case, 1, false}, // good_reply, asked in another case
    {"compressed_reply", dns_verdict::reply, 2, false},  // a CNAME, then two AAAA by pointers
    // The question's name points forward, which no name may: c-ares
    // releases differ on it, the match rule refuses it on all of them, and
    // a datagram it refuses is never counted, so the count is not checked.
    {"question_pointer", dns_verdict::malformed, not_counted, false},
    {"truncated_reply", dns_verdict::reply, 0, true},
    {"other_type", dns_verdict::wrong_question, 0, false},
    {"other_name", dns_verdict::wrong_question, 0, false},
    // No question, and no FORMERR: malformed, whatever else it holds.
    {"header_only", dns_verdict::malformed, -1, false},
    // No question, a FORMERR in the header, but an OPT whose extended
    // RCODE makes the whole RCODE 17.
    {"rcode17_no_question", dns_verdict::malformed, not_counted, false},
    // The question's name ends in a pointer to offset 4, QDCOUNT's high
    // octet: into the header, no prior occurrence of a name.
    {"header_pointer", dns_verdict::malformed, not_counted, false},
    // An OPT in the answer section (RFC 6891, 6.1.1: additional only).
    {"opt_in_answer", dns_verdict::malformed, -1, false},
    // FORMERR without the question, as servers without EDNS answer: the
    // reply, whose RCODE is read and whose answers are never counted.
    {"formerr_no_question", dns_verdict::reply, not_counted, false},
    {"reflected_query", dns_verdict::not_a_response, 0, false},
    {"wrong_id", dns_verdict::wrong_id, 1, false},
    {"pointer_loop", dns_verdict::malformed, -1, false},
};

TEST(datagram_corpus, each_seed_gets_the_verdict_it_was_written_for)
{
    for (const seed& s : seeds) {
        SCOPED_TRACE(s.file);
        const std::vector<std::uint8_t> bytes =
            read_input(std::filesystem::path(OUTBOUND_LIVE_DATAGRAM_CORPUS) / s.file);
        datagram_case c{};
        ASSERT_TRUE(datagram_case_of(bytes.data(), bytes.size(), &c));
        EXPECT_EQ(dns_verdict_name(dns_match(c.msg, c.len, c.id, c.asked)),
                  std::string(dns_verdict_name(s.verdict)));
        if (s.addresses != not_counted) {
            EXPECT_EQ(dns_count_addresses(c.msg, c.len, c.asked.type), s.addresses);
        }
        EXPECT_EQ(dns_read_reply(c.msg, c.len, c.asked.type).truncated, s.truncated);
    }
}

} // namespace
