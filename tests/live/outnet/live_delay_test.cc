// SPDX-License-Identifier: BSD-2-Clause
// The component's delay queues on their own (live/outnet/delay.h), on a
// loop of the test's, with a recording end of wait that looks at the
// queues while it is called. Each case is a script of waits and leaves
// before the loop runs, and of what a query does inside its end of wait;
// the ends must come in the order they came due across the four queues,
// none before its time and none for a query that has left, and a walker
// checks every queue's links and that each query is where its `queue`
// says after each step and inside each end.
#include <gtest/gtest.h>

#include <sys/queue.h>

#include <array>
#include <cstddef>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <uv.h>

#include "live/outnet/delay.h"
#include "live/outnet/internal.h"
#include "tests/live/live_fixture.h"

namespace {

enum class op { wait, leave };

// One call on query `who` (A, B, ...): queue_wait on `delay`, or
// queue_leave.
struct step {
    char who;
    op what;
    outnet_delay delay = outnet_delay::now;
};

struct delay_case {
    const char* name;
    std::vector<step> before;                 // before the loop runs
    std::map<char, std::vector<step>> inside; // inside who's first end of wait
    std::string ends;                         // whose waits ended, in order
};

void PrintTo(const delay_case& c, std::ostream* os)
{
    *os << c.name;
}

struct delay_test;
delay_test* running = nullptr; // the test under way, for the end of wait

void on_over(serviced_query* sq);

const outnet_delay_events events = {on_over};

// What is wrong with the queues' links, or "": each link back must point
// at the link before it (the head's for the first), the tail at the last
// one's, each query's `queue` must name the queue it is in, the dues must
// not go down, and a query whose `queue` names none must be in none.
std::string walk(const outside_network& outnet, const std::array<serviced_query, 5>& all)
{
    std::set<const serviced_query*> seen;
    for (std::size_t i = 0; i < outnet_delays; ++i) {
        const outnet_queue& q = outnet.queues[i];
        serviced_query* const* back = &q.waits.tqh_first;
        std::uint64_t due = 0;
        for (const serviced_query* sq = TAILQ_FIRST(&q.waits); sq != nullptr;
             sq = TAILQ_NEXT(sq, queue_link)) {
            if (sq->queue_link.tqe_prev != back)
                return "queue " + std::to_string(i) + ": a link back is wrong";
            if (sq->queue != static_cast<int>(i))
                return "queue " + std::to_string(i) + ": a query that names another";
            if (sq->due < due)
                return "queue " + std::to_string(i) + ": a due before the one ahead of it";
            if (!seen.insert(sq).second)
                return "queue " + std::to_string(i) + ": a query twice";
            due = sq->due;
            back = &sq->queue_link.tqe_next;
        }
        if (q.waits.tqh_last != back)
            return "queue " + std::to_string(i) + ": the tail is not the last query's";
    }
    for (const serviced_query& sq : all)
        if ((sq.queue >= 0) != (seen.count(&sq) != 0))
            return std::string("query ") + static_cast<char>('A' + (&sq - all.data())) +
                   ": its queue says otherwise";
    return "";
}

// Timeouts of 60 ms: `first` and `rest` 30 each, `tcp` 60, `now` none.
struct delay_test : ::testing::TestWithParam<delay_case> {
    uv_loop_t loop{};
    outside_network outnet;
    std::array<serviced_query, 5> sq{};
    std::string ends;
    std::set<char> reacted;
    std::string fault; // the walker's first finding

    void SetUp() override
    {
        ASSERT_EQ(uv_loop_init(&loop), 0);
        outnet.loop = &loop;
        outnet.timeout_ms = 60;
        queue_init(&outnet, &events);
        // What new_record gives a record, for the fields the queues read.
        for (serviced_query& q : sq) {
            q.outnet = &outnet;
            q.queue = -1;
        }
        running = this;
    }

    void TearDown() override
    {
        for (serviced_query& q : sq)
            queue_leave(&q);
        close_queues(&outnet);
        spin_until(&loop, 2000, [this] { return uv_loop_alive(&loop) == 0; });
        EXPECT_EQ(uv_loop_close(&loop), 0) << "a queue's timer left open";
        running = nullptr;
    }

    serviced_query* of(char who) { return &sq[static_cast<std::size_t>(who - 'A')]; }

    void check()
    {
        const std::string f = walk(outnet, sq);
        if (fault.empty())
            fault = f;
    }

    void apply(const step& s)
    {
        if (s.what == op::wait)
            queue_wait(of(s.who), s.delay);
        else
            queue_leave(of(s.who));
        check();
    }
};

void on_over(serviced_query* q)
{
    delay_test& t = *running;
    const char who = static_cast<char>('A' + (q - t.sq.data()));
    t.ends += who;
    EXPECT_EQ(q->queue, -1) << who << " heard its end still in a queue";
    EXPECT_GE(uv_now(&t.loop), q->due) << who << "'s wait ended early";
    t.check();
    const auto& inside = t.GetParam().inside;
    const auto at = inside.find(who);
    if (at != inside.end() && t.reacted.insert(who).second)
        for (const step& s : at->second)
            t.apply(s);
}

TEST_P(delay_test, waits_end_in_the_order_they_come_due)
{
    const delay_case& c = GetParam();
    for (const step& s : c.before)
        apply(s);
    spin_until(&loop, 2000, [this] { return uv_loop_alive(&loop) == 0; });
    EXPECT_EQ(ends, c.ends);
    EXPECT_EQ(fault, "");
}

const delay_case delay_cases[] = {
    {"across_the_queues",
     {{'A', op::wait, outnet_delay::first},
      {'B', op::wait, outnet_delay::tcp},
      {'C', op::wait, outnet_delay::first},
      {'D', op::wait, outnet_delay::now}},
     {},
     "DACB"},
    {"left_from_the_head_the_middle_and_the_tail",
     {{'A', op::wait, outnet_delay::first},
      {'B', op::wait, outnet_delay::first},
      {'C', op::wait, outnet_delay::first},
      {'D', op::wait, outnet_delay::first},
      {'E', op::wait, outnet_delay::first},
      {'C', op::leave},
      {'A', op::leave},
      {'E', op::leave}},
     {},
     "BD"},
    // Its timer runs for a query that has left: it finds the queue empty.
    {"emptied_before_its_timer",
     {{'A', op::wait, outnet_delay::first}, {'B', op::wait, outnet_delay::tcp}, {'A', op::leave}},
     {},
     "B"},
    // A waits once more, from its end, on the rest of the timeout: due
    // no sooner than B, which has waited the whole timeout since before.
    {"waits_again_inside_its_end",
     {{'A', op::wait, outnet_delay::first}, {'B', op::wait, outnet_delay::tcp}},
     {{'A', {{'A', op::wait, outnet_delay::rest}}}},
     "ABA"},
    // Inside A's end the head behind it leaves and C joins at the tail,
    // due later: the timer runs again for C, not for the head that left.
    {"the_next_leaves_and_one_joins_inside_an_end",
     {{'A', op::wait, outnet_delay::first}, {'B', op::wait, outnet_delay::first}},
     {{'A', {{'B', op::leave}, {'C', op::wait, outnet_delay::first}}}},
     "AC"},
    // A query moved from one queue to another before its time ends only
    // the second wait.
    {"moved_to_another_queue",
     {{'A', op::wait, outnet_delay::tcp},
      {'B', op::wait, outnet_delay::first},
      {'A', op::wait, outnet_delay::now}},
     {},
     "AB"},
};

INSTANTIATE_TEST_SUITE_P(delay, delay_test, ::testing::ValuesIn(delay_cases),
                         [](const ::testing::TestParamInfo<delay_case>& p) {
                             return std::string(p.param.name);
                         });

} // namespace
