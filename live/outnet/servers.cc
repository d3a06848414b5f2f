// SPDX-License-Identifier: BSD-2-Clause
#include "live/outnet/servers.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include <uv.h>

#include "live/dns/dns_name.h"
#include "live/outnet/sockaddr_parts.h"

// Turns a server's socket address into text and into its record. A lookup tries by_address first,
// keyed by raw octets, so a server already met costs no formatting. A miss formats the name, takes
// the record from by_server and stores its pointer in by_address, so records in by_server must not
// move.
std::string outnet_server_name(const sockaddr* server)
{
    char host[INET6_ADDRSTRLEN] = "?";
    const sockaddr_parts parts = sockaddr_parts_of(server);
    uv_inet_ntop(parts.family, parts.address, host, sizeof host);
    const std::string port = std::to_string(ntohs(parts.port));
    return parts.family == AF_INET6 ? std::string("[") + host + "]:" + port
                                    : std::string(host) + ":" + port;
}

outnet_server* outnet_server_of(outside_network* outnet, const sockaddr* server)
{
    unsigned char raw[sizeof(sa_family_t) + sizeof(in_port_t) + sizeof(in6_addr)];
    std::size_t n = 0;
    std::memcpy(raw, &server->sa_family, sizeof(sa_family_t));
    n += sizeof(sa_family_t);
    const sockaddr_parts parts = sockaddr_parts_of(server);
    std::memcpy(raw + n, &parts.port, sizeof parts.port);
    sockaddr_copy_address(raw + n + sizeof parts.port, parts);
    n += sizeof parts.port + parts.address_size;
    // Built with an explicit length because the octets may include zeros; with a two-octet family,
    // 8 octets for IPv4 and 20 for IPv6.
    std::string key(reinterpret_cast<const char*>(raw), n);
    const auto at = outnet->by_address.find(key);
    if (at != outnet->by_address.end())
        return at->second;
    std::string name = outnet_server_name(server);
    outnet_server* per = &outnet->by_server[name];
    // Moved only now, since the line above still needed name as the map's key.
    per->name = std::move(name);
    outnet_cookie_init(&per->cookie, outnet->cookie_secret, server);
    outnet->by_address.emplace(std::move(key), per);
    return per;
}

std::string key_text(const serviced_query* sq)
{
    std::string name = sq->question.name;
    // Lowers a copy, so the query's own name keeps its case.
    std::transform(name.begin(), name.end(), name.begin(), [](char c) { return dns_lower(c); });
    return outnet_server_name(reinterpret_cast<const sockaddr*>(&sq->server)) + " " + name + " " +
           std::to_string(sq->question.type);
}
