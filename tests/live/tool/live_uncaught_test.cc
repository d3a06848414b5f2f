// SPDX-License-Identifier: BSD-2-Clause
// outbound_live's end for an exception nothing catches: exit 3 and one
// line, whichever thread threw it and through whatever frames, as a
// table of throws; a terminate with no exception still aborts.
#include <gtest/gtest.h>

#include <csignal>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include <uv.h>

#include "live/tool/live_uncaught.h"

namespace {

constexpr int exit_cannot = 3; // outbound_live's exit table

// Out of memory inside a libuv callback, on a thread of its own: a
// worker's loop as outbound_live runs it.
void throw_from_loop_thread()
{
    std::thread([] {
        uv_loop_t loop;
        uv_loop_init(&loop);
        uv_timer_t timer;
        uv_timer_init(&loop, &timer);
        uv_timer_start(
            &timer, [](uv_timer_t*) { throw std::bad_alloc(); }, 0, 0);
        uv_run(&loop, UV_RUN_DEFAULT);
    }).join();
}

// An exception reaching the end of main is one that nothing catches, as
// one reaching a noexcept boundary is (the death test itself catches
// what leaves its statement).
void on_main_thread(const std::function<void()>& f) noexcept
{
    f();
}

void on_a_thread(const std::function<void()>& f)
{
    std::thread(f).join();
}

struct uncaught_case {
    const char* what;
    std::function<void()> run;
    const char* line; // the one line on stderr, a regular expression
};

TEST(live_uncaught, ends_with_exit_3_and_one_line)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uncaught_case cases[] = {
        {"out of memory in a libuv callback on a loop's thread", throw_from_loop_thread,
         "^outbound_live: out of memory \\(std::bad_alloc\\)\n$"},
        {"out of memory on the main thread", [] { on_main_thread([] { throw std::bad_alloc(); }); },
         "^outbound_live: out of memory \\(std::bad_alloc\\)\n$"},
        {"another standard exception on a thread",
         [] { on_a_thread([] { throw std::length_error("too long a list"); }); },
         "^outbound_live: an exception nothing caught: too long a list\n$"},
        {"another standard exception on the main thread",
         [] { on_main_thread([] { throw std::runtime_error("no room"); }); },
         "^outbound_live: an exception nothing caught: no room\n$"},
        {"an exception of no standard type", [] { on_a_thread([] { throw 7; }); },
         "^outbound_live: an exception nothing caught, of no standard type\n$"},
    };
    for (const uncaught_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                std::set_terminate(live_on_uncaught<exit_cannot>);
                c.run();
            },
            testing::ExitedWithCode(exit_cannot), c.line);
    }
}

TEST(live_uncaught, a_terminate_with_no_exception_aborts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::set_terminate(live_on_uncaught<exit_cannot>);
            std::terminate();
        },
        testing::KilledBySignal(SIGABRT), "");
}

} // namespace
