/* SPDX-License-Identifier: BSD-2-Clause */
// The same bookkeeping done several ways. Each variant has a name, an
// entry record holding qsent and qstate, a list record, and init / insert /
// remove / clear with the outbound list's meaning: remove and clear stop
// the entry's serviced query (while it is still linked), clear newest
// first. all_variants at the end lists them once for every driver.
#ifndef BENCH_VARIANTS_H
#define BENCH_VARIANTS_H

#include <sys/queue.h>

#include <list>

#include <boost/intrusive/list.hpp>

#include "services/outbound_list.h"

// The module as a caller gets it: the library's functions, out of line
// unless the build uses link-time optimisation.
struct outbound_variant {
    static constexpr const char* name = "outbound_list";
    using entry = outbound_entry;
    using list = outbound_list;
    static void init(list& l) { outbound_list_init(&l); }
    static void insert(list& l, entry& e) { outbound_list_insert(&l, &e); }
    static void remove(list& l, entry& e) { outbound_list_remove(&l, &e); }
    static void clear(list& l) { outbound_list_clear(&l); }
};

// The same with the link checks of OUTBOUND_LIST_HARDENED, made in this
// release build too (bench/hardened_list.cc).
extern "C" {
void hardened_outbound_list_init(outbound_list* list);
void hardened_outbound_list_insert(outbound_list* list, outbound_entry* e);
void hardened_outbound_list_remove(outbound_list* list, outbound_entry* e);
void hardened_outbound_list_clear(outbound_list* list);
}

struct hardened_variant {
    static constexpr const char* name = "outbound_hardened";
    using entry = outbound_entry;
    using list = outbound_list;
    static void init(list& l) { hardened_outbound_list_init(&l); }
    static void insert(list& l, entry& e) { hardened_outbound_list_insert(&l, &e); }
    static void remove(list& l, entry& e) { hardened_outbound_list_remove(&l, &e); }
    static void clear(list& l) { hardened_outbound_list_clear(&l); }
};

// The floor: BSD's LIST_* macros, inline. LIST_REMOVE needs no head and
// no branch on the head, so no doubly linked list does less.
struct floor_entry {
    LIST_ENTRY(floor_entry) link;
    serviced_query* qsent;
    module_qstate* qstate;
};
LIST_HEAD(floor_head, floor_entry);

struct floor_variant {
    static constexpr const char* name = "sys_queue";
    using entry = floor_entry;
    using list = floor_head;
    static void init(list& l) { LIST_INIT(&l); }
    static void insert(list& l, entry& e) { LIST_INSERT_HEAD(&l, &e, link); }
    static void remove(list&, entry& e)
    {
        outnet_serviced_query_stop(e.qsent, &e);
        LIST_REMOVE(&e, link);
    }
    static void clear(list& l)
    {
        entry* e = LIST_FIRST(&l);
        while (e != nullptr) {
            entry* next = LIST_NEXT(e, link);
            outnet_serviced_query_stop(e->qsent, e);
            e = next;
        }
        LIST_INIT(&l);
    }
};

// Boost.Intrusive's list, normal link mode (no safe-mode or auto-unlink
// bookkeeping), its default options otherwise.
struct boost_entry
    : boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::normal_link>> {
    serviced_query* qsent;
    module_qstate* qstate;
};

struct boost_variant {
    static constexpr const char* name = "boost_intrusive";
    using entry = boost_entry;
    using list = boost::intrusive::list<boost_entry>;
    static void init(list& l) { l.clear(); }
    static void insert(list& l, entry& e) { l.push_front(e); }
    static void remove(list& l, entry& e)
    {
        outnet_serviced_query_stop(e.qsent, &e);
        l.erase(l.iterator_to(e));
    }
    static void clear(list& l)
    {
        l.clear_and_dispose([](entry* e) { outnet_serviced_query_stop(e->qsent, e); });
    }
};

// What one writes without an intrusive list: std::list of entry pointers,
// each entry keeping its iterator for removal. Allocates a node per insert.
struct std_entry {
    serviced_query* qsent;
    module_qstate* qstate;
    std::list<std_entry*>::iterator it;
};

struct std_variant {
    static constexpr const char* name = "std_list";
    using entry = std_entry;
    using list = std::list<std_entry*>;
    static void init(list& l) { l.clear(); }
    static void insert(list& l, entry& e)
    {
        l.push_front(&e);
        e.it = l.begin();
    }
    static void remove(list& l, entry& e)
    {
        outnet_serviced_query_stop(e.qsent, &e);
        l.erase(e.it);
    }
    static void clear(list& l)
    {
        for (entry* e : l)
            outnet_serviced_query_stop(e->qsent, e);
        l.clear();
    }
};

// Every variant, once, in the order the drivers run and report them: the
// benchmarks register each, instr_count runs one by its name and prints
// the names for instr_count.sh. The first is the floor that the ratios
// are taken to.
template <class... V>
struct variant_list {
    // Calls f(V{}) for each variant, in order.
    template <class F>
    static void each(F&& f)
    {
        (f(V{}), ...);
    }
};
using all_variants =
    variant_list<floor_variant, outbound_variant, hardened_variant, boost_variant, std_variant>;

#endif
