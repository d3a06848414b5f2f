/* SPDX-License-Identifier: BSD-2-Clause */
// The servers the component sends to, by address and port: their names
// (outnet_server_name, in outside_network_live.h) and their records
// (server_record.h).
#ifndef LIVE_OUTNET_SERVERS_H
#define LIVE_OUTNET_SERVERS_H

#include <sys/socket.h>

#include <string>

#include "live/outnet/internal.h"

// The server's record in outnet->by_server, found by its address and port
// in binary; made, its name formatted, when the first query goes to it.
outnet_server* server_record(outside_network* outnet, const sockaddr* server);

// The key as text, for a message: address#port name type.
std::string key_text(const serviced_query* sq);

#endif
