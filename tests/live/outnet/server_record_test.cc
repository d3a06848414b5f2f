// SPDX-License-Identifier: BSD-2-Clause
// A server's record: RFC 6298's estimator against a table of samples
// worked through its formulas by hand, the RTO's bounds and back-off, the
// down rule and its probes; then through the component, against a UDP
// server the test drives, which replies give a sample (Karn's rule) and
// what a timeout and a withdrawal leave.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "live/outnet/outside_network_live.h"
#include "live/outnet/server_record.h"
#include "tests/live/live_fixture.h"
#include "tests/live/wire.h"

namespace {

constexpr std::uint64_t ms = 1000000; // in nanoseconds
constexpr std::uint64_t us = 1000;

// Each sample and what the estimate is after it: SRTT, RTTVAR and the
// RTO SRTT + max(G, 4 RTTVAR), in nanoseconds, with the arithmetic of
// RFC 6298 section 2 written out beside each row.
struct estimate_row {
    std::uint64_t sample, srtt, rttvar, rto;
};

TEST(server_record, the_estimate_follows_rfc_6298_sample_by_sample)
{
    const std::vector<estimate_row> table = {
        // first: SRTT = R, RTTVAR = R/2, RTO = 100 + 4 x 50
        {100 * ms, 100 * ms, 50 * ms, 300 * ms},
        // RTTVAR = 3/4 x 50 + 1/4 x |100 - 60| = 47.5; SRTT = 7/8 x 100 + 1/8 x 60 = 95
        {60 * ms, 95 * ms, 47500 * us, 285 * ms},
        // RTTVAR = 3/4 x 47.5 + 0 = 35.625; SRTT = 95
        {95 * ms, 95 * ms, 35625 * us, 237500 * us},
        // RTTVAR = 3/4 x 35.625 + 1/4 x 80 = 46.71875; SRTT = 7/8 x 95 + 1/8 x 15 = 85
        {15 * ms, 85 * ms, 46718750, 271875 * us},
        // RTTVAR = 3/4 x 46.71875 + 1/4 x 315 = 113.7890625; SRTT = 7/8 x 85 + 1/8 x 400 = 124.375
        {400 * ms, 124375 * us, 113789062, 124375 * us + 4 * std::uint64_t{113789062}},
    };
    outnet_rtt rtt;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const estimate_row& r = table[i];
        outnet_rtt_sample(&rtt, r.sample);
        EXPECT_EQ(rtt.srtt_ns, r.srtt) << "sample " << i;
        EXPECT_EQ(rtt.rttvar_ns, r.rttvar) << "sample " << i;
        EXPECT_EQ(outnet_rtt_rto_ns(&rtt), r.rto) << "sample " << i;
    }
    EXPECT_EQ(rtt.samples, table.size());

    // Loopback's microseconds: 4 RTTVAR is below G, which then sets the
    // RTO, and the floor is above both.
    outnet_server s{};
    outnet_rtt_sample(&s.rtt, 40 * us);
    EXPECT_EQ(outnet_rtt_rto_ns(&s.rtt), 40 * us + outnet_rtt_granularity_ns);
    EXPECT_EQ(outnet_server_expected_ns(&s), 40 * us);
    EXPECT_EQ(outnet_server_rto_ms(&s, 500), outnet_rtt_floor_ms);
}

// The RTO read, in milliseconds: before a sample, after one, doubled by
// each timeout up to the query's timeout, and back to the estimate's with
// the next sample; never below the floor nor above the timeout.
TEST(server_record, a_timeout_doubles_the_rto_up_to_the_query_timeout_until_a_sample)
{
    outnet_server s{};
    EXPECT_EQ(outnet_server_expected_ns(&s), outnet_rtt_initial_ms * ms) << "not measured";
    EXPECT_EQ(outnet_server_rto_ms(&s, 500), outnet_rtt_initial_ms);
    EXPECT_EQ(outnet_server_rto_ms(&s, 40), 40u) << "within the query's timeout";
    EXPECT_EQ(outnet_server_rto_ms(&s, 5), 5u) << "a timeout below the floor bounds it";
    outnet_server_failed(&s, true);
    EXPECT_EQ(outnet_server_rto_ms(&s, 500), 2 * outnet_rtt_initial_ms);

    outnet_server m;
    outnet_rtt_sample(&m.rtt, 30 * ms); // RTO 30 + 60 = 90 ms
    const std::vector<unsigned> after_timeouts = {90, 180, 360, 720, 1440, 2000, 2000};
    for (std::size_t i = 0; i < after_timeouts.size(); ++i) {
        EXPECT_EQ(outnet_server_rto_ms(&m, 2000), after_timeouts[i]) << i << " timeouts";
        outnet_server_failed(&m, true);
    }
    for (int i = 0; i < 40; ++i)
        outnet_server_failed(&m, true);
    EXPECT_EQ(m.rtt.backoff, outnet_rtt_max_backoff);
    EXPECT_EQ(outnet_server_rto_ms(&m, 600000), 600000u) << "the doublings stop in range";
    outnet_server_failed(&m, false);
    EXPECT_EQ(m.rtt.backoff, outnet_rtt_max_backoff) << "a failure is no timeout";

    outnet_rtt_sample(&m.rtt, 30 * ms); // RTTVAR 3/4 x 15 = 11.25; RTO 30 + 45 = 75 ms
    EXPECT_EQ(outnet_server_rto_ms(&m, 2000), 75u) << "a valid sample ends the back-off";
}

// Down after three timeouts or failures in a row, probed at most once a
// probe period, up again with its first answer.
TEST(server_record, a_server_failing_in_a_row_is_down_and_probed_now_and_then)
{
    outnet_server s{};
    std::uint64_t now = 50000;
    for (unsigned i = 0; i + 1 < outnet_server_down_after; ++i) {
        outnet_server_failed(&s, i % 2 == 0);
        outnet_server_asked(&s, now);
        EXPECT_FALSE(outnet_server_down(&s)) << i + 1 << " failures";
        EXPECT_FALSE(outnet_server_probe_due(&s, now));
    }
    outnet_server_answered(&s);
    for (unsigned i = 0; i < outnet_server_down_after; ++i)
        outnet_server_failed(&s, false);
    EXPECT_TRUE(outnet_server_down(&s)) << "the answer between started the count again";
    EXPECT_TRUE(outnet_server_probe_due(&s, now));
    outnet_server_asked(&s, now); // the probe
    EXPECT_FALSE(outnet_server_probe_due(&s, now));
    EXPECT_FALSE(outnet_server_probe_due(&s, now + outnet_server_probe_ms - 1));
    outnet_server_asked(&s, now + 10); // asked anyway: not a new probe period
    EXPECT_TRUE(outnet_server_probe_due(&s, now + outnet_server_probe_ms));
    outnet_server_failed(&s, true); // the probe timed out
    now += outnet_server_probe_ms;
    outnet_server_asked(&s, now);
    EXPECT_FALSE(outnet_server_probe_due(&s, now + outnet_server_probe_ms - 1));
    outnet_server_answered(&s);
    EXPECT_FALSE(outnet_server_down(&s));
    EXPECT_FALSE(outnet_server_probe_due(&s, now + 10 * std::uint64_t{outnet_server_probe_ms}))
        << "up";
}

// Through the component, a timeout of 200 ms (a retransmission at 100).
struct server_record_test : live_fixture {
    outnet_server* record() { return outnet_server_of(net(), server.address()); }
};

TEST_F(server_record_test, one_record_per_address_and_port_kept_for_the_component)
{
    udp_server other;
    ASSERT_TRUE(other.open());
    outnet_server* a = record();
    outnet_server* b = outnet_server_of(net(), other.address());
    EXPECT_NE(a, b) << "two ports of 127.0.0.1";
    serviced_query* sq = ask(&waiter_a);
    EXPECT_EQ(record(), a);
    EXPECT_EQ(a->count.serviced, 1u);
    EXPECT_EQ(b->count.serviced, 0u);
    EXPECT_EQ(a->name, outnet_server_name(server.address()));
    stop(sq, &waiter_a);
}

// Karn's rule: the reply to a first transmission is a sample; one after
// the retransmission, which may answer either send, is not.
TEST_F(server_record_test, only_a_reply_to_a_first_transmission_is_a_sample)
{
    stop_in_callbacks();
    ask(&waiter_a);
    server.send(make_reply(sent_query()));
    run_until_called();
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(record()->rtt.samples, 1u);
    EXPECT_GT(record()->rtt.srtt_ns, 0u);
    EXPECT_LT(record()->rtt.srtt_ns, 100 * ms) << "answered before the retransmission";
    const std::uint64_t srtt = record()->rtt.srtt_ns;

    ask(&waiter_b);
    const bytes q = sent_query();
    run_until(1000, [this] { return outnet.count.retransmits == 1; });
    EXPECT_GE(server.receive().size(), 12u) << "the retransmission";
    server.send(make_reply(q));
    run_until_called();
    ASSERT_EQ(cb.calls.size(), 2u);
    EXPECT_EQ(cb.calls[1].status, outnet_status::answer);
    EXPECT_EQ(record()->rtt.samples, 1u) << "no sample after a retransmission";
    EXPECT_EQ(record()->rtt.srtt_ns, srtt);
    EXPECT_EQ(record()->failing, 0u);
}

// A timeout doubles the RTO and counts toward down; a serviced query
// withdrawn before its end is neither a sample nor a failure.
TEST_F(server_record_test, a_timeout_backs_off_and_a_withdrawal_leaves_the_record_alone)
{
    serviced_query* sq = ask(&waiter_a);
    const bytes q = sent_query();
    stop(sq, &waiter_a);
    server.send(make_reply(q));
    run_for(20);
    EXPECT_EQ(record()->rtt.samples, 0u);
    EXPECT_EQ(record()->rtt.backoff, 0u);
    EXPECT_EQ(record()->failing, 0u);

    stop_in_callbacks();
    ask(&waiter_b);
    sent_query();
    run_until_called(3000);
    ASSERT_EQ(cb.calls.size(), 1u);
    EXPECT_EQ(cb.calls[0].status, outnet_status::timeout);
    EXPECT_EQ(record()->rtt.backoff, 1u);
    EXPECT_EQ(record()->failing, 1u);
    EXPECT_EQ(outnet_server_rto_ms(record(), outnet.timeout_ms), 200u);
}

} // namespace
