#!/usr/bin/env bash
# The packages installed on this machine, as an administrator installs them,
# but in tests/package/overlay_root.sh, so that the machine keeps nothing of
# it: autopkgtest installs them and runs debian/tests; the integration
# suites then run against the build with the packages' /etc/tolv in place
# (every test chooses the files it reads); then the removal and purge
# test; last, given the packages lanes run today, the upgrade from them.
#   installed_test.sh DEB_DIR SOURCE_TREE BUILD_DIR JOBS [OLD_DEB_DIR]
# SOURCE_TREE: the tracked files of the source (autopkgtest reads
# debian/tests there and copies it). OLD_DEB_DIR: the 4.0.0.4 packages
# (tests/package/upgrade_test.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${TOLLRDR_IN_INSTALLED_TEST:-}" ]; then
    export TOLLRDR_IN_INSTALLED_TEST=1
    exec "$here/overlay_root.sh" "$0" "$@"
fi
debs=$(cd "${1:?deb dir}" && pwd)
tree=$(cd "${2:?source tree}" && pwd)
build=$(cd "${3:?build dir}" && pwd)
jobs=${4:-2}
old_debs=${5:-}
out=$(mktemp -d "${TMPDIR:-/tmp}/tollrdr-autopkgtest.XXXXXX")
trap 'rm -rf "$out"' EXIT
[ ! -e /etc/tolv ] || { echo "installed: /etc/tolv exists before the packages are installed" >&2; exit 1; }

echo "installed: autopkgtest on $(cd "$debs" && ls -- *.deb | grep -vc dbgsym) packages"
if ! autopkgtest -q -B -o "$out/result" "$debs"/*.deb "$tree" -- null > "$out/log" 2>&1; then
    tail -60 "$out/log" >&2
    echo "installed: autopkgtest failed" >&2
    exit 1
fi
grep -E '^installed +PASS' "$out/result/summary" || { cat "$out/result/summary" >&2; exit 1; }
[ -f /etc/tolv/tolvcomm.ini ] || { echo "installed: no /etc/tolv/tolvcomm.ini after the install" >&2; exit 1; }

# The suites with the packages installed and a caller's configuration
# directory in the environment, which no test may follow.
echo "installed: the integration suites with /etc/tolv populated"
TOLLRDR_CONFIG_DIR=/nonexistent/tolv ctest --test-dir "$build" -j "$jobs" -L integration \
    --output-on-failure --timeout 300 > "$out/ctest.log" 2>&1 ||
    { grep -E '\*\*\*|tests passed|FAILED' -A3 "$out/ctest.log" >&2; tail -80 "$out/ctest.log" >&2; exit 1; }
grep 'tests passed' "$out/ctest.log"

bash "$here/purge_test.sh"
if [ -n "$old_debs" ]; then bash "$here/upgrade_test.sh" "$old_debs" "$debs"; fi
