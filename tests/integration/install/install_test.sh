#!/usr/bin/env bash
# Installs the build into a temporary prefix and builds a C consumer against
# it with pkg-config and with find_package, running each; then builds the
# Debian package and checks what it holds.
#   install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${2:?build dir}
work=$(mktemp -d "${TMPDIR:-/tmp}/tollrdr-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name tollrdr-m1.pc)")/..
for lib in libtollrdr_m1.so.4 libtollrdr_cpc.so.4; do
    soname=$(objdump -p "$libdir/$lib" | awk '/SONAME/ {print $2}')
    [ "$soname" = "$lib" ] || { echo "$lib has soname '$soname'" >&2; exit 1; }
done

# pkg-config, one program per variant.
export PKG_CONFIG_PATH=$libdir/pkgconfig
for variant in m1 cpc; do
    # shellcheck disable=SC2046
    cc -std=c99 -Wall -Werror -o "$work/pc_$variant" "$here/consumer.c" $(pkg-config --cflags --libs tollrdr-$variant)
    out=$(LD_LIBRARY_PATH=$libdir "$work/pc_$variant")
    [ "$out" = "DLL_KMT_V4.0.0.4 1" ] || { echo "pkg-config $variant consumer printed: $out" >&2; exit 1; }
done

# find_package(tollrdr): tollrdr::m1 and tollrdr::cpc.
cmake -S "$here/consumer" -B "$work/consumer" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
ninja -C "$work/consumer" >/dev/null
for variant in m1 cpc; do
    out=$(LD_LIBRARY_PATH=$libdir "$work/consumer/consumer_$variant")
    [ "$out" = "DLL_KMT_V4.0.0.4 1" ] || { echo "find_package $variant consumer printed: $out" >&2; exit 1; }
done

# The installed tool finds the library next to itself.
(cd "$work" && "$prefix/bin/tollrdr" --variant m1 demo >/dev/null)

# The Debian package.
(cd "$build" && cpack -G DEB -B "$work/deb" >/dev/null)
deb=$(ls "$work"/deb/tollrdr_*.deb)
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' > "$work/contents"
for want in /usr/bin/tollrdr /usr/bin/tollrdr-sim /usr/include/tollrdr.h \
            /usr/lib/libtollrdr_m1.so.4 /usr/lib/libtollrdr_m1.so.4.0.0 /usr/lib/libtollrdr_m1.so \
            /usr/lib/libtollrdr_cpc.so.4 /usr/lib/libtollrdr_cpc.so.4.0.0 /usr/lib/libtollrdr_cpc.so \
            /usr/lib/pkgconfig/tollrdr-m1.pc /usr/lib/pkgconfig/tollrdr-cpc.pc \
            /usr/lib/cmake/tollrdr/tollrdrConfig.cmake \
            /usr/share/doc/tollrdr/examples/tolvcomm.ini /usr/share/doc/tollrdr/examples/cardtune.ini \
            /usr/share/doc/tollrdr/examples/cpckeys.ini \
            /usr/share/doc/tollrdr/examples/m1-lane.ini /usr/share/doc/tollrdr/examples/cpc-lane.ini; do
    grep -qx -- "$want" "$work/contents" || { echo "the package lacks $want" >&2; cat "$work/contents" >&2; exit 1; }
done
[ "$(dpkg-deb -f "$deb" Package)" = tollrdr ]
# The key file template holds no key.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/tollrdr/examples/cpckeys.ini | grep -q '^ROOTKEY=XXXXXXXX'
echo "install: prefix, pkg-config, find_package and the Debian package are fine"
