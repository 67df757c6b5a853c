#!/usr/bin/env bash
# FernlockSvc as it runs on a machine: systemd boots as PID 1 of private PID,
# mount and network namespaces (with /tmp, /var, /run and /etc of their own,
# a cgroup subtree of its own and a target of this test's, so nothing of the
# machine is started, cleaned or changed), the build is installed into it
# with `cmake --install`, the unit is started, and the group's members and
# others use it as users do. Prints "ok: ..." per check, "FAIL: ..." for a
# failed one, and "exposure: N" from `systemd-analyze security`; exits 0 only
# when every check passed. Needs root.
#   systemd_boot.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$(realpath "$1") src=$(realpath "$2")
[ "$(id -u)" -eq 0 ] || { echo "skip: needs root"; exit 77; }
[ -x /lib/systemd/systemd ] && command -v nsenter >/dev/null && command -v unshare >/dev/null ||
  { echo "skip: needs systemd, nsenter and unshare"; exit 77; }
# One boot at a time on a machine: boots at once share its cgroup v1 systemd
# hierarchy, where the shutdown of one has failed the start of another's
# service (status 219/CGROUP).
mkdir -p /run/lock && exec 9>/run/lock/fl-sdboot.lock
flock -w 300 9 || { echo "FAIL: another boot of this script held the machine for 300 s"; exit 1; }
work=$(mktemp -d /tmp/fl-sdboot-XXXXXX)
chmod 0755 "$work"
# The boot's own cgroup subtree, in the machine's systemd hierarchy (v1) or in
# its unified one (v2).
if [ -e /sys/fs/cgroup/cgroup.controllers ]; then
  cg=/sys/fs/cgroup/fl-sdboot-$$ cgmount="mount -t cgroup2 fl-cgroup /sys/fs/cgroup"
else
  cg=/sys/fs/cgroup/systemd/fl-sdboot-$$
  cgmount="mount -t tmpfs -o mode=0755 fl-cgroup /sys/fs/cgroup && mkdir /sys/fs/cgroup/systemd &&
    mount -t cgroup -o none,name=systemd fl-cgroup-systemd /sys/fs/cgroup/systemd"
fi
failed=0
check() {  # what, then a command that must succeed
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; failed=1; fi
}

# --- the machine inside: mounts of its own, then systemd as PID 1 -----------
cat >"$work/boot.sh" <<BOOT
#!/bin/sh
set -e
# The machine's package list, read-only, where scripts/install checks what is installed.
mkdir -p "$work/dpkg" && mount --bind -o ro /var/lib/dpkg "$work/dpkg"
mount -t tmpfs -o mode=0755 fl-var /var
mkdir -p /var/tmp /var/log /var/lib /var/cache /var/lib/dpkg
mount --bind -o ro "$work/dpkg" /var/lib/dpkg
chmod 1777 /var/tmp
mount -t tmpfs -o mode=0755 fl-run /run
mkdir -p "$work/etc"
cp -a /etc/. "$work/etc/"
mount --bind "$work/etc" /etc
rm -rf /etc/systemd/system/*.wants /etc/systemd/system/default.target
mkdir -p /run/systemd/system
printf '[Unit]\nDescription=Fernlock test boot\nWants=systemd-journald.socket systemd-journald.service\n' \
  >/run/systemd/system/fl-test.target
# The cgroup subtree made for this boot is the namespace's whole hierarchy.
$cgmount
# Installed where only this namespace sees it; a desktop's openable tun device.
mount -t tmpfs -o mode=0755 fl-local /usr/local
cmake --install "$build" --prefix /usr/local >"$work/install.log"
# As a package's scripts would: the group and the state folder, then the unit
# enabled, so the boot itself starts it. The test's target wants what is
# enabled for the multi-user target (nothing else is: the copy of /etc has no
# .wants left).
systemd-sysusers >/dev/null
systemd-tmpfiles --create fernlock.conf >/dev/null
# A sanitizer build's leak check needs ptrace, which the unit's system call
# filter refuses: for such a build only, the check is left out.
if grep -qa __asan_init "$build/programs/FernlockSvc"; then
  mkdir -p /run/systemd/system/FernlockSvc.service.d
  printf '[Service]\nEnvironment=ASAN_OPTIONS=detect_leaks=0\n' >/run/systemd/system/FernlockSvc.service.d/sanitizer.conf
fi
systemctl --root=/ enable FernlockSvc.service >"$work/enable.log" 2>&1
# This kernel has no virtual USB host controller: the service is given
# stand-in files for it, where the test reads what it handed over.
mkdir -p /run/fl-vhci /run/systemd/system/FernlockSvc.service.d
printf 'hub port sta spd dev      sockfd local_busid\nhs  0000 004 000 00000000 000000 0-0\nhs  0001 004 000 00000000 000000 0-0\n' \
  >/run/fl-vhci/status
: >/run/fl-vhci/attach
: >/run/fl-vhci/detach
printf '[Service]\nEnvironment=FL_VHCI_CONTROLLER_DIR=/run/fl-vhci\nReadWritePaths=/run/fl-vhci\n' \
  >/run/systemd/system/FernlockSvc.service.d/vhci.conf
mkdir -p /etc/systemd/system/multi-user.target.wants
ln -s /etc/systemd/system/multi-user.target.wants /run/systemd/system/fl-test.target.wants
mkdir -p "$work/dev"
mount -t tmpfs -o mode=0755 fl-dev "$work/dev"
mknod -m 0666 "$work/dev/tun" c 10 200
mount --bind "$work/dev/tun" /dev/net/tun
# A build or source tree under /tmp (a fresh clone there) stays in view.
for d in "$build" "$src"; do
  case "\$d" in /tmp/*) mkdir -p "/run/fl-keep\$d" && mount --bind "\$d" "/run/fl-keep\$d" ;; esac
done
mount -t tmpfs -o mode=1777 fl-tmp /tmp
for d in "$build" "$src"; do
  case "\$d" in /tmp/*) mkdir -p "\$d" && mount --bind "/run/fl-keep\$d" "\$d" ;; esac
done
exec /lib/systemd/systemd --system --unit=fl-test.target
BOOT
chmod +x "$work/boot.sh"
mkdir "$cg"
(
  echo $BASHPID >"$cg/cgroup.procs"
  exec unshare --pid --fork --mount --mount-proc --net --cgroup --propagation private "$work/boot.sh" 9>&-
) >"$work/boot.log" 2>&1 &
outer=$!
pid1=
for _ in $(seq 100); do
  pid1=$(pgrep -P "$outer" 2>/dev/null | head -1)
  [ -n "$pid1" ] && [ "$(cat /proc/"$pid1"/comm 2>/dev/null)" = systemd ] && break
  sleep 0.1
done
inside() { nsenter -t "$pid1" -m -p -n -- "$@"; }
finish() {
  if [ -n "$pid1" ] && kill -0 "$pid1" 2>/dev/null; then
    inside systemctl poweroff >/dev/null 2>&1 || kill -TERM "$pid1"
  fi
  for _ in $(seq 100); do kill -0 "$outer" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$outer" 2>/dev/null; wait "$outer" 2>/dev/null
  find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null
  rm -rf "$work"
}
trap finish EXIT
booted() { case $(inside systemctl is-system-running 2>/dev/null) in running|degraded) return 0;; esac; return 1; }
for _ in $(seq 100); do booted && break; sleep 0.2; done
check "systemd runs as PID 1 of its own namespaces" booted || { cat "$work/boot.log"; exit 1; }

# --- the group, the users, the service --------------------------------------
inside useradd -M -d /tmp/flmember -s /bin/sh -G fernlock flmember
inside useradd -M -d /tmp/flother -s /bin/sh flother
check "the group fernlock exists and flmember has it as a supplementary group only" \
  bash -c "[ \"\$(nsenter -t $pid1 -m -p -- id -gn flmember)\" = flmember ] && nsenter -t $pid1 -m -p -- id -Gn flmember | grep -qw fernlock"
check "FernlockSvc.service is enabled ($(cat "$work/enable.log" | tr '\n' ' '))" \
  bash -c "[ \"\$(nsenter -t $pid1 -m -p -- systemctl is-enabled FernlockSvc.service)\" = enabled ]"
check "the boot started FernlockSvc.service, no start asked" inside systemctl is-active --quiet FernlockSvc.service
status_line=$(inside systemctl --no-pager status FernlockSvc.service 2>/dev/null | head -1)
check "systemctl status names it with its description ($status_line)" \
  bash -c "[[ '$status_line' == *'FernlockSvc.service - Fernlock Service - Controls secure access to remote Wardbox Agents' ]]"
check "the module loader for USB/IP's host controller is asked for before it" \
  bash -c "nsenter -t $pid1 -m -p -- systemctl show -P Wants FernlockSvc.service | grep -qw modprobe@vhci_hcd.service &&
           nsenter -t $pid1 -m -p -- systemctl show -P After FernlockSvc.service | grep -qw modprobe@vhci_hcd.service"
# The autostart entry where desktops read it (XDG_CONFIG_DIRS, /etc/xdg by
# default), naming the installed program.
check "the autostart entry is in /etc/xdg/autostart and starts /usr/local/bin/FernlockTray" \
  bash -c "nsenter -t $pid1 -m -p -- grep -qx 'Exec=/usr/local/bin/FernlockTray' /etc/xdg/autostart/fernlock.desktop &&
           ! nsenter -t $pid1 -m -p -- test -e /usr/local/etc/xdg/autostart/fernlock.desktop"
folder=$(inside stat -c '%a %U:%G' /run/fernlock) socket=$(inside stat -c '%a %G' /run/fernlock/Fernlock)
check "its socket folder is 755 root:fernlock ($folder) and its socket 666 fernlock ($socket): the service checks its callers" \
  test "$folder $socket" = "755 root:fernlock 666 fernlock"
check "its state folder is root:fernlock 2750 (set-group-id: what the service writes there is the group's)" \
  bash -c "[ \"\$(nsenter -t $pid1 -m -p -- stat -c '%a %U:%G' /var/lib/fernlock)\" = '2750 root:fernlock' ]"
check "and the service, which may not set the bit itself, finds nothing to change there" \
  bash -c "! nsenter -t $pid1 -m -p -- journalctl -q --no-pager -u FernlockSvc.service | grep -q 'state folder'"
cap=$(inside sh -c 'grep "^CapEff:" /proc/$(systemctl show -P MainPID FernlockSvc.service)/status' | awk '{print $2}')
check "it runs with CAP_NET_ADMIN alone ($cap)" test "$cap" = 0000000000001000

# --- users of the machine ----------------------------------------------------
call() {  # user, then svc_call.py arguments: the answer it printed
  local user=$1; shift
  inside runuser -u "$user" -- python3 "$src/tests/integration/deploy/svc_call.py" /run/fernlock/Fernlock "$@"
}
check "a user outside the group is refused by the service" bash -c "[ \"\$(nsenter -t $pid1 -m -p -n -- runuser -u flother -- python3 $src/tests/integration/deploy/svc_call.py /run/fernlock/Fernlock tapmgr tapmgr list)\" = 'fault 5' ]"
# --- refusals in the journal: once per caller and procedure ------------------
inside runuser -u flother -- python3 "$src/tests/integration/deploy/svc_call.py" /run/fernlock/Fernlock tapmgr tapmgr list >/dev/null
inside runuser -u flother -- python3 "$src/tests/integration/deploy/svc_call.py" /run/fernlock/Fernlock route add \
  192.0.2.0 255.255.255.0 10.127.128.129 1 >/dev/null
refusals=$(inside journalctl -q --no-pager -u FernlockSvc.service -p warning | grep "refused a caller: uid $(inside id -u flother) ")
tapmgr_lines=$(grep -c ' calling rpc_tapmgr is not in the group "fernlock"' <<<"$refusals")
route_lines=$(grep -c ' calling rpc_CreateIpForwardEntry is not in the group "fernlock"' <<<"$refusals")
check "the journal has the outsider's refusals with its uid, once per procedure ($tapmgr_lines and $route_lines lines)" \
  test "$tapmgr_lines $route_lines" = "1 1"
# --- end of refusals in the journal -------------------------------------------
for u in flmember flother; do inside install -d -m 0700 -o "$u" -g "$u" "/tmp/$u"; done
user_env() {
  printf -- '--setenv=%s ' HOME=/tmp/$1 XDG_CONFIG_HOME=/tmp/$1/config XDG_RUNTIME_DIR=/tmp/$1 \
    DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/$1/bus LC_ALL=C FL_POPUP_ANSWERS=/tmp/$1/answers FL_POPUP_RECORD=/tmp/$1/asked
}
inside systemd-run --quiet --collect --unit=fl-tray-other --uid=flother --gid=flother $(user_env flother) \
  -p StandardOutput=file:/tmp/flother/tray.log -p StandardError=file:/tmp/flother/tray.log \
  /usr/local/bin/FernlockTray
for _ in $(seq 100); do
  case $(inside systemctl show -P ActiveState fl-tray-other.service) in inactive|failed) break;; esac
  sleep 0.1
done
check "the tray of a user outside the group ends, naming the group to join" \
  bash -c "nsenter -t $pid1 -m -p -- grep -q 'add your user to the group fernlock' /tmp/flother/tray.log"

# The site: a web server as the device, keystead-sim relaying two addresses to
# it, the test portal page; each a service of the machine inside.
sim_port=11444 device_port=18081 portal_port=18080 usbip_port=18082
inside ip link set lo up
# The machine's LAN: one end of a veth pair, its other end left in the
# namespace, and the default route through it.
inside ip link add lan0 type veth peer name lan1
inside ip addr add 192.168.50.10/24 dev lan0
inside ip link set lan1 up
inside ip link set lan0 up
inside ip route add default via 192.168.50.1 dev lan0
inside install -d -m 0755 /tmp/site
inside sh -c 'head -c 200000 /dev/urandom >/tmp/site/page.bin'
inside openssl req -new -newkey rsa:2048 -nodes -keyout /tmp/leaf.key -subj /CN=ks1.test -out /tmp/leaf.csr 2>/dev/null
inside openssl x509 -req -in /tmp/leaf.csr -CA "$build/pki/caB.pem" -CAkey "$build/pki/caB.key" -set_serial 300001 \
  -sha256 -days 2 -out /tmp/leaf.pem 2>/dev/null
inside systemd-run --quiet --unit=fl-site python3 -m http.server $device_port --bind 127.0.0.1 --directory /tmp/site
# A USB/IP server of the site's, one device exported, written from the
# protocol's documentation.
inside systemd-run --quiet --unit=fl-usbip -p StandardOutput=file:/tmp/site/usbip.log \
  python3 "$src/tests/integration/service/usbip_device.py" 127.0.0.1 $usbip_port 1-1.2 1 2 3
inside systemd-run --quiet --unit=fl-portal python3 -m http.server $portal_port --bind 127.0.0.1 \
  --directory "$src/tests/peers/portal"
inside systemd-run --quiet --unit=fl-keystead "$build/tests/peers/keystead/keystead-sim" --cert /tmp/leaf.pem \
  --key /tmp/leaf.key --port1 $sim_port --port2 off --port3 off --quiet --after-login added \
  --relay 10.127.128.140:80=$device_port --relay 10.127.129.5:80=$device_port --relay 10.127.129.6:3240=$usbip_port
inside sh -c 'echo yes >/tmp/flmember/answers; chown flmember: /tmp/flmember/answers'

# Another member, whose tray does not hold the place, has nothing made.
inside useradd -M -d /tmp/flmember2 -s /bin/sh -G fernlock flmember2
member_uid=$(inside id -u flmember) member2_uid=$(inside id -u flmember2) other_uid=$(inside id -u flother)
check "another member is refused an adapter while no tray holds the place" \
  test "$(call flmember2 tapmgr tapmgr create 'Fernlock Adapter')" = 5

# The member's desktop session bus, where the tray's icon lives.
inside systemd-run --quiet --unit=fl-bus-member --uid=flmember --gid=flmember \
  dbus-daemon --session --nofork --address=unix:path=/tmp/flmember/bus
for _ in $(seq 100); do inside test -S /tmp/flmember/bus && break; sleep 0.1; done
inside systemd-run --quiet --unit=fl-tray-member --uid=flmember --gid=flmember $(user_env flmember) \
  -p StandardOutput=file:/tmp/flmember/tray.log -p StandardError=file:/tmp/flmember/tray.log \
  /usr/local/bin/FernlockTray
tray_pid=$(inside systemctl show -P MainPID fl-tray-member.service)
as_member() { inside runuser -u flmember -- env HOME=/tmp/flmember XDG_CONFIG_HOME=/tmp/flmember/config \
  DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/flmember/bus "$@"; }
icon_property() {  # the member's tray icon's property, as a panel reads it
  as_member gdbus call --session --dest "org.kde.StatusNotifierItem-$tray_pid-1" --object-path /StatusNotifierItem \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem "$1" 2>&1
}
adapter() {  # the adapter named Fernlock Adapter that the user owns (ip names the owner, else its uid)
  local uid; uid=$(inside id -u "$1")
  for l in $(inside ip -o link | awk -F': ' '/alias Fernlock Adapter(\\|$)/ {print $2}'); do
    inside ip -d link show dev "$l" | grep -qE "user ($1|$uid) " && { echo "$l"; return; }
  done
}
for _ in $(seq 100); do [ -n "$(adapter flmember)" ] && break; sleep 0.1; done
ifname=$(adapter flmember)
check "the member's tray has the service make its own adapter, owned by the member" test -n "$ifname"
check "and the packet filter guards it" \
  bash -c "nsenter -t $pid1 -n -- nft list table inet fernlock | grep -q 'oif . meta skuid @own accept' &&
           nsenter -t $pid1 -n -- nft list set inet fernlock own | grep -q '\"$ifname\" . $member_uid'"
has_lease() { inside ip -4 -o addr show dev "$ifname" | grep -q 'inet 10.127.128.130/27'; }
for _ in $(seq 100); do has_lease && break; sleep 0.1; done
check "the adapter has the stack's lease without a DHCP client" has_lease
# The main road: the portal page in headless Chromium connects the member's
# tray, the account approval is answered, the device is activated and its
# page comes through the TAP (no DHCP client has run). 'O1' keeps the device
# connection once the page goes.
for _ in $(seq 100); do inside curl -s -o /dev/null http://127.0.0.1:11445/ && break; sleep 0.1; done
params=$("$build/tests/peers/portal/flparams" --server 127.0.0.1:$sim_port --account 1a2b \
  --account-name anna@example.com --device 4711 --domain sd-token --name Boot)
base=http://127.0.0.1:$portal_port
inside env NODE_PATH="$(npm root -g 2>/dev/null)" node "$src/tests/peers/portal/drive_portal.js" \
  "$base/portal.html?client=127.0.0.1:11445" "$base/foreign.html?client=127.0.0.1:11445" \
  "V1;portal.1.18300;127.0.0.1:$sim_port;1a2b=>S" "C1;$params=>Se" "O1" "QA=>QA" >"$work/page.json" 2>"$work/page.err"
check "the portal page reached the member's tray and its approval was asked" \
  bash -c "grep -q '\"@READY;http://127.0.0.1:11445' '$work/page.json' && nsenter -t $pid1 -m -p -- grep -q 'Account Authorization' /tmp/flmember/asked"
connected() { [ "$(icon_property IconName)" = "(<'fernlock-connected'>,)" ]; }
for _ in $(seq 300); do connected && break; sleep 0.1; done
check "the device connection is up" connected
# The member's routes are the member's alone: its own programs reach the
# device, root's and the other users' do not.
for r in 10.127.128.140 10.127.129.5; do
  check "the device's page at $r crosses the TAP whole, for the member" \
    bash -c "nsenter -t $pid1 -m -p -n -- runuser -u flmember -- curl -sS --max-time 30 -o /tmp/got-member.bin http://$r/page.bin &&
             nsenter -t $pid1 -m -p -- cmp -s /tmp/site/page.bin /tmp/got-member.bin"
  for who in root flother flmember2; do
    check "and not for $who" \
      bash -c "! nsenter -t $pid1 -m -p -n -- runuser -u $who -- curl -s --max-time 3 -o /dev/null http://$r/page.bin"
    check "nor for $who's socket bound to the member's adapter" \
      bash -c "! nsenter -t $pid1 -m -p -n -- runuser -u $who -- curl -s --max-time 3 --interface $ifname -o /dev/null http://$r/page.bin"
  done
  check "the member's own bound socket gets the page" \
    bash -c "nsenter -t $pid1 -m -p -n -- runuser -u flmember -- curl -s --max-time 30 --interface $ifname -o /dev/null http://$r/page.bin"
done
check "no DHCP client ran" bash -c "! nsenter -t $pid1 -m -p -- pgrep -f 'udhcpc|dhclient|dhcpcd' >/dev/null"

index=$(inside cat "/sys/class/net/$ifname/ifindex" 2>/dev/null || inside ip -o link show dev "$ifname" | cut -d: -f1)
check "the member's route to a remote network is made" \
  bash -c "[ \"\$(nsenter -t $pid1 -m -p -n -- runuser -u flmember -- python3 $src/tests/integration/deploy/svc_call.py /run/fernlock/Fernlock route add 192.0.2.0 255.255.255.0 10.127.128.129 $index)\" = 0 ]"
for half in "0.0.0.0 128.0.0.0" "128.0.0.0 128.0.0.0" "0.0.0.0 0.0.0.0"; do
  check "the member's route $half is refused" \
    bash -c "[ \"\$(nsenter -t $pid1 -m -p -n -- runuser -u flmember -- python3 $src/tests/integration/deploy/svc_call.py /run/fernlock/Fernlock route add $half 10.127.128.129 $index)\" = 5 ]"
done
check "no route of the machine's whole traffic goes through the adapter" \
  bash -c "! nsenter -t $pid1 -n -- ip route show table all dev '$ifname' | grep -qE '^(default|0\.0\.0\.0/1|128\.0\.0\.0/1)'"
# The member asks for the internet one /8 at a time, for the LAN and a host
# in it, and for reserved networks, through its own adapter.
answers=$(call flmember routes 10.127.128.129 "$index" $(for i in $(seq 1 223); do printf '%s.0.0.0/8 ' "$i"; done))
made=$(grep -cx 0 <<<"$answers") refused=$(grep -cx 5 <<<"$answers")
echo "figure: the member's /8 routes: $made made, $refused refused ($(sort <<<"$answers" | uniq -c | tr -s " \\n" " "))"
check "of the member's 223 /8s no more fit than the adapter's bound ($made made, $refused refused)" \
  test "$made" -ge 1 -a "$made" -le 2 -a $((made + refused)) -eq 223
scope=$(call flmember routes 10.127.128.129 "$index" 192.168.50.0/24 192.168.50.7/32 0.0.0.0/8 127.0.0.0/8 \
  224.0.0.0/8 240.0.0.0/8 255.255.255.255/32 169.254.0.0/16 | tr '\n' ' ')
check "the member's routes to the LAN, a LAN host and the reserved networks are refused ($scope)" \
  test "$scope" = "5 5 5 5 5 5 5 5 "
check "the journal names the cause of a refusal" \
  bash -c "nsenter -t $pid1 -m -p -- journalctl -q --no-pager -u FernlockSvc.service -p warning | grep -q 'refused: uid $member_uid may not add the route 192.168.50.0/255.255.255.0 on interface $index: inside the connected network 192.168.50.0/24'"
for dest in 8.8.8.8 200.1.1.1 192.168.50.7; do
  for uid in "$other_uid" "$member2_uid" 0; do
    check "the host's path to $dest stays on the LAN for uid $uid" \
      bash -c "nsenter -t $pid1 -n -- ip route get $dest uid $uid | grep -q ' dev lan0 '"
  done
done
check "another member's disable is refused while the member's tray holds the place, and the member's adapter stays up" \
  bash -c "[ \"\$(nsenter -t $pid1 -m -p -n -- runuser -u flmember2 -- python3 $src/tests/integration/deploy/svc_call.py /run/fernlock/Fernlock tapmgr tapmgr disable 'Fernlock Adapter')\" = 5 ] &&
           nsenter -t $pid1 -n -- ip link show dev '$ifname' | grep -q ',UP'"
check "the journal names the tray that holds the place" \
  bash -c "nsenter -t $pid1 -m -p -- journalctl -q --no-pager -u FernlockSvc.service -p warning | grep -q 'refused: uid $member2_uid may not call \"disable\": the service works for the tray that holds the place, and the tray of flmember (uid $member_uid) holds the place'"
check "another member may not route through the member's adapter" \
  test "$(call flmember2 route add 198.51.100.0 255.255.255.0 10.127.128.129 "$index")" = 5
check "the journal has the refusal with its priority and the caller's uid" \
  bash -c "nsenter -t $pid1 -m -p -- journalctl -q --no-pager -u FernlockSvc.service -p warning | grep -q 'refused: uid $(inside id -u flmember) may not add the route 0.0.0.0/128.0.0.0'"

# --- the route scope over all of a member's adapters, through the real unit ---
# A member makes no more adapters than a tray needs: the member has its
# tray's already, seven more are made, the rest refused.
made=$(for i in $(seq 1 9); do call flmember tapmgr tapmgr create "count $i"; done | tr '\n' ' ')
check "the member's adapters stop at 8, its tray's among them ($made)" test "$made" = "0 0 0 0 0 0 0 5 5 "
check "the journal names the adapter count" \
  bash -c "nsenter -t $pid1 -m -p -- journalctl -q --no-pager -u FernlockSvc.service -p warning | grep -q \"refused: uid $member_uid may not create adapter 'count 8': it has 8 adapters already (at most 8)\""
for i in $(seq 1 7); do call flmember tapmgr tapmgr remove "count $i" >/dev/null; done
# An address brings its subnet: inside the LAN or link-local, it is refused.
check "the member's adapter for the address test is made" test "$(call flmember tapmgr tapmgr create 'addr test')" = 0
answers=$(for a in "192.168.50.129 255.255.255.128" "169.254.1.1 255.255.0.0" "192.168.51.5 255.255.254.0" \
                   "198.51.100.7 255.255.255.0"; do
  call flmember tapmgr tapmgr address 'addr test' $a; done | tr '\n' ' ')
check "its addresses inside the LAN, link-local and around the LAN are refused, one outside all is set ($answers)" \
  test "$answers" = "5 5 5 0 "
check "the journal names the addresses refused" \
  bash -c "nsenter -t $pid1 -m -p -- journalctl -q --no-pager -u FernlockSvc.service -p warning | grep -q \"refused: uid $member_uid may not give adapter 'addr test' the address 192.168.50.129/25: inside the connected network 192.168.50.0/24\" &&
           nsenter -t $pid1 -m -p -- journalctl -q --no-pager -u FernlockSvc.service -p warning | grep -q \"the address 192.168.51.5/23: it holds 192.168.50.10, an address of lan0\""
# A router advertisement the member writes into its own adapter routes
# nothing: IPv6 is off on it from the start.
ra_if=$(inside ip -o link | awk -F': ' '/alias addr test(\\|$)/ {print $2}')
inside sh -c "echo | runuser -u flmember -- python3 $src/tests/integration/service/member_tap.py --ra $ra_if" >/dev/null
check "the adapter $ra_if has IPv6 off and an advertisement written into it gives no IPv6 route" \
  bash -c "[ \"\$(nsenter -t $pid1 -m -p -n -- cat /proc/sys/net/ipv6/conf/$ra_if/disable_ipv6)\" = 1 ] &&
           ! nsenter -t $pid1 -n -- ip -6 route | grep -q '$ra_if' && [ -z \"\$(nsenter -t $pid1 -n -- ip -6 addr show dev $ra_if)\" ]"
call flmember tapmgr tapmgr remove 'addr test' >/dev/null

# The serial port pair the Options dialog asks for: made by the service's
# setup tool, read by the member from the machine-wide store.
check "the COM pair the member's Options asked for is made" \
  bash -c "[ \"\$(nsenter -t $pid1 -m -p -n -- runuser -u flmember -- python3 $src/tests/integration/deploy/svc_call.py /run/fernlock/Fernlock setupc com0com 'install 0 PortName=COM#,EmuBR=yes HiddenMode=yes')\" = 0 ] &&
           [ \"\$(nsenter -t $pid1 -m -p -n -- runuser -u flmember -- python3 $src/tests/integration/deploy/svc_call.py /run/fernlock/Fernlock setupc com0com 'change CNCA0 RealPortName=COM4')\" = 0 ]"
check "the member sees the pair's name in the machine-wide store" \
  bash -c "[ \"\$(nsenter -t $pid1 -m -p -- runuser -u flmember -- /usr/local/bin/flreg get 'HKLM\\System\\CurrentControlSet\\Enum\\com0com\\port\\CNCA0\\Device Parameters' PortName)\" = COM4 ]"
check "the user outside the group does not" \
  bash -c "! nsenter -t $pid1 -m -p -- runuser -u flother -- /usr/local/bin/flreg get 'HKLM\\System\\CurrentControlSet\\Enum\\com0com\\port\\CNCA0\\Device Parameters' PortName >/dev/null 2>&1"

# USB/IP: root's work, done by the service for the member over the
# member's own adapter: its own connection, the one socket of root's that
# the member's table and the packet filter let through, reaches the site's
# USB/IP server through the tray's relay, and the controller gets it.
usb=$(call flmember usbip usbip attach 10.127.129.6 3240 1-1.2)
check "root's own connection to the USB/IP device, while the attach lasts, does not reach it" \
  bash -c "! nsenter -t $pid1 -m -p -n -- curl -s --max-time 3 telnet://10.127.129.6:3240 </dev/null"
usb2=$(call flmember2 usbip usbip attach 10.127.129.6 3240 1-1.2)
usb3=$(call flmember usbip usbip detach 10.127.129.6 3240 1-1.2)
check "the member's USB/IP device is attached by the service and detached, another member refused ($usb $usb2 $usb3)" \
  bash -c "[ '$usb $usb2 $usb3' = '0 5 0' ] &&
           [ \"\$(nsenter -t $pid1 -m -p -- grep -c '^import' /tmp/site/usbip.log)\" = 1 ] &&
           nsenter -t $pid1 -m -p -- grep -q '^import 1-1.2 from 127.0.0.1 ok' /tmp/site/usbip.log &&
           nsenter -t $pid1 -m -p -- grep -qE '^0 [0-9]+ 65538 3' /run/fl-vhci/attach &&
           [ \"\$(nsenter -t $pid1 -m -p -- cat /run/fl-vhci/detach)\" = 0 ]"
[ "$usb $usb2 $usb3" = "0 5 0" ] || { inside cat /tmp/site/usbip.log /run/fl-vhci/attach;
                                      inside journalctl --no-pager -n 40 -u FernlockSvc.service; }

# The installed tray's icon names the installed theme folder, so a panel finds
# its icons whatever the prefix.
theme=$(icon_property IconThemePath)
check "the installed tray's icon theme path is /usr/local/share/icons ($theme)" \
  test "$theme" = "(<'/usr/local/share/icons'>,)"
# SIGTERM (what the session's end sends) takes the tray's Exit road.
tray_state() {  # the relay's route, the TrayUp marker, the instance (an abstract socket): each "yes" or "no"
  local r=no m=no i=no
  inside ip -4 route show table $((0x80000000 + member_uid)) proto 70 | grep -q '^10.127.129.5 ' && r=yes
  as_member /usr/local/bin/flreg get 'HKCU\Software\Quorvel\V7310' TrayUp >/dev/null 2>&1 && m=yes
  inside grep -q '@Fernlock:/usr/local/bin/Fernlock.vmx$' /proc/net/unix && i=yes
  echo "route $r, marker $m, socket $i"
}
for _ in $(seq 100); do before=$(tray_state); [ "$before" = "route yes, marker yes, socket yes" ] && break; sleep 0.1; done
[ "$before" = "route yes, marker yes, socket yes" ] || inside ip -4 route show table all
inside systemctl stop fl-tray-member.service
after=$(tray_state)
check "the member's tray ends on SIGTERM" bash -c "! nsenter -t $pid1 -m -p -- systemctl is-active --quiet fl-tray-member.service"
check "and takes its route, its TrayUp marker and its instance socket along ($before; then $after)" \
  test "$before; $after" = "route yes, marker yes, socket yes; route no, marker no, socket no"
check "the service withdraws the member's routing rules, and its kept adapter stays guarded" \
  bash -c "for _ in \$(seq 50); do nsenter -t $pid1 -n -- ip rule | grep -q 'proto 70' || break; sleep 0.1; done
           ! nsenter -t $pid1 -n -- ip rule | grep -q 'proto 70' &&
           nsenter -t $pid1 -n -- nft list set inet fernlock own | grep -q '\"$ifname\" . $member_uid'"

# --- the installed units as the service manager judges them -------------------
check "systemd-analyze verify accepts the installed unit" \
  inside systemd-analyze verify /usr/local/lib/systemd/system/FernlockSvc.service
exposure=$(inside systemd-analyze security --no-pager FernlockSvc.service 2>/dev/null |
  sed -n 's/.*Overall exposure level for FernlockSvc.service: \([0-9.]*\).*/\1/p')
echo "exposure: ${exposure:-unknown}"
check "systemd-analyze security rates the unit" test -n "$exposure"

inside systemctl stop FernlockSvc.service
check "the service stops on SIGTERM and leaves no socket or runtime folder" \
  bash -c "! nsenter -t $pid1 -m -p -- systemctl is-active --quiet FernlockSvc.service && ! nsenter -t $pid1 -m -p -- test -e /run/fernlock"

# --- scripts/install under systemd: the default prefix, then /opt/fernlock ---
# Over the install above, as an administrator updates it, under umask 022;
# a unit an earlier FernlockSvc -install left in /etc/systemd/system (0600)
# hid the packaged one.
inside install -m 0600 /usr/local/lib/systemd/system/FernlockSvc.service /etc/systemd/system/FernlockSvc.service
script() {  # umask, then scripts/install's arguments: its exit code; its output in $work/script.log
  inside bash -c "umask $1 && FL_BUILD_DIR='$build' '$src/scripts/install' ${2:-}" >"$work/script.log" 2>&1
  echo $?
}
unit_of() { inside systemctl show -P FragmentPath FernlockSvc.service; }
rc=$(script 022)
check "scripts/install (umask 022, default prefix) starts the service from the packaged unit (rc $rc, $(unit_of))" \
  bash -c "[ '$rc' = 0 ] && nsenter -t $pid1 -m -p -- systemctl is-active --quiet FernlockSvc.service &&
           [ \"\$(nsenter -t $pid1 -m -p -- systemctl show -P FragmentPath FernlockSvc.service)\" = /usr/local/lib/systemd/system/FernlockSvc.service ] &&
           ! nsenter -t $pid1 -m -p -- test -e /etc/systemd/system/FernlockSvc.service"
[ "$rc" = 0 ] || sed 's/^/  scripts\/install: /' "$work/script.log"
# Under a prefix of its own, which systemd and desktops do not read, and
# under umask 077; /opt is the namespace's own.
inside mount -t tmpfs -o mode=0755 fl-opt /opt
rc=$(script 077 /opt/fernlock)
main_exe=$(inside sh -c 'readlink /proc/$(systemctl show -P MainPID FernlockSvc.service)/exe')
check "scripts/install /opt/fernlock (umask 077) runs the service from there (rc $rc, $main_exe)" \
  test "$rc $main_exe" = "0 /opt/fernlock/bin/FernlockSvc"
[ "$rc" = 0 ] || { sed 's/^/  scripts\/install: /' "$work/script.log"; inside journalctl --no-pager -n 30 -u FernlockSvc.service; }
check "from a copy of the packaged unit, 0644, in /etc/systemd/system, enabled, with its tmpfiles and sysusers entries" \
  bash -c "[ \"\$(nsenter -t $pid1 -m -p -- systemctl show -P FragmentPath FernlockSvc.service)\" = /etc/systemd/system/FernlockSvc.service ] &&
           [ \"\$(nsenter -t $pid1 -m -p -- stat -c %a /etc/systemd/system/FernlockSvc.service)\" = 644 ] &&
           nsenter -t $pid1 -m -p -- cmp -s /etc/systemd/system/FernlockSvc.service /opt/fernlock/lib/systemd/system/FernlockSvc.service &&
           nsenter -t $pid1 -m -p -- cmp -s /etc/tmpfiles.d/fernlock.conf /opt/fernlock/lib/tmpfiles.d/fernlock.conf &&
           nsenter -t $pid1 -m -p -- cmp -s /etc/sysusers.d/fernlock.conf /opt/fernlock/lib/sysusers.d/fernlock.conf &&
           [ \"\$(nsenter -t $pid1 -m -p -- systemctl is-enabled FernlockSvc.service)\" = enabled ]"
check "every folder of the install is 755 ($(inside find /opt -type d ! -perm 755 | head -3 | tr '\n' ' '))" \
  test -z "$(inside find /opt -type d ! -perm 755)"
check "a member runs the tray from there and calls the service" \
  bash -c "nsenter -t $pid1 -m -p -- runuser -u flmember -- /opt/fernlock/bin/FernlockTray --version >/dev/null &&
           [ \"\$(nsenter -t $pid1 -m -p -n -- runuser -u flmember -- python3 $src/tests/integration/deploy/svc_call.py /run/fernlock/Fernlock tapmgr tapmgr list)\" = 0 ]"
check "the tray's autostart entry in /etc/xdg/autostart starts it from there" \
  inside grep -qx 'Exec=/opt/fernlock/bin/FernlockTray' /etc/xdg/autostart/fernlock.desktop
# --- end of scripts/install under systemd ------------------------------------
exit $failed
