#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the library three ways (static, as by default; shared, with
# BUILD_SHARED_LIBS=ON; both from one build), installs each into a scratch
# prefix, and builds and runs the consumers against the installed tree,
# once against each kind of library the tree holds: C++ through
# find_package (outbound_list::outbound_list, outbound_list::outbound_list_static),
# C through pkg-config (outbound_list, outbound_list-static). Each consumer
# must have linked the kind it asked for. Then a distribution's install of
# both kinds staged into a DESTDIR, and last the C++ consumer with the
# source tree added through add_subdirectory and FetchContent.
#   run.sh [BUILD_ROOT]     (default build/consumer)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
root=${1:-$src/build/consumer}
rm -rf "$root"
mkdir -p "$root"
root=$(cd "$root" && pwd)

# linked KIND PROGRAM: PROGRAM needs liboutbound_list.so.1 if KIND is
# shared, and does not if it is static.
linked() {
    local needs=static
    if grep -q 'NEEDED.*\[liboutbound_list\.so\.1\]' <<<"$(readelf -d "$2")"; then needs=shared; fi
    [ "$needs" = "$1" ] || { echo "$2 linked the $needs library where the $1 one was asked for" >&2; exit 1; }
}

# c_consumer OUT PKG KIND [pkg-config as a command]: the C consumer built
# through pkg-config module PKG, linked KIND.
c_consumer() {
    local out=$1 pkg=$2 kind=$3
    shift 3
    local pc=("${@:-pkg-config}")
    # shellcheck disable=SC2046
    cc -std=c11 -Wall -Wextra -Wpedantic -Werror -o "$out" "$src/tests/consumer/consumer.c" \
        -DOUTBOUND_LIST_PACKAGE="\"$pkg\"" \
        -DOUTBOUND_LIST_PACKAGE_VERSION="\"$("${pc[@]}" --modversion "$pkg")\"" \
        $("${pc[@]}" --cflags --libs "$pkg")
    linked "$kind" "$out"
}

# The kinds of each build: the configure's options, then each kind and
# the target and pkg-config module that must give it.
declare -A options=(
    [static]=""
    [shared]="-DBUILD_SHARED_LIBS=ON"
    [both]="-DOUTBOUND_LIST_BUILD_STATIC=ON -DOUTBOUND_LIST_BUILD_SHARED=ON")
declare -A kinds=(
    [static]="static,outbound_list::outbound_list,outbound_list static,outbound_list::outbound_list_static,outbound_list-static"
    [shared]="shared,outbound_list::outbound_list,outbound_list"
    [both]="shared,outbound_list::outbound_list,outbound_list static,outbound_list::outbound_list_static,outbound_list-static")
for build in static shared both; do
    b=$root/$build
    prefix=$b/prefix
    # shellcheck disable=SC2086
    cmake -S "$src" -B "$b/lib" -DCMAKE_BUILD_TYPE=Release ${options[$build]} \
        -DOUTBOUND_LIST_BUILD_TESTS=OFF -DOUTBOUND_LIST_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$b/lib" >/dev/null
    cmake --install "$b/lib" --prefix "$prefix" >/dev/null
    for page in outbound_list outbound_list_init outbound_list_insert outbound_list_remove \
            outbound_list_clear outbound_list_version outnet_serviced_query_stop; do
        grep -q 'outbound_list_remove(' <<<"$(MANWIDTH=80 man -l "$prefix/share/man/man3/$page.3" 2>&1)" ||
            { echo "man -l does not show $page(3) from the installed tree" >&2; exit 1; }
    done
    if [ -n "$(find "$prefix" -name '*sim*')" ]; then
        echo "the demo's stand-in component was installed" >&2; exit 1
    fi
    if [ -n "$(find "$prefix" -name 'outbound_live*')" ]; then
        echo "the install of the library alone holds outbound_live or its page" >&2; exit 1
    fi
    if [ $build = shared ] && [ -e "$prefix/lib/pkgconfig/outbound_list-static.pc" ]; then
        echo "outbound_list-static.pc was installed without a static library" >&2; exit 1
    fi

    export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
    for k in ${kinds[$build]}; do
        IFS=, read -r kind target pkg <<<"$k"
        cxx=$b/cxx-${target##*::}
        cmake -S "$src/tests/consumer" -B "$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
            -DOUTBOUND_LIST_TARGET="$target" >/dev/null
        cmake --build "$cxx" >/dev/null
        linked "$kind" "$cxx/consumer"
        LD_LIBRARY_PATH="$prefix/lib" "$cxx/consumer"
        c_consumer "$b/c-$pkg" "$pkg" "$kind"
        LD_LIBRARY_PATH="$prefix/lib" "$b/c-$pkg"
    done
    echo "  (library built $build${options[$build]:+ (${options[$build]})}, consumers of each kind it installed)"
done

# A distribution's install: absolute directories, as packagers pass them,
# both kinds from one build, staged into a DESTDIR. install_manifest.txt
# must list exactly the files staged, and the staged pkg-config files
# must build the C consumer against each kind.
b=$root/destdir
stage=$b/stage
libdir=/usr/lib/x86_64-linux-gnu
cmake -S "$src" -B "$b/lib" -DCMAKE_BUILD_TYPE=None \
    -DOUTBOUND_LIST_BUILD_STATIC=ON -DOUTBOUND_LIST_BUILD_SHARED=ON \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_MANDIR=/usr/share/man \
    -DCMAKE_INSTALL_LIBDIR=$libdir >/dev/null
cmake --build "$b/lib" >/dev/null
DESTDIR=$stage cmake --install "$b/lib" >/dev/null
(cd "$stage" && find . ! -type d | sed 's|^\.||' | sort) >"$b/staged"
sed "s|^$stage||" "$b/lib/install_manifest.txt" | sort >"$b/listed"
diff -u "$b/listed" "$b/staged" >"$b/manifest.diff" ||
    { echo "install_manifest.txt differs from the files staged in DESTDIR:" >&2; cat "$b/manifest.diff" >&2; exit 1; }
for f in /usr/share/man/man3/outbound_list_init.3 /usr/share/doc/outbound_list/LICENSE \
        $libdir/pkgconfig/outbound_list.pc $libdir/pkgconfig/outbound_list-static.pc \
        $libdir/liboutbound_list.a $libdir/liboutbound_list.so.1 \
        $libdir/cmake/outbound_list/outbound_list-config.cmake \
        /usr/include/outbound_list/services/outbound_list.h; do
    grep -qx "$f" "$b/staged" || { echo "the DESTDIR install lacks $f" >&2; exit 1; }
done
pc() { PKG_CONFIG_PATH='' PKG_CONFIG_SYSROOT_DIR=$stage PKG_CONFIG_LIBDIR=$stage$libdir/pkgconfig pkg-config "$@"; }
for k in shared:outbound_list static:outbound_list-static; do
    c_consumer "$b/c-${k#*:}" "${k#*:}" "${k%%:*}" pc
    LD_LIBRARY_PATH=$stage$libdir "$b/c-${k#*:}"
done
echo "  (absolute directories, DESTDIR install: $(wc -l <"$b/staged") files, all in the manifest)"

for how in SOURCE_DIR:add_subdirectory FETCH_DIR:FetchContent; do
    b=$root/${how#*:}
    cmake -S "$src/tests/consumer" -B "$b" -DOUTBOUND_LIST_${how%%:*}="$src" >/dev/null
    cmake --build "$b" >/dev/null
    if [ -n "$(find "$b" -name outbound_demo -o -name outbound_list_tests)" ]; then
        echo "${how#*:} built the demo or the tests of a project that is not top level" >&2
        exit 1
    fi
    if [ -n "$(find "$b" -name cmake_install.cmake -exec grep -l 'outbound_list-targets' {} +)" ]; then
        echo "${how#*:} added install rules for a project that is not top level" >&2
        exit 1
    fi
    "$b/consumer"
    echo "  (outbound_list added with ${how#*:})"
done
