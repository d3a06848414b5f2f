/* SPDX-License-Identifier: BSD-2-Clause */
/* A C11 caller: the header compiles as C, the records are plain structs
 * laid out as the contract says, and the operations link with C linkage.
 * Exits 0 when all is well. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "services/outbound_list.h"

/* The layout callers and the shared library agree on. */
_Static_assert(offsetof(struct outbound_entry, next) == 0, "next comes first");
_Static_assert(offsetof(struct outbound_entry, prev) == sizeof(void*), "then prev");
_Static_assert(offsetof(struct outbound_entry, qsent) == 2 * sizeof(void*), "then qsent");
_Static_assert(offsetof(struct outbound_entry, qstate) == 3 * sizeof(void*), "then qstate");
_Static_assert(sizeof(struct outbound_entry) == 4 * sizeof(void*), "an entry is four pointers");
_Static_assert(sizeof(struct outbound_list) == sizeof(void*), "a list is one pointer");

struct serviced_query {
    int id;
};

static void* stopped[4];
static int nstopped;

void outnet_serviced_query_stop(struct serviced_query* sq, void* cb_arg)
{
    (void)sq;
    if (nstopped < 4)
        stopped[nstopped] = cb_arg;
    nstopped++;
}

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            (void)fprintf(stderr, "%s:%d: %s failed\n", __FILE__, __LINE__, #cond);                \
            return 1;                                                                              \
        }                                                                                          \
    } while (0)

int main(void)
{
    struct serviced_query sq[3] = {{1}, {2}, {3}};
    struct outbound_entry e[3] = {
        {NULL, NULL, &sq[0], NULL}, {NULL, NULL, &sq[1], NULL}, {NULL, NULL, &sq[2], NULL}};
    struct outbound_list list;
    char version[32];
    int i;

    outbound_list_init(&list);
    for (i = 0; i < 3; i++)
        outbound_list_insert(&list, &e[i]);
    CHECK(list.first == &e[2] && e[2].next == &e[1] && e[1].next == &e[0]);

    outbound_list_remove(&list, &e[1]);
    outbound_list_remove(&list, NULL);
    CHECK(nstopped == 1 && stopped[0] == &e[1]);
    CHECK(list.first == &e[2] && e[2].next == &e[0] && e[0].prev == &e[2]);

    outbound_list_clear(&list);
    CHECK(nstopped == 3 && stopped[1] == &e[2] && stopped[2] == &e[0]);
    CHECK(list.first == NULL);

    /* the version the library was built as, the header's here */
    CHECK(snprintf(version, sizeof version, "%d.%d.%d", OUTBOUND_LIST_VERSION_MAJOR,
                   OUTBOUND_LIST_VERSION_MINOR, OUTBOUND_LIST_VERSION_PATCH) < (int)sizeof version);
    CHECK(strcmp(outbound_list_version(), version) == 0);
    return puts("c caller: ok") < 0;
}
