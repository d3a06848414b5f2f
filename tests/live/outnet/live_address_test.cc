// SPDX-License-Identifier: BSD-2-Clause
// A socket address taken apart (live/outnet/sockaddr_parts.h), and the
// server's name written from its parts, against records made here with
// the C library and lengths written out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "live/outnet/outside_network_live.h"
#include "live/outnet/sockaddr_parts.h"

namespace {

struct address_case {
    const char* label;
    int family; // of the record: AF_INET, AF_INET6 or AF_UNSPEC
    const char* text;
    unsigned port;
    int read_as;     // the family it is read as
    unsigned length; // of the record on Linux
    std::vector<unsigned char> octets;
    const char* name; // outnet_server_name's
};

void PrintTo(const address_case& c, std::ostream* os)
{
    *os << c.label;
}

class address_test : public ::testing::TestWithParam<address_case> {};

// The record made, then read: the family, the length, the port in network
// order and the address octets, pointed at inside the record itself.
TEST_P(address_test, parts_and_name)
{
    const address_case& c = GetParam();
    sockaddr_storage ss{};
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (c.family == AF_INET6) {
        ASSERT_EQ(inet_pton(AF_INET6, c.text, &a6->sin6_addr), 1);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<std::uint16_t>(c.port));
    } else {
        ASSERT_EQ(inet_pton(AF_INET, c.text, &a4->sin_addr), 1);
        a4->sin_family = static_cast<sa_family_t>(c.family);
        a4->sin_port = htons(static_cast<std::uint16_t>(c.port));
    }
    const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
    const sockaddr_parts at = sockaddr_parts_of(sa);
    EXPECT_EQ(at.family, c.read_as);
    EXPECT_EQ(at.length, c.length);
    EXPECT_EQ(ntohs(at.port), c.port);
    ASSERT_EQ(at.address_size, c.octets.size());
    const auto* first = static_cast<const unsigned char*>(at.address);
    const auto* record = reinterpret_cast<const unsigned char*>(&ss);
    EXPECT_GE(first, record);
    EXPECT_LE(first + at.address_size, record + c.length);
    EXPECT_EQ(std::vector<unsigned char>(first, first + at.address_size), c.octets);
    EXPECT_EQ(outnet_server_name(sa), c.name);
}

INSTANTIATE_TEST_SUITE_P(
    families, address_test,
    ::testing::Values(
        address_case{"ipv4", AF_INET, "127.0.0.1", 53, AF_INET, 16, {127, 0, 0, 1}, "127.0.0.1:53"},
        address_case{"ipv4_highest_port",
                     AF_INET,
                     "127.255.255.254",
                     65535,
                     AF_INET,
                     16,
                     {127, 255, 255, 254},
                     "127.255.255.254:65535"},
        address_case{"ipv6",
                     AF_INET6,
                     "::1",
                     5300,
                     AF_INET6,
                     28,
                     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
                     "[::1]:5300"},
        address_case{"ipv4_mapped_ipv6",
                     AF_INET6,
                     "::ffff:127.0.0.1",
                     1,
                     AF_INET6,
                     28,
                     {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1},
                     "[::ffff:127.0.0.1]:1"},
        // No family set: read as IPv4, as the component's key always has.
        address_case{"unspec_as_ipv4",
                     AF_UNSPEC,
                     "127.0.0.2",
                     8,
                     AF_INET,
                     16,
                     {127, 0, 0, 2},
                     "127.0.0.2:8"}),
    [](const ::testing::TestParamInfo<address_case>& p) { return std::string(p.param.label); });

} // namespace
