#!/usr/bin/env bash
# Time to the link's connected state through squid with Digest and with NTLM,
# next to curl --proxy-digest / --proxy-ntlm doing the same CONNECT and TLS
# handshake to the same server in the same run. Runs in a network namespace
# of its own (needs root): squid on 127.0.0.1:3128, the server on port 443.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "${BENCH_BIN:-build-release/bench}" && pwd)/serverlink
if [ -z "${FL_BENCH_NETNS:-}" ]; then
  [ "$(id -u)" -eq 0 ] || { echo "proxy_connect: needs root for a network namespace" >&2; exit 1; }
  FL_BENCH_NETNS=1 BENCH_BIN=$(dirname "$bin") exec unshare -n bash "$here/proxy_connect.sh"
fi
ip link set lo up
dir=$(mktemp -d)
squid_pid=
cleanup() {
  [ -n "$squid_pid" ] && kill "$squid_pid" 2>/dev/null && wait "$squid_pid" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
chown proxy "$dir" 2>/dev/null || true
echo "bob:pw1" > "$dir/digest"
chmod 0644 "$dir/digest"

# squid in the foreground asking for one scheme; waits until it listens.
start_squid() {
  local auth=$1
  cat > "$dir/squid.conf" <<CONF
http_port 127.0.0.1:3128
visible_hostname flbench
pid_filename none
cache deny all
cache_mem 4 MB
shutdown_lifetime 0 seconds
cache_log $dir/cache.log
access_log none
coredump_dir $dir
pinger_enable off
$auth
acl SSL_ports port 443
acl CONNECT method CONNECT
http_access deny CONNECT !SSL_ports
acl users proxy_auth REQUIRED
http_access allow users
http_access deny all
CONF
  /usr/sbin/squid -N -f "$dir/squid.conf" &
  squid_pid=$!
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/3128) 2>/dev/null && return 0
    sleep 0.1
  done
  echo "proxy_connect: squid did not start" >&2
  cat "$dir/cache.log" >&2
  return 1
}
stop_squid() {
  kill "$squid_pid"
  wait "$squid_pid" 2>/dev/null || true
  squid_pid=
}

start_squid "auth_param digest program /usr/lib/squid/digest_file_auth $dir/digest
auth_param digest realm flbench
auth_param digest children 2"
"$bin" proxy digest bob
stop_squid
start_squid "auth_param ntlm program /usr/lib/squid/ntlm_fake_auth
auth_param ntlm children 2"
"$bin" proxy ntlm 'CORP\bob'
stop_squid
