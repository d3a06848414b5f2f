/* SPDX-License-Identifier: BSD-2-Clause */
// The small rules about names that the live code keeps once: the case of
// ASCII letters, which a DNS name compares without (RFC 4343), and which
// text is a name the live code asks.
#ifndef LIVE_DNS_DNS_NAME_H
#define LIVE_DNS_DNS_NAME_H

#include <cstddef>
#include <string_view>

// c in lower case when it is an ASCII capital, 'A' to 'Z'; any other
// octet as it is (no locale, no octet above 0x7f).
constexpr unsigned char dns_lower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

constexpr char dns_lower(char c)
{
    return static_cast<char>(dns_lower(static_cast<unsigned char>(c)));
}

// Whether c may be in a label of a name: a letter, a digit, '-' or '_'
// (the octets that c-ares writes as they are, by value).
constexpr bool dns_name_octet(unsigned char c)
{
    const unsigned char lower = dns_lower(c);
    return (lower >= 'a' && lower <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The longest name as text, without its final dot: 255 octets on the wire
// (dns_max_name) less its first length octet and its root label.
constexpr std::size_t dns_max_name_text = 253;

// What keeps a text from being a name.
enum class dns_name_fault {
    none,
    octet,       // an octet that dns_name_octet refuses, at `at`
    empty_label, // a dot first, or two in a row, at `at`
    long_label,  // a label of `octets`, over dns_max_label, at `at`
    long_name,   // `octets` without the final dot, over dns_max_name_text
};

struct dns_name_check {
    dns_name_fault fault;
    std::size_t at;     // where the fault is in the text
    std::size_t octets; // of the long label or the long name
};

// The one rule for a name that the live code asks, written as text:
// labels of letters, digits, '-' and '_', each of 1 to dns_max_label
// octets, separated by dots, at most dns_max_name_text octets without one
// optional final dot; "" and "." are the root. The first fault from the
// left, then the name's length, or none. A site that needs more (the zone leaves room for the
// labels put before it) checks that beside it.
dns_name_check dns_check_name(std::string_view name);

#endif
