#!/usr/bin/env bash
# `make run` without SERVERS: a benchmark that needs no internet. Three real DNS servers start
# on loopback addresses, each behind a relay that holds its replies back for a different time,
# zonetrial ranks them, and everything is stopped again. Only dnsmasq and dig are needed,
# neither of which brings a service of its own. Needs root (port 53, and a mount namespace in
# which /etc/resolv.conf and /etc/hosts keep every lookup on this machine).
#
# Usage: run-demo.sh ZONETRIAL_BINARY   (the relay is expected next to it)
#        run-demo.sh --check             says in one line what this machine lacks for the demo
#                                        (make run asks before it installs or builds anything)
set -euo pipefail

# What the demo needs of the machine, not of its packages: root, and a private mount namespace
# in which /etc/resolv.conf and /etc/hosts can be bind-mounted. Chroots and some containers
# allow no such namespace; that is said, not worked around.
demo_check() {
  local why
  if [[ $(id -u) != 0 ]]; then
    echo "The demo needs root: its DNS servers listen on port 53 (run: sudo make run)." >&2
    return 1
  fi
  for file in /etc/hosts /etc/resolv.conf; do
    if [[ ! -f $file ]]; then
      echo "The demo needs $file, which this system lacks: it puts its own in its place" \
        "for the benchmark, in a private mount namespace." >&2
      return 1
    fi
  done
  if ! command -v unshare >/dev/null; then
    echo "The demo needs unshare (package util-linux) to make a private mount namespace." >&2
    return 1
  fi
  # The mounts the benchmark makes, where mount is there already (make run installs it).
  if ! why=$(unshare -m sh -c '! command -v mount >/dev/null ||
    { mount --bind /etc/hosts /etc/hosts && mount --bind /etc/resolv.conf /etc/resolv.conf; }' 2>&1); then
    echo "The demo needs a private mount namespace, which this system does not allow (as in a" \
      "chroot or a restricted container): $(tr '\n' ' ' <<<"$why" | sed 's/ *$//')." >&2
    return 1
  fi
}
if [[ ${1:-} == --check ]]; then
  demo_check
  exit
fi
demo_check || exit 1

zonetrial=$(realpath "$1")
relay=$(dirname "$zonetrial")/udp_delay_relay
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=localServers.sh
source "$here/localServers.sh"

if [[ ! -x "$relay" ]]; then
  echo "$relay is missing; make run builds it" >&2
  exit 1
fi

work=$(mktemp -d /tmp/zonetrial-demo.XXXXXX)
trap 'ls_stop_all; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP
ls_init "$work" zonetrial-demo

first=127.60.9.1
second=127.60.9.2
forwarder=127.60.9.3     # asks $first for every name, keeping nothing in a cache
viaFirst=127.60.9.11     # 2 ms
viaSecond=127.60.9.12    # 6 ms
viaForwarder=127.60.9.13 # 12 ms

ls_dnsmasq first "$first" --local=/demo.test/ --address=/demo.test/192.0.2.1 \
  --address=/demo.test/2001:db8::1
ls_dnsmasq second "$second" --local=/demo.test/ --address=/demo.test/192.0.2.2 \
  --address=/demo.test/2001:db8::2
ls_dnsmasq forwarder "$forwarder" --server=/demo.test/"$first" --cache-size=0
ls_relay "$relay" "$viaFirst" "$first" 2
ls_relay "$relay" "$viaSecond" "$second" 6
ls_relay "$relay" "$viaForwarder" "$forwarder" 12
for addr in "$first" "$second" "$forwarder" "$viaFirst" "$viaSecond" "$viaForwarder"; do
  ls_wait "$addr" ready.demo.test
done
ls_all_running

# The warm-up name comes from the hosts file: nothing leaves this machine.
printf 'nameserver 127.0.0.1\n' >"$work/resolv.conf"
printf '127.0.0.1 localhost\n%s www.google.com\n' "$first" >"$work/hosts"

cat <<EOF
Three DNS servers on this machine, each behind a relay that holds its answers back:
  $viaForwarder  dnsmasq forwarding each question to another dnsmasq, answers 12 ms late
  $viaFirst  dnsmasq, answers 2 ms late
  $viaSecond  dnsmasq, answers 6 ms late
Every name under demo.test exists (a wildcard record), so each lookup gets an address.

\$ zonetrial -count 100 -domain demo.test $viaForwarder $viaFirst $viaSecond
EOF
ls_sandboxed "$work/resolv.conf" "$work/hosts" \
  "$zonetrial" -count 100 -domain demo.test "$viaForwarder" "$viaFirst" "$viaSecond"
