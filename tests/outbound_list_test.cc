// SPDX-License-Identifier: BSD-2-Clause
// The outbound list's behaviours, one group each: order of entries, the
// moment and order of stop calls, what withdrawn entries keep, and what a
// stop call may do to the list while remove waits for it.
//
// Entries are named by letters: X, Y and Z are inserted in that order, so
// "ZYX" is a full list read from the head; W is a fresh entry for stop
// calls to insert.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/list_walk.h"
#include "tests/stop_stub.h"

namespace {

using order = std::vector<outbound_entry*>;

// Records each stop call, and what the watched list held while it ran;
// `hook`, if set, runs inside the first call, after it is recorded.
struct stop_recorder : stop_sink {
    struct call {
        serviced_query* sq;
        void* cb_arg;
        order during; // the watched list, walked inside the call
        std::string walk_error;
    };

    const outbound_list* watched = nullptr;
    std::vector<call> calls;
    std::function<void(outbound_entry*)> hook;

    void on_stop(serviced_query* sq, void* cb_arg) override
    {
        call c{sq, cb_arg, {}, {}};
        if (watched != nullptr)
            c.during = list_walk(*watched, &c.walk_error);
        calls.push_back(c);
        if (hook) {
            auto h = std::move(hook);
            hook = nullptr;
            h(static_cast<outbound_entry*>(cb_arg));
        }
    }
};

struct outbound_list_test : ::testing::Test {
    static constexpr const char* names = "WXYZ";
    std::array<serviced_query, 4> sq{{{0}, {1}, {2}, {3}}};
    std::array<module_qstate, 4> qs{{{0}, {1}, {2}, {3}}};
    outbound_entry sentinel{};
    std::array<outbound_entry, 4> ent{};
    outbound_entry& w = ent[0];
    outbound_entry& x = ent[1];
    outbound_entry& y = ent[2];
    outbound_entry& z = ent[3];
    outbound_list list{&sentinel}; // garbage until init
    stop_recorder rec;
    stop_sink_scope scope{&rec};

    void SetUp() override
    {
        // Links set to values the list must overwrite on insert.
        for (std::size_t i = 0; i < ent.size(); ++i)
            ent[i] = {&sentinel, &sentinel, &sq[i], &qs[i]};
        outbound_list_init(&list);
        rec.watched = &list;
    }

    outbound_entry* named(char c) { return &ent[std::string(names).find(c)]; }

    // The entry's letter; '?' for anything else.
    char letter(const void* p) const
    {
        for (std::size_t i = 0; i < ent.size(); ++i)
            if (p == &ent[i])
                return names[i];
        return '?';
    }

    std::string letters(const order& o) const
    {
        std::string s;
        for (const outbound_entry* e : o)
            s += letter(e);
        return s;
    }

    std::string stopped() const
    {
        std::string s;
        for (const stop_recorder::call& c : rec.calls)
            s += letter(c.cb_arg);
        return s;
    }

    // Inserts the entries of `from_head` (e.g. "ZYX"), oldest first.
    void fill(const std::string& from_head)
    {
        for (auto c = from_head.rbegin(); c != from_head.rend(); ++c)
            outbound_list_insert(&list, named(*c));
    }

    // Checks every link of l and that it holds exactly `want`, head first.
    ::testing::AssertionResult holds(const std::string& want) { return holds(list, want); }
    ::testing::AssertionResult holds(const outbound_list& l, const std::string& want)
    {
        std::string err;
        const std::string got = letters(list_walk(l, &err));
        if (!err.empty())
            return ::testing::AssertionFailure() << err << " (after \"" << got << "\")";
        if (got != want)
            return ::testing::AssertionFailure() << "holds \"" << got << "\"";
        return ::testing::AssertionSuccess();
    }

    void expect_payload_untouched()
    {
        for (std::size_t i = 0; i < ent.size(); ++i) {
            EXPECT_EQ(ent[i].qsent, &sq[i]) << names[i];
            EXPECT_EQ(ent[i].qstate, &qs[i]) << names[i];
        }
    }
};

TEST_F(outbound_list_test, init_makes_an_empty_list_that_clear_leaves_alone)
{
    EXPECT_EQ(list.first, nullptr);
    outbound_list_clear(&list);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(list.first, nullptr);
}

TEST_F(outbound_list_test, insert_pushes_at_the_head)
{
    outbound_list_insert(&list, &x);
    EXPECT_EQ(list.first, &x);
    EXPECT_EQ(x.next, nullptr);
    EXPECT_EQ(x.prev, nullptr);

    outbound_list_insert(&list, &y);
    outbound_list_insert(&list, &z);
    EXPECT_TRUE(holds("ZYX"));
    EXPECT_EQ(z.prev, nullptr);
    EXPECT_EQ(x.next, nullptr);
    EXPECT_TRUE(rec.calls.empty());
    expect_payload_untouched();
}

// Removing each position: the stop call comes first, with the entry still
// linked; then the neighbours close ranks; the removed entry keeps its links.
struct remove_case {
    const char* name;
    const char* before; // from the head
    char victim;
    const char* after;
};

void PrintTo(const remove_case& c, std::ostream* os)
{
    *os << c.name;
}

class remove_test : public outbound_list_test, public ::testing::WithParamInterface<remove_case> {};

TEST_P(remove_test, stops_while_linked_then_unlinks)
{
    const remove_case& c = GetParam();
    fill(c.before);
    outbound_entry& v = *named(c.victim);
    outbound_entry* old_next = v.next;
    outbound_entry* old_prev = v.prev;

    outbound_list_remove(&list, &v);

    EXPECT_EQ(stopped(), std::string(1, c.victim));
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].sq, v.qsent);
    EXPECT_TRUE(rec.calls[0].walk_error.empty()) << rec.calls[0].walk_error;
    EXPECT_EQ(letters(rec.calls[0].during), c.before) << "the list changed before the stop call";
    EXPECT_TRUE(holds(c.after));
    EXPECT_EQ(v.next, old_next);
    EXPECT_EQ(v.prev, old_prev);
    expect_payload_untouched();
}

INSTANTIATE_TEST_SUITE_P(positions, remove_test,
                         ::testing::Values(remove_case{"only", "X", 'X', ""},
                                           remove_case{"head", "ZYX", 'Z', "YX"},
                                           remove_case{"middle", "ZYX", 'Y', "ZX"},
                                           remove_case{"tail", "ZYX", 'X', "ZY"},
                                           remove_case{"head_of_two", "YX", 'Y', "X"},
                                           remove_case{"tail_of_two", "YX", 'X', "Y"}),
                         [](const ::testing::TestParamInfo<remove_case>& p) {
                             return std::string(p.param.name);
                         });

// The stop call of a remove changes the list before it returns: it
// withdraws the entry's next or prev (a remove inside the remove), or
// inserts W at the head. Remove unlinks the entry from the list as the stop
// call left it.
enum during_stop { withdraw_next, withdraw_prev, insert_w };

struct reentrant_case {
    const char* name;
    const char* before;
    char victim;
    during_stop what;
    const char* after;
    const char* stops;         // the stop calls, in order
    const char* during_nested; // the list during the nested stop call, if any
};

void PrintTo(const reentrant_case& c, std::ostream* os)
{
    *os << c.name;
}

class reentrant_remove_test : public outbound_list_test,
                              public ::testing::WithParamInterface<reentrant_case> {};

TEST_P(reentrant_remove_test, unlinks_from_the_list_the_stop_call_left)
{
    const reentrant_case& c = GetParam();
    fill(c.before);
    outbound_entry* v = named(c.victim);
    outbound_entry* left_next = nullptr; // v's links as its stop call returns
    outbound_entry* left_prev = nullptr;
    rec.hook = [&](outbound_entry* e) {
        ASSERT_EQ(e, v);
        switch (c.what) {
        case withdraw_next: outbound_list_remove(&list, e->next); break;
        case withdraw_prev: outbound_list_remove(&list, e->prev); break;
        case insert_w: outbound_list_insert(&list, &w); break;
        }
        left_next = e->next;
        left_prev = e->prev;
    };

    outbound_list_remove(&list, v);

    EXPECT_EQ(stopped(), c.stops);
    for (const stop_recorder::call& call : rec.calls)
        EXPECT_TRUE(call.walk_error.empty()) << call.walk_error;
    ASSERT_FALSE(rec.calls.empty());
    EXPECT_EQ(letters(rec.calls[0].during), c.before);
    if (rec.calls.size() > 1) {
        EXPECT_EQ(letters(rec.calls[1].during), c.during_nested);
    }
    EXPECT_TRUE(holds(c.after));
    EXPECT_EQ(v->next, left_next);
    EXPECT_EQ(v->prev, left_prev);
    expect_payload_untouched();
}

INSTANTIATE_TEST_SUITE_P(
    stop_calls, reentrant_remove_test,
    ::testing::Values(
        reentrant_case{"head_withdraws_next", "ZYX", 'Z', withdraw_next, "X", "ZY", "ZYX"},
        reentrant_case{"head_inserts", "ZYX", 'Z', insert_w, "WYX", "Z", ""},
        reentrant_case{"middle_withdraws_next", "ZYX", 'Y', withdraw_next, "Z", "YX", "ZYX"},
        reentrant_case{"middle_withdraws_prev", "ZYX", 'Y', withdraw_prev, "X", "YZ", "ZYX"},
        reentrant_case{"middle_inserts", "ZYX", 'Y', insert_w, "WZX", "Y", ""},
        reentrant_case{"tail_withdraws_prev", "ZYX", 'X', withdraw_prev, "Z", "XY", "ZYX"},
        reentrant_case{"tail_inserts", "ZYX", 'X', insert_w, "WZY", "X", ""},
        reentrant_case{"only_inserts", "X", 'X', insert_w, "W", "X", ""},
        reentrant_case{"head_of_two_withdraws_next", "YX", 'Y', withdraw_next, "", "YX", "YX"}),
    [](const ::testing::TestParamInfo<reentrant_case>& p) { return std::string(p.param.name); });

TEST_F(outbound_list_test, remove_null_does_nothing)
{
    outbound_list_remove(&list, nullptr);
    EXPECT_EQ(list.first, nullptr);
    fill("ZYX");
    outbound_list_remove(&list, nullptr);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_TRUE(holds("ZYX"));
}

TEST_F(outbound_list_test, remove_all_in_turn_empties_the_list)
{
    fill("ZYX");
    outbound_list_remove(&list, &y);
    outbound_list_remove(&list, &z);
    EXPECT_TRUE(holds("X"));
    outbound_list_remove(&list, &x);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(stopped(), "YZX");
}

TEST_F(outbound_list_test, clear_stops_newest_first_with_the_list_intact)
{
    fill("ZYX");
    const std::array<outbound_entry, 4> links_before = ent;

    outbound_list_clear(&list);

    EXPECT_EQ(stopped(), "ZYX");
    for (const stop_recorder::call& c : rec.calls) {
        SCOPED_TRACE(std::string("stop call for ") + letter(c.cb_arg));
        EXPECT_EQ(c.sq, static_cast<outbound_entry*>(c.cb_arg)->qsent);
        EXPECT_TRUE(c.walk_error.empty()) << c.walk_error;
        EXPECT_EQ(letters(c.during), "ZYX");
    }
    EXPECT_EQ(list.first, nullptr);
    for (std::size_t i = 0; i < ent.size(); ++i) {
        EXPECT_EQ(ent[i].next, links_before[i].next) << names[i];
        EXPECT_EQ(ent[i].prev, links_before[i].prev) << names[i];
    }
    expect_payload_untouched();
}

// Shows clear's walk order: each entry's next is read before its stop
// call and the entry is not touched after it, so AddressSanitizer reports
// nothing when this stop call frees the entry. That is how clear walks,
// not a promise to callers: a real stop call leaves the entry valid.
struct releasing_stop : stop_sink {
    std::vector<void*> order;
    void on_stop(serviced_query* /*sq*/, void* cb_arg) override
    {
        order.push_back(cb_arg);
        delete static_cast<outbound_entry*>(cb_arg);
    }
};

TEST_F(outbound_list_test, clear_never_touches_an_entry_after_its_stop_call)
{
    releasing_stop rel;
    stop_sink_scope inner(&rel);
    std::vector<void*> want;
    for (std::size_t i = 0; i < 5; ++i) {
        auto* e = new outbound_entry{nullptr, nullptr, &sq[i % 3], &qs[i % 3]};
        outbound_list_insert(&list, e);
        want.insert(want.begin(), e);
    }
    outbound_list_clear(&list);
    EXPECT_EQ(rel.order, want);
    EXPECT_EQ(list.first, nullptr);
}

TEST_F(outbound_list_test, init_forgets_without_stopping)
{
    fill("ZYX");
    const std::array<outbound_entry, 4> before = ent;
    outbound_list_init(&list);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(list.first, nullptr);
    for (std::size_t i = 0; i < ent.size(); ++i) {
        EXPECT_EQ(ent[i].next, before[i].next) << names[i];
        EXPECT_EQ(ent[i].prev, before[i].prev) << names[i];
    }
}

// Withdrawn entries carry stale links; inserting one again, into another
// list or back into its own after a clear, gives it fresh ones.
TEST_F(outbound_list_test, withdrawn_entries_can_be_inserted_again)
{
    outbound_list other;
    outbound_list_init(&other);
    fill("ZYX");

    outbound_list_remove(&list, &y); // y keeps next = x, prev = z
    outbound_list_insert(&other, &y);
    EXPECT_TRUE(holds(other, "Y"));
    EXPECT_TRUE(holds("ZX"));

    outbound_list_clear(&list); // z and x keep their links
    outbound_list_insert(&list, &z);
    outbound_list_insert(&other, &x);
    EXPECT_TRUE(holds("Z"));
    EXPECT_TRUE(holds(other, "XY"));
    EXPECT_EQ(z.next, nullptr);
    EXPECT_EQ(z.prev, nullptr);
    expect_payload_untouched();
}

// The library tells the version it was built as, which is the header's.
TEST(outbound_list_version, is_the_version_of_the_header)
{
    const std::string header = std::to_string(OUTBOUND_LIST_VERSION_MAJOR) + "." +
                               std::to_string(OUTBOUND_LIST_VERSION_MINOR) + "." +
                               std::to_string(OUTBOUND_LIST_VERSION_PATCH);
    EXPECT_EQ(outbound_list_version(), header);
}

} // namespace
