#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The install of a build with the live stack (OUTBOUND_LIVE_INSTALL, on
# there by default): cmake --install into a scratch prefix puts
# outbound_live in bin/ and outbound_live(1) in share/man/man1/, the
# manifest lists both, the installed program runs and the installed page
# renders. (tests/consumer/run.sh checks that an install of the library
# alone holds neither.)
#
#   install_check.sh CMAKE BUILD SCRATCH
set -euo pipefail
if [ $# != 3 ] || [ -z "$3" ]; then echo "usage: $0 CMAKE BUILD SCRATCH" >&2; exit 2; fi
cmake=$1
build=$2
prefix=$3/prefix
fail() { echo "install_check: $*" >&2; exit 1; }
rm -rf "$3"
mkdir -p "$3"
"$cmake" --install "$build" --prefix "$prefix" >"$3/install.log" 2>&1 ||
    { cat "$3/install.log" >&2; fail "cmake --install $build failed"; }
for f in bin/outbound_live share/man/man1/outbound_live.1; do
    [ -f "$prefix/$f" ] || fail "the install lacks $f"
    grep -qx "$prefix/$f" "$build/install_manifest.txt" || fail "install_manifest.txt lacks $f"
done
[ -x "$prefix/bin/outbound_live" ] || fail "the installed outbound_live is not executable"
version=$("$prefix/bin/outbound_live" --version) || fail "the installed outbound_live --version failed"
grep -q '^outbound_live ' <<<"$version" || fail "the installed outbound_live --version says: $version"
# (The page is read whole first: grep -q leaving a pipe early would end
# its writer by SIGPIPE, which pipefail reports as a failure.)
page=$(mandoc -T ascii "$prefix/share/man/man1/outbound_live.1") ||
    fail "the installed outbound_live(1) does not render"
grep -qx SYNOPSIS <<<"${page//?$'\b'/}" || fail "the installed outbound_live(1) has no SYNOPSIS"
echo "install_check: $prefix holds bin/outbound_live and share/man/man1/outbound_live.1"
