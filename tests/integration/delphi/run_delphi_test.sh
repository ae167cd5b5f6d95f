#!/usr/bin/env bash
# The Delphi unit's test: compiles bindings/delphi/Tollrdr.pas with the test
# program for one variant (Debian's Free Pascal in Delphi mode) against the
# built library, starts the simulator with the variant's card and runs the
# program in the simulator's configuration directory.
#
#   run_delphi_test.sh SOURCE_DIR BUILD_DIR FPC m1|cpc
set -euo pipefail
src=${1:?source dir}
build=${2:?build dir}
fpc=${3:?fpc}
variant=${4:?m1 or cpc}
work=$(mktemp -d "${TMPDIR:-/tmp}/tollrdr-delphi.XXXXXX")
trap '[ -f "$work/lane/sim.pid" ] && kill "$(cat "$work/lane/sim.pid")" 2>/dev/null; rm -rf "$work"' EXIT

case $variant in
    m1) symbol=TOLLRDR_M1 card=m1 ;;
    cpc) symbol=TOLLRDR_CPC card=cpc ;;
    *) echo "unknown variant $variant" >&2; exit 2 ;;
esac

mkdir "$work/out" "$work/lane"
"$fpc" -Mdelphi -d$symbol -vewn -Sew -Fu"$src/bindings/delphi" -Fl"$build/src" -FU"$work/out" \
    -o"$work/lane_test" "$src/tests/integration/delphi/LaneTest.pas" >"$work/fpc.log" 2>&1 || {
    cat "$work/fpc.log" >&2
    exit 1
}
"$build/sim/tollrdr-sim" --card "$card" --ini-dir "$work/lane" \
    --pid-file "$work/lane/sim.pid" --background >/dev/null
# The library reads the lane's directory and no other (not a
# TOLLRDR_CONFIG_DIR of the caller's, nor /etc/tolv/).
(cd "$work/lane" && TOLLRDR_CONFIG_DIR="$work/lane" LD_LIBRARY_PATH="$build/src" "$work/lane_test")
echo "Delphi unit ($variant): passed"
