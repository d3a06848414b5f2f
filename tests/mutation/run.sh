#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The mutation check: each patch beside this script plants one fault in
# services/outbound_list.cc (an unlink before the stop call, a link read too
# early or too late, a poisoned or a forgotten link, a lost null check...).
# The test suite, built in Debug with the sanitizers, must fail on every one.
#
#   run.sh [BUILD_ROOT]      (default build/mutation)
#
# Works on a copy of the tree; prints one line per mutant and exits 1 if any
# survives, or if a patch no longer applies (the module changed: write the
# mutant again against it).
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
    -DOUTBOUND_LIST_BUILD_TESTS=ON -DOUTBOUND_LIST_INSTALL=OFF >/dev/null
# Without the gate (tests/CMakeLists.txt), which would stop the run for
# most mutants: every unit test meets each one, and the count of those
# that fail says how many see it.
suite() {
    cmake --build "$b" -j "$jobs" >/dev/null 2>&1 || return 2
    (cd "$b" && ctest -j "$jobs" --timeout 120 -E '^outbound_list_gate$' -FS '^outbound_list_gate$' \
        >"$b/ctest.log" 2>&1)
}
suite || { echo "the unmutated suite does not pass"; cat "$b/ctest.log"; exit 1; }

survived=0
for p in "$here"/*.patch; do
    name=$(basename "$p" .patch)
    if ! patch -s -p1 -d "$root/src" <"$p"; then
        echo "mutant $name no longer applies to services/outbound_list.cc"
        exit 1
    fi
    set +e
    suite
    rc=$?
    set -e
    patch -s -R -p1 -d "$root/src" <"$p"
    if [ $rc = 0 ]; then
        echo "mutant $name SURVIVED: the suite passed with it"
        survived=$((survived + 1))
    elif [ $rc = 2 ]; then
        echo "mutant $name does not build"
        exit 1
    else
        echo "mutant $name killed: $(grep -o '[0-9]* tests failed out of [0-9]*' "$b/ctest.log")"
    fi
done
[ $survived = 0 ] || { echo "$survived mutant(s) survived"; exit 1; }
echo "every mutant killed"
