/* SPDX-License-Identifier: BSD-2-Clause */
// The component's record of each server it sends to, one per address and
// port (several servers on 127.0.0.1 each have their own), made with the
// first serviced query to it and kept for the component's life, so that
// the records take memory in proportion to the servers asked. Every
// serviced query points at its server's record (serviced_query::upstream)
// from its making to its release; what the component learns of a server
// is kept here, beside its counts.
#ifndef LIVE_OUTNET_SERVER_RECORD_H
#define LIVE_OUTNET_SERVER_RECORD_H

#include <cstdint>
#include <string>

// One server's serviced queries: made, and ended by an answer (NOERROR or
// NXDOMAIN), by a timeout, or by a failure (a server failure or a socket
// error). The rest were withdrawn before they ended.
struct outnet_server_counters {
    std::uint64_t serviced = 0;
    std::uint64_t replies = 0;
    std::uint64_t timeouts = 0;
    std::uint64_t failures = 0;
};

// A server's record, in outside_network::by_server under its name and
// found by its address in binary through outside_network::by_address.
struct outnet_server {
    std::string name; // outnet_server_name
    outnet_server_counters count;
};

#endif
