# The arguments of the Windows suite's scripts (run_wine.sh,
# release_test.sh), checked and made absolute once; sourced, with the
# script's own arguments:
#
#   . "$(dirname "$0")/build_dirs.sh" "$@"
#
# Sets cross (the MinGW cross build), linux (the Linux build of the same
# tree) and here (the suite's folder); a wrong count of arguments ends the
# script with its usage and exit code 2.
if [ $# -ne 2 ]; then
    echo "usage: $0 CROSS_BUILD_DIR LINUX_BUILD_DIR" >&2
    exit 2
fi
cross=$(cd "$1" && pwd)
linux=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
