#!/usr/bin/env bash
# The upgrade of a lane that runs the 4.0.0.4 packages, in which
# tollrdr-tools owned /etc/tolv/ and the files' manual page, to these
# packages, in which tollrdr-common owns them (the deb stage runs it after
# the purge test, in tests/package/overlay_root.sh, with nothing of tollrdr
# installed). Each row installs the old packages, edits one file of
# /etc/tolv as the lane's administrator would, upgrades with stdin closed
# (a question would fail the upgrade) and checks what the administrator
# sees: the edit kept, the file owned by tollrdr-common, the other file at
# the new version, and the edit still there after the tools are purged.
#   upgrade_test.sh OLD_DEB_DIR NEW_DEB_DIR
# OLD_DEB_DIR holds the 4.0.0.4 packages (libraries, development files,
# tools), NEW_DEB_DIR these.
set -euo pipefail
old=$(cd "${1:?old deb dir}" && pwd)
new=$(cd "${2:?new deb dir}" && pwd)
fail() { echo "upgrade: $*" >&2; exit 1; }
export DEBIAN_FRONTEND=noninteractive
work=$(mktemp -d "${TMPDIR:-/tmp}/tollrdr-upgrade.XXXXXX")
trap 'rm -rf "$work"' EXIT

lane=(libtollrdr-m1-4 libtollrdr-cpc4 libtollrdr-dev tollrdr-tools)
debs() {
    local dir=$1 p; shift
    for p in "$@"; do
        ls "$dir/${p}_"*.deb 2>/dev/null | grep -v -- -dbgsym_ || fail "no package $p in $dir"
    done
}
version_of() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null; }
status_of() { dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | tr -d ' '; }
old_version=$(dpkg-deb -f "$(debs "$old" tollrdr-tools)" Version)
new_version=$(dpkg-deb -f "$(debs "$new" tollrdr-tools)" Version)
dpkg --compare-versions "$new_version" gt "$old_version" ||
    fail "the new packages' version $new_version is not newer than the installed $old_version"
# The /etc/tolv files as each version ships them.
for v in old new; do
    dir=$old; p=tollrdr-tools
    [ $v = new ] && { dir=$new; p=tollrdr-common; }
    dpkg-deb -x "$(debs "$dir" $p)" "$work/$v"
done

# How the administrator upgrades: apt-get as unattended upgrades run it
# (the administrator's version kept where the package's changed too); dpkg
# with no answer given for conffiles, the tools unpacked before or after
# tollrdr-common. A question at a conffile fails the upgrade (stdin closed).
# tollrdr-common breaks the old tools: alone it is refused (the tools would
# stay configured without their files), and dpkg unpacks it first only when
# it may deconfigure them meanwhile, as apt lets it.
upgrade_apt() {
    apt-get install -y -q -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold \
        $(debs "$new" "${lane[@]}" tollrdr-common)
}
upgrade_dpkg_tools_first() { dpkg -i $(debs "$new" tollrdr-tools "${lane[@]::3}" tollrdr-common); }
upgrade_dpkg_common_first() {
    if dpkg -i $(debs "$new" tollrdr-common); then
        echo "tollrdr-common $new_version went in alone beside tollrdr-tools $old_version"
        return 1
    fi
    dpkg --auto-deconfigure -i $(debs "$new" tollrdr-common "${lane[@]}")
}

# Rows: how the upgrade runs | the file the administrator edited. Where the
# shipped text of the edited file changed from the old packages to these
# (tolvcomm.ini), the edit is kept and the new text put beside it as
# .dpkg-dist; where it did not (cardtune.ini), the edit is kept without a
# question, and the unedited tolvcomm.ini is replaced by the new text
# without one, which only works when dpkg carried the old package's record
# of the file over to tollrdr-common.
rows=(
    "apt tolvcomm.ini"
    "dpkg_tools_first cardtune.ini"
    "dpkg_common_first cardtune.ini"
)
cmp -s "$work/old/etc/tolv/cardtune.ini" "$work/new/etc/tolv/cardtune.ini" ||
    fail "cardtune.ini as shipped differs between $old_version and $new_version: the rows with dpkg and no answers need an edited file whose shipped text stays the same"

[ ! -e /etc/tolv ] || fail "/etc/tolv exists before the old packages are installed"
for row in "${rows[@]}"; do
    read -r how edited <<<"$row"
    other=tolvcomm.ini; [ "$edited" = tolvcomm.ini ] && other=cardtune.ini
    what="$how, $edited edited"
    # The lane as it runs today.
    dpkg -i $(debs "$old" "${lane[@]}") > "$work/install.log" 2>&1 ||
        { cat "$work/install.log" >&2; fail "$what: the $old_version packages do not install"; }
    [ "$(dpkg -S /etc/tolv/$edited 2>/dev/null)" = "tollrdr-tools: /etc/tolv/$edited" ] ||
        fail "$what: /etc/tolv/$edited is not tollrdr-tools' before the upgrade: $(dpkg -S /etc/tolv/$edited 2>&1)"
    edit="[COMMS]
COM1=ttyUSB3:115200
; $what
"
    printf '%s' "$edit" > /etc/tolv/$edited

    "upgrade_$how" < /dev/null > "$work/upgrade.log" 2>&1 ||
        { cat "$work/upgrade.log" >&2; fail "$what: the upgrade to $new_version failed"; }
    for p in "${lane[@]}" tollrdr-common; do
        [ "$(status_of "$p")" = ii ] && [ "$(version_of "$p")" = "$new_version" ] ||
            fail "$what: $p is $(status_of "$p") $(version_of "$p") after the upgrade, not ii $new_version"
    done
    [ -z "$(dpkg --audit)" ] || fail "$what: dpkg --audit: $(dpkg --audit)"
    [ "$(cat /etc/tolv/$edited)" = "${edit%$'\n'}" ] ||
        fail "$what: the upgrade changed the edited /etc/tolv/$edited: $(cat /etc/tolv/$edited 2>&1)"
    if cmp -s "$work/old/etc/tolv/$edited" "$work/new/etc/tolv/$edited"; then
        [ ! -e /etc/tolv/$edited.dpkg-dist ] || fail "$what: a .dpkg-dist beside $edited, whose shipped text is the same"
    else
        cmp -s /etc/tolv/$edited.dpkg-dist "$work/new/etc/tolv/$edited" ||
            fail "$what: no /etc/tolv/$edited.dpkg-dist with the new shipped text"
    fi
    cmp -s /etc/tolv/$other "$work/new/etc/tolv/$other" ||
        fail "$what: the unedited /etc/tolv/$other is not the one $new_version ships"
    for f in /etc/tolv/tolvcomm.ini /etc/tolv/cardtune.ini /usr/share/man/man5/tolvcomm.ini.5.gz; do
        [ "$(dpkg -S "$f" 2>/dev/null)" = "tollrdr-common: $f" ] ||
            fail "$what: dpkg -S $f says: $(dpkg -S "$f" 2>&1)"
    done

    # The tools go; the lane's configuration stays.
    apt-get purge -y -q tollrdr-tools > "$work/purge.log" 2>&1 || { cat "$work/purge.log" >&2; fail "$what: purging tollrdr-tools failed"; }
    [ "$(cat /etc/tolv/$edited 2>&1)" = "${edit%$'\n'}" ] ||
        fail "$what: purging tollrdr-tools after the upgrade changed /etc/tolv/$edited: $(cat /etc/tolv/$edited 2>&1)"
    [ -f /etc/tolv/$other ] || fail "$what: purging tollrdr-tools after the upgrade removed /etc/tolv/$other"
    [ "$(dpkg -S /etc/tolv/$edited 2>/dev/null)" = "tollrdr-common: /etc/tolv/$edited" ] ||
        fail "$what: after the tools' purge dpkg -S /etc/tolv/$edited says: $(dpkg -S /etc/tolv/$edited 2>&1)"

    # And the last purge takes /etc/tolv with it, for the next row.
    apt-get purge -y -q libtollrdr-dev libtollrdr-m1-4 libtollrdr-cpc4 tollrdr-common > "$work/purge.log" 2>&1 ||
        { cat "$work/purge.log" >&2; fail "$what: purging the rest failed"; }
    [ ! -e /etc/tolv ] || fail "$what: /etc/tolv is left after the last purge: $(ls -la /etc/tolv)"
    echo "upgrade: $old_version to $new_version ($what): the edit kept, the files tollrdr-common's, kept by the tools' purge"
done
