/* SPDX-License-Identifier: BSD-2-Clause */
// The table of open serviced queries (outside_network::open): those that
// new waiters may still join, found by their key (query_key).
#ifndef LIVE_OUTNET_QUERIES_H
#define LIVE_OUTNET_QUERIES_H

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "live/dns/dns_layout.h"
#include "live/dns/dns_name.h"
#include "live/outnet/internal.h"
#include "live/outnet/sockaddr_parts.h"

// The lookups an ask makes, inline here so that outnet_serviced_query
// takes them in line, as it did when one file held the component.

inline bool same_key(const query_key& a, const query_key& b)
{
    return a.name_len == b.name_len &&
           std::memcmp(&a, &b, offsetof(query_key, name) + a.name_len) == 0;
}

// The open table: linear probing, at most half full, a removal shifting
// back the records after it that would otherwise be cut off from their
// home slot.
inline std::size_t home_of(const outnet_table& t, std::uint64_t hash)
{
    return static_cast<std::size_t>(hash) & (t.slots.size() - 1);
}

// The key of a serviced query: where it goes and what it asks, the name
// in wire form with its letters in lower case, so that every case of a
// name asks the same question. A name whose wire form would not fit in a
// message, or that has a label longer than a message allows (which no
// query can then carry), has no key, and its serviced query is joined by
// no one.
inline bool make_key(const sockaddr* server, const char* name, std::size_t name_len, int type,
                     query_key* k)
{
    std::memset(k, 0, offsetof(query_key, name));
    const sockaddr_parts parts = sockaddr_parts_of(server);
    k->family = static_cast<std::uint16_t>(parts.family);
    sockaddr_copy_address(k->addr, parts);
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
inline std::uint64_t hash_key(const query_key& k)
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

// The open record with key k (hash: hash_key(k)), or null.
inline serviced_query* table_find(const outnet_table& t, const query_key& k, std::uint64_t hash)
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

// sq joins the table under its key and hash (sq->key, sq->hash), which no
// other record in it has; the table grows as it must.
void table_insert(outnet_table& t, serviced_query* sq);

// sq, in the table, leaves it.
void table_erase(outnet_table& t, const serviced_query* sq);

#endif
