#!/usr/bin/env bash
# The release archive of the cross build and the Windows guide, under wine.
#
#   tests/windows/release_test.sh CROSS_BUILD_DIR LINUX_BUILD_DIR
#
# Run by run_wine.sh once its wine prefix is up (WINEPREFIX and the other
# wine variables come from it). The script
#   1. packs the archive (the cross build's "package" target) and compares
#      its listing with the files it must hold, exactly;
#   2. checks that each DLL in it exports exactly its export list, that each
#      .def file lists the same names with their stdcall decoration, that
#      every example configuration file is commented, and that tollrdr.exe
#      needs only system DLLs and loads the DLLs beside it;
#   3. links import_lib_lane.c, which refers to every function of its
#      variant, against each import library: the MinGW one with MinGW, the
#      MSVC one with clang in MSVC mode and lld-link; each program must
#      import exactly the plain names and print the DLL's version under wine;
#   4. checks the crypto-module kit: the example module builds with the
#      guide's MinGW line and exports exactly the six plain names; the
#      version resources: FileVersion as JT_GetVersion reports it,
#      ProductVersion the release and the build; the example and kit files
#      have CRLF line ends; the strict C++ caller builds against the
#      archive with -pedantic-errors;
#   5. runs the runnable blocks of docs/windows.md (readme_test.sh) in a
#      wine prefix of their own, created by the guide's own commands.
# Output: one line per check; the exit code is 0 only when all passed.
set -uo pipefail

. "$(dirname "$0")/build_dirs.sh" "$@"
src=$(cd "$here/../.." && pwd)
version=$(sed -n 's/^project(tollrdr VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
name=tollrdr-$version-win32
work=$(mktemp -d /tmp/tollrdr-release.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

pass() { printf 'ok   %s\n' "$*"; }
fail() {
    printf 'FAIL %s\n' "$*"
    failures=$((failures + 1))
}
need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null && continue
        fail "$tool is not installed (tools/dev.sh installs it for the windows stage)"
        return 1
    done
}

# ---- 1. the archive and its listing
if ! cmake --build "$cross" --target package >"$work/package.log" 2>&1; then
    cat "$work/package.log"
    fail "the package target"
    exit 1
fi
zip=$cross/$name.zip
expected="bin/tollrdr.exe
bin/tollrdr_cpc.dll
bin/tollrdr_m1.dll
config/CardTune.ini
config/TOLVCOMM.INI
config/cpckeys.ini
crypto/CryptoDLL.c
crypto/CryptoDLL.def
crypto/cryptodll.h
csharp/Tollrdr.cs
delphi/Tollrdr.pas
docs/performance.md
docs/windows.md
include/tollrdr.h
lib/libtollrdr_cpc.dll.a
lib/libtollrdr_m1.dll.a
lib/tollrdr_cpc.def
lib/tollrdr_cpc.lib
lib/tollrdr_m1.def
lib/tollrdr_m1.lib
msvc/tollrdr.props
README.md"
(cd "$work" && cmake -E tar tf "$zip") | grep -v '/$' | sed "s|^$name/||" | LC_ALL=C sort >"$work/listing"
if diff -u <(printf '%s\n' "$expected" | LC_ALL=C sort) "$work/listing" >"$work/listing.diff"; then
    pass "$name.zip holds exactly the $(wc -l <"$work/listing") files of the release"
else
    cat "$work/listing.diff"
    fail "$name.zip: listing differs"
fi
(cd "$work" && cmake -E tar xf "$zip")
root=$work/$name

# ---- 2. exports, .def files, example configuration
objdump=i686-w64-mingw32-objdump
need "$objdump" || exit 1
# The names a PE file exports, one per line, sorted.
exported() {
    "$objdump" -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
        sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | LC_ALL=C sort
}
# The names a PE file imports from one DLL, one per line, sorted.
imported() {
    "$objdump" -p "$1" | awk -v dll="$2" '
        /DLL Name:/ { inside = tolower($3) == tolower(dll); next }
        inside && /^[[:space:]]*$/ { inside = 0 }
        inside && NF >= 3 && $1 ~ /^[0-9a-f]+$/ && $2 ~ /^[0-9]+$/ { print $3 }' | LC_ALL=C sort
}
for variant in m1 cpc; do
    list=$cross/src/tollrdr_$variant.exports
    if diff -u <(LC_ALL=C sort "$list") <(exported "$root/bin/tollrdr_$variant.dll") >"$work/exp.diff"; then
        pass "bin/tollrdr_$variant.dll exports the $(wc -l <"$list") names of its list"
    else
        cat "$work/exp.diff"
        fail "bin/tollrdr_$variant.dll: exports differ from its list"
    fi
    def=$root/lib/tollrdr_$variant.def
    if [ "$(head -1 "$def" | tr -d '\r')" = "LIBRARY tollrdr_$variant.dll" ] &&
        diff -u <(LC_ALL=C sort "$list") <(sed -n 's/^[[:space:]]*\([A-Za-z_0-9]*\)@[0-9]*$/\1/p' "$def" | LC_ALL=C sort) >"$work/def.diff" &&
        ! grep -Eq '^[[:space:]]+[A-Za-z_0-9]+$' "$def"; then
        pass "lib/tollrdr_$variant.def names the DLL and every export with its decoration"
    else
        cat "$work/def.diff" 2>/dev/null
        fail "lib/tollrdr_$variant.def"
    fi
done
for f in TOLVCOMM.INI CardTune.ini cpckeys.ini; do
    if [ "$(grep -c '^;' "$root/config/$f")" -ge 5 ] && grep -q '^\[' "$root/config/$f"; then
        pass "config/$f is a commented example"
    else
        fail "config/$f has no comments or no section"
    fi
done

# tollrdr.exe: nothing but system DLLs (the C++ runtime is inside), and run
# from the unpacked archive it finds the DLLs beside itself, whatever the
# working directory: a port that is not there fails as JT_OpenReader says.
tool_imports=$("$objdump" -p "$root/bin/tollrdr.exe" | sed -n 's/^[[:space:]]*DLL Name: //p' |
    tr 'A-Z' 'a-z' | LC_ALL=C sort -u | tr '\n' ' ')
if [ -z "$(printf '%s\n' $tool_imports | grep -Evx 'kernel32.dll|user32.dll|msvcrt.dll|version.dll|advapi32.dll|ws2_32.dll')" ]; then
    pass "bin/tollrdr.exe imports only system DLLs: $tool_imports"
else
    fail "bin/tollrdr.exe imports $tool_imports"
fi
mkdir -p "$work/run.tool"
for variant in m1 cpc; do
    (cd "$work/run.tool" && timeout --kill-after=10 60 wine "$root/bin/tollrdr.exe" --variant $variant \
        --port COM97 info) >"$work/run.tool/out.$variant" 2>"$work/run.tool/err.$variant" </dev/null
    status=$?
    err=$(tr -d '\r' <"$work/run.tool/err.$variant")
    case $err in
        *"JT_OpenReader(COM97) failed: -1001 "*) ok=1 ;;
        *) ok= ;;
    esac
    if [ $status -eq 1 ] && [ -n "$ok" ] &&
        grep -q "^library      DLL_KMT_V" "$work/run.tool/out.$variant"; then
        pass "bin/tollrdr.exe --variant $variant loads bin/tollrdr_$variant.dll and says why COM97 fails"
    else
        printf '%s\n' "$err" | tail -3
        fail "bin/tollrdr.exe --variant $variant info: exit $status"
    fi
done

# ---- 3. programs linked against the import libraries, run under wine
need i686-w64-mingw32-gcc clang lld-link llvm-dlltool wine || exit 1
# The kernel32 functions the program uses, for lld-link (no Microsoft
# libraries here).
printf 'LIBRARY kernel32.dll\nEXPORTS\n  GetStdHandle@4\n  WriteFile@20\n  ExitProcess@4\n' >"$work/kernel32.def"
llvm-dlltool -m i386 -d "$work/kernel32.def" -k -l "$work/kernel32.lib"
# check_program LABEL EXE VARIANT: imports and output.
check_program() {
    local label=$1 exe=$2 variant=$3 want count
    if diff -u <(LC_ALL=C sort "$cross/src/tollrdr_$variant.exports") \
        <(imported "$exe" "tollrdr_$variant.dll") >"$work/imp.diff"; then
        pass "$label imports every function of tollrdr_$variant.dll by its plain name"
    else
        cat "$work/imp.diff"
        fail "$label: imported names"
    fi
    count=$(wc -l <"$cross/src/tollrdr_$variant.exports")
    case $variant in
        m1) want="DLL_KMT_V4.0.0.3 $count" ;;
        cpc) want="DLL_KMT_V3.0.0.6 $count" ;;
    esac
    mkdir -p "$work/run.$label"
    cp "$exe" "$root/bin/tollrdr_$variant.dll" "$work/run.$label/"
    (cd "$work/run.$label" && timeout --kill-after=10 60 wine "./$(basename "$exe")") \
        >"$work/run.$label/out.txt" 2>"$work/run.$label/err.txt" </dev/null
    local got
    got=$(tr -d '\r' <"$work/run.$label/out.txt")
    if [ "$got" = "$want" ]; then
        pass "$label runs under wine: $got"
    else
        tail -5 "$work/run.$label/err.txt"
        fail "$label printed '$got', not '$want'"
    fi
}
for variant in m1 cpc; do
    define=
    [ $variant = cpc ] && define=-DLANE_CPC
    exe=$work/mingw_$variant.exe
    if i686-w64-mingw32-gcc -O2 -ffreestanding -fno-builtin -fno-tree-loop-distribute-patterns \
        $define -I "$root/include" -nostdlib -e _laneEntry@0 \
        -o "$exe" "$here/import_lib_lane.c" "$root/lib/libtollrdr_$variant.dll.a" -lkernel32 \
        >"$work/mingw.log" 2>&1; then
        check_program "mingw_$variant" "$exe" $variant
    else
        cat "$work/mingw.log"
        fail "import_lib_lane.c does not link with lib/libtollrdr_$variant.dll.a"
    fi
    exe=$work/msvc_$variant.exe
    if clang --target=i686-pc-windows-msvc -O2 -ffreestanding -fno-builtin $define -I "$root/include" \
        -c -o "$work/msvc_$variant.obj" "$here/import_lib_lane.c" >"$work/msvc.log" 2>&1 &&
        lld-link /nologo /entry:laneEntry /subsystem:console /nodefaultlib /out:"$exe" \
            "$work/msvc_$variant.obj" "$root/lib/tollrdr_$variant.lib" "$work/kernel32.lib" \
            >>"$work/msvc.log" 2>&1; then
        check_program "msvc_$variant" "$exe" $variant
    else
        cat "$work/msvc.log"
        fail "import_lib_lane.c does not link with lib/tollrdr_$variant.lib"
    fi
done

# ---- 4. the kit, the versions, the line ends, the strict caller
kit=$root/crypto
if (cd "$kit" && i686-w64-mingw32-gcc -O2 -shared -nostartfiles -Wl,-e,_DllMain@12 \
    -Wl,--enable-stdcall-fixup -o "$work/CryptoDLL.dll" CryptoDLL.c CryptoDLL.def -lkernel32) \
    >"$work/kit.log" 2>&1 &&
    [ "$(exported "$work/CryptoDLL.dll" | tr '\n' ' ')" = \
        "JTFCloseCard JTFCloseReader JTFOpenCard JTFOpenReader JTFReadFile JTFWriteFile JTPassConsumerHandle " ]; then
    pass "crypto/CryptoDLL.c builds with the guide's MinGW line and exports the six plain names"
else
    cat "$work/kit.log"
    exported "$work/CryptoDLL.dll" 2>/dev/null
    fail "the crypto-module kit"
fi
for variant in m1 cpc; do
    case $variant in m1) file_version=4.0.0.3 ;; cpc) file_version=3.0.0.6 ;; esac
    strings -el "$root/bin/tollrdr_$variant.dll" >"$work/strings.$variant"
    if grep -qx "$file_version" "$work/strings.$variant" &&
        grep -Eqx "$version build [0-9a-f]{12}(-modified)?|$version build .+" "$work/strings.$variant"; then
        pass "bin/tollrdr_$variant.dll: FileVersion $file_version, ProductVersion $(grep -E "^$version build " "$work/strings.$variant")"
    else
        fail "bin/tollrdr_$variant.dll: version strings"
    fi
done
crlf_ok=1
for f in config/TOLVCOMM.INI config/CardTune.ini config/cpckeys.ini crypto/CryptoDLL.c \
    crypto/CryptoDLL.def crypto/cryptodll.h delphi/Tollrdr.pas msvc/tollrdr.props; do
    if [ ! -s "$root/$f" ] || [ "$(awk '!/\r$/' "$root/$f" | wc -l)" -ne 0 ]; then
        fail "$f does not have CRLF line ends throughout"
        crlf_ok=0
    fi
done
[ $crlf_ok -eq 1 ] && pass "the example and kit files have CRLF line ends"
if i686-w64-mingw32-g++ -std=c++17 -pedantic-errors -Wall -Wextra -Wwrite-strings -Werror \
    -DSTRICT_CALLER_CPC -I "$root/include" -o "$work/strict_caller.exe" "$src/examples/strict_caller.cpp" \
    "$root/lib/libtollrdr_cpc.dll.a" >"$work/strict.log" 2>&1; then
    pass "examples/strict_caller.cpp builds against the archive with -pedantic-errors"
else
    cat "$work/strict.log"
    fail "examples/strict_caller.cpp against the archive's header"
fi

# ---- 5. the Windows guide, from a wine prefix that does not exist yet
unset WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES
export HOME=$work/home
mkdir -p "$HOME"
if bash "$src/tests/integration/tools/readme_test.sh" "$src" "$linux" docs/windows.md "$cross" \
    >"$work/guide.log" 2>&1 </dev/null; then
    pass "$(tail -1 "$work/guide.log")"
else
    tail -40 "$work/guide.log"
    fail "the runnable blocks of docs/windows.md"
fi

echo "release archive: $failures failed"
[ $failures -eq 0 ]
