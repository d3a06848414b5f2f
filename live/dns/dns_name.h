/* SPDX-License-Identifier: BSD-2-Clause */
// The small rules about names that the live code keeps once: the case of
// ASCII letters, which a DNS name compares without (RFC 4343).
#ifndef LIVE_DNS_DNS_NAME_H
#define LIVE_DNS_DNS_NAME_H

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

#endif
