/* SPDX-License-Identifier: BSD-2-Clause */
// The live program's summary, made from one table of its lines (`rows` in
// live_summary.cc): the text summary on stdout, the JSON report's figures
// and the sums of a run's loops all come from it, so that a count given a
// row there reaches all three, and a count of live_counters without one
// fails the build.
#ifndef EXAMPLES_LIVE_LIVE_SUMMARY_H
#define EXAMPLES_LIVE_LIVE_SUMMARY_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "live/module/live_module.h"

// One line of the summary:
// "LABEL: VALUE[ UNIT][ (SHARE%)][ (NOTE NOTE_WORD)]".
// A count is printed as a whole number; a measure (decimals >= 0) with
// that many decimals, and its JSON value is the number as printed; a
// measure of nothing (a latency with no answer) is "none", without its
// unit, and null in the JSON. The share is the count in percent of
// another, with two decimals; the note a second figure on the same line,
// its word without the plural's "s" when it is 1. Each has its own JSON
// name.
struct summary_figure {
    std::string label; // as printed, before the colon ("  " leads a part of the line above)
    std::uint64_t count = 0;
    double measure = 0;
    int decimals = -1;     // -1: a count; otherwise a measure
    bool none = false;     // a measure of nothing: "none", null in the JSON
    const char* unit = ""; // after the value: "ms"
    bool shared = false;   // a share follows the value
    double share = 0;      // percent
    std::uint64_t note = 0;
    const char* note_word = ""; // "": no note; plural
};

// Every count of a run that the summary reads: the module's, its
// component's and the component's UDP set's, each field a std::uint64_t
// that the summary's table names once (live_summary.cc).
struct live_counters {
    module_counters module;
    outnet_counters outnet;
    std::uint64_t drained = 0; // udp_set::drained
};

// A server's figures across the loops: its counts summed, and the round
// trip estimate and RTO (outnet_server_rto_ms) of the loop whose record of
// it took the most samples, since each loop keeps a record of its own.
struct server_totals {
    outnet_server_counters count;
    outnet_rtt rtt;
    unsigned rto_ms = 0;
};

// A run as one, whatever its loops: the counts of all of them, what else
// the summary reads, and the whole run's options. summary_add adds a
// loop's run to it.
struct live_totals {
    live_options opt;
    live_counters count;
    std::map<std::string, server_totals> by_server; // by outnet_server_name
    latency_histogram latency;
    std::uint64_t t_first = 0; // the first start and the last end of a query state, ns
    std::uint64_t t_last = 0;
    int stopped_by = 0;                               // the first loop's error that stopped it
    outnet_cause stopped_cause = outnet_cause::other; // its cause, when stopped_by is set
};

// Adds one loop's run to `total`, as if one module had run both: every
// count summed (the summary's table says which), each server's counts
// summed under its name (its round trip as server_totals says), the latency histograms merged (the
// percentiles are taken from the merged one), the first start and the last end kept (the rate is
// the totals' over that span), and the first error that stopped a part kept with its cause. `part`
// is done and its loop closed.
void summary_add(live_totals* total, const live_module& part);

// The summary's lines after its heading, in the order printed.
std::vector<summary_figure> summary_figures(const live_totals& t);

// The JSON names of `figures` (summary_figures' or a server's), in their
// order, made only for the JSON report: the text summary needs none. The
// rule is written above the table in live_summary.cc.
struct summary_names {
    std::string name;
    std::string share_name; // "" where the figure has no share
    std::string note_name;  // "" where the figure has no note
};
std::vector<summary_names> summary_json_names(const std::vector<summary_figure>& figures);

// The value as the text summary prints it ("12", "0.250"), and the share
// ("89.67").
std::string summary_value_text(const summary_figure& f);
std::string summary_share_text(const summary_figure& f);

// The run's time in seconds: from the first query state's start to the
// last one's end, over all loops.
double summary_run_seconds(const live_totals& t);

// Each server's own figures, in the order of --server, for a line each:
// its counts, then its smoothed round trip (none before a sample) and its
// RTO, in the order printed.
struct server_summary {
    std::string name; // outnet_server_name
    std::vector<summary_figure> figures;
};
std::vector<server_summary> summary_servers(const live_totals& t);

// The heading line, every figure and the servers' lines, as the text
// summary; the heading names the threads when there are more than one.
void print_summary(std::FILE* out, const live_totals& t, std::uint64_t threads = 1);

// What the JSON report says beside the module's own figures.
struct interval_sample {
    double elapsed_s;
    std::uint64_t done;
    double per_second; // over the interval
    std::uint64_t answered;
    std::uint64_t failed;
    std::uint64_t in_flight;
};
constexpr std::size_t max_interval_samples = 100000; // beyond: counted as dropped

struct run_report {
    std::uint64_t interval_ms = 0;     // 0: none
    std::string ended_by;              // "queries", "duration", "time limit", "SIGINT", ...
    std::vector<std::string> failures; // the FAILED lines, without "FAILED: "
    int exit_status = 0;
    std::vector<interval_sample> samples;
    std::uint64_t samples_dropped = 0;
};

// Whether --json FILE can be written, before the run: "" if FILE is "-"
// (standard output), or absent or a regular file and a temporary file can
// be made (and is removed) beside it, or else what is wrong.
std::string check_json_path(const std::string& path);

// Writes the run as one JSON object to `path`, atomically: a temporary
// file in the same directory, renamed over it, refused if `path` is there
// and not a regular file; "-" writes it to standard output and flushes
// it. `settings` is the run's options as the report gives them
// (settings_json, options.h). Returns "" or what failed; the temporary
// file is removed on every failure.
std::string write_json_report(const std::string& path, const live_totals& m, const run_report& r,
                              const nlohmann::ordered_json& settings);

#endif
