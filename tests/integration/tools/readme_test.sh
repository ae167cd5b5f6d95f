#!/usr/bin/env bash
# Runs every command block of README.md that is marked <!-- run --> (the
# quick starts, the consumer builds), in order, in one shell, in a scratch
# directory where build/ is the build under test and the source tree's
# examples/ are at hand. A ```python block runs with the shell's python3 (the
# Python section's set-up block activates its virtual environment first); it
# gets a copy of python/, since pip builds in the tree it installs from. A
# block that fails fails the test.
#
#   readme_test.sh SOURCE_DIR BUILD_DIR [PAGE [CROSS_BUILD_DIR]]
#
# PAGE, relative to the source tree, is another page of the guide (default
# README.md); CROSS_BUILD_DIR, the Windows cross build, appears as build-win/.
set -euo pipefail
# The guide is run as a new user runs it: with no configuration directory
# of the caller's (its blocks say where the files are).
unset TOLLRDR_CONFIG_DIR
src=${1:?source dir}
build=${2:?build dir}
page=${3:-README.md}
cross=${4:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/tollrdr-readme.XXXXXX")
trap 'for p in "$work"/*/sim.pid; do [ -f "$p" ] && kill "$(cat "$p")" 2>/dev/null; done; rm -rf "$work"' EXIT
ln -s "$build" "$work/build"
ln -s "$src/examples" "$work/examples"
ln -s "$src/tools" "$work/tools"
cp -r "$src/python" "$work/python"
[ -n "$cross" ] && ln -s "$cross" "$work/build-win"
# The guide says cc; a cross build gives the target's compiler in CC (and
# its toolchain file in CMAKE_TOOLCHAIN_FILE, which cmake reads by itself).
if [ -n "${CC:-}" ] && [ "$CC" != cc ]; then
    mkdir "$work/.bin"
    printf '#!/bin/bash\nexec %q "$@"\n' "$CC" > "$work/.bin/cc"
    chmod +x "$work/.bin/cc"
    PATH=$work/.bin:$PATH
fi

# The guide installs the build into a directory of its own, which installs
# files outside it when the build was configured with absolute directories
# (a Debian build's /etc): that would change the machine, so it is refused.
sysconfdir=$(sed -n 's/^CMAKE_INSTALL_SYSCONFDIR:[A-Z]*=//p' "$build/CMakeCache.txt")
case $sysconfdir in
    /*) echo "README: the build installs into $sysconfdir; the guide needs a build with relative directories" >&2
        exit 1 ;;
esac

# The blocks: the ```sh fence right after a line "<!-- run -->".
awk '
    /^<!-- run -->$/ { want = 1; next }
    want && /^```sh$/ { inblock = 1; want = 0; print "# ---- block " ++n; next }
    want && /^```python$/ {
        inblock = 1; python = 1; want = 0
        print "# ---- block " ++n; print "python3 - <<'"'"'README_PYTHON'"'"'"; next
    }
    inblock && /^```$/ { if (python) print "README_PYTHON"; inblock = 0; python = 0; next }
    inblock { print }
' "$src/$page" > "$work/blocks.sh"
count=$(grep -c '^# ---- block' "$work/blocks.sh" || true)
[ "$count" -gt 0 ] || { echo "no runnable blocks in $page" >&2; exit 1; }
cd "$work"
bash -euo pipefail -x blocks.sh
echo "$page: $count blocks ran"
