// SPDX-License-Identifier: BSD-2-Clause
#include "live/dns/dns_wire.h"

#include "live/dns/dns_layout.h"
#include "live/dns/dns_name.h"

namespace {

bool is_pointer(unsigned octet)
{
    return (octet & dns_label_kind_mask) == dns_label_pointer;
}

std::size_t pointer_target(const unsigned char* p)
{
    return (p[0] & ~dns_label_kind_mask) << 8 | p[1];
}

// The first label of the laid-out name at msg + at, past any pointers.
std::size_t first_label(const unsigned char* msg, std::size_t at)
{
    while (is_pointer(msg[at]))
        at = pointer_target(msg + at);
    return at;
}

} // namespace

std::size_t dns_name_length(const unsigned char* msg, std::size_t len, std::size_t at)
{
    std::size_t p = at;
    std::size_t lowest = p;
    std::size_t end = 0;    // just past the first pointer, once there is one
    std::size_t octets = 0; // of the name spelled out, root label included
    for (;;) {
        if (p >= len)
            return 0;
        const unsigned c = msg[p];
        if (is_pointer(c)) {
            if (p + 1 >= len)
                return 0;
            const std::size_t target = pointer_target(msg + p);
            if (target >= lowest || target < dns_header_size)
                return 0;
            if (end == 0)
                end = p + 2;
            lowest = p = target;
        } else if ((c & dns_label_kind_mask) != 0) {
            return 0; // the two reserved label kinds
        } else {
            octets += 1 + c;
            if (octets > dns_max_name)
                return 0;
            if (c == 0)
                return (end == 0 ? p + 1 : end) - at;
            p += 1 + c;
        }
    }
}

bool dns_is_root(const unsigned char* msg, std::size_t at)
{
    return msg[first_label(msg, at)] == 0;
}

bool dns_same_name(const unsigned char* msg, std::size_t a, std::size_t b)
{
    for (;;) {
        a = first_label(msg, a);
        b = first_label(msg, b);
        if (a == b)
            return true; // the same octets from here: a pointer to the other, say
        const unsigned n = msg[a];
        if (msg[b] != n)
            return false;
        if (n == 0)
            return true;
        for (unsigned i = 1; i <= n; ++i)
            if (dns_lower(msg[a + i]) != dns_lower(msg[b + i]))
                return false;
        a += 1 + n;
        b += 1 + n;
    }
}
