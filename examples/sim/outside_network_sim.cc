// SPDX-License-Identifier: BSD-2-Clause
#include "examples/sim/outside_network_sim.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// Keeps one record in open for each server and qname pair and lets later askers of the same pair
// join its waiters. Both answering and stopping come here once no waiter remains: a stop does so
// directly, unless an answer is being delivered, in which case outnet_answer does it after its
// loop. The erase destroys the record, so neither sq nor another copy of that pointer may be used
// afterwards.
void end_serviced_query(serviced_query* sq)
{
    outside_network* outnet = sq->outnet;
    if (outnet->trace)
        std::printf("      outnet: serviced query #%llu ends\n",
                    static_cast<unsigned long long>(sq->id));
    outnet->open.erase({sq->server, sq->qname});
}

} // namespace

serviced_query* outnet_serviced_query(outside_network* outnet, const std::string& server,
                                      const std::string& qname, outnet_reply_cb cb, void* cb_arg)
{
    // operator[] makes a null slot for a pair that is not open, which is how a fresh query is told
    // from a shared one.
    std::unique_ptr<serviced_query>& slot = outnet->open[{server, qname}];
    if (slot) {
        outnet->joined++;
    } else {
        slot.reset(new serviced_query{outnet, outnet->next_id++, server, qname, {}, false});
        outnet->started++;
    }
    slot->waiters.push_back({cb, cb_arg});
    return slot.get();
}

void outnet_answer(serviced_query* sq)
{
    // Held while callbacks run: otherwise the last waiter to stop would free sq while this
    // function still uses it.
    sq->delivering = true;
    const std::vector<serviced_query::waiter> waiters = sq->waiters;
    for (const serviced_query::waiter& w : waiters)
        w.cb(sq, w.cb_arg);
    sq->delivering = false;
    if (sq->waiters.empty())
        end_serviced_query(sq);
}

extern "C" void outnet_serviced_query_stop(serviced_query* sq, void* cb_arg)
{
    outside_network* outnet = sq->outnet;
    outnet->stop_calls++;
    auto it =
        std::find_if(sq->waiters.begin(), sq->waiters.end(),
                     [cb_arg](const serviced_query::waiter& w) { return w.cb_arg == cb_arg; });
    if (it == sq->waiters.end()) {
        (void)std::fprintf(stderr, "outnet: stop for a waiter serviced query #%llu does not have\n",
                           static_cast<unsigned long long>(sq->id));
        std::abort();
    }
    sq->waiters.erase(it);
    if (outnet->trace)
        std::printf("      outnet: stop #%llu (%s %s): %zu waiter(s) left\n",
                    static_cast<unsigned long long>(sq->id), sq->server.c_str(), sq->qname.c_str(),
                    sq->waiters.size());
    if (sq->waiters.empty() && !sq->delivering)
        end_serviced_query(sq);
}
