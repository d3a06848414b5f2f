#include "tests/list_model.h"

#include <algorithm>

#include "tests/list_walk.h"

namespace {

const char* kind_name(model_op_kind k)
{
    switch (k) {
    case model_op_kind::insert: return "insert";
    case model_op_kind::remove: return "remove";
    case model_op_kind::remove_null: return "remove_null";
    case model_op_kind::clear: return "clear";
    case model_op_kind::clear_release: return "clear_release";
    case model_op_kind::init: return "init";
    }
    return "?";
}

// Links no entry ever has: insert must overwrite them.
outbound_entry* poison()
{
    return reinterpret_cast<outbound_entry*>(static_cast<std::uintptr_t>(0xdead0001));
}

} // namespace

std::string to_string(const model_op& op)
{
    return std::string(kind_name(op.kind)) + "(list " + std::to_string(op.list) + ", slot " +
           std::to_string(op.slot) + (op.release ? ", release)" : ")");
}

list_model::list_model(unsigned lists, unsigned slots) : lists_(lists), model_(lists), slots_(slots)
{
    for (outbound_list& l : lists_)
        outbound_list_init(&l);
}

list_model::~list_model()
{
    for (const slot& s : slots_)
        delete s.e;
}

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
        sl.stale_next = sl.e->next;
        sl.stale_prev = sl.e->prev;
    }
}

void list_model::on_stop(serviced_query* sq, void* cb_arg)
{
    ++stop_calls_;
    std::size_t n = seen_++;
    if (!stop_error_.empty())
        return;
    if (n >= expected_.size()) {
        stop_error_ = "unexpected stop call #" + std::to_string(n + 1);
        return;
    }
    const expected_stop& want = expected_[n];
    const slot& sl = slots_[want.slot];
    if (cb_arg != want.e || sq != &sl.sq) {
        stop_error_ = "stop call #" + std::to_string(n + 1) + " for the wrong entry (wanted slot " +
                      std::to_string(want.slot) + ")";
        return;
    }
    if (release_in_stop_) {
        // The list must not touch the entry once it has been stopped.
        delete slots_[want.slot].e;
        slots_[want.slot].e = nullptr;
    } else if (watched_list_ >= 0) {
        // While a stop call runs, the list is still exactly as before.
        std::string err = check_list(static_cast<unsigned>(watched_list_));
        if (!err.empty())
            stop_error_ = "during stop call #" + std::to_string(n + 1) + ": " + err;
    }
}

std::string list_model::check_list(unsigned l) const
{
    std::string err;
    std::vector<outbound_entry*> got = list_walk(lists_[l], &err);
    if (!err.empty())
        return "list " + std::to_string(l) + ": " + err;
    const std::deque<unsigned>& want = model_[l];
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

std::string list_model::apply(const model_op& op, bool* applied)
{
    const unsigned l = op.list % lists();
    const unsigned s = op.slot % slots();
    outbound_list* list = &lists_[l];
    slot& sl = slots_[s];
    expected_.clear();
    seen_ = 0;
    watched_list_ = -1;
    release_in_stop_ = false;
    stop_error_.clear();
    bool did = true;

    {
        stop_sink_scope scope(this);
        switch (op.kind) {
        case model_op_kind::insert:
            if (sl.list >= 0) {
                did = false;
                break;
            }
            if (sl.e == nullptr) {
                sl.e = new outbound_entry{poison(), poison(), &sl.sq, &sl.qs};
                sl.sq.id = sl.qs.id = ++generation_;
            }
            outbound_list_insert(list, sl.e);
            sl.list = static_cast<int>(l);
            model_[l].push_front(s);
            break;

        case model_op_kind::remove: {
            if (sl.list < 0) {
                did = false;
                break;
            }
            // The entry's own list, whatever op.list says: the list given
            // to remove must be the one holding the entry.
            const unsigned home = static_cast<unsigned>(sl.list);
            std::deque<unsigned>& m = model_[home];
            auto at = std::find(m.begin(), m.end(), s);
            outbound_entry* want_next = at + 1 == m.end() ? nullptr : slots_[*(at + 1)].e;
            outbound_entry* want_prev = at == m.begin() ? nullptr : slots_[*(at - 1)].e;
            expected_.push_back({s, sl.e});
            watched_list_ = static_cast<int>(home);
            outbound_list_remove(&lists_[home], sl.e);
            m.erase(at);
            if (sl.e->next != want_next || sl.e->prev != want_prev)
                return "remove changed the removed entry's own links";
            withdraw(s, op.release);
            break;
        }

        case model_op_kind::remove_null: outbound_list_remove(list, nullptr); break;

        case model_op_kind::clear:
        case model_op_kind::clear_release: {
            release_in_stop_ = op.kind == model_op_kind::clear_release;
            std::vector<outbound_entry*> want_next;
            for (std::size_t i = 0; i < model_[l].size(); ++i) {
                const unsigned v = model_[l][i];
                expected_.push_back({v, slots_[v].e});
                want_next.push_back(i + 1 < model_[l].size() ? slots_[model_[l][i + 1]].e
                                                             : nullptr);
            }
            watched_list_ = static_cast<int>(l);
            outbound_list_clear(list);
            for (std::size_t i = 0; i < expected_.size(); ++i) {
                const unsigned v = expected_[i].slot;
                if (!release_in_stop_ &&
                    (slots_[v].e->next != want_next[i] ||
                     slots_[v].e->prev != (i == 0 ? nullptr : expected_[i - 1].e)))
                    return "clear changed an entry's links";
                withdraw(v, op.release);
            }
            model_[l].clear();
            break;
        }

        case model_op_kind::init:
            outbound_list_init(list);
            for (unsigned v : model_[l])
                withdraw(v, op.release);
            model_[l].clear();
            break;
        }
    }

    if (applied != nullptr)
        *applied = did;
    if (!stop_error_.empty())
        return stop_error_;
    if (seen_ != expected_.size())
        return std::to_string(seen_) + " stop calls, expected " + std::to_string(expected_.size());
    return check_all();
}
