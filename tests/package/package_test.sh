#!/usr/bin/env bash
# Checks the Debian packages built by tools/dev.sh package: what each holds
# and depends on, the symbols files against the export list, stripped
# programs and libraries with their -dbgsym packages, harmless /etc/tolv
# files and no key file there, no path of the trees they were built in; then
# extracts them into a temporary root and, with the source and build trees
# hidden, builds and runs a C consumer with pkg-config and with CMake and
# runs the installed tollrdr and tollrdr-sim from there. For the machine's
# own architecture also the Python package: its module and pytest entry
# point, both libraries loaded by soname and the plugin's fixture on the
# extracted simulator.
#   package_test.sh DEB_DIR ARCH SOURCE_DIR [DIR_TO_HIDE...]
# DEB_DIR holds the .deb files and the tree they were built in; for another
# architecture than the build machine's the programs run under qemu-user
# (tools/emulated.sh) and the consumers are built with the cross compiler.
set -euo pipefail
debs=$(cd "${1:?deb dir}" && pwd)
arch=${2:?architecture}
src=$(cd "${3:?source dir}" && pwd)
shift 3
hide=("$src" "$debs")
for d in "$@"; do hide+=("$(realpath -m "$d")"); done
work=$(mktemp -d "${TMPDIR:-/tmp}/tollrdr-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "package: $*" >&2; exit 1; }

version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
ma=$(dpkg-architecture -a "$arch" -q DEB_HOST_MULTIARCH 2>/dev/null)
deb() {
    local a=$arch
    case $1 in python3-tollrdr | tollrdr-common) a=all ;; esac
    echo "$debs/${1}_${version}_$a.deb"
}
libs=(libtollrdr-m1-4 libtollrdr-cpc4)
packages=("${libs[@]}" libtollrdr-dev tollrdr-tools)
# python3-tollrdr and tollrdr-common are Architecture: all: built with the
# machine's own packages and tested with them (a cross build makes only the
# architecture's, and this machine's python3 cannot load another's).
python=
if [ "$arch" = "$(dpkg --print-architecture)" ]; then
    python=yes
    packages+=(tollrdr-common python3-tollrdr)
fi
for p in "${packages[@]}" libtollrdr-m1-4-dbgsym libtollrdr-cpc4-dbgsym tollrdr-tools-dbgsym; do
    [ -f "$(deb "$p")" ] || fail "no package $p for $arch in $debs"
done
# The packages' version is the project's release, with +N after it when
# only the packaging changed (a native package has no Debian revision).
project_version=$(sed -n 's/^project(tollrdr VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[[ "$version" =~ ^${project_version//./\\.}(\+[0-9]+)?$ ]] ||
    fail "debian/changelog has $version, not CMakeLists.txt's $project_version or $project_version+N"

contents() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}' | sed 's|^\./|/|; s|/$||'; }
holds() {
    local p=$1; shift
    local list f
    list=$(contents "$p")
    for f in "$@"; do
        grep -qx -- "$f" <<<"$list" || fail "$p lacks $f; it holds:"$'\n'"$list"
    done
}
holds_not() {
    local p=$1 pattern=$2 list
    list=$(contents "$p")
    if grep -E -- "$pattern" <<<"$list"; then fail "$p holds what it must not (above)"; fi
}

# What goes where.
holds libtollrdr-m1-4 /usr/lib/$ma/libtollrdr_m1.so.4 /usr/lib/$ma/libtollrdr_m1.so.4.0.0
holds libtollrdr-cpc4 /usr/lib/$ma/libtollrdr_cpc.so.4 /usr/lib/$ma/libtollrdr_cpc.so.4.0.0
for p in "${libs[@]}"; do holds_not "$p" '\.so$|/bin/|/include/|/etc/|pkgconfig|cmake'; done
holds libtollrdr-dev /usr/include/tollrdr.h /usr/lib/$ma/libtollrdr_m1.so /usr/lib/$ma/libtollrdr_cpc.so \
    /usr/lib/$ma/pkgconfig/tollrdr-m1.pc /usr/lib/$ma/pkgconfig/tollrdr-cpc.pc \
    /usr/lib/$ma/cmake/tollrdr/tollrdrConfig.cmake /usr/lib/$ma/cmake/tollrdr/tollrdrTargets.cmake
holds_not libtollrdr-dev '\.so\.[0-9]|\.a$|/bin/'
holds tollrdr-tools /usr/bin/tollrdr /usr/bin/tollrdr-sim \
    /usr/share/man/man1/tollrdr.1.gz /usr/share/man/man1/tollrdr-sim.1.gz \
    /usr/share/bash-completion/completions/tollrdr \
    /usr/share/doc/tollrdr-tools/examples/cpckeys.ini /usr/share/doc/tollrdr-tools/examples/tolvcomm.ini
holds_not tollrdr-tools '^/etc|/man5/'
# The configuration of both libraries belongs to the package both depend
# on, so that removing or purging the tools leaves a lane's files alone.
if [ -n "$python" ]; then
    holds tollrdr-common /etc/tolv/tolvcomm.ini /etc/tolv/cardtune.ini \
        /usr/share/man/man5/tolvcomm.ini.5.gz /usr/share/man/man5/cardtune.ini.5.gz \
        /usr/share/man/man5/cpckeys.ini.5.gz
    holds_not tollrdr-common '/bin/|/lib/'
fi
# The guides beside the packages they are about (compressed when large).
for p in tollrdr-tools ${python:+python3-tollrdr}; do
    contents "$p" | grep -qxE "/usr/share/doc/$p/README\.md(\.gz)?" || fail "$p has no README.md in /usr/share/doc/$p"
done
# The Python package: every module of python/tollrdr and the metadata with
# the pytest11 entry point, in the directory Debian's python3 reads, and
# nothing else but its documentation (no byte code, tests or programs).
pydir=/usr/lib/python3/dist-packages
info=$pydir/tollrdr-$project_version.dist-info
if [ -n "$python" ]; then
    mapfile -t modules < <(cd "$src/python/tollrdr" && ls -- *.py py.typed | sed "s|^|$pydir/tollrdr/|")
    holds python3-tollrdr "${modules[@]}" "$info/METADATA" "$info/entry_points.txt"
    if stray=$(contents python3-tollrdr | grep -vxE "(/usr(/lib(/python3(/dist-packages)?)?)?|/usr/share(/doc(/python3-tollrdr(/.*)?)?)?|$pydir/tollrdr(/[^/]+\.(py|typed))?|$info(/[^/]+)?|)"); then
        fail "python3-tollrdr holds what it must not:"$'\n'"$stray"
    fi
    entry=$(dpkg-deb --fsys-tarfile "$(deb python3-tollrdr)" | tar -xO ".$info/entry_points.txt")
    [ "$(awk '/^\[/ {s = $0; next} s == "[pytest11]" && NF {print}' <<<"$entry")" = "tollrdr = tollrdr.testing" ] ||
        fail "python3-tollrdr's entry points are not the pytest plugin alone:"$'\n'"$entry"
fi

# The library reads /etc/tolv/cpckeys.ini: no package may put a key file
# there, not even a template.
for p in "${packages[@]}"; do holds_not "$p" '/etc/tolv/cpckeys'; done
if dpkg-deb --ctrl-tarfile "$(deb tollrdr-tools)" | tar -t | grep -qx './conffiles'; then
    fail "tollrdr-tools has conffiles"
fi
if [ -n "$python" ]; then
    [ "$(dpkg-deb --ctrl-tarfile "$(deb tollrdr-common)" | tar -xO ./conffiles | sort | tr '\n' ' ')" = \
        "/etc/tolv/cardtune.ini /etc/tolv/tolvcomm.ini " ] || fail "tollrdr-common's conffiles are not the two /etc/tolv files"
fi
# /etc/tolv and the files' man page were tollrdr-tools' up to 4.0.0.4:
# tollrdr-common takes them over from those tools and cannot stay beside
# them (tests/package/upgrade_test.sh upgrades such a lane).
if [ -n "$python" ]; then
    for field in Breaks Replaces; do
        [ "$(dpkg-deb -f "$(deb tollrdr-common)" $field)" = "tollrdr-tools (<< 4.0.0.4+1~)" ] ||
            fail "tollrdr-common's $field is not tollrdr-tools (<< 4.0.0.4+1~): $(dpkg-deb -f "$(deb tollrdr-common)" $field)"
    done
fi
# Multi-Arch: the libraries and their development files side by side for
# several architectures; the programs and the configuration serve them all.
for p in "${libs[@]}" libtollrdr-dev tollrdr-tools ${python:+tollrdr-common}; do
    want=same
    case $p in tollrdr-tools | tollrdr-common) want=foreign ;; esac
    [ "$(dpkg-deb -f "$(deb "$p")" Multi-Arch)" = $want ] || fail "$p is not Multi-Arch: $want"
done

# Dependencies: the libraries need no OpenSSL (only the simulator inside the
# tools computes SM4 with it); the tools load both libraries at run time.
for p in "${libs[@]}"; do
    depends=$(dpkg-deb -f "$(deb "$p")" Depends)
    if grep -q libssl <<<"$depends"; then fail "$p depends on OpenSSL: $depends"; fi
    grep -qF "tollrdr-common (= $version)" <<<"$depends" || fail "$p does not depend on tollrdr-common (= $version): $depends"
done
tools_depends=$(dpkg-deb -f "$(deb tollrdr-tools)" Depends)
for p in "${libs[@]}"; do
    grep -qF "$p (= $version)" <<<"$tools_depends" || fail "tollrdr-tools does not depend on $p (= $version): $tools_depends"
done
# The Python package loads both libraries by soname: it depends on them at
# this version or newer (an Architecture: all package cannot name the
# binary version), on the python3 that pyproject.toml requires, and only
# suggests the tools (the plugin's simulator) and pytest.
if [ -n "$python" ]; then
    py_depends=$(dpkg-deb -f "$(deb python3-tollrdr)" Depends)
    for p in "${libs[@]}"; do
        grep -qF "$p (>= $version)" <<<"$py_depends" || fail "python3-tollrdr does not depend on $p (>= $version): $py_depends"
    done
    requires=$(sed -n 's/^requires-python = ">=\([0-9.]*\)"$/\1/p' "$src/python/pyproject.toml")
    grep -qE "(^|, )python3(:any)? \(>= ${requires//./\\.}~?\)" <<<"$py_depends" ||
        fail "python3-tollrdr does not depend on python3 (>= $requires): $py_depends"
    if grep -q tollrdr-tools <<<"$py_depends"; then fail "python3-tollrdr depends on the tools: $py_depends"; fi
    [ "$(dpkg-deb -f "$(deb python3-tollrdr)" Suggests)" = "python3-pytest, tollrdr-tools" ] ||
        fail "python3-tollrdr suggests: $(dpkg-deb -f "$(deb python3-tollrdr)" Suggests)"
fi

# Each library's symbols file lists exactly the names the export list gives
# its variant on Linux.
for variant in m1 cpc; do
    p=libtollrdr-$variant-4; [ $variant = cpc ] && p=libtollrdr-cpc4
    want=$(awk -v v=$variant '!/^[ \t]*(#|$)/ && ($2 == "all" || $2 == v) {print $1}' "$src/src/exports.list" | sort)
    have=$(dpkg-deb --ctrl-tarfile "$(deb "$p")" | tar -xO ./symbols | sed -n 's/^ \([^@]*\)@Base .*/\1/p' | sort)
    [ -n "$have" ] && [ "$want" = "$have" ] || fail "$p symbols differ from the export list:"$'\n'"$(diff <(echo "$want") <(echo "$have"))"
done

root=$work/root
for p in "${packages[@]}"; do dpkg-deb -x "$(deb "$p")" "$root"; done
dbg=$work/dbgsym
for p in libtollrdr-m1-4 libtollrdr-cpc4 tollrdr-tools; do dpkg-deb -x "$(deb "$p-dbgsym")" "$dbg"; done

# Stripped, their debug information in the -dbgsym packages.
for f in "$root/usr/lib/$ma/libtollrdr_m1.so.4.0.0" "$root/usr/lib/$ma/libtollrdr_cpc.so.4.0.0" \
         "$root/usr/bin/tollrdr" "$root/usr/bin/tollrdr-sim"; do
    if readelf -S "$f" | grep '\.debug_info' >/dev/null; then fail "${f#"$root"} is not stripped"; fi
    id=$(readelf -n "$f" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
    [ -f "$dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ] || fail "no debug file for ${f#"$root"} (build id $id)"
    if readelf -d "$f" | grep 'R.*PATH' >/dev/null; then fail "${f#"$root"} has a run path"; fi
done

# The .pc files name /usr, as Debian ships them.
for variant in m1 cpc; do
    grep -qx 'prefix=/usr' "$root/usr/lib/$ma/pkgconfig/tollrdr-$variant.pc" ||
        fail "tollrdr-$variant.pc: $(grep '^prefix=' "$root/usr/lib/$ma/pkgconfig/tollrdr-$variant.pc")"
done
# /etc/tolv as shipped changes nothing: every setting is commented out.
for f in $([ -n "$python" ] && echo "$root"/etc/tolv/*); do
    if active=$(grep -vE '^[[:space:]]*(;|\[|$)' "$f"); then fail "${f#"$root"} sets: $active"; fi
done
# The key file template holds no key.
grep -q '^ROOTKEY=XXXXXXXX' "$root/usr/share/doc/tollrdr-tools/examples/cpckeys.ini" ||
    fail "the cpckeys.ini example does not hold placeholders"

# No installed file names a tree the packages were built from.
for d in "${hide[@]}"; do
    if leaks=$(grep -rlF -- "$d" "$root"); then fail "installed files name $d: $leaks"; fi
done

# The extracted tree, with the source and build trees out of reach.
cp "$src/tests/integration/install/consumer.c" "$src/tests/package/installed_checks.sh" "$work/"
mkdir -p "$work/checks/consumer" "$work/checks/cmake"
cp "$src/tests/integration/install/consumer.c" "$work/checks/"
cp "$src/tests/integration/install/consumer/CMakeLists.txt" "$work/checks/consumer/"
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
    triplet=$(dpkg-architecture -a "$arch" -q DEB_HOST_GNU_TYPE 2>/dev/null)
    cp "$src/cmake/$triplet.cmake" "$src/cmake/linux-cross.cmake" "$work/checks/cmake/"
fi
cat > "$work/extracted.sh" <<INNER
set -euo pipefail
for d in ${hide[*]@Q}; do
    [ -d "\$d" ] && mount -t tmpfs -o size=1m tollrdr-hidden "\$d"
done
bash "$work/installed_checks.sh" "$work/checks" "$root" "$arch" ${python:+python}
INNER
"$src/tools/emulated.sh" "$arch" bash "$work/extracted.sh"
echo "package: $arch packages are fine"
