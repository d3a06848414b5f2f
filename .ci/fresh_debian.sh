#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# CI: the README's Quick start on a fresh minimal Debian system, as a
# newcomer would run it there.
#
#   .ci/fresh_debian.sh RELEASE [DIR]
#
# Makes a minimal RELEASE system in DIR (default build/fresh-RELEASE) with
# debootstrap and its default mirror, runs apt-get update and the README's
# apt-get install line there (with -y), copies this tree in (without build/
# and .git) and runs the Quick start's commands as the README writes them.
# Prints the time of each stage, the c-ares version and the test summary.
#
# With FRESH_LIBRARY_ONLY=1, first, before that install line: only cmake,
# make, g++ and pkgconf, the README's Installing commands as written, and a
# consumer through find_package and one through pkg-config, built against
# the prefix those commands install into.
#
# With FRESH_BENCH=1, last: the install line of docs/performance.md (with
# -y), then the benchmark smoke workflows, bench-smoke and
# bench-lto-smoke, each of which builds the benchmarks and the live
# example in a release build and runs every benchmark and script once.
#
# Everything runs inside its own mount and PID namespaces: what is mounted
# for the system (its /proc, /dev and /sys, and debootstrap's own) exists
# only there and is unmounted before the namespace ends, and whatever the
# commands start inside is stopped inside. A process still running when the
# commands are done is named and fails the step. DIR is removed after a
# pass, and before a run, only when nothing is mounted under it.
set -euo pipefail

die() { echo "fresh_debian: $*" >&2; exit 1; }

# The mount points at or under $1 in this mount namespace, deepest first.
mounted_under() {
    awk -v d="$1" '$5 == d || index($5, d "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r
}

remove_dir() {
    local left
    left=$(mounted_under "$1")
    [ -z "$left" ] || die "not removing $1: still mounted under it: ${left//$'\n'/ }"
    rm -rf --one-file-system -- "$1"
}

# since START: whole seconds since START (from date +%s).
since() { echo $(($(date +%s) - $1)); }

# Runs as PID 1 of its own PID namespace, in its own mount namespace.
# release, dir, src and install stay global: the exit trap needs dir.
inside() {
    # Everything below that lists or ends processes counts on this.
    [ $$ = 1 ] || die "--inside runs only as PID 1 of a new PID namespace"
    release=$1 dir=$2 src=$3 install=$4 lib_cmds=$5 lib_prefix=$6 bench_install=$7
    shift 7
    local pid state
    local chroot_env=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
                      HOME=/root LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive)

    # Processes of this PID namespace other than this shell (PID 1) and the
    # subshell asking, seen through the system's own /proc once it is
    # mounted; zombies have ended already.
    leftovers() {
        local p
        [ -r "$dir/proc/1/stat" ] || return 0
        for p in "$dir"/proc/[0-9]*; do
            pid=${p##*/}
            if [ "$pid" = 1 ] || [ "$pid" = "$BASHPID" ]; then continue; fi
            state=$(awk '{ print $3 }' "$p/stat" 2>/dev/null) || continue
            [ "$state" != Z ] || continue
            echo "$pid $(tr '\0' ' ' <"$p/cmdline" 2>/dev/null)"
        done
    }
    # Run by the EXIT trap, which shellcheck 0.9 does not follow here.
    # shellcheck disable=SC2317
    cleanup() {
        local rc=$? m
        while read -r pid _; do
            kill -KILL "$pid" 2>/dev/null || true
        done < <(leftovers)
        for m in $(mounted_under "$dir"); do
            umount "$m" 2>/dev/null || umount -l "$m" || true
        done
        m=$(mounted_under "$dir")
        [ -z "$m" ] || { echo "fresh_debian: still mounted: ${m//$'\n'/ }" >&2; rc=1; }
        exit "$rc"
    }
    trap cleanup EXIT

    mount --make-rprivate /
    mount -t proc proc /proc # this PID namespace's processes, for debootstrap

    local t0 t
    t0=$(date +%s)
    t=$t0
    debootstrap --variant=minbase "$release" "$dir" >"$dir.debootstrap.log" 2>&1 ||
        { tail -20 "$dir.debootstrap.log"; die "debootstrap $release failed (log: $dir.debootstrap.log)"; }
    echo "made a minimal $release system in $(since "$t") s"

    mount -t proc proc "$dir/proc"
    mount --rbind /dev "$dir/dev"
    mount --rbind /sys "$dir/sys"
    cp -L /etc/resolv.conf "$dir/etc/resolv.conf"

    mkdir "$dir/root/outbound_list"
    tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$dir/root/outbound_list" -xf -
    in_tree() { chroot "$dir" "${chroot_env[@]}" bash -c "cd /root/outbound_list && $1" </dev/null; }

    local log
    if [ -n "$lib_cmds" ]; then
        t=$(date +%s)
        log=$dir/root/library-only.log
        local only="apt-get install -y --no-install-recommends cmake make g++ pkgconf"
        { chroot "$dir" "${chroot_env[@]}" apt-get update -q && in_tree "$only"; } >"$log" 2>&1 ||
            { tail -20 "$log"; die "apt-get on $release failed: $only"; }
        echo "+ $only"
        printf '+ %s\n' "${lib_cmds//$'\n'/$'\n'+ }"
        in_tree "set -ex; $lib_cmds" >>"$log" 2>&1 ||
            { tail -40 "$log"; die "on $release with only a compiler: README's Installing commands failed"; }
        in_tree "set -ex
            cmake -S tests/consumer -B build/consumer-cxx -DCMAKE_PREFIX_PATH=$lib_prefix
            cmake --build build/consumer-cxx
            build/consumer-cxx/consumer
            export PKG_CONFIG_PATH=$lib_prefix/lib/pkgconfig
            cc -o build/consumer-c tests/consumer/consumer.c \
                -DOUTBOUND_LIST_PACKAGE_VERSION=\\\"\$(pkg-config --modversion outbound_list)\\\" \
                \$(pkg-config --cflags --libs outbound_list)
            build/consumer-c" >>"$log" 2>&1 ||
            { tail -40 "$log"; die "on $release: a consumer of the installed library failed"; }
        grep -h '^consumer' "$log"
        rm -rf "$dir/root/outbound_list/build"
        echo "  library-only install and its consumers passed in $(since "$t") s"
    fi

    t=$(date +%s)
    log=$dir/root/equip.log
    { chroot "$dir" "${chroot_env[@]}" apt-get update -q &&
        chroot "$dir" "${chroot_env[@]}" sh -c "$install"; } </dev/null >"$log" 2>&1 ||
        { tail -20 "$log"; die "apt-get on $release failed: $install"; }
    echo "equipped it in $(since "$t") s: $install"
    echo "c-ares there: $(chroot "$dir" dpkg-query -W -f "\${Version}" libc-ares-dev)"

    # run_logged NAME CMD: CMD in the tree, its output in NAME.log, its
    # summary lines and its time shown.
    run_logged() {
        t=$(date +%s)
        log=$dir/root/$1.log
        echo "+ $2"
        in_tree "$2" >"$log" 2>&1 || { tail -40 "$log"; die "on $release: '$2' failed"; }
        grep -h 'Live example:' "$log" || true
        grep -h 'tests passed' "$log" || true
        echo "  passed in $(since "$t") s"
    }
    local cmd n=0
    for cmd in "$@"; do
        n=$((n + 1))
        run_logged "quick-start-$n" "$cmd"
    done

    if [ -n "$bench_install" ]; then
        t=$(date +%s)
        log=$dir/root/bench-equip.log
        in_tree "$bench_install" >"$log" 2>&1 ||
            { tail -20 "$log"; die "apt-get on $release failed: $bench_install"; }
        echo "equipped it for the benchmarks in $(since "$t") s: $bench_install"
        echo "Google Benchmark there: $(chroot "$dir" dpkg-query -W -f "\${Version}" libbenchmark-dev)"
        run_logged bench-smoke "cmake --workflow --preset bench-smoke"
        run_logged bench-lto-smoke "cmake --workflow --preset bench-lto-smoke"
    fi

    local left
    left=$(leftovers)
    [ -z "$left" ] || { echo "$left"; die "on $release: the commands left processes running"; }
    echo "nothing left running; $release: $(since "$t0") s in all"
}

if [ "${1:-}" = --inside ]; then
    shift
    inside "$@"
    exit 0
fi

(($# >= 1 && $# <= 2)) || { echo "usage: $0 RELEASE [DIR]" >&2; exit 2; }
[ "$(id -u)" = 0 ] || die "needs root (debootstrap, chroot, mounts)"
command -v debootstrap >/dev/null || die "needs debootstrap"
release=$1
src=$(cd "$(dirname "$0")/.." && pwd)
dir=${2:-$src/build/fresh-$release}
mkdir -p "$(dirname "$dir")"
dir=$(cd "$(dirname "$dir")" && pwd)/$(basename "$dir")
case $dir in
/ | */. | */..) die "refusing DIR $dir" ;;
"$src"/build/*) ;;
"$src" | "$src"/*) die "DIR inside the tree must be under build/ (it is not copied in)" ;;
esac

# The README's Quick start: its apt-get install line, and the commands of
# its first code block (.ci/readme_commands).
readme=$src/README.md
install=$(awk '/^## /{q = /^## Quick start/} q && /^apt-get install /' "$readme")
[ "$(printf '%s\n' "$install" | grep -c .)" = 1 ] ||
    die "README.md's Quick start has no single apt-get install line"
install="apt-get install -y ${install#apt-get install }"
commands=$("$src/.ci/readme_commands" "$readme") || exit 1
mapfile -t cmds <<<"$commands"
lib_cmds="" lib_prefix="" bench_install=""
if [ "${FRESH_LIBRARY_ONLY:-0}" = 1 ]; then
    lib_cmds=$("$src/.ci/readme_commands" "$readme" Installing) || exit 1
    lib_prefix=$(printf '%s\n' "$lib_cmds" | sed -n 's/.*--install .* --prefix \([^ ]*\).*/\1/p')
    [ -n "$lib_prefix" ] || die "README.md's Installing commands name no --prefix"
fi

if [ "${FRESH_BENCH:-0}" = 1 ]; then
    bench_install=$(grep '^apt-get install ' "$src/docs/performance.md") ||
        die "docs/performance.md has no apt-get install line"
    [ "$(printf '%s\n' "$bench_install" | grep -c .)" = 1 ] ||
        die "docs/performance.md has more than one apt-get install line"
    bench_install="apt-get install -y --no-install-recommends ${bench_install#apt-get install }"
fi

remove_dir "$dir"
rm -f "$dir.debootstrap.log"
# unshare ignores SIGTERM and SIGINT while it waits; this script passes
# them on as SIGKILL, and --kill-child ends PID 1 inside with unshare, and
# so every process of the namespace with it.
unshare --mount --pid --fork --kill-child -- "$0" --inside "$release" "$dir" "$src" "$install" \
    "$lib_cmds" "$lib_prefix" "$bench_install" "${cmds[@]}" &
inner=$!
trap 'kill -KILL "$inner" 2>/dev/null; die "stopped by a signal; its system is left in $dir"' TERM INT
wait "$inner" || die "the $release step failed; its system is left in $dir"
trap - TERM INT
remove_dir "$dir"
rm -f "$dir.debootstrap.log"
