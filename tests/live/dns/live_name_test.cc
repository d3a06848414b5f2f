// SPDX-License-Identifier: BSD-2-Clause
// The small rules about names that the live code keeps once
// (live/dns/dns_name.h), against the values of ASCII written out here.
#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>

#include "live/dns/dns_name.h"

namespace {

static_assert(dns_lower('Q') == 'q', "a capital's lower case, at compile time too");

// Every octet: the 26 capitals, 0x41 to 0x5a, become the letters 0x20
// above them; the other 230 are kept, among them the small letters, '@'
// (0x40) and '[' (0x5b) beside the capitals, and the octets above 0x7f,
// which a char holds as negative numbers.
TEST(name_rules, lower_changes_the_capitals_alone)
{
    for (unsigned c = 0; c < 256; ++c) {
        const unsigned want = c >= 0x41 && c <= 0x5a ? c + 0x20 : c;
        EXPECT_EQ(dns_lower(static_cast<unsigned char>(c)), want) << "octet " << c;
        EXPECT_EQ(static_cast<unsigned char>(dns_lower(static_cast<char>(c))), want)
            << "octet " << c << " as a char";
    }
}

// A name of 253 octets, the most (255 on the wire): three labels of 63,
// one of 61, dots between.
const std::string label63(63, 'a');
const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');

struct name_case {
    const char* label;
    std::string text;
    dns_name_fault fault;
    std::size_t at;
    std::size_t octets;
};

void PrintTo(const name_case& c, std::ostream* os)
{
    *os << c.label;
}

class name_rule_test : public ::testing::TestWithParam<name_case> {};

// The fault, where it is (0 when it has no place: none, a long name) and
// the octets of a long label or name (0 for any other fault).

TEST_P(name_rule_test, first_fault)
{
    const name_case& c = GetParam();
    const dns_name_check got = dns_check_name(c.text);
    EXPECT_EQ(static_cast<int>(got.fault), static_cast<int>(c.fault));
    EXPECT_EQ(got.at, c.at);
    EXPECT_EQ(got.octets, c.octets);
}

using f = dns_name_fault;
INSTANTIATE_TEST_SUITE_P(
    names, name_rule_test,
    ::testing::Values(name_case{"root_empty", "", f::none, 0, 0},
                      name_case{"root_dot", ".", f::none, 0, 0},
                      name_case{"one_label", "a", f::none, 0, 0},
                      name_case{"absolute", "q7.example.test.", f::none, 0, 0},
                      name_case{"letters_digits_hyphen_underscore", "_dns._udp.A-1.b_2.TEST",
                                f::none, 0, 0},
                      name_case{"label_of_63", label63 + ".test", f::none, 0, 0},
                      name_case{"name_of_253", name253, f::none, 0, 0},
                      name_case{"name_of_253_absolute", name253 + ".", f::none, 0, 0},
                      name_case{"space", "a b.test", f::octet, 1, 0},
                      name_case{"escaped_dot", "a\\.b.test", f::octet, 1, 0},
                      name_case{"octet_above_0x7f", "caf\xc3\xa9.test", f::octet, 3, 0},
                      name_case{"nul_inside", std::string("a\0b", 3), f::octet, 1, 0},
                      name_case{"dot_first", ".test", f::empty_label, 0, 0},
                      name_case{"two_dots", "a..test", f::empty_label, 2, 0},
                      name_case{"two_dots_last", "a.test..", f::empty_label, 7, 0},
                      name_case{"label_of_64", "x." + label63 + "a.test", f::long_label, 2, 64},
                      // the first fault from the left: the long label before the octet
                      name_case{"long_label_then_octet", label63 + "a.b c", f::long_label, 0, 64},
                      name_case{"name_of_254", name253 + "b", f::long_name, 0, 254},
                      name_case{"name_of_254_absolute", name253 + "b.", f::long_name, 0, 254}),
    [](const ::testing::TestParamInfo<name_case>& p) { return std::string(p.param.label); });

// The rule as its words say it, a label at a time: the name split at its
// dots, each label's octets, then its length, then the name's length.
// dns_check_name takes a faster way for most names; the two must agree.
dns_name_check by_the_words(std::string t)
{
    if (!t.empty() && t.back() == '.')
        t.pop_back();
    if (t.empty())
        return {f::none, 0, 0};
    for (std::size_t start = 0;;) {
        const std::size_t dot = t.find('.', start);
        const std::size_t end = dot == std::string::npos ? t.size() : dot;
        for (std::size_t i = start; i < end; ++i)
            if (!dns_name_octet(static_cast<unsigned char>(t[i])))
                return {f::octet, i, 0};
        if (end == start)
            return {f::empty_label, end, 0};
        if (end - start > 63)
            return {f::long_label, start, end - start};
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    if (t.size() > 253)
        return {f::long_name, 0, t.size()};
    return {f::none, 0, 0};
}

// Random texts, most of them names or near one: labels of 0 to 70 name
// octets (a few of them another octet), 1 to 8 of them, a final dot now
// and then; so that every fault and every length around the limits
// comes up, short names (the common case) most often.
TEST(name_rules, agrees_with_the_rule_label_by_label)
{
    std::mt19937 rng(20270102);
    const std::string octets = "aZ0-_";
    const std::string others = std::string(" \x80\xff@[", 5) + std::string(1, '\0');
    unsigned seen[5] = {};
    for (int n = 0; n < 200000; ++n) {
        std::string t;
        const unsigned labels = 1 + rng() % 8;
        const unsigned longest = rng() % 4 == 0 ? 70 : 12;
        for (unsigned l = 0; l < labels; ++l) {
            if (l != 0)
                t += '.';
            const unsigned length = rng() % (longest + 1);
            for (unsigned i = 0; i < length; ++i)
                t += rng() % 200 == 0 ? others[rng() % others.size()]
                                      : octets[rng() % octets.size()];
        }
        if (rng() % 4 == 0)
            t += '.';
        const dns_name_check want = by_the_words(t);
        const dns_name_check got = dns_check_name(t);
        ASSERT_EQ(static_cast<int>(got.fault), static_cast<int>(want.fault)) << '"' << t << '"';
        ASSERT_EQ(got.at, want.at) << '"' << t << '"';
        ASSERT_EQ(got.octets, want.octets) << '"' << t << '"';
        seen[static_cast<int>(want.fault)]++;
    }
    for (int k = 0; k < 5; ++k)
        EXPECT_GT(seen[k], 100U) << "the draw gave fault " << k << " too seldom to test it";
}

} // namespace
