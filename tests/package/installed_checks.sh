#!/usr/bin/env bash
# What a lane developer does first with the packages installed: builds a C
# consumer of each variant with pkg-config and with find_package(tollrdr)
# and runs it, runs the installed tool's demo of both variants and the
# installed simulator under `tollrdr info`, and (where python3-tollrdr is
# there) imports the Python package and runs its pytest plugin on the
# installed simulator. Shared by the package test (on the packages
# extracted into a directory) and by autopkgtest (debian/tests, on the
# packages installed).
#   installed_checks.sh WORK ROOT ARCH [python]
# WORK: an empty directory holding consumer.c and consumer/CMakeLists.txt
# (tests/integration/install) and, for another ARCH than the machine's, the
# toolchain files in cmake/. ROOT: where the packages' /usr lies, "" for
# the installed system. With "python" also the Python package.
set -euo pipefail
work=${1:?work dir}
root=${2?root ("" for the system)}
arch=${3:?architecture}
python=${4:-}
ma=$(dpkg-architecture -a "$arch" -q DEB_HOST_MULTIARCH 2>/dev/null)
libdir=$root/usr/lib/$ma
version=$(sed -n 's/^Version: //p' "$libdir/pkgconfig/tollrdr-m1.pc")
expected="DLL_KMT_V$version 1"
fail() { echo "installed: $*" >&2; exit 1; }

# The caller's settings must not choose what is tested.
unset TOLLRDR_LIBRARY TOLLRDR_SIM TOLLRDR_CONFIG_DIR PYTEST_ADDOPTS PYTEST_PLUGINS \
    PYTEST_DISABLE_PLUGIN_AUTOLOAD PKG_CONFIG_PATH
cc=cc cmake_args=()
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    triplet=$(dpkg-architecture -a "$arch" -q DEB_HOST_GNU_TYPE 2>/dev/null)
    cc=$triplet-gcc
    cmake_args=(-DCMAKE_TOOLCHAIN_FILE="$work/cmake/$triplet.cmake")
fi
if [ -n "$root" ]; then
    # The .pc files name /usr, as installed; pkg-config puts the extracted
    # tree in front of every path.
    export PKG_CONFIG_LIBDIR=$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root
    export LD_LIBRARY_PATH=$libdir PATH=$root/usr/bin:$PATH
    cmake_args+=(-DCMAKE_PREFIX_PATH="$root/usr")
fi
for variant in m1 cpc; do
    # shellcheck disable=SC2046
    $cc -std=c99 -Wall -Werror -o "$work/pc_$variant" "$work/consumer.c" \
        $(pkg-config --cflags --libs tollrdr-$variant)
    out=$("$work/pc_$variant")
    [ "$out" = "$expected" ] || fail "pkg-config $variant consumer printed: $out"
done
cmake -S "$work/consumer" -B "$work/consumer/build" -G Ninja "${cmake_args[@]}" >/dev/null
ninja -C "$work/consumer/build" >/dev/null
for variant in m1 cpc; do
    out=$("$work/consumer/build/consumer_$variant")
    [ "$out" = "$expected" ] || fail "find_package $variant consumer printed: $out"
done
cd "$work"
for variant in m1 cpc; do
    tollrdr --variant $variant demo > demo_$variant.txt ||
        { cat demo_$variant.txt >&2; fail "tollrdr --variant $variant demo failed"; }
    grep -q "library .*libtollrdr_$variant.so.4" demo_$variant.txt || fail "$variant demo: $(cat demo_$variant.txt)"
done
# The installed simulator and tool on a pty between them.
mkdir lane
tollrdr-sim --card m1 --ini-dir lane --pid-file lane/sim.pid --background >/dev/null
trap 'kill "$(cat "$work/lane/sim.pid")" 2>/dev/null || true' EXIT
tollrdr --config-dir lane info > info.txt || { cat info.txt >&2; fail "tollrdr info on tollrdr-sim failed"; }
grep -q '^reader *KMT_SIMR' info.txt || fail "tollrdr info on tollrdr-sim: $(cat info.txt)"

if [ "$python" = python ]; then
    # Debian's python3 without the user's site directory (a pyenv python3
    # first on PATH has neither the package nor pytest), and no byte code
    # written into the tree.
    export PYTHONDONTWRITEBYTECODE=1
    [ -n "$root" ] && export PYTHONPATH=$root/usr/lib/python3/dist-packages
    /usr/bin/python3 -s - "$root" "$libdir" "$version" > python.txt 2>&1 <<'PY' ||
import os, sys
import tollrdr
root, libdir, version = sys.argv[1:]
assert tollrdr.__file__.startswith((root or "/usr") + "/"), tollrdr.__file__
assert tollrdr.__version__ == version, tollrdr.__version__
for variant in ("m1", "cpc"):
    lib = tollrdr.load(variant)
    assert os.path.samefile(lib.path, f"{libdir}/libtollrdr_{variant}.so.4"), lib.path
    assert lib.version() == f"DLL_KMT_V{version}", lib.version()
PY
        { cat python.txt >&2; fail "python3 -c 'import tollrdr' failed"; }
    # The plugin by its entry point alone (no -p), on the installed
    # tollrdr-sim found on PATH: one lane call per variant.
    mkdir py-lane
    cat > py-lane/test_lane.py <<'PY'
import pytest
import tollrdr

@pytest.mark.sim_reader(card="m1")
def test_m1(sim_reader):
    with tollrdr.load("m1").open("COM1") as reader:
        assert reader.open_card().type is tollrdr.CardType.M1
    assert sim_reader.requests()[-1].text == "CloseReader"

@pytest.mark.sim_reader(card="cpc")
def test_cpc(sim_reader):
    with tollrdr.load("cpc").open("COM1") as reader:
        assert reader.open_card().type is tollrdr.CardType.CPC
        reader.read_cpc_mf()
        reader.psam_start_up()
        reader.select_df()
        reader.card_extend_auth()
PY
    /usr/bin/python3 -s -m pytest -q -p no:cacheprovider py-lane > pytest.txt 2>&1 ||
        { cat pytest.txt >&2; fail "the pytest plugin on the installed simulator failed"; }
    grep -qx '2 passed in .*' pytest.txt || { cat pytest.txt >&2; fail "the pytest plugin ran other than the two tests"; }
fi
echo "installed: $arch: consumers, tollrdr demo, tollrdr-sim${python:+ and python3-tollrdr} are fine"
