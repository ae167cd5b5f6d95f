#!/usr/bin/env bash
# Runs a command in a user and mount namespace of its own in which programs
# built for ARCH run directly, under qemu-user: the namespace gets its own
# binfmt_misc, so the machine's registrations are neither needed nor touched.
# Tests that start programs (the tool, the simulator, the lane demo, a test
# re-running itself) then work in a cross build as they do natively.
#   tools/emulated.sh ARCH COMMAND [ARGUMENT...]
# ARCH is a Debian architecture (arm64, armhf) or the build machine's own,
# for which only the namespace is made (callers use it to hide directories).
set -euo pipefail
arch=${1:?architecture}; shift

if [ -z "${TOLLRDR_IN_EMULATED_NS:-}" ]; then
    export TOLLRDR_IN_EMULATED_NS=$arch
    exec unshare --user --map-root-user --mount -- "$0" "$arch" "$@"
fi

# qemu-binfmt-conf's magic and mask for each architecture's ELF executables.
case $arch in
    arm64)
        qemu=qemu-aarch64
        magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
        mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff' ;;
    armhf)
        qemu=qemu-arm
        magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x28\x00'
        mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff' ;;
    "$(dpkg --print-architecture)") qemu= ;;
    *) echo "emulated.sh: no emulation for $arch" >&2; exit 2 ;;
esac
if [ -n "$qemu" ]; then
    interpreter=$(command -v "$qemu") || { echo "emulated.sh: $qemu not found (package qemu-user)" >&2; exit 1; }
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc || {
        echo "emulated.sh: cannot mount a binfmt_misc of this namespace (kernel too old?)" >&2
        exit 1
    }
    # F: the interpreter is opened now, so it works in any mount namespace.
    printf '%s' ":tollrdr-$arch:M::$magic:$mask:$interpreter:F" > /proc/sys/fs/binfmt_misc/register
fi
unset TOLLRDR_IN_EMULATED_NS
exec "$@"
