#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Builds the library (static, then shared), installs each into a scratch
# prefix, and builds and runs the consumers against the installed tree:
# C++ through find_package, C through pkg-config. Last, the C++ consumer
# with the source tree added through add_subdirectory and FetchContent.
#   run.sh [BUILD_ROOT]     (default build/consumer)
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
root=${1:-$src/build/consumer}
rm -rf "$root"
mkdir -p "$root"
root=$(cd "$root" && pwd)
for shared in OFF ON; do
    b=$root/shared-$shared
    prefix=$b/prefix
    cmake -S "$src" -B "$b/lib" -DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=$shared \
        -DOUTBOUND_LIST_BUILD_TESTS=OFF -DOUTBOUND_LIST_BUILD_EXAMPLES=OFF >/dev/null
    cmake --build "$b/lib" >/dev/null
    cmake --install "$b/lib" --prefix "$prefix" >/dev/null
    for page in outbound_list outbound_list_init outbound_list_insert outbound_list_remove \
            outbound_list_clear; do
        MANWIDTH=80 man -l "$prefix/share/man/man3/$page.3" 2>&1 | grep -q 'outbound_list_remove(' ||
            { echo "man -l does not show $page(3) from the installed tree" >&2; exit 1; }
    done
    if find "$prefix" -name '*sim*' | grep -q .; then
        echo "the demo's stand-in component was installed" >&2; exit 1
    fi

    cmake -S "$src/tests/consumer" -B "$b/cxx" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
    cmake --build "$b/cxx" >/dev/null
    LD_LIBRARY_PATH="$prefix/lib" "$b/cxx/consumer"

    export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
    # shellcheck disable=SC2046
    cc -std=c11 -Wall -Wextra -Wpedantic -Werror -o "$b/c-consumer" "$src/tests/consumer/consumer.c" \
        $(pkg-config --cflags --libs outbound_list)
    LD_LIBRARY_PATH="$prefix/lib" "$b/c-consumer"
    echo "  (library built with BUILD_SHARED_LIBS=$shared)"
done

for how in SOURCE_DIR:add_subdirectory FETCH_DIR:FetchContent; do
    b=$root/${how#*:}
    cmake -S "$src/tests/consumer" -B "$b" -DOUTBOUND_LIST_${how%%:*}="$src" >/dev/null
    cmake --build "$b" >/dev/null
    if find "$b" -name outbound_demo -o -name outbound_list_tests | grep -q .; then
        echo "${how#*:} built the demo or the tests of a project that is not top level" >&2
        exit 1
    fi
    if find "$b" -name cmake_install.cmake -exec grep -l 'outbound_list-targets' {} + | grep -q .; then
        echo "${how#*:} added install rules for a project that is not top level" >&2
        exit 1
    fi
    "$b/consumer"
    echo "  (outbound_list added with ${how#*:})"
done
