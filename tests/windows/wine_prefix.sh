# A throw-away 32-bit wine prefix for the Windows suite's scripts
# (run_wine.sh, wine_tls_repro/run.sh), set up once; sourced with the
# mktemp template of the scratch folder:
#
#   . "$here/wine_prefix.sh" /tmp/NAME.XXXXXX
#
# Sets work (the scratch folder, the prefix in it) and wine's environment
# (no display, no Mono or Gecko installs). On exit the wineserver is ended,
# the background program whose id the script put in helper_pid is ended and
# waited for, and the scratch folder removed.
work=$(mktemp -d "$1")
export WINEPREFIX=$work/prefix WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
helper_pid=

cleanup() {
    wineserver -k >/dev/null 2>&1 || true
    if [ -n "$helper_pid" ]; then
        kill "$helper_pid" 2>/dev/null || true
        wait "$helper_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
