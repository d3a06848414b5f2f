// SPDX-License-Identifier: BSD-2-Clause
#include "tests/list_model.h"

#include <algorithm>

#include "tests/list_walk.h"

namespace {

// Applies each operation both to real lists and to deques of slot indices, then compares the two.
// apply resets the per-operation state and dispatches to a do_ method; do_remove and do_clear
// queue the stop calls they expect before they call the list. Those stop calls arrive in on_stop
// while the list function is still running; it matches them in order against expected_ and, for a
// remove, may change the same list through a nested do_insert or do_remove. A mismatch found there
// waits in stop_error_ until apply has control again.
const char* stop_name(model_stop s)
{
    switch (s) {
    case model_stop::plain: return "";
    case model_stop::withdraw_next: return ", stop withdraws next";
    case model_stop::withdraw_prev: return ", stop withdraws prev";
    case model_stop::insert_fresh: return ", stop inserts";
    }
    return "?";
}

// Links no entry ever has: insert must overwrite them.
outbound_entry* poison()
{
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a poison value, never followed
    return reinterpret_cast<outbound_entry*>(static_cast<std::uintptr_t>(0xdead0001));
}

} // namespace

std::string to_string(const model_op& op)
{
    // The stop behaviour is named just for kinds that use it, while release is printed whenever it
    // is set.
    const model_op_info& info = model_op_of(op.kind);
    return std::string(info.name) + "(list " + std::to_string(op.list) + ", slot " +
           std::to_string(op.slot) + (info.takes_stop ? stop_name(op.stop) : "") +
           (op.release ? ", release)" : ")");
}

// Slots start empty; do_insert allocates an entry when its slot has none.
list_model::list_model(unsigned lists, unsigned slots) : lists_(lists), model_(lists), slots_(slots)
{
    for (outbound_list& l : lists_)
        outbound_list_init(&l);
}

list_model::~list_model()
{
    // Frees linked and spare entries alike without withdrawing them, so no stop calls result;
    // deleting the null of an empty slot does nothing.
    for (const slot& s : slots_)
        delete s.e;
}

// Updates the slot alone. The caller takes s out of model_, and must be done reading the entry if
// release is set.
void list_model::withdraw(unsigned s, bool release)
{
    slot& sl = slots_[s];
    sl.list = -1;
    if (sl.e == nullptr) // released by its stop call already
        return;
    if (release) {
        delete sl.e;
        sl.e = nullptr;
    } else {
        // These may point at entries that have since been released, so check_all compares them but
        // never follows them.
        sl.stale_next = sl.e->next;
        sl.stale_prev = sl.e->prev;
    }
}

void list_model::on_stop(serviced_query* sq, void* cb_arg)
{
    ++stop_calls_;
    // seen_ moves on before any behaviour runs, because a nested remove makes its own stop call:
    // the outer call takes expected_[0], the nested one expected_[1].
    std::size_t n = seen_++;
    // The first error is kept; later stop calls are still counted but do nothing else.
    if (!stop_error_.empty())
        return;
    if (n >= expected_.size()) {
        stop_error_ = "unexpected stop call #" + std::to_string(n + 1);
        return;
    }
    const expected_stop want = expected_[n];
    const slot& sl = slots_[want.slot];
    if (cb_arg != want.e || sq != &sl.sq) {
        stop_error_ = "stop call #" + std::to_string(n + 1) + " for the wrong entry (wanted slot " +
                      std::to_string(want.slot) + ")";
        return;
    }
    if (stop_frees_) {
        // The walk must not touch the entry once it has been stopped.
        delete slots_[want.slot].e;
        // The null tells withdraw and check_all that the entry is gone. model_ goes on naming the
        // slot until do_clear empties it.
        slots_[want.slot].e = nullptr;
        return;
    }
    // The slot is still in model_ at this point, since do_remove and do_clear take slots out only
    // after the list function returns. A stop call that frees entries has returned above, as freed
    // entries cannot be walked.
    if (watched_list_ >= 0 && checking_) {
        // While a stop call runs, the list is still exactly as before.
        std::string err = check_list(static_cast<unsigned>(watched_list_));
        if (!err.empty()) {
            stop_error_ = "during stop call #" + std::to_string(n + 1) + ": " + err;
            return;
        }
    }
    run_stop_behaviour(want.slot);
}

// The stop call of remove(slot s) changes the list that holds s.
void list_model::run_stop_behaviour(unsigned s)
{
    const model_stop stop = pending_stop_;
    pending_stop_ = model_stop::plain; // the nested stop call is plain
    if (stop == model_stop::plain)
        return;
    const unsigned home = static_cast<unsigned>(slots_[s].list);
    std::deque<unsigned>& m = model_[home];
    // With [7, 4, 2] and s = 4, withdraw_next removes slot 2 and withdraw_prev slot 7. The nested
    // operation changes this deque, so the iterator must not be used after it.
    const auto at = std::find(m.begin(), m.end(), s);
    std::string err;
    if (stop == model_stop::withdraw_next && at + 1 != m.end()) {
        err = do_remove(*(at + 1), model_stop::plain, release_nested_);
    } else if (stop == model_stop::withdraw_prev && at != m.begin()) {
        err = do_remove(*(at - 1), model_stop::plain, release_nested_);
    } else if (stop == model_stop::insert_fresh) {
        // Slot s itself is never picked: it counts as linked until withdraw runs.
        for (unsigned f = 0; f < slots(); ++f) {
            if (!slot_linked(f)) {
                err = do_insert(home, f);
                break;
            }
        }
    }
    if (!err.empty() && stop_error_.empty())
        stop_error_ = "inside the stop call: " + err;
}

std::string list_model::check_list(unsigned l) const
{
    std::string err;
    std::vector<outbound_entry*> got = list_walk(lists_[l], &err);
    if (!err.empty())
        return "list " + std::to_string(l) + ": " + err;
    const std::deque<unsigned>& want = model_[l];
    // Equal sizes let the loop below use one index for both.
    if (got.size() != want.size())
        return "list " + std::to_string(l) + ": " + std::to_string(got.size()) +
               " entries, model has " + std::to_string(want.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i] != slots_[want[i]].e)
            return "list " + std::to_string(l) + ": entry " + std::to_string(i) + " is not slot " +
                   std::to_string(want[i]);
    return {};
}

std::string list_model::check_all() const
{
    for (unsigned l = 0; l < lists(); ++l) {
        std::string err = check_list(l);
        if (!err.empty())
            return err;
    }
    // Covers what the list walks cannot see: the caller's own fields in each entry, and the links
    // of spares, which no list reaches.
    for (unsigned s = 0; s < slots(); ++s) {
        const slot& sl = slots_[s];
        if (sl.e == nullptr)
            continue;
        if (sl.e->qsent != &sl.sq || sl.e->qstate != &sl.qs)
            return "slot " + std::to_string(s) + ": qsent or qstate changed";
        if (sl.list < 0 && (sl.e->next != sl.stale_next || sl.e->prev != sl.stale_prev))
            return "slot " + std::to_string(s) + ": a withdrawn entry's links changed";
    }
    return {};
}

std::string list_model::do_insert(unsigned l, unsigned s)
{
    // The slot must not be linked already; apply and run_stop_behaviour both check this first. A
    // spare goes in with its stale links, a fresh entry with poison ones.
    slot& sl = slots_[s];
    if (sl.e == nullptr) {
        sl.e = new outbound_entry{poison(), poison(), &sl.sq, &sl.qs};
        // The number changes with each allocation, not with each insert, so a spare keeps its id
        // when it is linked again.
        sl.sq.id = sl.qs.id = ++generation_;
    }
    outbound_list_insert(&lists_[l], sl.e);
    sl.list = static_cast<int>(l);
    // Insertion is at the head: slot 5 into [3, 1] gives [5, 3, 1].
    model_[l].push_front(s);
    return {};
}

// Withdraws slot s from the list holding it, whatever list the op named:
// the list given to remove must be the one holding the entry.
std::string list_model::do_remove(unsigned s, model_stop stop, bool release)
{
    // The slot must be linked, as a list of -1 would turn into a huge index here.
    const unsigned home = static_cast<unsigned>(slots_[s].list);
    outbound_entry* e = slots_[s].e;
    // Queued before the call, because the stop call comes from inside outbound_list_remove.
    expected_.push_back({s, e});
    watched_list_ = static_cast<int>(home);
    pending_stop_ = stop;
    release_nested_ = release;
    outbound_list_remove(&lists_[home], e);
    // e's neighbours when its stop call returned: the model has taken in
    // whatever that call did.
    std::deque<unsigned>& m = model_[home];
    // Looked up only now, since the stop call may have changed the deque. Removing slot 4 from [7,
    // 4, 2] with withdraw_next leaves [7, 4], so next must be null and prev slot 7's entry.
    const auto at = std::find(m.begin(), m.end(), s);
    outbound_entry* want_next = at + 1 == m.end() ? nullptr : slots_[*(at + 1)].e;
    outbound_entry* want_prev = at == m.begin() ? nullptr : slots_[*(at - 1)].e;
    m.erase(at);
    if (e->next != want_next || e->prev != want_prev)
        return "remove changed the removed entry's own links";
    // Must follow the link check, because it may delete e.
    withdraw(s, release);
    return {};
}

std::string list_model::do_clear(unsigned l, bool release, bool stop_frees)
{
    stop_frees_ = stop_frees;
    const std::deque<unsigned>& m = model_[l];
    std::vector<outbound_entry*> want_next;
    for (std::size_t i = 0; i < m.size(); ++i) {
        // Stop calls are expected head first, one for each entry.
        expected_.push_back({m[i], slots_[m[i]].e});
        want_next.push_back(i + 1 < m.size() ? slots_[m[i + 1]].e : nullptr);
    }
    watched_list_ = static_cast<int>(l);
    outbound_list_clear(&lists_[l]);
    // expected_ and want_next match index for index: apply emptied expected_, and pending_stop_ is
    // plain during a clear, so no nested operation adds to it.
    for (std::size_t i = 0; i < expected_.size(); ++i) {
        const unsigned v = expected_[i].slot;
        // The previous entry may already have been deleted by withdraw, so its address is taken
        // from expected_ and only compared. From [5, 3, 1], slot 3's entry must still point at
        // those of slots 1 and 5.
        if (!stop_frees && (slots_[v].e->next != want_next[i] ||
                            slots_[v].e->prev != (i == 0 ? nullptr : expected_[i - 1].e)))
            return "clear changed an entry's links";
        withdraw(v, release);
    }
    model_[l].clear();
    return {};
}

std::string list_model::do_init(unsigned l, bool release)
{
    // Nothing is queued in expected_, so a stop call made here is reported as unexpected.
    outbound_list_init(&lists_[l]);
    // The forgotten entries become spares, or are released, with the links they had in the list.
    for (unsigned v : model_[l])
        withdraw(v, release);
    model_[l].clear();
    return {};
}

std::string list_model::apply(const model_op& op, bool* applied)
{
    const unsigned l = op.list % lists();
    const unsigned s = op.slot % slots();
    // Left over from the previous operation, these would make its stop calls count towards this
    // one.
    expected_.clear();
    seen_ = 0;
    watched_list_ = -1;
    stop_frees_ = false;
    pending_stop_ = model_stop::plain;
    release_nested_ = false;
    stop_error_.clear();
    bool did = true;
    std::string err;
    {
        stop_sink_scope scope(this);
        switch (op.kind) {
        case model_op_kind::insert:
            // A skipped operation expects no stop calls, and the final checks still run after it.
            did = !slot_linked(s);
            if (did)
                err = do_insert(l, s);
            break;
        case model_op_kind::remove:
            did = slot_linked(s);
            if (did)
                err = do_remove(s, op.stop, op.release);
            break;
        case model_op_kind::remove_null: outbound_list_remove(&lists_[l], nullptr); break;
        case model_op_kind::clear: err = do_clear(l, op.release, false); break;
        case model_op_kind::clear_stop_frees: err = do_clear(l, op.release, true); break;
        case model_op_kind::init: err = do_init(l, op.release); break;
        }
    }
    if (applied != nullptr)
        *applied = did;
    if (!err.empty())
        return err;
    if (!stop_error_.empty())
        return stop_error_;
    // Nested stop calls count on both sides: a remove that also withdraws its next expects two.
    if (seen_ != expected_.size())
        return std::to_string(seen_) + " stop calls, expected " + std::to_string(expected_.size());
    return checking_ ? check_all() : std::string();
}

void list_model::replay(const model_op& op)
{
    // Turns off the list check during stop calls and the final check_all; whatever else apply
    // reports is dropped.
    checking_ = false;
    apply(op);
    checking_ = true;
}

// Draws the kind by model_ops' weights, then aims it.
model_op random_model_op(std::mt19937_64& rng, const list_model& m)
{
    // Both bounds are inclusive, so r runs from 0 to 999.
    std::uniform_int_distribution<unsigned> pick(0, model_weight_total - 1);
    unsigned r = pick(rng);
    model_op op{};
    op.list = static_cast<unsigned>(rng() % m.lists());
    op.slot = static_cast<unsigned>(rng() % m.slots());
    op.release = (rng() & 3) == 0;
    op.stop = static_cast<model_stop>(rng() % 4);
    const model_op_info* info = &model_ops[0];
    // r = 500 passes insert (480) and leaves 20, below 420, so the kind is remove. The weights sum
    // to model_weight_total, which keeps info inside the table.
    while (r >= info->weight) {
        r -= info->weight;
        ++info;
    }
    op.kind = info->kind;
    // Aim slot operations at slots they apply to, so that few operations
    // are skipped.
    if (info->target != model_target::list) {
        const bool want_linked = info->target == model_target::linked_slot;
        // Steps on from the random slot, trying each slot at most once. If none fits, apply skips
        // the operation.
        for (unsigned tries = 0; tries < m.slots(); ++tries) {
            if (m.slot_linked(op.slot % m.slots()) == want_linked)
                break;
            // May run past the last slot; apply takes it modulo the slot count.
            op.slot++;
        }
    }
    return op;
}
