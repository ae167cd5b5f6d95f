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
#
# Environment: BUILD_DIR (default build), JOBS (default: number of cores),
# TOLLRDR_STAGES (test stages to run, default "unit asan tsan windows fuzz").
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
jobs=${JOBS:-$(nproc)}
stages=${TOLLRDR_STAGES:-unit asan tsan windows fuzz}

base_packages=(cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
               libgtest-dev libgmock-dev libbenchmark-dev libsimpleini-dev libssl-dev
               pcscd libpcsclite-dev vsmartcard-vpcd
               mono-devel libmono-i18n-cjk4.0-cil)
windows_packages=(g++-mingw-w64-i686 binutils-mingw-w64-i686 wine32 wine
                  llvm lld)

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
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages. Install them with:" >&2
        case " $missing " in
            *" wine32 "*) echo "  sudo dpkg --add-architecture i386" >&2 ;;
        esac
        echo "  sudo apt-get update && sudo apt-get install -y $missing" >&2
        exit 1
    fi
    case " $missing " in
        *" wine32 "*) dpkg --add-architecture i386 ;;
    esac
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
    install_packages "${base_packages[@]}"
    case " $stages " in *" windows "*) install_packages "${windows_packages[@]}" ;; esac
    build_main
    local stage failed=()
    for stage in $stages; do
        log "test stage: $stage"
        if ! "stage_$stage"; then failed+=("$stage"); fi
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
    "$root/fuzz/run_all.sh" "$dir" "${FUZZ_SECONDS:-20}"
}

case "${1:-demo}" in
    demo) install_packages "${base_packages[@]}"; run_demo ;;
    test) run_tests ;;
    build) install_packages "${base_packages[@]}"; build_main ;;
    windows) install_packages cmake ninja-build "${windows_packages[@]}"; run_windows ;;
    *) echo "usage: $0 demo|test|build|windows" >&2; exit 2 ;;
esac
