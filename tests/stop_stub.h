/* SPDX-License-Identifier: BSD-2-Clause */
// The test programs' outside-network component: serviced queries and query
// states the tests can tell apart, and one outnet_serviced_query_stop that
// forwards each call to whichever sink is installed.
#ifndef TESTS_STOP_STUB_H
#define TESTS_STOP_STUB_H

#include "services/outbound_list.h"

struct serviced_query {
    int id;
};

struct module_qstate {
    int id;
};

// Receives the stop calls while installed.
struct stop_sink {
    virtual void on_stop(serviced_query* sq, void* cb_arg) = 0;

protected:
    ~stop_sink() = default;
};

// Installs a sink for the calling thread while it lives, then restores the
// one before it. A stop call with no sink installed aborts the program: the
// list stopped a query when nobody expected it to.
class stop_sink_scope {
public:
    explicit stop_sink_scope(stop_sink* sink);
    ~stop_sink_scope();
    stop_sink_scope(const stop_sink_scope&) = delete;
    stop_sink_scope& operator=(const stop_sink_scope&) = delete;

private:
    stop_sink* saved_;
};

#endif
