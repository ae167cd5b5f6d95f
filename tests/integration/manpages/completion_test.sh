#!/usr/bin/env bash
# The bash completion of tollrdr and tollrdr-sim, as bash-completion runs
# it: commands from the tool's help, option values, the fixed words of some
# commands; the simulator's options and card kinds from its help.
#   completion_test.sh SOURCE_DIR TOLLRDR TOLLRDR-SIM
set -uo pipefail
src=${1:?source dir}
tool=$(realpath "${2:?tollrdr}")
sim=$(realpath "${3:?tollrdr-sim}")
[ -r /usr/share/bash-completion/bash_completion ] ||
    { echo "completion: bash-completion is not installed (tools/dev.sh installs it)" >&2; exit 1; }
# shellcheck disable=SC1091
source /usr/share/bash-completion/bash_completion
# shellcheck disable=SC1091
source "$src/tools/completion/tollrdr"
# shellcheck disable=SC1091
source "$src/tools/completion/tollrdr-sim"
bin=$(mktemp -d "${TMPDIR:-/tmp}/tollrdr-completion.XXXXXX")
trap 'rm -rf "$bin"' EXIT
ln -s "$tool" "$bin/tollrdr"
ln -s "$sim" "$bin/tollrdr-sim"
PATH=$bin:$PATH

# complete WORD...: what the completion offers for the last word, sorted.
complete_line() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    if [ "$1" = tollrdr-sim ]; then
        _tollrdr_sim tollrdr-sim "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    else
        _tollrdr tollrdr "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    fi
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

all_commands=$(tollrdr --help | awk '/^Commands:/ { on = 1; next } on && /^$/ { exit } on && /^  [a-z]/ { print $1 }' |
               sort | tr '\n' ' ' | sed 's/ $//')
[ -n "$all_commands" ] || { echo "completion: tollrdr --help lists no commands" >&2; exit 1; }
failures=0
check() {
    local want=$1 got; shift
    got=$(complete_line "$@")
    if [ "$got" != "$want" ]; then
        echo "completion: '$*' offers '$got', expected '$want'" >&2
        failures=$((failures + 1))
    fi
}
check "$all_commands" tollrdr ''
check "$all_commands" tollrdr --variant cpc --json ''
check 'cpc m1' tollrdr --variant ''
check 'cpc-auth cpc-read cpc-read-mf cpc-write' tollrdr cpc-
check 'ef03 ex fee trace' tollrdr --variant cpc cpc-read ''
check 'psam soft' tollrdr cpc-auth ''
check 'flash keep off on' tollrdr led on ''
check 'decode scenario' tollrdr trace ''
check 'A B' tollrdr m1-dump --key-type ''
check '--key --key-file --key-type --keys' tollrdr m1-read --key
check '--config-dir' tollrdr --con
check '' tollrdr m1-read --key ''
# help COMMAND is a command of its own, and completes the command names.
case " $all_commands " in *" help "*) ;; *) echo "completion: help is not offered" >&2; failures=$((failures + 1)) ;; esac
check 'm1-dump m1-read m1-restore m1-write' tollrdr help m1-
check '--write-block0 --write-trailers' tollrdr m1-write --write-
# tollrdr-sim: its options, card kinds and the ctl client.
check '--reader-baud --reader-version --record --replay --replay-handle --replay-strict --replay-timing' tollrdr-sim --re
check 'm1 m1-1k' tollrdr-sim --card m1
check 'cpc cpu' tollrdr-sim --card cp
check 'ctl' tollrdr-sim c
[ "$failures" -eq 0 ] || exit 1
echo "completion: all cases complete as expected"
