/* SPDX-License-Identifier: BSD-2-Clause */
// An IPv4 or IPv6 socket address taken apart in one place: how long its
// record is, its port and its address, so that a caller reads them without
// a switch on the family of its own. The live code makes no other family:
// any family but AF_INET6 is read as AF_INET.
#ifndef LIVE_OUTNET_SOCKADDR_PARTS_H
#define LIVE_OUTNET_SOCKADDR_PARTS_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

struct sockaddr_parts {
    int family;               // AF_INET or AF_INET6
    socklen_t length;         // of the record: sizeof(sockaddr_in) or sizeof(sockaddr_in6)
    in_port_t port;           // in network order
    const void* address;      // the in_addr or in6_addr inside the record, in network order
    std::size_t address_size; // 4 or 16 octets
};

inline sockaddr_parts sockaddr_parts_of(const sockaddr* a)
{
    if (a->sa_family == AF_INET6) {
        const auto* a6 = reinterpret_cast<const sockaddr_in6*>(a);
        return {AF_INET6, sizeof *a6, a6->sin6_port, &a6->sin6_addr, sizeof a6->sin6_addr};
    }
    const auto* a4 = reinterpret_cast<const sockaddr_in*>(a);
    return {AF_INET, sizeof *a4, a4->sin_port, &a4->sin_addr, sizeof a4->sin_addr};
}

// The copies of a record and of its address, by the family: each a copy
// of a constant size, which the compiler makes a few moves, where a copy
// by a length read at run time is a call to memcpy (on every ask).
inline void sockaddr_copy(sockaddr_storage* to, const sockaddr* from)
{
    if (from->sa_family == AF_INET6)
        std::memcpy(to, from, sizeof(sockaddr_in6));
    else
        std::memcpy(to, from, sizeof(sockaddr_in));
}

// Copies p's address_size octets of address to `to`.
inline void sockaddr_copy_address(void* to, const sockaddr_parts& p)
{
    if (p.family == AF_INET6)
        std::memcpy(to, p.address, sizeof(in6_addr));
    else
        std::memcpy(to, p.address, sizeof(in_addr));
}

#endif
