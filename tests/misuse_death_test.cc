// SPDX-License-Identifier: BSD-2-Clause
// Debug builds stop on misuse that costs constant time to see, instead of
// corrupting the list; so do hardened builds (OUTBOUND_LIST_HARDENED) of
// every type. Plain release builds trust the caller: these are skipped.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "tests/stop_stub.h"

namespace {

// Two lists: one holds c, b, a (c the head), two holds d. The stop call
// does nothing unless a case sets its hook.
struct misuse_env : stop_sink {
    // The query that all four entries name in their stop calls.
    serviced_query sq{0};
    outbound_entry a{nullptr, nullptr, &sq, nullptr};
    // Members are initialised in the order they stand, so a has to come before its copies. Each
    // copy starts with null links.
    outbound_entry b = a;
    outbound_entry c = a;
    outbound_entry d = a;
    outbound_list one{};
    outbound_list two{};
    std::function<void(outbound_entry*)> hook;

    misuse_env()
    {
        outbound_list_init(&one);
        outbound_list_init(&two);
        // Insert pushes at the head, so this order gives c.next = b, b.next = a and a.prev = b,
        // with c.prev and a.next null. The cases below count on these links.
        outbound_list_insert(&one, &a);
        outbound_list_insert(&one, &b);
        outbound_list_insert(&one, &c);
        outbound_list_insert(&two, &d);
    }

    void on_stop(serviced_query* /*sq*/, void* cb_arg) override
    {
        // The hook is taken out before it runs, because it may call remove and so come back here.
        // The nested stop call then finds no hook and returns, instead of recursing without end.
        if (hook) {
            auto h = std::move(hook);
            hook = nullptr;
            h(static_cast<outbound_entry*>(cb_arg));
        }
    }
};

// One misuse and the text expected from it. The name becomes part of the test's name, so it must
// be unique and hold only letters, digits and underscores. The message is matched as a regular
// expression anywhere in the error output. The misuse is a plain function pointer, so its lambda
// can capture nothing.
struct misuse_case {
    const char* name;
    const char* message; // what the check says
    void (*misuse)(misuse_env&);
};

// Lets GoogleTest show a case by its name rather than as raw bytes.
void PrintTo(const misuse_case& c, std::ostream* os)
{
    *os << c.name;
}

class misuse_death_test : public ::testing::TestWithParam<misuse_case> {};

TEST_P(misuse_death_test, stops_the_program)
{
#if defined(NDEBUG) && !defined(OUTBOUND_LIST_HARDENED)
    GTEST_SKIP() << "release build: the list trusts the caller";
#else
    // In this style the child process runs the test program afresh instead of going on from a bare
    // fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const misuse_case& c = GetParam();
    // The lists are built inside the statement, so the damage stays in the child. The scope comes
    // before the misuse because remove makes stop calls. A misuse that returns normally fails the
    // test.
    EXPECT_DEATH(
        {
            misuse_env env;
            stop_sink_scope scope(&env);
            c.misuse(env);
        },
        c.message);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    checks, misuse_death_test,
    ::testing::Values(
        misuse_case{"insert_null", "insert: null entry",
                    [](misuse_env& m) { outbound_list_insert(&m.one, nullptr); }},
        misuse_case{"insert_the_head_again", "insert: entry is already the head",
                    [](misuse_env& m) { outbound_list_insert(&m.one, &m.c); }},
        misuse_case{"insert_over_a_corrupt_head", "insert: head has a predecessor",
                    [](misuse_env& m) {
                        // A head has no predecessor, so any non-null prev in c breaks the rule.
                        // The entry inserted is d, which is not the head of one, so the check for
                        // inserting the head again does not apply.
                        m.c.prev = &m.a;
                        outbound_list_insert(&m.one, &m.d);
                    }},
        misuse_case{"remove_head_twice", "remove: entry is not linked into this list",
                    [](misuse_env& m) {
                        // The first remove is proper. It leaves b as the head, while c keeps next
                        // = b and a null prev, just as when it was linked.
                        outbound_list_remove(&m.one, &m.c);
                        outbound_list_remove(&m.one, &m.c);
                    }},
        misuse_case{"remove_middle_twice", "remove: entry is not linked into this list",
                    [](misuse_env& m) {
                        // After the first remove c and a point at each other, but b still points
                        // at both.
                        outbound_list_remove(&m.one, &m.b);
                        outbound_list_remove(&m.one, &m.b);
                    }},
        misuse_case{"remove_tail_twice", "remove: entry is not linked into this list",
                    [](misuse_env& m) {
                        // After the first remove a still has prev = b, while b.next is null.
                        outbound_list_remove(&m.one, &m.a);
                        outbound_list_remove(&m.one, &m.a);
                    }},
        misuse_case{"remove_the_only_entry_twice", "remove: entry is not linked into this list",
                    [](misuse_env& m) {
                        // d has null links both before and after the first remove; what changes is
                        // that two.first becomes null.
                        outbound_list_remove(&m.two, &m.d);
                        outbound_list_remove(&m.two, &m.d);
                    }},
        misuse_case{"remove_an_entry_never_linked", "remove: entry is not linked into this list",
                    [](misuse_env& m) {
                        // Null links make stray look like the only entry of a list, but the head
                        // of one is c.
                        outbound_entry stray{};
                        outbound_list_remove(&m.one, &stray);
                    }},
        misuse_case{"remove_from_the_wrong_list", "remove: entry is not linked into this list",
                    [](misuse_env& m) { outbound_list_remove(&m.one, &m.d); }},
        misuse_case{"remove_the_old_head_after_clear", "remove: entry is not linked into this list",
                    [](misuse_env& m) {
                        // Clear empties the list but leaves the links of its entries alone, so c
                        // still looks like a head with b after it.
                        outbound_list_clear(&m.one);
                        outbound_list_remove(&m.one, &m.c);
                    }},
        misuse_case{"stop_call_unlinks_the_entry", "remove: stop call left the entry unlinked",
                    [](misuse_env& m) {
                        // A waiter that withdraws itself again from inside the stop.
                        m.hook = [&m](outbound_entry* e) { outbound_list_remove(&m.one, e); };
                        // The outer remove makes the stop call, whose hook removes b completely;
                        // the outer one then resumes with b already unlinked.
                        outbound_list_remove(&m.one, &m.b);
                    }},
        misuse_case{"clear_over_a_corrupt_head", "clear: head has a predecessor",
                    [](misuse_env& m) {
                        m.c.prev = &m.a;
                        outbound_list_clear(&m.one);
                    }},
        misuse_case{"clear_over_a_broken_back_link", "clear: broken back-link",
                    [](misuse_env& m) {
                        // The head is still sound here. The fault is at the last entry: b.next is
                        // a, but a.prev names c instead of b.
                        m.a.prev = &m.c;
                        outbound_list_clear(&m.one);
                    }}),
    [](const ::testing::TestParamInfo<misuse_case>& p) { return std::string(p.param.name); });

} // namespace
