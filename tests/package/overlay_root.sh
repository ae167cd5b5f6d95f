#!/usr/bin/env bash
# Runs a command in a mount namespace of its own in which /etc, /usr and
# /var are overlays of the machine's: what the command installs, removes or
# edits there (packages with apt-get or dpkg, /etc/tolv) is gone when it
# ends, and the machine and everyone else on it see none of it. Needs root.
#   overlay_root.sh COMMAND [ARGUMENT...]
set -euo pipefail
if [ -z "${TOLLRDR_IN_OVERLAY_ROOT:-}" ]; then
    [ "$(id -u)" -eq 0 ] || { echo "overlay_root.sh: needs root" >&2; exit 1; }
    export TOLLRDR_IN_OVERLAY_ROOT=1
    exec unshare --mount --propagation private -- "$0" "$@"
fi
unset TOLLRDR_IN_OVERLAY_ROOT
# The upper layers live in a tmpfs of this namespace only.
layers=$(mktemp -d "${TMPDIR:-/tmp}/tollrdr-overlay.XXXXXX")
mount -t tmpfs -o size=2g tollrdr-overlay "$layers"
for d in etc usr var; do
    mkdir "$layers/$d" "$layers/$d.work"
    mount -t overlay tollrdr-overlay -o "lowerdir=/$d,upperdir=$layers/$d,workdir=$layers/$d.work" "/$d"
done
status=0
"$@" || status=$?
# The namespace's mounts go with its last process; the directory stays.
cd /
umount /etc /usr /var "$layers" 2>/dev/null || true
rmdir "$layers" 2>/dev/null || true
exit $status
