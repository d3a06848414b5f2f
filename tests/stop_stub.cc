// SPDX-License-Identifier: BSD-2-Clause
#include "tests/stop_stub.h"

#include <cstdio>
#include <cstdlib>

namespace {
// One per thread, so that threads with lists of their own each have
// their own sink.
thread_local stop_sink* current_sink = nullptr;
} // namespace

stop_sink_scope::stop_sink_scope(stop_sink* sink) : saved_(current_sink)
{
    current_sink = sink;
}

stop_sink_scope::~stop_sink_scope()
{
    current_sink = saved_;
}

extern "C" void outnet_serviced_query_stop(serviced_query* sq, void* cb_arg)
{
    if (current_sink == nullptr) {
        (void)std::fprintf(stderr, "outnet_serviced_query_stop(%p, %p) with no sink installed\n",
                           static_cast<void*>(sq), cb_arg);
        std::abort();
    }
    current_sink->on_stop(sq, cb_arg);
}
