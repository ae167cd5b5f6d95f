#!/usr/bin/env bash
# A reproducer of the wine loader fault that makes run_wine.sh run every case
# in a process of its own; no tollrdr code is involved.
#
#   tests/windows/wine_tls_repro/run.sh
#
# Wine (seen with 8.0) runs every overlapped WaitCommEvent on a thread of its
# own, which ends through NtTerminateThread and so skips the loader's thread
# shutdown: the thread stays on the loader's TLS list after its thread block
# was freed. The next LoadLibrary of a DLL with a TLS directory walks that
# list to give each thread the new module's slot and writes through the
# freed blocks: a page fault in fixup_imports / alloc_tls_slot, or a loop
# that never ends once a freed block was reused. (WINEDEBUG=+module shows
# alloc_tls_slot visiting the ended wait threads, which had a THREAD_ATTACH
# and never a THREAD_DETACH.)
#
# Three runs in a throw-away 32-bit prefix, COM7 being a pty:
#   threads  20 ordinary threads end, then DLLs with a TLS directory load
#   plain    20 waits, then DLLs without one
#   waits    20 waits, then DLLs with a TLS directory: the fault
# Needs wine32, i686-w64-mingw32-gcc and python3. The last line is
# "reproduced" or "not reproduced"; the exit code is 0 in both cases.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../wine_prefix.sh" /tmp/wine-tls-repro.XXXXXX

cc=i686-w64-mingw32-gcc
cd "$work" || exit 1
$cc -O2 -o waiter.exe "$here/waiter.c" || exit 1
$cc -O2 -shared -o tls_module0.dll "$here/tls_module.c" || exit 1
$cc -O2 -shared -nostartfiles -Wl,-e,_PlainModuleEntry@12 -o plain_module0.dll \
    "$here/plain_module.c" || exit 1
for i in 1 2 3 4; do
    cp tls_module0.dll "tls_module$i.dll"
    cp plain_module0.dll "plain_module$i.dll"
done

wineboot -i >wineboot.log 2>&1 || { cat wineboot.log; exit 1; }
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /d '' /f \
    >aedebug.log 2>&1 </dev/null
python3 -c '
import os, sys, time
master, slave = os.openpty()
os.symlink(os.ttyname(slave), sys.argv[1])
open(sys.argv[2], "w").close()
while True:
    time.sleep(1)
' "$WINEPREFIX/dosdevices/com7" "$work/pty.ready" </dev/null >pty.log 2>&1 &
helper_pid=$!
for _ in $(seq 1 100); do
    [ -e pty.ready ] && break
    sleep 0.05
done

# run NAME ARGS...: prints NAME, the exit code and the last line printed.
run() {
    local name=$1 rc
    shift
    timeout --kill-after=5 20 wine waiter.exe "$@" >"$name.out" 2>"$name.err" </dev/null
    rc=$?
    printf '%-8s exit %-3s last line: %s\n' "$name" "$rc" "$(tr -d '\r' <"$name.out" | tail -1)"
    [ $rc -eq 0 ] && tr -d '\r' <"$name.out" | tail -1 | grep -qx ok
}
run threads - t20 tls_module
threads_ok=$?
run plain COM7 20 plain_module
plain_ok=$?
run waits COM7 20 tls_module
waits_ok=$?
if [ $threads_ok -eq 0 ] && [ $plain_ok -eq 0 ] && [ $waits_ok -ne 0 ]; then
    echo reproduced
else
    echo not reproduced
fi
