#!/usr/bin/env bash
# Removal and purge as an administrator does them, on the packages installed
# (the deb stage runs it after autopkgtest, in tests/package/overlay_root.sh):
# a lane's edited /etc/tolv/tolvcomm.ini survives the purge of the tools,
# since the configuration belongs to tollrdr-common, which the libraries
# depend on; purging the libraries and tollrdr-common at last removes
# /etc/tolv as Debian policy says.
#   purge_test.sh
set -euo pipefail
fail() { echo "purge: $*" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive
installed() { dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | grep -q '^ii'; }
for p in tollrdr-common libtollrdr-m1-4 libtollrdr-cpc4 tollrdr-tools; do
    installed "$p" || fail "$p is not installed"
done
ini=/etc/tolv/tolvcomm.ini
edit='[COMMS]
COM1=ttyUSB3:115200
'
printf '%s' "$edit" > "$ini"
apt-get purge -y -q tollrdr-tools > /dev/null
[ "$(cat "$ini")" = "${edit%$'\n'}" ] || fail "purging tollrdr-tools changed $ini: $(cat "$ini" 2>&1)"
[ -f /etc/tolv/cardtune.ini ] || fail "purging tollrdr-tools removed /etc/tolv/cardtune.ini"
# The libraries keep their configuration while one of them is there.
apt-get purge -y -q python3-tollrdr libtollrdr-dev libtollrdr-m1-4 > /dev/null
[ -f "$ini" ] || fail "purging libtollrdr-m1-4 removed $ini while libtollrdr-cpc4 is installed"
apt-get purge -y -q libtollrdr-cpc4 tollrdr-common > /dev/null
[ ! -e /etc/tolv ] || fail "/etc/tolv is left after the last package was purged: $(ls -la /etc/tolv)"
echo "purge: the tools' purge keeps the lane's configuration; the last purge removes /etc/tolv"
