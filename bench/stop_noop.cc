// SPDX-License-Identifier: BSD-2-Clause
// The stop call every benchmark variant makes: it does nothing, and it is
// compiled apart (never with link-time optimisation) so that no variant can
// see through it. What is measured is the bookkeeping around it.
#include "services/outside_network.h"

extern "C" void outnet_serviced_query_stop(serviced_query* sq, void* cb_arg)
{
    (void)sq;
    (void)cb_arg;
}
