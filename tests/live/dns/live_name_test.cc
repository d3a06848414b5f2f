// SPDX-License-Identifier: BSD-2-Clause
// The small rules about names that the live code keeps once
// (live/dns/dns_name.h), against the values of ASCII written out here.
#include <gtest/gtest.h>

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

} // namespace
