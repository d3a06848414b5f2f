/* SPDX-License-Identifier: BSD-2-Clause */
// A stand-in outside-network component for the demo: serviced queries to
// upstream addresses, nothing on the wire. A serviced query is shared by
// every waiter that asks the same question of the same server; the
// component knows each waiter by its cb_arg. Stopping a waiter removes it,
// and a serviced query with no waiter left ends.
#ifndef EXAMPLES_SIM_OUTSIDE_NETWORK_SIM_H
#define EXAMPLES_SIM_OUTSIDE_NETWORK_SIM_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "services/outside_network.h"

struct outside_network;

// Called with the answer; cb_arg is the waiter's own.
using outnet_reply_cb = void (*)(serviced_query* sq, void* cb_arg);

struct serviced_query {
    outside_network* outnet;
    std::uint64_t id;
    std::string server;
    std::string qname;
    struct waiter {
        outnet_reply_cb cb;
        void* cb_arg;
    };
    std::vector<waiter> waiters;
    bool delivering; // answering its waiters: ends after, not during
};

struct outside_network {
    std::map<std::pair<std::string, std::string>, std::unique_ptr<serviced_query>> open;
    std::uint64_t next_id = 1;
    std::uint64_t started = 0;    // serviced queries made
    std::uint64_t joined = 0;     // waiters that joined an open one
    std::uint64_t stop_calls = 0; // outnet_serviced_query_stop calls
    bool trace = false;           // print each stop and end
};

// Asks qname of server for the waiter cb_arg; returns the serviced query,
// new or shared.
serviced_query* outnet_serviced_query(outside_network* outnet, const std::string& server,
                                      const std::string& qname, outnet_reply_cb cb, void* cb_arg);

// The answer of sq arrives: every waiter's callback runs once. A waiter is
// expected to stop its interest from inside the callback; sq ends after
// delivery when no waiter is left.
void outnet_answer(serviced_query* sq);

#endif
