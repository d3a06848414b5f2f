/* SPDX-License-Identifier: BSD-2-Clause */
/* Links the installed library from C, through pkg-config (the module
 * OUTBOUND_LIST_PACKAGE names), with its own stop call. */
#include "services/outbound_list.h"

#include <stdio.h>
#include <string.h>

#ifndef OUTBOUND_LIST_PACKAGE
/* The fallback name appears only in the success message; no check depends on it. */
#define OUTBOUND_LIST_PACKAGE "outbound_list"
#endif

struct serviced_query {
    int id;
};

/* Sum of the ids of the stopped queries, not a count of calls. With ids 1 and 10 the sum shows
   which entry was missed or stopped twice: 1 or 10 for a miss, 12 or 21 for a repeat. */
static int stops;

void outnet_serviced_query_stop(struct serviced_query* sq, void* cb_arg)
{
    (void)cb_arg;
    stops += sq->id;
}

int main(void)
{
    struct serviced_query sq[2] = {{1}, {10}};
    struct outbound_entry e[2] = {{0}};
    struct outbound_list list;
    char header[32];
    outbound_list_init(&list);
    e[0].qsent = &sq[0];
    e[1].qsent = &sq[1];
    outbound_list_insert(&list, &e[0]);
    outbound_list_insert(&list, &e[1]);
    /* Removing NULL must add nothing to the sum; both entries are still linked after it. */
    outbound_list_remove(&list, NULL);
    outbound_list_remove(&list, &e[0]);
    outbound_list_clear(&list);
    /* 11 is 1 from the remove of e[0] plus 10 from the clear, which must find only e[1] left. */
    if (stops != 11 || list.first != NULL) {
        printf("consumer (C): wrong stop calls\n");
        return 1;
    }
    /* header, library and (given by the build) the pkg-config file agree */
    if (snprintf(header, sizeof header, "%d.%d.%d", OUTBOUND_LIST_VERSION_MAJOR,
                 OUTBOUND_LIST_VERSION_MINOR, OUTBOUND_LIST_VERSION_PATCH) >= (int)sizeof header ||
        strcmp(header, outbound_list_version()) != 0 ||
        strcmp(header, OUTBOUND_LIST_PACKAGE_VERSION) != 0) {
        printf("consumer (C): header %s, library %s, pkg-config %s\n", header,
               outbound_list_version(), OUTBOUND_LIST_PACKAGE_VERSION);
        return 1;
    }
    printf("consumer (C): pkg-config %s %s works\n", OUTBOUND_LIST_PACKAGE,
           outbound_list_version());
    return 0;
}
