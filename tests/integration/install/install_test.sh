#!/usr/bin/env bash
# Builds a C consumer with pkg-config and with find_package against the build
# tree itself (its tollrdr-*.pc and tollrdrConfig.cmake) and against the
# build installed into a temporary prefix, running each; then runs the
# installed tool and checks that nothing installed names the build tree.
#   install_test.sh SOURCE_DIR BUILD_DIR
# Environment: CC (the target's C compiler) and, in a cross build,
# CMAKE_TOOLCHAIN_FILE; the programs built run directly (under emulation
# where the build is for another machine).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${2:?build dir}" && pwd)
cc=${CC:-cc}
work=$(mktemp -d "${TMPDIR:-/tmp}/tollrdr-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
expected="DLL_KMT_V4.0.0.4 1"

fail() { echo "install: $*" >&2; exit 1; }

# consumers NAME PKG_CONFIG_PATH CMAKE_PREFIX_PATH LIBDIR: both variants
# with pkg-config, then with find_package.
consumers() {
    local name=$1 pcpath=$2 cmpath=$3 libdir=$4 variant out
    for variant in m1 cpc; do
        # shellcheck disable=SC2046
        "$cc" -std=c99 -Wall -Werror -o "$work/pc_${name}_$variant" "$here/consumer.c" \
            $(PKG_CONFIG_PATH=$pcpath pkg-config --cflags --libs tollrdr-$variant)
        out=$(LD_LIBRARY_PATH=$libdir "$work/pc_${name}_$variant")
        [ "$out" = "$expected" ] || fail "$name: pkg-config $variant consumer printed: $out"
    done
    cmake -S "$here/consumer" -B "$work/consumer_$name" -G Ninja -DCMAKE_C_COMPILER="$cc" \
        -DCMAKE_PREFIX_PATH="$cmpath" >/dev/null || fail "$name: find_package(tollrdr) failed"
    ninja -C "$work/consumer_$name" >/dev/null
    for variant in m1 cpc; do
        out=$(LD_LIBRARY_PATH=$libdir "$work/consumer_$name/consumer_$variant")
        [ "$out" = "$expected" ] || fail "$name: find_package $variant consumer printed: $out"
    done
}

# The build tree, as the README offers it.
consumers build "$build" "$build" "$build/src"

# Into a staging directory, so that a build configured with absolute
# directories (a Debian build's /etc) installs nothing outside it either.
stage=$work/stage
DESTDIR=$stage cmake --install "$build" --prefix /opt/tollrdr >/dev/null
prefix=$stage/opt/tollrdr
libdir=$(dirname "$(find "$prefix" -name tollrdr-m1.pc)")/..
for lib in libtollrdr_m1.so.4 libtollrdr_cpc.so.4; do
    soname=$(readelf -d "$libdir/$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
    [ "$soname" = "$lib" ] || fail "$lib has soname '$soname'"
done
consumers prefix "$libdir/pkgconfig" "$prefix" "$libdir"

# The installed tool finds the library next to itself, and the build-tree
# run path is gone.
(cd "$work" && "$prefix/bin/tollrdr" --variant m1 demo >/dev/null) || fail "the installed tollrdr demo failed"
if readelf -d "$prefix/bin/tollrdr" | grep 'R.*PATH' >/dev/null; then
    fail "the installed tollrdr keeps a run path: $(readelf -d "$prefix/bin/tollrdr" | grep 'R.*PATH')"
fi
# No installed text file (pkg-config, CMake package, examples) names the
# build tree. (The programs and libraries of this unstripped build carry
# debug information that does; the Debian packages' test covers those.)
if leaks=$(grep -rlIF -- "$build" "$prefix"); then
    fail "installed files name the build tree $build: $leaks"
fi
echo "install: build tree, prefix, pkg-config, find_package and the installed tool are fine"
