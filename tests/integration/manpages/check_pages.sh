#!/usr/bin/env bash
# Renders each man page with warnings on and checks its NAME line, then that
# tollrdr(1) names every command and option of `tollrdr --help` and of each
# command's own help, that tollrdr-sim(1) names every option and control
# command of `tollrdr-sim --help`, and that tolvcomm.ini(5) names every
# section and key of the README's configuration reference.
#   check_pages.sh SOURCE_DIR TOLLRDR TOLLRDR_SIM
set -euo pipefail
src=${1:?source dir}
tool=${2:?tollrdr}
sim=${3:?tollrdr-sim}
work=$(mktemp -d "${TMPDIR:-/tmp}/tollrdr-man.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "man: $*" >&2; failures=$((failures + 1)); }

# render PAGE: the page as text, unwrapped; any warning of groff or man fails.
render() {
    local page=$1 out=$work/$(basename "$1").txt
    if ! MANWIDTH=250 man --warnings -E UTF-8 -l "$page" > "$out" 2> "$work/err" || [ -s "$work/err" ]; then
        fail "$page does not render cleanly: $(cat "$work/err")"
    fi
    echo "$out"
}

for page in "$src"/man/*.[1-9]; do
    text=$(render "$page")
    name=$(basename "$page"); name=${name%.*}
    whatis=$(lexgrog "$page" 2>&1) || fail "lexgrog cannot read the NAME of $page: $whatis"
    grep -q "\"$name - " <<<"$whatis" || fail "the NAME of $page does not name $name: $whatis"
    [ -s "$text" ] || fail "$page renders empty"
done

tool_page=$work/tollrdr.1.txt
sim_page=$work/tollrdr-sim.1.txt
ini_page=$work/tolvcomm.ini.5.txt

# covers PAGE_TEXT WHAT WORD...: each word appears in the page as a word.
covers() {
    local text=$1 what=$2 word; shift 2
    for word in "$@"; do
        grep -qE -- "(^|[^[:alnum:]-])$(sed 's/[.[\*^$]/\\&/g' <<<"$word")([^[:alnum:]-]|$)" "$text" ||
            fail "$(basename "${text%.txt}") does not document $what $word"
    done
}

# tollrdr: every command as an entry of COMMANDS, every option somewhere.
commands=$("$tool" --help | awk '/^Commands:/ { on = 1; next } on && /^$/ { exit } on && /^  [a-z]/ { print $1 }')
[ -n "$commands" ] || fail "tollrdr --help lists no commands"
commands_section=$(sed -n '/^COMMANDS/,/^[A-Z]/p' "$tool_page")
for c in $commands; do
    grep -qE "^ {7}$c( |$)" <<<"$commands_section" || fail "tollrdr(1) has no entry for the command $c"
    # shellcheck disable=SC2046
    covers "$tool_page" "the option of $c" $("$tool" "$c" --help | head -n 1 | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u)
done
# shellcheck disable=SC2046
covers "$tool_page" "the option" $("$tool" --help | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u)

# tollrdr-sim: every option, every control command, the ctl client.
# shellcheck disable=SC2046
covers "$sim_page" "the option" $("$sim" --help | grep -oE -- '^ *--[a-z][a-z0-9-]*' | sort -u)
# The control commands: the lines indented by two spaces after the heading
# (a comma-separated list, or one command with its answer).
control=$("$sim" --help | awk '/^Commands on standard input/ { on = 1; next }
                               on && /^  [^ ]/ { seen = 1; print; next }
                               on && seen && !/^   / { exit }' |
          tr ',' '\n' | awk 'NF { print $1 }')
[ -n "$control" ] || fail "tollrdr-sim --help lists no control commands"
commands_section=$(sed -n '/^COMMANDS/,/^[A-Z]/p' "$sim_page")
for c in $control; do
    grep -qE "^ {7}$c( |$)" <<<"$commands_section" || fail "tollrdr-sim(1) has no entry for the command $c"
done
if "$sim" --help | grep -q '^ *[^ ]*tollrdr-sim ctl '; then
    grep -qE '^ +tollrdr-sim ctl ' "$sim_page" || fail "tollrdr-sim(1) does not show tollrdr-sim ctl"
fi

# tolvcomm.ini(5): the sections and keys of the README's tables.
keys=$(awk '/^## Configuration reference/ { on = 1; next } on && /^## / { exit }
            on && /^\| `/ { split($0, col, "|"); print col[2] col[3] }' "$src/README.md" |
       grep -oE '`[A-Za-z0-9_]+`' | tr -d '`' | sort -u)
[ -n "$keys" ] || fail "no configuration keys found in the README"
# shellcheck disable=SC2086
covers "$ini_page" "the configuration name" $keys

if [ "$failures" -gt 0 ]; then
    echo "man: $failures problems" >&2
    exit 1
fi
echo "man: $(ls "$src"/man/*.[1-9] | wc -l) pages render cleanly and cover the help of both programs"
