#!/usr/bin/env bash
# Runs the Windows suite under wine.
#
#   tests/windows/run_wine.sh CROSS_BUILD_DIR LINUX_BUILD_DIR
#
# CROSS_BUILD_DIR is a build made with cmake/mingw-i686.cmake (the DLLs and
# the test programs); LINUX_BUILD_DIR a Linux build of the same tree, which
# holds tollrdr-wine-host (built here when missing). The script
#   1. checks each DLL's export table against its export list (plain names
#      only) and that it imports nothing but system DLLs;
#   2. creates a throw-away 32-bit wine prefix and keeps its wineserver up;
#   3. starts tollrdr-wine-host, which plays the readers on ptys that the
#      prefix sees as COM ports (dosdevices/comN links);
#   4. runs every test program, output to files (never pipes: wine's
#      background services would keep a pipe open), first as wine is and
#      then with an i386 shim that makes the pty's modem-line calls succeed
#      (when it can be built), so the receive path runs both ways;
#   5. checks the release archive and runs the Windows guide's commands
#      (release_test.sh);
#   6. ends the wineserver and the host whatever happens.
# The last line is "N passed, N failed" over all cases; the exit code is 0
# only when every program passed.
set -uo pipefail

. "$(dirname "$0")/build_dirs.sh" "$@"
program_timeout=${TOLLRDR_WINE_TIMEOUT:-60}

log() { printf '==> %s\n' "$*"; }

for tool in wine wineboot wineserver; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool is not installed (Debian: wine wine32, with the i386 architecture)" >&2
        exit 1
    fi
done
objdump=$(command -v i686-w64-mingw32-objdump || true)

. "$here/wine_prefix.sh" /tmp/tollrdr-wine.XXXXXX
trap 'exit 130' INT TERM

failures=0
passed_cases=0
failed_cases=0

# ---- 1. export tables and imports
check_exports() {
    local variant=$1 dll=$cross/src/tollrdr_$1.dll list=$cross/src/tollrdr_$1.exports
    if [ -z "$objdump" ]; then
        log "no i686-w64-mingw32-objdump: export check of $variant skipped"
        return 0
    fi
    "$objdump" -p "$dll" >"$work/objdump.$variant.txt" 2>&1
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' "$work/objdump.$variant.txt" |
        sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort >"$work/exports.$variant"
    sort "$list" >"$work/expected.$variant"
    if ! diff -u "$work/expected.$variant" "$work/exports.$variant" >"$work/exports.$variant.diff"; then
        echo "export table of tollrdr_$variant.dll differs from its export list:" >&2
        cat "$work/exports.$variant.diff" >&2
        return 1
    fi
    local imports
    imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' "$work/objdump.$variant.txt" | tr 'A-Z' 'a-z' | sort -u)
    local dll_name
    for dll_name in $imports; do
        case "$dll_name" in
            kernel32.dll | user32.dll | msvcrt.dll | version.dll | advapi32.dll | ws2_32.dll) ;;
            *)
                echo "tollrdr_$variant.dll imports $dll_name, which is not a system DLL" >&2
                return 1
                ;;
        esac
    done
    log "tollrdr_$variant.dll exports $(wc -l <"$work/exports.$variant") plain names; imports $(echo $imports)"
}
for variant in m1 cpc; do
    if [ ! -f "$cross/src/tollrdr_$variant.dll" ]; then
        echo "no $cross/src/tollrdr_$variant.dll: build the cross tree first" >&2
        exit 1
    fi
    check_exports "$variant" || failures=$((failures + 1))
done

# ---- 2. the wine prefix
log "creating a 32-bit wine prefix"
if ! wineboot -i >"$work/wineboot.log" 2>&1; then
    echo "wineboot failed:" >&2
    cat "$work/wineboot.log" >&2
    exit 1
fi
wineserver -p >"$work/wineserver.log" 2>&1
# A crashing test program ends at once instead of waiting in wine's
# debugger for a terminal that is not there.
wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /d '' /f \
    >"$work/aedebug.log" 2>&1 </dev/null

# ---- 3. the simulator host
host=$linux/tests/windows/tollrdr-wine-host
if [ ! -x "$host" ]; then
    log "building tollrdr-wine-host in $linux"
    ninja -C "$linux" tollrdr-wine-host >"$work/host-build.log" 2>&1 || {
        cat "$work/host-build.log" >&2
        exit 1
    }
fi
"$host" --prefix "$WINEPREFIX" --port-file "$work/host.port" >"$work/host.log" 2>&1 </dev/null &
helper_pid=$!
for _ in $(seq 1 100); do
    [ -s "$work/host.port" ] && break
    sleep 0.05
done
if [ ! -s "$work/host.port" ]; then
    echo "tollrdr-wine-host did not start:" >&2
    cat "$work/host.log" >&2
    exit 1
fi
export TOLLRDR_SIM_PORT=$(cat "$work/host.port")

# ---- 4. the test programs
shim=
if command -v gcc >/dev/null && [ -e /lib/i386-linux-gnu/libc.so.6 ] &&
    gcc -m32 -O2 -shared -fPIC -nostdlib -o "$work/modem_shim.so" "$here/modem_shim.c" \
        /lib/i386-linux-gnu/libc.so.6 >"$work/shim-build.log" 2>&1; then
    shim=$work/modem_shim.so
else
    log "modem-line shim not built (no i386 libc): the suite runs once, as wine is"
fi

# run_program LABEL PRELOAD EXE [ARG]
run_program() {
    local label=$1 preload=$2 exe=$3 arg=${4:-}
    local dir=$work/run.$label
    mkdir -p "$dir"
    local rc
    (
        cd "$dir" || exit 1
        if [ -n "$preload" ]; then export LD_PRELOAD=$preload; fi
        exec timeout --kill-after=10 "$program_timeout" wine "$cross/tests/windows/$exe.exe" $arg
    ) >"$dir/stdout.txt" 2>"$dir/stderr.txt" </dev/null
    rc=$?
    local summary
    summary=$(tr -d '\r' <"$dir/stdout.txt" | grep -E '^[0-9]+ passed, [0-9]+ failed$' | tail -1)
    if [ -n "$summary" ]; then
        passed_cases=$((passed_cases + ${summary%% passed*}))
        local f=${summary#*passed, }
        failed_cases=$((failed_cases + ${f%% failed}))
    fi
    if [ $rc -eq 0 ]; then
        log "$label: ${summary:-no summary}"
    else
        failures=$((failures + 1))
        [ -z "$summary" ] && failed_cases=$((failed_cases + 1))
        echo "---- $label failed (exit $rc)" >&2
        cat "$dir/stdout.txt" >&2
        grep -v "ld.so: object .* cannot be preloaded" "$dir/stderr.txt" | tail -20 >&2
    fi
}

# run_cases_apart LABEL PRELOAD EXE: every case in a process of its own.
run_cases_apart() {
    local label=$1 preload=$2 exe=$3 name
    (cd "$work" && wine "$cross/tests/windows/$exe.exe" --list) >"$work/$exe.list" 2>/dev/null </dev/null
    for name in $(tr -d '\r' <"$work/$exe.list"); do
        run_program "$label.$name" "$preload" "$exe" "$name"
    done
}

run_suite() {
    local mode=$1 preload=$2
    [ "$mode" = plain ] && run_program "os_win32" "" os_win32_test
    # Every case in a fresh process: the library reads its configuration
    # when it is loaded, and a case that crashes or hangs takes no other
    # with it. (The library waits for input with reads, so it does not meet
    # wine's loader fault after overlapped WaitCommEvent calls, which
    # wine_tls_repro/ shows; m1_dll_test's load_again case guards that.)
    run_cases_apart "m1_dll.$mode" "$preload" m1_dll_test
    run_cases_apart "cpc_dll.$mode" "$preload" cpc_dll_test
    # The crypto module is bound once per process and never unloaded, so
    # each crypto case needs a process of its own too.
    run_cases_apart "crypto.$mode" "$preload" crypto_test
    # The serial port: a vanishing COM port, a stalled line, line-speed
    # stepping.
    run_cases_apart "port_dll.$mode" "$preload" port_dll_test
    run_cases_apart "port_unit.$mode" "$preload" port_unit_test
    # tollrdr.exe, each case's runs in processes of their own anyway.
    run_cases_apart "tool.$mode" "$preload" tool_test
    # Network ports: the transactions and a reconnect through Debian's
    # ser2net on the loopback address (once: no modem lines on a socket).
    [ "$mode" = plain ] && run_cases_apart "net_dll" "" net_dll_test
}

log "running the Windows suite under wine"
run_suite plain ""
if [ -n "$shim" ]; then
    log "running it again with modem lines on the ptys"
    run_suite shim "$shim"
fi

# ---- 5. the release archive and the Windows guide
log "checking the release archive and running the Windows guide"
if "$here/release_test.sh" "$cross" "$linux" >"$work/release.txt" 2>&1 </dev/null; then
    log "release archive and guide: $(grep -c '^ok' "$work/release.txt") checks passed"
else
    failures=$((failures + 1))
    echo "---- release archive or guide failed" >&2
    cat "$work/release.txt" >&2
fi

if [ $failures -ne 0 ]; then
    echo "Windows suite: $failures program(s) or checks failed" >&2
fi
echo "$passed_cases passed, $failed_cases failed"
[ $failures -eq 0 ]
