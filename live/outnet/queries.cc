// SPDX-License-Identifier: BSD-2-Clause
#include "live/outnet/queries.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "live/dns/dns_layout.h"
#include "live/dns/dns_name.h"
#include "live/outnet/sockaddr_parts.h"

namespace {

bool same_key(const query_key& a, const query_key& b)
{
    return a.name_len == b.name_len &&
           std::memcmp(&a, &b, offsetof(query_key, name) + a.name_len) == 0;
}

// The open table: linear probing, at most half full, a removal shifting
// back the records after it that would otherwise be cut off from their
// home slot.
std::size_t home_of(const outnet_table& t, std::uint64_t hash)
{
    return static_cast<std::size_t>(hash) & (t.slots.size() - 1);
}

void table_place(outnet_table& t, serviced_query* sq)
{
    const std::size_t mask = t.slots.size() - 1;
    std::size_t i = home_of(t, sq->hash);
    while (t.slots[i] != nullptr)
        i = (i + 1) & mask;
    t.slots[i] = sq;
}

} // namespace

bool make_key(const sockaddr* server, const char* name, std::size_t name_len, int type,
              query_key* k)
{
    std::memset(k, 0, offsetof(query_key, name));
    const sockaddr_parts parts = sockaddr_parts_of(server);
    k->family = static_cast<std::uint16_t>(parts.family);
    std::memcpy(k->addr, parts.address, parts.address_size);
    k->port = parts.port;
    k->type = type;
    // Each label as its length and its octets, then the root label; no
    // label for an empty name. Two names have the same wire form here
    // exactly when they are the same but for the case of ASCII letters.
    // A label's length is written at its end, where the octets before
    // it are counted.
    std::size_t out = 0;
    if (name_len != 0) {
        // Its labels' lengths and octets and the root label: name_len + 2.
        if (name_len + 2 > dns_max_name)
            return false;
        std::size_t label = out++; // where the length of the label under way goes
        // Writes the length of the label under way, if a label may be as long.
        const auto end_label = [k, &out, &label] {
            const std::size_t length = out - label - 1;
            k->name[label] = static_cast<unsigned char>(length);
            return length <= dns_max_label;
        };
        for (std::size_t i = 0; i < name_len; ++i) {
            const auto c = static_cast<unsigned char>(name[i]);
            if (c == '.') {
                if (!end_label())
                    return false;
                label = out++;
                continue;
            }
            k->name[out++] = dns_lower(c);
        }
        if (!end_label())
            return false;
    }
    k->name[out++] = 0;
    k->name_len = static_cast<std::uint16_t>(out);
    return true;
}

// The key's octets in use, eight at a time (the last word padded with
// zeros), each multiplied in and folded, then mixed so that the low bits
// (the slot) depend on all of them.
std::uint64_t hash_key(const query_key& k)
{
    std::uint64_t h = 0xcbf29ce484222325u;
    const auto* p = reinterpret_cast<const unsigned char*>(&k);
    const std::size_t n = offsetof(query_key, name) + k.name_len;
    const auto fold = [&h](std::uint64_t w) {
        h = (h ^ w) * 0x9e3779b97f4a7c15u;
        h ^= h >> 32;
    };
    std::size_t i = 0;
    for (; i + sizeof(std::uint64_t) <= n; i += sizeof(std::uint64_t)) {
        std::uint64_t w;
        std::memcpy(&w, p + i, sizeof w);
        fold(w);
    }
    if (i < n) {
        std::uint64_t w = 0;
        for (std::size_t j = i; j < n; ++j)
            w = w << 8 | p[j];
        fold(w);
    }
    h ^= h >> 29;
    h *= 0xbf58476d1ce4e5b9u;
    h ^= h >> 32;
    return h;
}

serviced_query* table_find(const outnet_table& t, const query_key& k, std::uint64_t hash)
{
    if (t.slots.empty())
        return nullptr;
    const std::size_t mask = t.slots.size() - 1;
    for (std::size_t i = home_of(t, hash);; i = (i + 1) & mask) {
        serviced_query* sq = t.slots[i];
        if (sq == nullptr)
            return nullptr;
        if (sq->hash == hash && same_key(sq->key, k))
            return sq;
    }
}

void table_insert(outnet_table& t, serviced_query* sq)
{
    if ((t.used + 1) * 2 > t.slots.size()) {
        std::vector<serviced_query*> old(std::max<std::size_t>(64, t.slots.size() * 2), nullptr);
        old.swap(t.slots);
        for (serviced_query* x : old)
            if (x != nullptr)
                table_place(t, x);
    }
    table_place(t, sq);
    t.used++;
}

void table_erase(outnet_table& t, const serviced_query* sq)
{
    const std::size_t mask = t.slots.size() - 1;
    std::size_t hole = home_of(t, sq->hash);
    while (t.slots[hole] != sq)
        hole = (hole + 1) & mask;
    for (std::size_t j = (hole + 1) & mask; t.slots[j] != nullptr; j = (j + 1) & mask) {
        // The record at j may fill the hole when its home is not in the
        // (cyclic) run from just after the hole up to j.
        const std::size_t home = home_of(t, t.slots[j]->hash);
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            t.slots[hole] = t.slots[j];
            hole = j;
        }
    }
    t.slots[hole] = nullptr;
    t.used--;
}
