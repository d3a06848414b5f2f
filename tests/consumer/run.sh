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
            outbound_list_clear outbound_list_version outnet_serviced_query_stop; do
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
        -DOUTBOUND_LIST_PACKAGE_VERSION="\"$(pkg-config --modversion outbound_list)\"" \
        $(pkg-config --cflags --libs outbound_list)
    LD_LIBRARY_PATH="$prefix/lib" "$b/c-consumer"
    echo "  (library built with BUILD_SHARED_LIBS=$shared)"
done

# A distribution's install: absolute directories, as packagers pass them,
# staged into a DESTDIR. install_manifest.txt must list exactly the files
# staged, and the staged pkg-config file must build the C consumer.
b=$root/destdir
stage=$b/stage
libdir=/usr/lib/x86_64-linux-gnu
cmake -S "$src" -B "$b/lib" -DCMAKE_BUILD_TYPE=None -DBUILD_SHARED_LIBS=ON \
    -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_INSTALL_MANDIR=/usr/share/man \
    -DCMAKE_INSTALL_LIBDIR=$libdir >/dev/null
cmake --build "$b/lib" >/dev/null
DESTDIR=$stage cmake --install "$b/lib" >/dev/null
(cd "$stage" && find . ! -type d | sed 's|^\.||' | sort) >"$b/staged"
sed "s|^$stage||" "$b/lib/install_manifest.txt" | sort >"$b/listed"
diff -u "$b/listed" "$b/staged" >"$b/manifest.diff" ||
    { echo "install_manifest.txt differs from the files staged in DESTDIR:" >&2; cat "$b/manifest.diff" >&2; exit 1; }
for f in /usr/share/man/man3/outbound_list_init.3 /usr/share/doc/outbound_list/LICENSE \
        $libdir/pkgconfig/outbound_list.pc $libdir/cmake/outbound_list/outbound_list-config.cmake \
        /usr/include/outbound_list/services/outbound_list.h; do
    grep -qx "$f" "$b/staged" || { echo "the DESTDIR install lacks $f" >&2; exit 1; }
done
pc() { PKG_CONFIG_PATH='' PKG_CONFIG_SYSROOT_DIR=$stage PKG_CONFIG_LIBDIR=$stage$libdir/pkgconfig pkg-config "$@"; }
# shellcheck disable=SC2046
cc -std=c11 -Wall -Wextra -Wpedantic -Werror -o "$b/c-consumer" "$src/tests/consumer/consumer.c" \
    -DOUTBOUND_LIST_PACKAGE_VERSION="\"$(pc --modversion outbound_list)\"" \
    $(pc --cflags --libs outbound_list)
LD_LIBRARY_PATH=$stage$libdir "$b/c-consumer"
echo "  (absolute directories, DESTDIR install: $(wc -l <"$b/staged") files, all in the manifest)"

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
