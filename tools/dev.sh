#!/usr/bin/env bash
# One entry point for a developer's machine: installs what the project needs,
# builds it, and runs the demo on the simulator or the whole test suite.
#
#   tools/dev.sh demo     set up, build, run the lane transactions on the simulator
#   tools/dev.sh test     set up, build, run every test (also the sanitizer,
#                         Windows-under-wine and fuzz stages)
#   tools/dev.sh build    set up and build only
#   tools/dev.sh windows  set up, cross-build both Windows DLLs in build-win
#                         and pack their release archive (a ZIP; docs/windows.md)
#   tools/dev.sh package [ARCH]
#                         the Debian packages (dpkg-buildpackage in a copy of
#                         the tree, for ARCH: the machine's own, arm64 or
#                         armhf), checked with lintian; into BUILD_DIR-deb-ARCH/
#
# Environment: BUILD_DIR (default build), JOBS (default: number of cores),
# TOLLRDR_STAGES (test stages to run, default
# "unit python asan tsan windows fuzz deb arm64 armhf"), FUZZ_SECONDS (each
# fuzz target's budget in the fuzz stage, default 10).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}
stages=${TOLLRDR_STAGES:-unit python asan tsan windows fuzz deb arm64 armhf}
host_arch=$(dpkg --print-architecture)

base_packages=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
               libgtest-dev libgmock-dev libbenchmark-dev libsimpleini-dev libssl-dev
               pcscd libpcsclite-dev vsmartcard-vpcd
               mono-devel libmono-i18n-cjk4.0-cil fp-compiler
               python3 python3-venv python3-pytest python3-setuptools python3-wheel
               man-db groff-base bash-completion
               ser2net)
# wine32 of i386 by name: with armhf also a foreign architecture, apt would
# be free to pick that wine32, which cannot run i386 programs.
windows_packages=(g++-mingw-w64-i686 binutils-mingw-w64-i686 wine32:i386 wine
                  llvm lld)
# The Debian packages; python3-tollrdr builds with pybuild (dh-python, its
# pyproject plugin, python3-all; setuptools and pytest are base packages).
deb_packages=(debhelper dpkg-dev lintian dh-python pybuild-plugin-pyproject python3-all)
# A cross build for ARCH and its tests under qemu-user: the cross compilers
# and the ARCH builds of the libraries the build and the tests need.
cross_packages() {
    local a=$1
    echo "crossbuild-essential-$a qemu-user libc6:$a libstdc++6:$a libssl-dev:$a"
    echo "libsimpleini-dev:$a libgtest-dev:$a libgmock-dev:$a"
}

log() { printf '==> %s\n' "$*"; }

missing_packages() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || printf '%s ' "$p"
    done
}

install_packages() {
    local want=("$@") missing
    missing=$(missing_packages "${want[@]}")
    [ -z "$missing" ] && return 0
    # Foreign architectures the packages come from (wine32:i386).
    local arches a
    arches=$(printf '%s\n' $missing | sed -n 's/^[^:]*:\(.*\)$/\1/p' | sort -u |
             grep -vx "$host_arch" | grep -vxF "$(dpkg --print-foreign-architectures)" || true)
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages. Install them with:" >&2
        for a in $arches; do echo "  sudo dpkg --add-architecture $a" >&2; done
        echo "  sudo apt-get update && sudo apt-get install -y $missing" >&2
        exit 1
    fi
    for a in $arches; do dpkg --add-architecture "$a"; done
    log "installing: $missing"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing
}

configure_and_build() {
    local dir=$1; shift
    cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
    ninja -C "$dir" -j "$jobs"
}

build_main() {
    log "building in $build"
    configure_and_build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
}

run_demo() {
    build_main
    "$root/tools/demo.sh" "$build"
}

run_tests() {
    # Every test makes its own configuration directory; one named for the
    # developer's lane must not lead the libraries under test away from it.
    unset TOLLRDR_CONFIG_DIR
    install_packages "${base_packages[@]}"
    case " $stages " in *" windows "*) install_packages "${windows_packages[@]}" ;; esac
    case " $stages " in *" deb "* | *" arm64 "* | *" armhf "*) install_packages "${deb_packages[@]}" ;; esac
    case " $stages " in *" arm64 "*) install_packages $(cross_packages arm64) ;; esac
    case " $stages " in *" armhf "*) install_packages $(cross_packages armhf) ;; esac
    build_main
    local stage failed=()
    for stage in $stages; do
        log "test stage: $stage"
        local began=$SECONDS
        if ! "stage_$stage"; then failed+=("$stage"); fi
        log "test stage $stage: $((SECONDS - began)) s"
    done
    if [ ${#failed[@]} -gt 0 ]; then
        echo "FAILED stages: ${failed[*]}" >&2
        exit 1
    fi
    log "all test stages passed"
}

stage_unit() {
    ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 120
}

# The Python package installed into a fresh virtual environment, as the
# README installs it (no package index), and its tests and example run
# against this build's libraries and simulator. pip builds in the tree it is
# given, so it gets a copy; -P keeps the checkout's package off the path.
stage_python() {
    local venv=$build/python-venv copy=$build/python-src
    rm -rf "$venv" "$copy"
    cp -r "$root/python" "$copy" &&
    /usr/bin/python3 -m venv --system-site-packages "$venv" &&
    "$venv/bin/pip" install -q --no-index --no-build-isolation "$copy" &&
    (cd "$build" && TOLLRDR_LIBRARY=$build/src TOLLRDR_SIM=$build/sim/tollrdr-sim \
        PYTHONDONTWRITEBYTECODE=1 "$venv/bin/python" -P -m pytest -q -p no:cacheprovider \
        "$root/python/tests" "$root/python/examples")
}

stage_asan() {
    local dir=$build-asan
    configure_and_build "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_C_COMPILER=clang -DTOLLRDR_SANITIZE=address,undefined
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}

stage_tsan() {
    local dir=$build-tsan
    configure_and_build "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_C_COMPILER=clang -DTOLLRDR_SANITIZE=thread
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
        ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 -L concurrency
}

build_windows() {
    log "cross-building the Windows DLLs in $1"
    configure_and_build "$1" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
        -DCMAKE_BUILD_TYPE=Release
}

stage_windows() {
    local dir=$build-win
    if [ ! -x "$root/tests/windows/run_wine.sh" ]; then
        log "no Windows suite yet"
        return 0
    fi
    build_windows "$dir"
    "$root/tests/windows/run_wine.sh" "$dir" "$build"
}

run_windows() {
    local dir=$build-win
    build_windows "$dir"
    cmake --build "$dir" --target package
}

stage_fuzz() {
    if [ ! -f "$root/fuzz/CMakeLists.txt" ]; then
        log "no fuzz targets yet"
        return 0
    fi
    local dir=$build-fuzz
    configure_and_build "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_C_COMPILER=clang -DTOLLRDR_BUILD_FUZZERS=ON -DTOLLRDR_BUILD_TESTS=OFF
    "$root/fuzz/run_all.sh" "$dir" "${FUZZ_SECONDS:-10}"
}

# The Debian packages for an architecture (the machine's own or a cross
# build), built with dpkg-buildpackage in a copy of the tree, since it writes
# the packages beside the tree it builds. Lean: no tests, benchmarks or
# fuzzers. lintian must print nothing (overrides carry their reason).
build_packages() {
    local arch=${1:-$host_arch} dir version out
    dir=$build-deb-$arch
    version=$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)
    local tree=$dir/tollrdr-$version
    log "Debian packages for $arch in $dir"
    rm -rf "$dir"
    mkdir -p "$tree"
    tar -C "$root" --exclude-vcs --exclude='./build*' --exclude='./obj-*' --exclude='./lane-*' -cf - . |
        tar -C "$tree" -xf -
    # A cross build makes the architecture's packages only (-B): the
    # Architecture: all package, python3-tollrdr, is built on the machine's
    # own architecture (-b), the same for every architecture.
    local cross=() what=-b
    [ "$arch" = "$host_arch" ] || { cross=(-a "$arch"); what=-B; }
    # Debian's programs first on PATH, as in a build chroot: pybuild runs
    # python3.X from PATH, and a developer's own Python (pyenv, a virtual
    # environment) lacks Debian's build modules and installs elsewhere.
    if ! (cd "$tree" && PATH=/usr/sbin:/usr/bin:/sbin:/bin DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
          dpkg-buildpackage "$what" -us -uc -Pnocheck "${cross[@]}") > "$dir/build.log" 2>&1; then
        tail -40 "$dir/build.log" >&2
        echo "dpkg-buildpackage failed for $arch (whole log: $dir/build.log)" >&2
        return 1
    fi
    # lintian's own notice about running as root is no finding.
    out=$(lintian "$dir"/*.deb 2>&1 | grep -vx 'running with root privileges is not recommended!' || true)
    if [ -n "$out" ]; then
        printf '%s\n' "$out" >&2
        echo "lintian found the above in the $arch packages" >&2
        return 1
    fi
    ls -l "$dir"/*.deb
}

# Tests left out of the emulated runs, each for a reason of the emulation or
# of its namespace, not of the code under test (all of them run natively):
#   tools.readme, csharp.*: the guide's Python and C# blocks and the C#
#     binding run the build machine's python3 and mono against the target's
#     libraries (the guide's C consumers run in install.consumers and in the
#     package test);
#   the doctor's and ports' holder tests: under qemu-user the program holding
#     a port is named qemu-ARCH, not itself;
#   PortOpen.ASecondHandle...: in the namespace the tty's exclusive mode holds
#     for root too, so the second open fails with EBUSY before the lock's
#     EAGAIN that the test names;
#   ToolKeyFile OwnedByAnotherUser: the namespace maps root only, so no file
#     can be given to another user.
emulation_left_out='tools\.readme|csharp\..*|tools\.Doctor\.ReadableLinesForPeople'
emulation_left_out+='|tools\.ToolPorts\.ListsTheMappedDeviceAndItsHolder'
emulation_left_out+='|tools\.Doctor/DoctorBrokenLink\.StopsThereAndSaysWhy/DeviceHeldByAnotherProcess'
emulation_left_out+='|Lane/PortOpen\.ASecondHandleOnTheSameDeviceIsOccupiedUnderAnyName/.*'
emulation_left_out+='|tools\.Tool/ToolKeyFile\.IsRefusedBeforeAnythingIsSent/OwnedByAnotherUser'

# A cross build for ARCH with its toolchain file; ctest runs in a namespace
# where ARCH programs run under qemu-user (tools/emulated.sh), so that also
# the programs the tests start are emulated. EXTRA: more tests to leave out.
# CORE: build only the core suites' programs and run the tests labelled
# "core" (the link and API suites, the lane demo among them).
cross_build_and_test() {
    local arch=$1 extra=${2:-} core=${3:-} triplet dir
    triplet=$(dpkg-architecture -a "$arch" -q DEB_HOST_GNU_TYPE 2>/dev/null)
    dir=$build-$arch
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/$triplet.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    local targets=() only=()
    if [ -n "$core" ]; then
        targets=(api_lane_tests api_concurrency_tests link_sim_tests link_unit_tests link_exchange_tests)
        only=(-L core)
    fi
    ninja -C "$dir" -j "$jobs" "${targets[@]}"
    local left_out="^($emulation_left_out${extra:+|$extra})\$"
    log "$arch: left out under emulation (see tools/dev.sh): $left_out"
    "$root/tools/emulated.sh" "$arch" \
        ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 "${only[@]}" -E "$left_out"
}

package_test() {
    local arch=$1
    bash "$root/tests/package/package_test.sh" "$build-deb-$arch" "$arch" "$root" "$build" "$build-$arch"
}

stage_deb() {
    build_packages "$host_arch" && package_test "$host_arch"
}

stage_arm64() {
    cross_build_and_test arm64 && build_packages arm64 && package_test arm64
}

# armhf, within CI's time: the core suites (the lane demo, run by the API
# suite, the link and API integration tests and the link's unit tests);
# arm64 runs the whole suite. The packages' own test runs the installed
# tool's demo on both.
stage_armhf() {
    cross_build_and_test armhf '' core && build_packages armhf && package_test armhf
}

case "${1:-demo}" in
    demo) install_packages "${base_packages[@]}"; run_demo ;;
    test) run_tests ;;
    build) install_packages "${base_packages[@]}"; build_main ;;
    windows) install_packages cmake ninja-build "${windows_packages[@]}"; run_windows ;;
    package)
        arch=${2:-$host_arch}
        install_packages "${base_packages[@]}" "${deb_packages[@]}"
        [ "$arch" = "$host_arch" ] || install_packages $(cross_packages "$arch")
        build_packages "$arch" ;;
    *) echo "usage: $0 demo|test|build|windows|package [ARCH]" >&2; exit 2 ;;
esac
