/* SPDX-License-Identifier: BSD-2-Clause */
// The servers the component sends to, by address and port: their names
// (outnet_server_name, in outside_network_live.h) and their records
// (server_record.h).
#ifndef LIVE_OUTNET_SERVERS_H
#define LIVE_OUTNET_SERVERS_H

#include <sys/socket.h>

#include <string>

#include "live/outnet/internal.h"

// The key as text, for a message: the server as outnet_server_name
// writes it, the name in lower case, the type.
std::string key_text(const serviced_query* sq);

#endif
