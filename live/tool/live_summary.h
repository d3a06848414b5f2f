/* SPDX-License-Identifier: BSD-2-Clause */
// The live program's summary as one table of figures: the text summary on
// stdout and the JSON report are both printed from it, so that a figure
// added here reaches both.
#ifndef EXAMPLES_LIVE_LIVE_SUMMARY_H
#define EXAMPLES_LIVE_LIVE_SUMMARY_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "live/module/live_module.h"

// One line of the summary: "LABEL: VALUE[ UNIT][ (NOTE NOTE_WORD)]".
// A count is printed as a whole number; a measure (decimals >= 0) with
// that many decimals, and its JSON value is the number as printed; a
// measure of nothing (a latency with no answer) is "none", without its
// unit, and null in the JSON. The
// note is a second figure on the same line, under its own name.
struct summary_figure {
    std::string label; // as printed, before the colon ("  " leads a part of the line above)
    std::string name;  // snake_case, the JSON name
    std::uint64_t count = 0;
    double measure = 0;
    int decimals = -1;               // -1: a count; otherwise a measure
    bool none = false;               // a measure of nothing: "none", null in the JSON
    const char* unit = "";           // after the value: "ms"
    const char* note_name = nullptr; // the note's JSON name, or none
    std::uint64_t note = 0;
    const char* note_word = "";
};

// Adds one loop's run to `total`, as if one module had run both: every
// count summed, each server's counts summed under its name, the latency
// histograms merged (the percentiles are taken from the merged one), the
// first start and the last end kept (the rate is the totals' over that
// span), the first error that stopped a part kept with its cause, and
// stopping if any part was stopped. `total` is a value-initialised module
// whose `outnet` is a component of the caller's that only counts, its
// `opt` the whole run's options; `part` is done and its loop closed.
void summary_add(live_module* total, const live_module& part);

// The summary's lines after its heading, in the order printed.
std::vector<summary_figure> summary_figures(const live_module& m);

// The value as the text summary prints it ("12", "0.250").
std::string summary_value_text(const summary_figure& f);

// Each server's own counts, in the order of --server, for a line each.
struct server_summary {
    std::string name; // outnet_server_name
    outnet_server_counters count;
};
std::vector<server_summary> summary_servers(const live_module& m);

// The heading line, every figure and the servers' lines, as the text
// summary; the heading names the threads when there are more than one.
void print_summary(std::FILE* out, const live_module& m, std::uint64_t threads = 1);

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
    std::uint64_t threads = 1;         // --threads
    std::uint64_t duration_ms = 0;     // 0: none
    std::uint64_t interval_ms = 0;     // 0: none
    std::string names_file;            // empty: the built-in names
    std::string ended_by;              // "queries", "duration", "SIGINT", "SIGTERM", "out of ..."
    std::vector<std::string> failures; // the FAILED lines, without "FAILED: "
    int exit_status = 0;
    std::vector<interval_sample> samples;
    std::uint64_t samples_dropped = 0;
};

// Whether --json FILE can be written, before the run: "" if FILE is absent
// or a regular file and a temporary file can be made (and is removed)
// beside it, or else what is wrong.
std::string check_json_path(const std::string& path);

// Writes the run as one JSON object to `path`, atomically: a temporary
// file in the same directory, renamed over it, refused if `path` is there
// and not a regular file. Returns "" or what failed; the temporary file is
// removed on every failure.
std::string write_json_report(const std::string& path, const live_module& m, const run_report& r);

#endif
