#!/usr/bin/env bash
# scripts/install where systemd does not run, as an administrator meets it:
# each case in a mount namespace of its own with /etc (a copy), /var/lib,
# /run, /usr/local and /opt of its own (the machine's package list read-only,
# for the script's check of zenity), so nothing of this machine changes.
# Cases: a machine without systemd's tools (hidden) under umask 077 with the
# prefix /opt/fernlock; one with the tools where systemd does not run yet (an
# image being made) under umask 022 with the default prefix; prefixes the
# service could not run from. Prints "ok: ..." per check, "FAIL: ..." for a
# failed one; exits 0 only when every check passed. Needs root.
#   install_script.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$(realpath "$1") src=$(realpath "$2")
[ "$(id -u)" -eq 0 ] || { echo "skip: needs root"; exit 77; }
command -v unshare >/dev/null || { echo "skip: needs unshare"; exit 77; }
work=$(mktemp -d /tmp/fl-instscript-XXXXXX)
chmod 0755 "$work"
trap 'rm -rf "$work"' EXIT
failed=0
check() {  # what, then a command that must succeed
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failed=1; fi
}

# The machine of one case: its own folders, systemd's tools hidden or kept;
# runs scripts/install PREFIX under the umask and reports what it left, one
# "key value" line each, in $work/NAME.state (the script's output in
# $work/NAME.log).
cat >"$work/machine.sh" <<'MACHINE'
#!/bin/bash
set -e
name=$1 tools=$2 mask=$3 prefix=$4 work=$5 build=$6 src=$7
mkdir -p "$work/$name/etc" "$work/$name/dpkg"
cp -a /etc/. "$work/$name/etc/"
mount --bind "$work/$name/etc" /etc
mount --bind /var/lib/dpkg "$work/$name/dpkg"
mount -t tmpfs -o mode=0755 fl-varlib /var/lib
mkdir -p /var/lib/dpkg
mount --bind -o ro "$work/$name/dpkg" /var/lib/dpkg
for d in /run /usr/local /opt /home /var/tmp; do mount -t tmpfs -o mode=0755 fl-folder "$d"; done
cd "$work/$name"
if [ "$tools" = hidden ]; then
  for t in systemctl systemd-sysusers systemd-tmpfiles; do
    p=$(command -v "$t") && mount --bind /dev/null "$p"
  done
fi
set +e
(umask "$mask" && FL_BUILD_DIR="$build" "$src/scripts/install" "$prefix") >"$work/$name.log" 2>&1
rc=$?
{
  echo "rc $rc"
  getent group fernlock >/dev/null && echo "group yes" || echo "group no"
  echo "state $(stat -c '%a %U:%G' /var/lib/fernlock 2>/dev/null)"
  [ -L /etc/systemd/system/multi-user.target.wants/FernlockSvc.service ] && echo "enabled yes" || echo "enabled no"
  echo "autostart $(grep -h '^Exec=' /etc/xdg/autostart/fernlock.desktop 2>/dev/null)"
  runuser -u nobody -- "$prefix/bin/FernlockTray" --version >/dev/null 2>&1
  echo "tray $?"
  echo "prefix $(stat -c %a "$prefix" 2>/dev/null || echo none)"
} >"$work/$name.state"
MACHINE
chmod +x "$work/machine.sh"
machine() {  # name, hidden|kept, umask, prefix
  unshare --mount --propagation private "$work/machine.sh" "$1" "$2" "$3" "$4" "$work" "$build" "$src" \
    >"$work/$1.err" 2>&1 || cat "$work/$1.err"
}
state() { sed -n "s/^$2 //p" "$work/$1.state" 2>/dev/null; }

machine bare hidden 077 /opt/fernlock
check "without systemd the script makes the group and the state folder (group $(state bare group), state $(state bare state))" \
  test "$(state bare group) $(state bare state)" = "yes 2750 root:fernlock"
check "and says that FernlockSvc is neither enabled nor started, exiting with 3 (rc $(state bare rc))" \
  bash -c "[ '$(state bare rc)' = 3 ] && grep -q 'FernlockSvc is neither enabled nor started: this machine has no systemd' '$work/bare.log' &&
           grep -q 'Start it as root: /opt/fernlock/bin/FernlockSvc' '$work/bare.log'"
check "a user runs the tray installed under umask 077 (rc $(state bare tray), prefix $(state bare prefix))" \
  test "$(state bare tray) $(state bare prefix)" = "0 755"
check "the tray's autostart entry is where desktops read it ($(state bare autostart))" \
  test "$(state bare autostart)" = "Exec=/opt/fernlock/bin/FernlockTray"

machine image kept 022 /usr/local
check "where systemd does not run yet the script enables the unit for the boot (rc $(state image rc), enabled $(state image enabled))" \
  bash -c "[ '$(state image rc) $(state image enabled)' = '0 yes' ] &&
           grep -q 'FernlockSvc starts when this machine boots with systemd' '$work/image.log'"
check "and makes the group and the state folder with systemd's tools ($(state image group), $(state image state))" \
  test "$(state image group) $(state image state)" = "yes 2750 root:fernlock"

for p in /home/fernlock /var/tmp/fernlock opt/fernlock; do
  machine refused kept 022 "$p"
  check "the prefix $p is refused before anything is done (rc $(state refused rc): $(head -1 "$work/refused.log"))" \
    bash -c "[ '$(state refused rc) $(state refused prefix)' = '2 none' ] && grep -q '^scripts/install: ' '$work/refused.log'"
  rm -rf "$work/refused" "$work/refused.state"
done
exit $failed
