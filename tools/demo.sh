#!/usr/bin/env bash
# Runs both variants' lane transactions against the simulator, as the README
# shows: for each variant a tollrdr-sim on a fresh pty (its tolvcomm.ini, and
# for CPC the simulator's key file, in a fresh temporary directory), then
# "tollrdr demo" against it, then the simulator is stopped.
#
#   tools/demo.sh BUILD_DIR
#
# Exits non-zero when a transaction fails.
set -euo pipefail

build=${1:?usage: tools/demo.sh BUILD_DIR}
sim=$build/sim/tollrdr-sim
tool=$build/tools/tollrdr
for program in "$sim" "$tool"; do
    [ -x "$program" ] || { echo "demo: $program is not built" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tollrdr-demo.XXXXXX")
sim_pid=
cleanup() {
    if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

# Starts the simulator with a card kind, runs the transaction, stops it.
run_variant() {
    local variant=$1 card=$2
    local dir=$work/$variant
    shift 2
    mkdir -p "$dir"
    "$sim" --card "$card" --ini-dir "$dir" --pid-file "$dir/sim.pid" --background "$@" >/dev/null
    sim_pid=$(cat "$dir/sim.pid")
    local status=0
    "$tool" --variant "$variant" --config-dir "$dir" demo || status=$?
    kill "$sim_pid" 2>/dev/null || true
    while kill -0 "$sim_pid" 2>/dev/null; do sleep 0.05; done
    sim_pid=
    echo
    return $status
}

failed=0
run_variant m1 m1 || failed=1
run_variant cpc cpc --write-keys || failed=1
if [ $failed -ne 0 ]; then
    echo "demo: a lane transaction failed" >&2
    exit 1
fi
echo "demo: both lane transactions succeeded"
