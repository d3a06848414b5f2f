// The outbound list's behaviours, one group each: order of entries, the
// moment and order of stop calls, what withdrawn entries keep.
#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <string>
#include <vector>

#include "tests/list_walk.h"
#include "tests/stop_stub.h"

namespace {

using order = std::vector<outbound_entry*>;

// Checks every link of the list and that it holds exactly `want`.
::testing::AssertionResult holds(const outbound_list& list, const order& want)
{
    std::string err;
    order got = list_walk(list, &err);
    if (!err.empty())
        return ::testing::AssertionFailure() << err;
    if (got != want)
        return ::testing::AssertionFailure()
               << "holds " << got.size() << " entries in another order than the " << want.size()
               << " expected";
    return ::testing::AssertionSuccess();
}

// Records each stop call, and what the watched list held while it ran.
struct stop_recorder : stop_sink {
    struct call {
        serviced_query* sq;
        void* cb_arg;
        order during; // the watched list, walked inside the call
        std::string walk_error;
    };

    const outbound_list* watched = nullptr;
    std::vector<call> calls;

    void on_stop(serviced_query* sq, void* cb_arg) override
    {
        call c{sq, cb_arg, {}, {}};
        if (watched != nullptr)
            c.during = list_walk(*watched, &c.walk_error);
        calls.push_back(c);
    }
};

// Three entries X, Y, Z, each with its own serviced query and query state,
// their links set to values the list must overwrite on insert.
struct outbound_list_test : ::testing::Test {
    std::array<serviced_query, 3> sq{{{1}, {2}, {3}}};
    std::array<module_qstate, 3> qs{{{1}, {2}, {3}}};
    outbound_entry sentinel{};
    std::array<outbound_entry, 3> ent{};
    outbound_entry& x = ent[0];
    outbound_entry& y = ent[1];
    outbound_entry& z = ent[2];
    outbound_list list{&sentinel}; // garbage until init
    stop_recorder rec;
    stop_sink_scope scope{&rec};

    void SetUp() override
    {
        for (std::size_t i = 0; i < ent.size(); ++i)
            ent[i] = {&sentinel, &sentinel, &sq[i], &qs[i]};
        outbound_list_init(&list);
        rec.watched = &list;
    }

    void insert_xyz()
    {
        outbound_list_insert(&list, &x);
        outbound_list_insert(&list, &y);
        outbound_list_insert(&list, &z);
    }

    void expect_payload_untouched()
    {
        for (std::size_t i = 0; i < ent.size(); ++i) {
            EXPECT_EQ(ent[i].qsent, &sq[i]);
            EXPECT_EQ(ent[i].qstate, &qs[i]);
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
    EXPECT_TRUE(holds(list, {&z, &y, &x}));
    EXPECT_EQ(z.prev, nullptr);
    EXPECT_EQ(x.next, nullptr);
    EXPECT_TRUE(rec.calls.empty());
    expect_payload_untouched();
}

// Removing each position: the stop call comes first, with the entry still
// linked; then the neighbours close ranks; the removed entry keeps its links.
struct remove_case {
    const char* name;
    std::size_t size;         // entries inserted: X, then Y, then Z
    std::size_t victim;       // index into ent
    std::array<int, 2> after; // indices left, head first; -1 for none
};

void PrintTo(const remove_case& c, std::ostream* os)
{
    *os << c.name;
}

class remove_test : public outbound_list_test, public ::testing::WithParamInterface<remove_case> {};

TEST_P(remove_test, stops_while_linked_then_unlinks)
{
    const remove_case& c = GetParam();
    for (std::size_t i = 0; i < c.size; ++i)
        outbound_list_insert(&list, &ent[i]);
    std::string err;
    const order before = list_walk(list, &err);
    ASSERT_TRUE(err.empty()) << err;
    outbound_entry& v = ent[c.victim];
    outbound_entry* old_next = v.next;
    outbound_entry* old_prev = v.prev;

    outbound_list_remove(&list, &v);

    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0].sq, &sq[c.victim]);
    EXPECT_EQ(rec.calls[0].cb_arg, &v);
    EXPECT_TRUE(rec.calls[0].walk_error.empty()) << rec.calls[0].walk_error;
    EXPECT_EQ(rec.calls[0].during, before) << "the list changed before the stop call";

    order want;
    for (int i : c.after)
        if (i >= 0)
            want.push_back(&ent[static_cast<std::size_t>(i)]);
    EXPECT_TRUE(holds(list, want));
    EXPECT_EQ(v.next, old_next);
    EXPECT_EQ(v.prev, old_prev);
    expect_payload_untouched();
}

INSTANTIATE_TEST_SUITE_P(
    positions, remove_test,
    ::testing::Values(remove_case{"only", 1, 0, {-1, -1}}, remove_case{"head", 3, 2, {1, 0}},
                      remove_case{"middle", 3, 1, {2, 0}}, remove_case{"tail", 3, 0, {2, 1}},
                      remove_case{"head_of_two", 2, 1, {0, -1}},
                      remove_case{"tail_of_two", 2, 0, {1, -1}}),
    [](const ::testing::TestParamInfo<remove_case>& p) { return std::string(p.param.name); });

TEST_F(outbound_list_test, remove_null_does_nothing)
{
    outbound_list_remove(&list, nullptr);
    EXPECT_EQ(list.first, nullptr);
    insert_xyz();
    outbound_list_remove(&list, nullptr);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_TRUE(holds(list, {&z, &y, &x}));
}

TEST_F(outbound_list_test, remove_all_in_turn_empties_the_list)
{
    insert_xyz();
    outbound_list_remove(&list, &y);
    outbound_list_remove(&list, &z);
    EXPECT_TRUE(holds(list, {&x}));
    outbound_list_remove(&list, &x);
    EXPECT_EQ(list.first, nullptr);
    ASSERT_EQ(rec.calls.size(), 3u);
    const std::array<void*, 3> want{{&y, &z, &x}};
    for (std::size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(rec.calls[i].cb_arg, want[i]) << "stop call " << i;
}

TEST_F(outbound_list_test, clear_stops_newest_first_with_the_list_intact)
{
    insert_xyz();
    const std::array<outbound_entry, 3> links_before = ent;

    outbound_list_clear(&list);

    const std::array<outbound_entry*, 3> want{{&z, &y, &x}};
    ASSERT_EQ(rec.calls.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE("stop call " + std::to_string(i));
        EXPECT_EQ(rec.calls[i].cb_arg, want[i]);
        EXPECT_EQ(rec.calls[i].sq, want[i]->qsent);
        EXPECT_TRUE(rec.calls[i].walk_error.empty()) << rec.calls[i].walk_error;
        EXPECT_EQ(rec.calls[i].during, (order{&z, &y, &x}));
    }
    EXPECT_EQ(list.first, nullptr);
    for (std::size_t i = 0; i < ent.size(); ++i) {
        EXPECT_EQ(ent[i].next, links_before[i].next) << "entry " << i;
        EXPECT_EQ(ent[i].prev, links_before[i].prev) << "entry " << i;
    }
    expect_payload_untouched();
}

// The stop call may release the entry during clear: the list has read its
// next already. AddressSanitizer reports any touch after the release.
struct releasing_stop : stop_sink {
    std::vector<void*> order;
    void on_stop(serviced_query*, void* cb_arg) override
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
    insert_xyz();
    const std::array<outbound_entry, 3> before = ent;
    outbound_list_init(&list);
    EXPECT_TRUE(rec.calls.empty());
    EXPECT_EQ(list.first, nullptr);
    for (std::size_t i = 0; i < ent.size(); ++i) {
        EXPECT_EQ(ent[i].next, before[i].next);
        EXPECT_EQ(ent[i].prev, before[i].prev);
    }
}

// Withdrawn entries carry stale links; inserting one again, into another
// list or back into its own after a clear, gives it fresh ones.
TEST_F(outbound_list_test, withdrawn_entries_can_be_inserted_again)
{
    outbound_list other;
    outbound_list_init(&other);
    insert_xyz();

    outbound_list_remove(&list, &y); // y keeps next = x, prev = z
    outbound_list_insert(&other, &y);
    EXPECT_TRUE(holds(other, {&y}));
    EXPECT_TRUE(holds(list, {&z, &x}));

    outbound_list_clear(&list); // z and x keep their links
    outbound_list_insert(&list, &z);
    outbound_list_insert(&other, &x);
    EXPECT_TRUE(holds(list, {&z}));
    EXPECT_TRUE(holds(other, {&x, &y}));
    EXPECT_EQ(z.next, nullptr);
    EXPECT_EQ(z.prev, nullptr);
    expect_payload_untouched();
}

} // namespace
