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

enum class model_op_kind : std::uint8_t {
    insert,        // link the slot's entry (fresh or spare) into `list`
    remove,        // withdraw the slot's entry from the list holding it
    remove_null,   // outbound_list_remove(list, NULL)
    clear,         // withdraw all of `list`
    clear_release, // the same, the stop call releasing each entry it is given
    init,          // forget the entries of `list` without stopping them
};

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
    bool release;    // release withdrawn entries afterwards (else keep spare)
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
    std::string do_clear(unsigned l, bool release, bool release_in_stop);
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
    bool release_in_stop_ = false;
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
