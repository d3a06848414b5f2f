/* SPDX-License-Identifier: BSD-2-Clause */
// The table of open serviced queries (outside_network::open): those that
// new waiters may still join, found by their key (query_key).
#ifndef LIVE_OUTNET_QUERIES_H
#define LIVE_OUTNET_QUERIES_H

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "live/outnet/internal.h"

// The key of a serviced query: where it goes and what it asks, the name
// in wire form with its letters in lower case, so that every case of a
// name asks the same question. A name whose wire form would not fit in a
// message, or that has a label longer than a message allows (which no
// query can then carry), has no key, and its serviced query is joined by
// no one.
bool make_key(const sockaddr* server, const char* name, std::size_t name_len, int type,
              query_key* k);

// The key's hash, of which the table's slot is the low bits.
std::uint64_t hash_key(const query_key& k);

// The open record with key k (hash: hash_key(k)), or null.
serviced_query* table_find(const outnet_table& t, const query_key& k, std::uint64_t hash);

// sq joins the table under its key and hash (sq->key, sq->hash), which no
// other record in it has; the table grows as it must.
void table_insert(outnet_table& t, serviced_query* sq);

// sq, in the table, leaves it.
void table_erase(outnet_table& t, const serviced_query* sq);

#endif
