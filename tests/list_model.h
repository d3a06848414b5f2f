/* SPDX-License-Identifier: BSD-2-Clause */
// A reference model of outbound lists, driven alongside real ones.
//
// A fixed number of lists and of entry slots. A slot is empty, holds a
// spare entry (allocated, linked nowhere) or holds an entry linked into
// one list. Entries are allocated one by one and, when an operation says
// so, released as soon as they are withdrawn, so that AddressSanitizer
// catches any later touch of them by the list.
//
// After every operation the model checks: the stop calls made (how many,
// in which order, with which arguments, and what the list looked like
// during each), every list against its model, every back-link, the stale
// links withdrawn entries must keep, and that qsent and qstate of every
// entry are as the caller set them.
#ifndef TESTS_LIST_MODEL_H
#define TESTS_LIST_MODEL_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "tests/stop_stub.h"

// The operation kinds. Each has one row in model_ops below, in this order.
enum class model_op_kind : std::uint8_t {
    insert,           // link the slot's entry (fresh or spare) into `list`
    remove,           // withdraw the slot's entry from the list holding it
    remove_null,      // outbound_list_remove(list, NULL)
    clear,            // withdraw all of `list`
    clear_stop_frees, // the same, the stop call freeing each entry it is
                      // given: shows that clear reads an entry's next before
                      // its stop call and never touches it after (how it
                      // walks; callers are not promised they may do this)
    init,             // forget the entries of `list` without stopping them
};

// What an operation kind acts on: how random_model_op aims it and which
// operations the exhaustive search tries from a configuration.
enum class model_target : std::uint8_t {
    unlinked_slot, // each slot whose entry is linked nowhere (fresh or spare)
    linked_slot,   // each slot whose entry is linked into the list named
    list,          // the list named; the slot is unused
};

struct model_op_info {
    model_op_kind kind;
    const char* name; // in to_string, so in every failure message
    model_target target;
    bool takes_release; // model_op::release changes what it does
    bool takes_stop;    // model_op::stop changes what it does (linked_slot only)
    unsigned weight;    // how often random_model_op draws it, of model_weight_total
};
inline constexpr unsigned model_weight_total = 1000;

// Every operation kind, once, in model_op_kind's order. The names, the
// random weights, the fuzzer's decoding and the exhaustive search all read
// this table. The row's index is also the kind's code in fuzzer input
// (tests/fuzz/fuzz_ops.h): a new kind goes at the end, and the committed
// corpus, which uses only the codes of these six, keeps its meaning.
inline constexpr model_op_info model_ops[] = {
    {model_op_kind::insert, "insert", model_target::unlinked_slot, false, false, 480},
    {model_op_kind::remove, "remove", model_target::linked_slot, true, true, 420},
    {model_op_kind::remove_null, "remove_null", model_target::list, false, false, 30},
    {model_op_kind::clear, "clear", model_target::list, true, false, 30},
    {model_op_kind::clear_stop_frees, "clear_stop_frees", model_target::list, false, false, 25},
    {model_op_kind::init, "init", model_target::list, true, false, 15},
};
inline constexpr std::size_t model_op_kinds = sizeof model_ops / sizeof model_ops[0];

constexpr bool model_ops_in_order()
{
    unsigned total = 0;
    for (std::size_t i = 0; i < model_op_kinds; ++i) {
        if (static_cast<std::size_t>(model_ops[i].kind) != i)
            return false;
        if (model_ops[i].takes_stop && model_ops[i].target != model_target::linked_slot)
            return false;
        total += model_ops[i].weight;
    }
    return total == model_weight_total;
}
static_assert(model_ops_in_order(),
              "model_ops: one row per kind, in model_op_kind's order; stop behaviours only for "
              "linked slots; weights summing to model_weight_total");

constexpr const model_op_info& model_op_of(model_op_kind k)
{
    return model_ops[static_cast<std::size_t>(k)];
}

// What the stop call made by a remove does to that list before returning.
// Where the behaviour has nothing to act on (no next, no prev, no unlinked
// slot), the stop call does nothing.
enum class model_stop : std::uint8_t {
    plain,         // nothing
    withdraw_next, // outbound_list_remove(list, e->next), its stop plain
    withdraw_prev, // outbound_list_remove(list, e->prev), its stop plain
    insert_fresh,  // insert the lowest unlinked slot's entry at the head
};

struct model_op {
    model_op_kind kind;
    unsigned list;   // taken modulo the number of lists
    unsigned slot;   // taken modulo the number of slots
    bool release;    // free the entries it withdraws once it has returned
                     // (else keep them as spares)
    model_stop stop; // for remove
};

std::string to_string(const model_op& op);

class list_model : private stop_sink {
public:
    list_model(unsigned lists, unsigned slots);
    ~list_model();
    list_model(const list_model&) = delete;
    list_model& operator=(const list_model&) = delete;

    // Applies op to the real lists and to the model. Returns an empty
    // string when everything matched, else what did not. An op that does
    // not apply (insert of a linked slot, remove of an unlinked one) is
    // skipped and reported as such through *applied.
    std::string apply(const model_op& op, bool* applied = nullptr);
    // The same, checking nothing: for replaying operations already checked.
    void replay(const model_op& op);

    unsigned lists() const { return static_cast<unsigned>(lists_.size()); }
    unsigned slots() const { return static_cast<unsigned>(slots_.size()); }
    bool slot_linked(unsigned slot) const { return slots_[slot].list >= 0; }
    // An entry that exists but is linked nowhere (it carries stale links).
    bool slot_spare(unsigned slot) const { return slots_[slot].e != nullptr && !slot_linked(slot); }
    // The model of list l: slot indices, head first.
    const std::deque<unsigned>& list_slots(unsigned l) const { return model_[l]; }
    std::size_t stop_calls() const { return stop_calls_; }

private:
    struct slot {
        outbound_entry* e = nullptr;
        int list = -1;                        // list index, or -1 when not linked
        outbound_entry* stale_next = nullptr; // links e must keep while spare
        outbound_entry* stale_prev = nullptr;
        serviced_query sq{};
        module_qstate qs{};
    };

    void on_stop(serviced_query* sq, void* cb_arg) override;
    void run_stop_behaviour(unsigned s);
    std::string check_all() const;
    std::string check_list(unsigned l) const;
    void withdraw(unsigned s, bool release);

    // One per operation kind; each returns what did not match.
    std::string do_insert(unsigned l, unsigned s);
    std::string do_remove(unsigned s, model_stop stop, bool release);
    std::string do_clear(unsigned l, bool release, bool stop_frees);
    std::string do_init(unsigned l, bool release);

    std::vector<outbound_list> lists_;
    std::vector<std::deque<unsigned>> model_; // slot indices, head first
    std::vector<slot> slots_;
    int generation_ = 0;

    // What the op under way expects of the stop calls.
    struct expected_stop {
        unsigned slot;
        outbound_entry* e;
    };
    std::vector<expected_stop> expected_;
    std::size_t seen_ = 0;
    int watched_list_ = -1; // list to check during each stop call
    bool stop_frees_ = false;
    model_stop pending_stop_ = model_stop::plain; // for the next stop call
    bool release_nested_ = false;                 // release what the stop behaviour withdraws
    bool checking_ = true;
    std::string stop_error_;
    std::size_t stop_calls_ = 0;
};

// A random operation on m, weighted so that lists grow to a few dozen
// entries and drain again, and aimed so that few operations are skipped.
model_op random_model_op(std::mt19937_64& rng, const list_model& m);

#endif
