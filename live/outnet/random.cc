// SPDX-License-Identifier: BSD-2-Clause
#include "live/outnet/random.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "live/dns/dns_query.h"

// Hands out random octets from a buffer that getrandom refills when it is used up. A request may
// drain the rest of one filling and go on into the next, so its length is not bound by the
// buffer's. The ID functions draw through here and share the buffer's position, which moves past
// whatever was copied.
void random_bytes(outnet_random* random, void* out, std::size_t len)
{
    outnet_random& r = *random;
    auto* to = static_cast<unsigned char*>(out);
    while (len > 0) {
        if (r.at == sizeof r.octets) {
            std::size_t have = 0;
            while (have < sizeof r.octets) {
                // A call may give fewer octets than asked for, so the loop goes on from what it
                // has; a signal's interruption is simply retried.
                const ssize_t n = getrandom(r.octets + have, sizeof r.octets - have, 0);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    std::perror("getrandom");
                    std::abort();
                }
                have += static_cast<std::size_t>(n);
            }
            r.at = 0;
        }
        const std::size_t n = std::min(len, sizeof r.octets - r.at);
        std::memcpy(to, r.octets + r.at, n);
        r.at += n;
        to += n;
        len -= n;
    }
}

std::uint16_t random_id(outnet_random* random)
{
    std::uint16_t id = 0;
    random_bytes(random, &id, sizeof id);
    return id;
}

std::uint16_t random_id_and_case(outnet_random* random, std::string* name)
{
    unsigned char octets[sizeof(std::uint16_t) + 32];
    // One bit per character, rounded up to whole octets: 11 characters take 2, and the 32 at most
    // cover 256.
    const std::size_t bits =
        std::min(sizeof octets - sizeof(std::uint16_t), (name->size() + 7) / 8);
    random_bytes(random, octets, sizeof(std::uint16_t) + bits);
    dns_mix_case(name, octets + sizeof(std::uint16_t), bits);
    std::uint16_t id = 0;
    std::memcpy(&id, octets, sizeof id);
    return id;
}
