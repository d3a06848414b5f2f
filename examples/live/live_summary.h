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

#include "examples/live/live_module.h"

// One line of the summary: "LABEL: VALUE[ UNIT][ (NOTE NOTE_WORD)]".
// A count is printed as a whole number; a measure (decimals >= 0) with
// that many decimals, and its JSON value is the number as printed. The
// note is a second figure on the same line, under its own name.
struct summary_figure {
    std::string label; // as printed, before the colon ("  " leads a part of the line above)
    std::string name;  // snake_case, the JSON name
    std::uint64_t count = 0;
    double measure = 0;
    int decimals = -1;               // -1: a count; otherwise a measure
    const char* unit = "";           // after the value: "ms"
    const char* note_name = nullptr; // the note's JSON name, or none
    std::uint64_t note = 0;
    const char* note_word = "";
};

// The summary's lines after its heading, in the order printed.
std::vector<summary_figure> summary_figures(const live_module& m);

// The value as the text summary prints it ("12", "0.250").
std::string summary_value_text(const summary_figure& f);

// The heading line and every figure, as the text summary.
void print_summary(std::FILE* out, const live_module& m);

#endif
