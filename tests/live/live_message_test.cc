// The live component's messages as bytes on the wire: the queries it
// writes, the truncated reply it must still recognise, and which answers
// count as addresses. Written out by hand, so that they hold whichever
// c-ares interface the build found.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "examples/live/dns_match.h"

namespace {

using bytes = std::vector<unsigned char>;

constexpr std::uint16_t kId = 0x5a17;

// A name in labels, ending with the root label.
bytes wire_name(const std::string& name)
{
    bytes out;
    std::size_t start = 0;
    while (start < name.size()) {
        std::size_t dot = name.find('.', start);
        if (dot == std::string::npos)
            dot = name.size();
        out.push_back(static_cast<unsigned char>(dot - start));
        out.insert(out.end(), name.begin() + static_cast<long>(start),
                   name.begin() + static_cast<long>(dot));
        start = dot + 1;
    }
    out.push_back(0);
    return out;
}

bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes u16(unsigned v)
{
    return {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
}

// A header with this ID, flags word and counts.
bytes header(unsigned flags, unsigned qd, unsigned an)
{
    return cat({u16(kId), u16(flags), u16(qd), u16(an), u16(0), u16(0)});
}

bytes question(const std::string& name, unsigned type)
{
    return cat({wire_name(name), u16(type), u16(1)});
}

// A resource record; owner {0xc0, 12} points at the question's name.
bytes rr(const bytes& owner, unsigned type, unsigned klass, const bytes& rdata)
{
    return cat({owner,
                u16(type),
                u16(klass),
                {0, 0, 0, 60},
                u16(static_cast<unsigned>(rdata.size())),
                rdata});
}

const bytes at_question{0xc0, 12};
const bytes loopback4{127, 0, 0, 1};
const bytes loopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};

struct query_case {
    const char* name;
    dns_question q;
    // Empty where the name cannot be encoded: the writer must then return no octets at all, not a
    // partial message.
    bytes want;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failure would show the struct's raw bytes instead of the case's name.
void PrintTo(const query_case& c, std::ostream* os)
{
    *os << c.name;
}

class query_test : public ::testing::TestWithParam<query_case> {};

// RD set, opcode QUERY, one question, nothing else: no EDNS record.
TEST_P(query_test, bytes_on_the_wire)
{
    const query_case& c = GetParam();
    EXPECT_EQ(dns_make_query(c.q, kId), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    names, query_test,
    ::testing::Values(query_case{"a",
                                 {"q7.example.test", 1, 1},
                                 cat({header(0x0100, 1, 0), question("q7.example.test", 1)})},
                      query_case{"aaaa",
                                 {"q7.example.test", 28, 1},
                                 cat({header(0x0100, 1, 0), question("q7.example.test", 28)})},
                      query_case{"case_kept",
                                 {"Q7.Example.TEST", 1, 1},
                                 cat({header(0x0100, 1, 0), question("Q7.Example.TEST", 1)})},
                      query_case{
                          "label_of_64_refused", {std::string(64, 'x') + ".test", 1, 1}, {}}),
    [](const ::testing::TestParamInfo<query_case>& p) { return std::string(p.param.name); });

// A reply with TC set may stop anywhere after its question: it is still
// the reply, and it says it is truncated, before anything parses it.
TEST(truncated_reply, cut_in_the_middle_of_a_record_is_still_the_reply)
{
    const dns_question q{"q7.example.test", 1, 1};
    bytes m = cat({header(0x8300, 1, 2), question(q.name, 1), rr(at_question, 1, 1, loopback4),
                   rr(at_question, 1, 1, loopback4)});
    m.resize(m.size() - 7);
    EXPECT_EQ(dns_match(m.data(), m.size(), kId, q), dns_verdict::reply);
    EXPECT_TRUE(dns_truncated(m.data()));
    EXPECT_EQ(dns_rcode(m.data()), 0);
}

TEST(reply_header, rcode_and_tc_by_field)
{
    const bytes nxdomain = header(0x8183, 1, 0);
    EXPECT_EQ(dns_rcode(nxdomain.data()), 3);
    EXPECT_FALSE(dns_truncated(nxdomain.data()));
    const bytes servfail_tc = header(0x8382, 1, 0);
    EXPECT_EQ(dns_rcode(servfail_tc.data()), 2);
    EXPECT_TRUE(dns_truncated(servfail_tc.data()));
}

struct count_case {
    const char* name;
    int type; // asked and counted
    // The header's answer count is taken from this vector's size, so count and content agree in
    // each row.
    std::vector<bytes> answers;
    int want;
};

void PrintTo(const count_case& c, std::ostream* os)
{
    *os << c.name;
}

class count_test : public ::testing::TestWithParam<count_case> {};

TEST_P(count_test, addresses)
{
    const count_case& c = GetParam();
    bytes m = cat({header(0x8180, 1, static_cast<unsigned>(c.answers.size())),
                   question("q7.example.test", static_cast<unsigned>(c.type))});
    for (const bytes& a : c.answers)
        m.insert(m.end(), a.begin(), a.end());
    EXPECT_EQ(dns_count_addresses(m.data(), m.size(), c.type), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    answers, count_test,
    ::testing::Values(
        count_case{
            "aaaa", 28, {rr(at_question, 28, 1, loopback6), rr(at_question, 28, 1, loopback6)}, 2},
        count_case{"a_in_reply_to_aaaa", 28, {rr(at_question, 1, 1, loopback4)}, 0},
        count_case{"other_class", 1, {rr(at_question, 1, 3, loopback4)}, 0},
        count_case{"other_owner", 1, {rr(wire_name("q8.example.test"), 1, 1, loopback4)}, 0},
        count_case{
            "owner_in_other_case", 1, {rr(wire_name("Q7.EXAMPLE.test"), 1, 1, loopback4)}, 1},
        count_case{"through_a_cname",
                   1,
                   {rr(at_question, 5, 1, wire_name("alias.example.test")),
                    rr(wire_name("alias.example.test"), 1, 1, loopback4)},
                   1},
        count_case{"cname_only", 1, {rr(at_question, 5, 1, wire_name("alias.example.test"))}, 0}),
    [](const ::testing::TestParamInfo<count_case>& p) { return std::string(p.param.name); });

} // namespace
