#!/usr/bin/env bash
# The C# binding's test: compiles bindings/csharp/Tollrdr.cs with the test
# program for one variant (Debian's mono compiler), starts the simulator with
# the variant's card, runs the program in the simulator's configuration
# directory against the built library, and checks what reached the reader.
# With "rfc2217" the reader sits behind Debian's ser2net on the loopback
# address (RFC 2217), mapped as COM1's URL: the binding needs nothing new.
#
#   run_binding_test.sh SOURCE_DIR BUILD_DIR m1|cpc [rfc2217]
set -euo pipefail
src=${1:?source dir}
build=${2:?build dir}
variant=${3:?m1 or cpc}
network=${4:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/tollrdr-csharp.XXXXXX")
ser2net_pid=
cleanup() {
    if [ -n "$ser2net_pid" ]; then
        kill "$ser2net_pid" 2>/dev/null || true
        wait "$ser2net_pid" 2>/dev/null || true
    fi
    if [ -f "$work/lane/sim.pid" ]; then kill "$(cat "$work/lane/sim.pid")" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

case $variant in
    m1) symbol=TOLLRDR_M1 card=m1 keys= ;;
    cpc) symbol=TOLLRDR_CPC card=cpc keys=--write-keys ;;
    *) echo "unknown variant $variant" >&2; exit 2 ;;
esac

mcs -nologo -warnaserror+ -define:$symbol -out:"$work/binding_test.exe" \
    "$src/bindings/csharp/Tollrdr.cs" "$src/tests/integration/csharp/BindingTest.cs"

mkdir "$work/lane"
"$build/sim/tollrdr-sim" --card "$card" --ini-dir "$work/lane" $keys --record "$work/lane/session.rec" \
    --pid-file "$work/lane/sim.pid" --background >/dev/null
if [ "$network" = rfc2217 ]; then
    # COM1 as the simulator mapped it, then behind ser2net on a free port.
    device=/dev/$(sed -n 's/^COM1=\([^:]*\):.*/\1/p' "$work/lane/tolvcomm.ini")
    port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    cat >"$work/ser2net.yaml" <<EOF
connection: &lane
  accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1,$port
  connector: serialdev,$device,115200n81,local
  options:
    kickolduser: false
    chardelay: false
EOF
    /usr/sbin/ser2net -n -u -P "$work/ser2net.pid" -c "$work/ser2net.yaml" >"$work/ser2net.log" 2>&1 </dev/null &
    ser2net_pid=$!
    listen=$(printf '0100007F:%04X' "$port")
    for _ in $(seq 1 400); do
        awk -v l="$listen" '$2 == l && $4 == "0A" { found = 1 } END { exit !found }' /proc/net/tcp && break
        sleep 0.025
    done
    sed -i "s|^COM1=[^:]*:|COM1=rfc2217://127.0.0.1:$port:|" "$work/lane/tolvcomm.ini"
fi
# The library reads the lane's directory and no other: not a
# TOLLRDR_CONFIG_DIR of the caller's, nor a key file in /etc/tolv/ when the
# test has taken the lane's away.
(cd "$work/lane" && TOLLRDR_CONFIG_DIR="$work/lane" LD_LIBRARY_PATH="$build/src" mono "$work/binding_test.exe")
# The simulator's record is complete once it has ended.
sim=$(cat "$work/lane/sim.pid")
kill "$sim"
timeout 5 tail --pid="$sim" -f /dev/null
rm -f "$work/lane/sim.pid"

# The reader saw the LED and buzzer requests as the binding passed them, and
# one close per reader the program opened (each Dispose).
rec=$work/lane/session.rec
requests() { grep -c -- "-> $1 |" "$rec" || true; }
fail() { echo "$*" >&2; sed -n 's/^[0-9.]* -> /-> /p' "$rec" >&2; exit 1; }
[ "$(requests '05 04 05')" -eq 1 ] || fail "expected the blue LED flashing: 05 04 05"
[ "$(requests '04 03 01')" -eq 1 ] || fail "expected red on and green off: 04 03 01"
[ "$(requests '05 08 01')" -eq 2 ] || fail "expected two beeps: 05 08 01"
[ "$(requests '08')" -eq 5 ] || fail "expected 5 close-reader requests (the collected reader's among them)"
echo "C# binding ($variant${network:+, $network}): passed"
