# Sourced by the scripts: installs the Debian packages a step needs, once.
# Usage: fl_need pkg...   (installs only what is missing; needs root or sudo)
fl_need() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "== installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

FL_BUILD_PKGS=(build-essential cmake ninja-build clang libclang-rt-14-dev
               libgtest-dev libgmock-dev libbenchmark-dev python3
               python3-cryptography libsystemd-dev pkg-config libnftables1)
# Real peers and tools the tests drive.
FL_TEST_PKGS=(libssl-dev openssl socat python3-cryptography iproute2 iputils-ping
              iputils-arping busybox isc-dhcp-client curl tshark tcpdump iperf3 squid
              util-linux procps python3-scapy slirp4netns libbearssl-dev nftables
              chromium nodejs systemd tinyproxy apache2-utils)
FL_TEST_PKGS+=(vde2)  # a foreign peer of tapcord's frame stream (vde_switch, vde_plug)
FL_TEST_PKGS+=(passt)  # pasta, a peer of the stack stream benchmark
FL_TEST_PKGS+=(wrk lighttpd python3-websockets linux-perf)  # the web server benchmark's peers
FL_TEST_PKGS+=(dbus-daemon libglib2.0-bin)  # a session bus and gdbus for the tray icon tests
FL_TEST_PKGS+=(passwd)  # useradd for the users of the systemd boot test
# The tray on a real desktop: X server, a panel with its notification area,
# a notification daemon, the dialogs, clicks and screenshots; librsvg draws
# the SVG icons for the panel.
FL_TEST_PKGS+=(xvfb xfce4-panel xfconf notification-daemon zenity xdotool imagemagick librsvg2-common)
FL_TEST_PKGS+=(ser2net usbip)  # an RFC 2217 server for the serial session; the USB/IP tool the supervisor runs
# npm packages the tests drive (the browser session's Chromium harness); npm
# comes with nodejs where nodejs is NodeSource's, else install Debian's npm.
FL_TEST_NPM=(playwright-core pac-resolver)
fl_need_npm() {
  local p
  command -v npm >/dev/null || fl_need npm
  for p in "$@"; do
    [ -d "$(npm root -g)/$p" ] || npm install -g --silent "$p" >/dev/null
  done
}
