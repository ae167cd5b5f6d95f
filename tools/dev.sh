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
#                         the tree's tracked files, for ARCH: the machine's
#                         own, arm64 or armhf), checked with lintian; into
#                         BUILD_DIR-deb-ARCH/
#   tools/dev.sh abi      build, then write the ABI baseline abi/*.abi from
#                         the libraries (for a deliberate change: abi/README.md)
#
# Environment: BUILD_DIR (default build), JOBS (default: number of cores),
# TOLLRDR_STAGES (test stages to run, default
# "unit abi python asan tsan windows fuzz deb arm64 armhf"), FUZZ_SECONDS (each
# fuzz target's budget in the fuzz stage, default 10).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}
stages=${TOLLRDR_STAGES:-unit abi python asan tsan windows fuzz deb arm64 armhf}
host_arch=$(dpkg --print-architecture)

# What the demo needs: the libraries, the tool and the simulator built, no
# tests or benchmarks (tools/dev.sh demo installs no more).
demo_packages=(cmake ninja-build g++ pkg-config libsimpleini-dev libssl-dev)
# Everything the tests need (tools/dev.sh test and build).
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
# The deb stage also installs the packages (autopkgtest; piuparts, in a
# chroot it makes from the machine's Debian mirror) and the abi stage
# compares the libraries' interface with the baseline (abigail-tools).
check_packages=(autopkgtest piuparts abigail-tools)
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

# The stages run as conditions (their failures are counted, not fatal), where
# errexit does not hold: each step that can fail says so itself.
configure_and_build() {
    local dir=$1; shift
    cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null && ninja -C "$dir" -j "$jobs"
}

# The build with everything (TESTS=ON) or only the libraries, the tool and
# the simulator (TESTS=OFF, for the demo).
build_main() {
    local tests=${1:-ON}
    log "building in $build"
    configure_and_build "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DTOLLRDR_BUILD_TESTS="$tests" -DTOLLRDR_BUILD_BENCH="$tests"
}

run_demo() {
    build_main OFF
    "$root/tools/demo.sh" "$build"
}

# What debian/control says the package build for this machine needs
# (without the tests', which the package build leaves out); as root
# installed with apt-get build-dep, else the command is printed. Only for
# the machine's own architecture: apt-get build-dep -a ARCH would bring the
# indep packages' Python for ARCH, in place of the machine's own python3; a
# cross build gets the list of cross_packages instead.
install_build_deps() {
    local unmet
    unmet=$(cd "$root" && dpkg-checkbuilddeps -P nocheck 2>&1) && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "$unmet" >&2
        echo "Install them with: sudo apt-get build-dep -y -P nocheck $root" >&2
        exit 1
    fi
    log "installing the build dependencies of debian/control"
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get build-dep -y -q --no-install-recommends -P nocheck "$root"
}

# A copy of the source as committed to git plus the working tree's edits of
# tracked files: no build directories, virtual environments or files a
# guide's commands left behind.
export_tree() {
    local dest=$1
    mkdir -p "$dest"
    if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
        (cd "$root" && git ls-files -z --cached | xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
            tar --null -T - -cf -) | tar -C "$dest" -xf -
    else
        tar -C "$root" --exclude-vcs --exclude='./build*' --exclude='./obj-*' --exclude='./lane-*' -cf - . |
            tar -C "$dest" -xf -
    fi
}

run_tests() {
    # Every test makes its own configuration directory; one named for the
    # developer's lane must not lead the libraries under test away from it.
    unset TOLLRDR_CONFIG_DIR
    install_packages "${base_packages[@]}"
    case " $stages " in *" windows "*) install_packages "${windows_packages[@]}" ;; esac
    case " $stages " in *" deb "* | *" arm64 "* | *" armhf "*) install_packages "${deb_packages[@]}" ;; esac
    case " $stages " in *" deb "* | *" abi "*) install_packages "${check_packages[@]}" ;; esac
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

# The interface of each library as abidw reads it (the exported functions,
# the types declared in include/), as in the baseline or as written there.
abi_dump() {
    abidw --exported-interfaces-only --headers-dir "$root/include" --drop-private-types \
        --no-corpus-path --no-comp-dir-path --no-show-locs --no-elf-needed --type-id-style hash \
        --out-file "$2" "$1"
}

# The libraries' interface against the committed baseline (abi/README.md):
# any difference abidiff reports fails, whether it breaks programs or not.
stage_abi() {
    local variant lib base status=0
    [ "$host_arch" = amd64 ] || { log "abi: the baseline is of the amd64 libraries"; return 0; }
    for variant in m1 cpc; do
        lib=$build/src/libtollrdr_$variant.so.4
        base=$root/abi/libtollrdr_$variant.so.4.abi
        if abidiff --headers-dir2 "$root/include" --drop-private-types --exported-interfaces-only \
            "$base" "$lib"; then
            log "abi: libtollrdr_$variant.so.4 as in ${base#"$root"/}"
        else
            echo "abi: libtollrdr_$variant.so.4 differs from ${base#"$root"/} (above): a deliberate" \
                "change writes the baseline in the same commit (tools/dev.sh abi; abi/README.md)" >&2
            status=1
        fi
    done
    return $status
}

write_abi() {
    local variant
    for variant in m1 cpc; do
        abi_dump "$build/src/libtollrdr_$variant.so.4" "$root/abi/libtollrdr_$variant.so.4.abi"
    done
    log "wrote abi/libtollrdr_m1.so.4.abi and abi/libtollrdr_cpc.so.4.abi"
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
        -DCMAKE_C_COMPILER=clang -DTOLLRDR_SANITIZE=address,undefined || return 1
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300
}

stage_tsan() {
    local dir=$build-tsan
    configure_and_build "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_C_COMPILER=clang -DTOLLRDR_SANITIZE=thread || return 1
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
    build_windows "$dir" || return 1
    "$root/tests/windows/run_wine.sh" "$dir" "$build"
}

run_windows() {
    local dir=$build-win
    build_windows "$dir" && cmake --build "$dir" --target package
}

stage_fuzz() {
    if [ ! -f "$root/fuzz/CMakeLists.txt" ]; then
        log "no fuzz targets yet"
        return 0
    fi
    local dir=$build-fuzz
    configure_and_build "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
        -DCMAKE_C_COMPILER=clang -DTOLLRDR_BUILD_FUZZERS=ON -DTOLLRDR_BUILD_TESTS=OFF || return 1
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
    export_tree "$tree"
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
#     can be given to another user;
#   ToolKilled...: a killed tool cannot take the simulator pty's exclusive
#     mode back, and a pty's mode lasts while its other side is open; outside
#     the namespace root opens it all the same, inside it the next tool gets
#     EBUSY.
emulation_left_out='tools\.readme|csharp\..*|tools\.Doctor\.ReadableLinesForPeople'
emulation_left_out+='|tools\.ToolPorts\.ListsTheMappedDeviceAndItsHolder'
emulation_left_out+='|tools\.Doctor/DoctorBrokenLink\.StopsThereAndSaysWhy/DeviceHeldByAnotherProcess'
emulation_left_out+='|Lane/PortOpen\.ASecondHandleOnTheSameDeviceIsOccupiedUnderAnyName/.*'
emulation_left_out+='|tools\.Tool/ToolKeyFile\.IsRefusedBeforeAnythingIsSent/OwnedByAnotherUser'
emulation_left_out+='|tools\.ToolKilled\.TheNextToolRemovesThePrivateTraceDirectoryOfAKilledOne'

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
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || return 1
    local targets=() only=()
    if [ -n "$core" ]; then
        targets=(api_lane_tests api_concurrency_tests link_sim_tests link_unit_tests link_exchange_tests)
        only=(-L core)
    fi
    ninja -C "$dir" -j "$jobs" "${targets[@]}" || return 1
    local left_out="^($emulation_left_out${extra:+|$extra})\$"
    log "$arch: left out under emulation (see tools/dev.sh): $left_out"
    "$root/tools/emulated.sh" "$arch" \
        ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 300 "${only[@]}" -E "$left_out"
}

package_test() {
    local arch=$1
    bash "$root/tests/package/package_test.sh" "$build-deb-$arch" "$arch" "$root" "$build" "$build-$arch"
}

# The packages lanes run today: 4.0.0.4, built from this commit's debian/,
# in which tollrdr-tools owned /etc/tolv. The upgrade test installs them
# and upgrades to this tree's. Built once per build directory (about 50 s
# on two cores: libraries and tools, no tests) and kept: the commit does not
# change. Prints the directory, or nothing where the commit is not at hand
# (a tarball, a shallow clone).
released_commit=dfd229d6eb2f6704f34cb0a4ed7a9c5d5b3cf6a1
released_version=4.0.0.4
released_packages() {
    local dir=$build-deb-$released_version-$host_arch
    local tree=$dir/tollrdr-$released_version
    if [ -f "$dir/built" ]; then
        echo "$dir"
        return 0
    fi
    git -C "$root" cat-file -e "$released_commit^{commit}" 2>/dev/null || return 0
    log "the $released_version packages from ${released_commit::7} in $dir" >&2
    rm -rf "$dir"
    mkdir -p "$tree"
    git -C "$root" archive "$released_commit" | tar -x -C "$tree"
    if ! (cd "$tree" && PATH=/usr/sbin:/usr/bin:/sbin:/bin DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
          dpkg-buildpackage -B -us -uc -Pnocheck) > "$dir/build.log" 2>&1; then
        tail -40 "$dir/build.log" >&2
        echo "dpkg-buildpackage failed for the $released_version packages (whole log: $dir/build.log)" >&2
        return 1
    fi
    rm -rf "$tree"
    touch "$dir/built"
    echo "$dir"
}

# The packages installed (autopkgtest with debian/tests), the integration
# suites with them in place, removal and purge, and the upgrade from the
# packages lanes run, all in a throwaway overlay of the machine's /etc, /usr
# and /var (tests/package/installed_test.sh).
installed_test() {
    local tree=$build-deb-$host_arch/autopkgtest-src old
    if [ "$(id -u)" -ne 0 ]; then
        log "NOT RUN: the installed-package tests (autopkgtest, purge, upgrade) need root"
        return 0
    fi
    old=$(released_packages) || return 1
    [ -n "$old" ] || log "NOT RUN: the upgrade test needs commit ${released_commit::7}, which built the $released_version packages (a clone with its history)"
    rm -rf "$tree"
    export_tree "$tree"
    bash "$root/tests/package/installed_test.sh" "$build-deb-$host_arch" "$tree" "$build" "$jobs" $old
}

# piuparts: install and purge of the packages in a fresh minimal chroot of
# this machine's Debian release, from the mirror apt uses (about 40 s on two
# cores); fails on anything left behind or broken.
piuparts_test() {
    local dir=$build-deb-$host_arch suite mirror
    if [ "$(id -u)" -ne 0 ]; then
        log "NOT RUN: piuparts needs root"
        return 0
    fi
    suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
    mirror=$(sed -n 's/^URIs: *\([^ ]*debian\)$/\1/p; s/^deb \(\[[^]]*\] \)\?\([^ ]*debian\) .*/\2/p' \
        /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null | head -1)
    log "piuparts on $suite from ${mirror:-?}"
    [ -n "$suite" ] && [ -n "$mirror" ] || { echo "piuparts: no Debian release or mirror found" >&2; return 1; }
    if ! piuparts -d "$suite" -m "$mirror" $(ls "$dir"/*.deb | grep -v -- -dbgsym_) > "$dir/piuparts.log" 2>&1; then
        tail -40 "$dir/piuparts.log" >&2
        echo "piuparts failed (whole log: $dir/piuparts.log)" >&2
        return 1
    fi
    grep 'PASS: All tests' "$dir/piuparts.log"
}

stage_deb() {
    build_packages "$host_arch" && package_test "$host_arch" && installed_test && piuparts_test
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
    demo) install_packages "${demo_packages[@]}"; run_demo ;;
    test) run_tests ;;
    build) install_packages "${base_packages[@]}"; build_main ;;
    windows) install_packages cmake ninja-build "${windows_packages[@]}"; run_windows ;;
    package)
        arch=${2:-$host_arch}
        install_packages "${deb_packages[@]}"
        if [ "$arch" = "$host_arch" ]; then
            install_build_deps
        else
            install_packages "${demo_packages[@]}" $(cross_packages "$arch")
        fi
        build_packages "$arch" ;;
    abi) install_packages "${base_packages[@]}" "${check_packages[@]}"; build_main; write_abi ;;
    *) echo "usage: $0 demo|test|build|windows|package [ARCH]|abi" >&2; exit 2 ;;
esac
