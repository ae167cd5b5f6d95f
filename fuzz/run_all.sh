#!/usr/bin/env bash
# Runs every fuzz target of a build for a fixed time each, starting from the
# committed seed corpus, and fails on the first crash, sanitizer report,
# check failure or hang.
#
#   fuzz/run_all.sh BUILD_DIR SECONDS [TARGET...]
#
# BUILD_DIR is a build configured with clang and -DTOLLRDR_BUILD_FUZZERS=ON.
# The committed corpus is never written: each run works on a copy, in a
# temporary directory that also receives the crashing input (kept and named
# on failure). Longer runs: see docs/reliability.md.
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 BUILD_DIR SECONDS [TARGET...]" >&2
    exit 2
fi
build=$(cd "$1" && pwd)
seconds=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for exe in "$build"/fuzz/fuzz_*; do
        [ -x "$exe" ] && targets+=("$(basename "$exe" | sed 's/^fuzz_//')")
    done
fi
if [ ${#targets[@]} -eq 0 ]; then
    echo "no fuzz targets in $build/fuzz (configure with -DTOLLRDR_BUILD_FUZZERS=ON and clang)" >&2
    exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tollrdr-fuzz-run-XXXXXX")
failed=()
for target in "${targets[@]}"; do
    exe=$build/fuzz/fuzz_$target
    if [ ! -x "$exe" ]; then
        echo "missing fuzz target $exe" >&2
        failed+=("$target")
        continue
    fi
    corpus=$work/$target/corpus
    mkdir -p "$corpus"
    if [ -d "$here/corpus/$target" ]; then cp "$here/corpus/$target"/* "$corpus"/ 2>/dev/null || true; fi
    log=$work/$target/log.txt
    printf '==> fuzz_%s for %ss\n' "$target" "$seconds"
    # A target that changes its working directory needs absolute paths.
    if "$exe" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 -print_final_stats=1 \
        -artifact_prefix="$work/$target/" "$corpus" >"$log" 2>&1; then
        grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" | tr '\n' ' '
        echo
    else
        echo "fuzz_$target FAILED; log and input in $work/$target" >&2
        grep -E 'ERROR|SUMMARY|Test unit written' "$log" >&2 || tail -20 "$log" >&2
        failed+=("$target")
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzz targets failed: ${failed[*]}" >&2
    exit 1
fi
rm -rf "$work"
echo "all fuzz targets ran ${seconds}s without a finding"
