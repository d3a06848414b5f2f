// SPDX-License-Identifier: BSD-2-Clause
// Every configuration of a few lists and entries that the operations can
// reach, and from each every operation, checked against the model.
//
// A configuration is what the lists hold, head first, and for each entry
// not linked whether it exists (a spare, with stale links) or not (never
// made, or released). Two histories that end in the same configuration are
// one node: that is the canonical form, and each node is visited once.
// The search is breadth first from the empty configuration, so the path
// kept for each node is a shortest one, and a mismatch is reported with
// the shortest sequence of operations that shows it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "tests/list_model.h"

namespace {

using path = std::vector<model_op>;

std::string canonical(const list_model& m)
{
    std::string key;
    for (unsigned l = 0; l < m.lists(); ++l) {
        for (unsigned s : m.list_slots(l))
            key += static_cast<char>('a' + s);
        key += '|';
    }
    for (unsigned s = 0; s < m.slots(); ++s)
        key += m.slot_linked(s) ? '.' : m.slot_spare(s) ? 's' : '-';
    return key;
}

// Every operation that applies to the configuration m: each kind of
// model_ops on each target it has, with each release and stop behaviour
// that changes what it does.
std::vector<model_op> operations(const list_model& m)
{
    std::vector<model_op> ops;
    bool any_unlinked = false;
    for (unsigned s = 0; s < m.slots(); ++s)
        any_unlinked = any_unlinked || !m.slot_linked(s);
    for (unsigned l = 0; l < m.lists(); ++l) {
        const std::deque<unsigned>& in = m.list_slots(l);
        for (const model_op_info& k : model_ops) {
            const std::vector<bool> releases =
                k.takes_release ? std::vector<bool>{false, true} : std::vector<bool>{false};
            auto add = [&](unsigned slot, const std::vector<model_stop>& stops) {
                for (model_stop stop : stops)
                    for (bool release : releases)
                        ops.push_back({k.kind, l, slot, release, stop});
            };
            switch (k.target) {
            case model_target::unlinked_slot:
                for (unsigned s = 0; s < m.slots(); ++s)
                    if (!m.slot_linked(s))
                        add(s, {model_stop::plain});
                break;
            case model_target::linked_slot:
                for (std::size_t i = 0; i < in.size(); ++i) {
                    std::vector<model_stop> stops{model_stop::plain};
                    if (k.takes_stop && i + 1 < in.size())
                        stops.push_back(model_stop::withdraw_next);
                    if (k.takes_stop && i > 0)
                        stops.push_back(model_stop::withdraw_prev);
                    if (k.takes_stop && any_unlinked)
                        stops.push_back(model_stop::insert_fresh);
                    add(in[i], stops);
                }
                break;
            case model_target::list: add(0, {model_stop::plain}); break;
            }
        }
    }
    return ops;
}

std::string describe(const path& p)
{
    std::string s;
    for (std::size_t i = 0; i < p.size(); ++i)
        s += "\n  " + std::to_string(i + 1) + ". " + to_string(p[i]);
    return s;
}

struct explore_result {
    std::size_t configurations = 0;
    std::size_t transitions = 0;
    std::string failure; // the shortest failing path, if any
};

explore_result explore(unsigned lists, unsigned slots)
{
    explore_result r;
    std::unordered_map<std::string, std::size_t> seen; // canonical form -> node
    std::vector<path> nodes{path{}};
    {
        list_model empty(lists, slots);
        seen.emplace(canonical(empty), 0);
    }
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        std::vector<model_op> ops;
        {
            list_model m(lists, slots);
            for (const model_op& op : nodes[n])
                m.replay(op); // checked when the node was found
            ops = operations(m);
        }
        for (const model_op& op : ops) {
            ++r.transitions;
            list_model m(lists, slots);
            for (const model_op& prefix : nodes[n])
                m.replay(prefix);
            const std::string err = m.apply(op);
            path p = nodes[n];
            p.push_back(op);
            if (!err.empty()) {
                r.failure = err + ", after:" + describe(p);
                r.configurations = nodes.size();
                return r;
            }
            if (seen.emplace(canonical(m), nodes.size()).second)
                nodes.push_back(std::move(p));
        }
    }
    r.configurations = nodes.size();
    return r;
}

struct scope_case {
    unsigned lists;
    unsigned slots;
    std::size_t configurations; // counted by hand: placements of the slots
};

void PrintTo(const scope_case& c, std::ostream* os)
{
    *os << c.lists << " lists, " << c.slots << " entries";
}

class exhaustive_test : public ::testing::TestWithParam<scope_case> {};

TEST_P(exhaustive_test, every_reachable_configuration_matches_the_model)
{
    const scope_case& c = GetParam();
    const auto t0 = std::chrono::steady_clock::now();
    const explore_result r = explore(c.lists, c.slots);
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("explored %zu configurations, %zu transitions (%u lists, %u entries, %.1f s)\n",
                r.configurations, r.transitions, c.lists, c.slots, secs);
    ASSERT_EQ(r.failure, "");
    // Every placement is reachable: each of k linked entries in one of the
    // lists, in any order, each unlinked one spare or absent.
    EXPECT_EQ(r.configurations, c.configurations);
}

// Placements: sum over k linked of C(n,k) * k! * C(k+L-1, L-1) * 2^(n-k).
INSTANTIATE_TEST_SUITE_P(scopes, exhaustive_test,
                         ::testing::Values(scope_case{2, 5, 3552}, scope_case{3, 4, 1240}),
                         [](const ::testing::TestParamInfo<scope_case>& p) {
                             return std::to_string(p.param.lists) + "_lists_" +
                                    std::to_string(p.param.slots) + "_entries";
                         });

} // namespace
