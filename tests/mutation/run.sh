#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The mutation check: each patch beside this script plants one fault in
# services/outbound_list.cc (an unlink before the stop call, a link read too
# early or too late, a poisoned or a forgotten link, a lost null check...),
# each one in live/ one in the live stack (the top folder live/), named
# for it. The test suite, built in Debug with the sanitizers and the live
# stack, must fail on every one: the list's mutants meet the tests not
# labelled live, the live stack's the whole suite.
#
#   run.sh [BUILD_ROOT]      (default build/mutation)
#
# Works on a copy of the tree; prints one line per mutant and exits 1 if any
# survives, or if a patch no longer applies (the code it names changed:
# write the mutant again against it). BUILD_ROOT/logs/ keeps the build's
# and ctest's output for each mutant, which names the tests that failed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
root=${1:-$src/build/mutation}
jobs=$(nproc 2>/dev/null || echo 2)
rm -rf "$root"
mkdir -p "$root/src"
root=$(cd "$root" && pwd)
tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$root/src" -xf -

b=$root/build
cmake -S "$root/src" -B "$b" -DCMAKE_BUILD_TYPE=Debug -DOUTBOUND_LIST_SANITIZE=ON \
    -DOUTBOUND_LIST_BUILD_TESTS=ON -DOUTBOUND_LIST_BUILD_EXAMPLES=ON \
    -DOUTBOUND_LIST_BUILD_LIVE=ON -DOUTBOUND_LIST_INSTALL=OFF >/dev/null
# Without the gate (tests/CMakeLists.txt), which would stop the run for
# most mutants: every unit test meets each one, and the count of those
# that fail says how many see it. Arguments are ctest's, to choose tests.
# The build's output and ctest's go to $log.
suite() {
    cmake --build "$b" -j "$jobs" >"$log" 2>&1 || return 2
    (cd "$b" && ctest -j "$jobs" --timeout 120 -E '^outbound_list_gate$' -FS '^outbound_list_gate$' \
        "$@" >>"$log" 2>&1)
}
mkdir "$root/logs"
log=$root/logs/unmutated.log
set +e
suite --output-on-failure
rc=$?
set -e
if [ $rc = 2 ]; then
    echo "the unmutated tree does not build (its output: $log)"
    exit 1
elif [ $rc != 0 ]; then
    echo "the unmutated suite does not pass (its output: $log)"
    # What each failed test printed: its status line up to the next one.
    awk '/^ *[0-9]+\/[0-9]+ Test +#/ { show = /\*\*\*|Failed|Timeout/ }
         /tests passed, / { show = 0 } show && n++ < 200' "$log"
    sed -n '/tests passed, /,$p' "$log"
    exit 1
fi

survived=0
# mutants DIR PREFIX [CTEST_ARG ...]: every patch in DIR, against the tests
# the arguments choose.
mutants() {
    local dir=$1 prefix=$2 p name files rc
    shift 2
    for p in "$dir"/*.patch; do
        [ -e "$p" ] || { echo "no mutant in $dir"; exit 1; }
        name=$prefix$(basename "$p" .patch)
        log=$root/logs/${name//\//_}.log
        files=$(sed -n 's|^+++ b/\([^[:space:]]*\).*|\1|p' "$p" | sort -u | paste -sd ' ')
        if ! patch -s -p1 -d "$root/src" <"$p"; then
            echo "mutant $name no longer applies to $files"
            exit 1
        fi
        set +e
        suite "$@"
        rc=$?
        set -e
        patch -s -R -p1 -d "$root/src" <"$p"
        if [ $rc = 0 ]; then
            echo "mutant $name SURVIVED: the suite passed with it"
            survived=$((survived + 1))
        elif [ $rc = 2 ]; then
            echo "mutant $name does not build (its output: $log)"
            exit 1
        else
            echo "mutant $name killed: $(grep -o '[0-9]* tests failed out of [0-9]*' "$log")"
        fi
    done
}
mutants "$here" "" -LE '^live$'
mutants "$here/live" live/
[ $survived = 0 ] || { echo "$survived mutant(s) survived"; exit 1; }
echo "every mutant killed"
