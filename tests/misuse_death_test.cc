// Debug builds stop on misuse that costs constant time to see, instead of
// corrupting the list. Release builds trust the caller, so these are skipped.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "tests/stop_stub.h"

namespace {

struct quiet_stop : stop_sink {
    std::function<void(void*)> hook;
    void on_stop(serviced_query*, void* cb_arg) override
    {
        if (hook)
            hook(cb_arg);
    }
};

struct misuse_case {
    const char* name;
    const char* message; // what the assertion says
    // Sets up a, b, c in one list (and d in another) and misuses them.
    std::function<void(outbound_list&, outbound_list&, outbound_entry*, quiet_stop&)> misuse;
};

void PrintTo(const misuse_case& c, std::ostream* os)
{
    *os << c.name;
}

class misuse_death_test : public ::testing::TestWithParam<misuse_case> {};

TEST_P(misuse_death_test, asserts)
{
#ifdef NDEBUG
    GTEST_SKIP() << "assertions are off in this build";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const misuse_case& c = GetParam();
    EXPECT_DEATH(
        {
            quiet_stop stop;
            stop_sink_scope scope(&stop);
            serviced_query sq{0};
            outbound_entry e[4] = {};
            for (outbound_entry& x : e)
                x.qsent = &sq;
            outbound_list one;
            outbound_list two;
            outbound_list_init(&one);
            outbound_list_init(&two);
            outbound_list_insert(&one, &e[0]);
            outbound_list_insert(&one, &e[1]);
            outbound_list_insert(&one, &e[2]); // one: e2, e1, e0
            outbound_list_insert(&two, &e[3]); // two: e3
            c.misuse(one, two, e, stop);
        },
        c.message);
#endif
}

INSTANTIATE_TEST_SUITE_P(
    checks, misuse_death_test,
    ::testing::Values(
        misuse_case{"insert_null", "null entry",
                    [](outbound_list& l, outbound_list&, outbound_entry*, quiet_stop&) {
                        outbound_list_insert(&l, nullptr);
                    }},
        misuse_case{"insert_the_head_again", "already the head",
                    [](outbound_list& l, outbound_list&, outbound_entry* e, quiet_stop&) {
                        outbound_list_insert(&l, &e[2]);
                    }},
        misuse_case{"insert_over_a_corrupt_head", "head has a predecessor",
                    [](outbound_list& l, outbound_list&, outbound_entry* e, quiet_stop&) {
                        e[2].prev = &e[0];
                        outbound_list_insert(&l, &e[3]);
                    }},
        misuse_case{"remove_head_twice", "not linked into this list",
                    [](outbound_list& l, outbound_list&, outbound_entry* e, quiet_stop&) {
                        outbound_list_remove(&l, &e[2]);
                        outbound_list_remove(&l, &e[2]);
                    }},
        misuse_case{"remove_middle_twice", "not linked into this list",
                    [](outbound_list& l, outbound_list&, outbound_entry* e, quiet_stop&) {
                        outbound_list_remove(&l, &e[1]);
                        outbound_list_remove(&l, &e[1]);
                    }},
        misuse_case{"remove_tail_twice", "not linked into this list",
                    [](outbound_list& l, outbound_list&, outbound_entry* e, quiet_stop&) {
                        outbound_list_remove(&l, &e[0]);
                        outbound_list_remove(&l, &e[0]);
                    }},
        misuse_case{"remove_the_only_entry_twice", "not linked into this list",
                    [](outbound_list&, outbound_list& t, outbound_entry* e, quiet_stop&) {
                        outbound_list_remove(&t, &e[3]);
                        outbound_list_remove(&t, &e[3]);
                    }},
        misuse_case{"remove_an_entry_never_linked", "not linked into this list",
                    [](outbound_list& l, outbound_list&, outbound_entry*, quiet_stop&) {
                        outbound_entry stray{};
                        outbound_list_remove(&l, &stray);
                    }},
        misuse_case{"remove_from_the_wrong_list", "not linked into this list",
                    [](outbound_list& l, outbound_list&, outbound_entry* e, quiet_stop&) {
                        outbound_list_remove(&l, &e[3]);
                    }},
        misuse_case{"remove_the_old_head_after_clear", "not linked into this list",
                    [](outbound_list& l, outbound_list&, outbound_entry* e, quiet_stop&) {
                        outbound_list_clear(&l);
                        outbound_list_remove(&l, &e[2]);
                    }},
        misuse_case{"stop_call_unlinks_the_entry", "stop call left the entry unlinked",
                    [](outbound_list& l, outbound_list&, outbound_entry* e, quiet_stop& s) {
                        // A waiter that withdraws itself again from inside the stop.
                        s.hook = [&l, &s](void* arg) {
                            s.hook = nullptr;
                            outbound_list_remove(&l, static_cast<outbound_entry*>(arg));
                        };
                        outbound_list_remove(&l, &e[1]);
                    }},
        misuse_case{"clear_over_a_corrupt_head", "clear: head has a predecessor",
                    [](outbound_list& l, outbound_list&, outbound_entry* e, quiet_stop&) {
                        e[2].prev = &e[0];
                        outbound_list_clear(&l);
                    }},
        misuse_case{"clear_over_a_broken_back_link", "broken back-link",
                    [](outbound_list& l, outbound_list&, outbound_entry* e, quiet_stop&) {
                        e[0].prev = &e[2];
                        outbound_list_clear(&l);
                    }}),
    [](const ::testing::TestParamInfo<misuse_case>& p) { return std::string(p.param.name); });

} // namespace
