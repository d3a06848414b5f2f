// SPDX-License-Identifier: BSD-2-Clause
// The module once more, compiled with OUTBOUND_LIST_HARDENED and its
// functions renamed hardened_outbound_list_*, so that one benchmark run can
// set the hardened build beside the default one.
#define OUTBOUND_LIST_HARDENED 1
#define outbound_list_init hardened_outbound_list_init
#define outbound_list_insert hardened_outbound_list_insert
#define outbound_list_remove hardened_outbound_list_remove
#define outbound_list_clear hardened_outbound_list_clear
#define outbound_list_version hardened_outbound_list_version
#include "services/outbound_list.cc"
