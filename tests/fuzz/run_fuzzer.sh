#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Runs the fuzzer for FUZZ_SECONDS (default 60) from the seed corpus, in a
# scratch copy so that the repository's corpus only grows by hand. A crash
# leaves its input as crash-* in the current directory: add it to
# tests/fuzz/corpus/ as a regression case.
#   run_fuzzer.sh FUZZER CORPUS_DIR
set -euo pipefail
fuzzer=$1 corpus=$2
seconds=${FUZZ_SECONDS:-60}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$corpus"/* "$work"/
echo "fuzzing for $seconds s from $(find "$corpus" -type f | wc -l) seed inputs"
"$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    "$work" 2>"$work.log" || { tail -40 "$work.log"; rm -f "$work.log"; exit 1; }
grep -E "stat::number_of_executed_units|stat::average_exec_per_sec|cov:|ft:" "$work.log" | tail -4
echo "corpus grew to $(find "$work" -type f | wc -l) inputs"
rm -f "$work.log"
