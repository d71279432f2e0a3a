#!/usr/bin/env bash
# `make run` without SERVERS: a benchmark that needs no internet. Three real DNS servers start
# on loopback addresses, each behind a relay that holds its replies back for a different time,
# zonetrial ranks them, and everything is stopped again. Only dnsmasq and dig are needed,
# neither of which brings a service of its own.
#
# zonetrial is given the servers by address, and they answer the warm-up name too, so nothing
# it sends leaves this machine whatever /etc/resolv.conf and /etc/hosts say, or when there are
# none (the program reads them, never sends to the servers resolv.conf names). The demo needs
# no namespace and changes no file of the system: it runs as it is in a chroot or a container.
# It needs root for one thing, the servers' port 53. Its servers and zonetrial die with it,
# SIGKILL included; its working folder is in the binary's build folder, and a run removes one
# that a killed run left there.
#
# Usage: run-demo.sh ZONETRIAL_BINARY   (the relay is expected next to it)
#        run-demo.sh --check             says in one line what this machine lacks for the demo
#                                        (make run asks before it installs or builds anything)
set -euo pipefail

# What the demo needs of the machine, not of its packages: to listen on port 53.
demo_check() {
  local first
  first=$(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null || echo 1024)
  if [[ $(id -u) != 0 ]] && ((first > 53)); then
    echo "The demo needs root for its DNS servers' port 53: run make run as root (for example" \
      "with sudo make run)." >&2
    return 1
  fi
}
if [[ ${1:-} == --check ]]; then
  demo_check
  exit
fi
demo_check || exit 1

zonetrial=$(realpath "$1")
build=$(dirname "$zonetrial")
relay=$build/udp_delay_relay
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=localServers.sh
source "$here/localServers.sh"

if [[ ! -x "$relay" ]]; then
  echo "$relay is missing; make run builds it" >&2
  exit 1
fi

# One folder per build folder, emptied once this run holds the demo's turn: what a killed run
# left goes first.
work=$build/demo-servers
trap 'exit 130' INT TERM HUP
ls_init "$work" zonetrial-demo
trap 'ls_stop_all; rm -rf "$work"' EXIT
rm -rf "$work"
mkdir -p "$work/knot"

first=127.60.9.1
second=127.60.9.2
forwarder=127.60.9.3     # asks $first for every name, keeping nothing in a cache
viaFirst=127.60.9.11     # 2 ms
viaSecond=127.60.9.12    # 6 ms
viaForwarder=127.60.9.13 # 12 ms
# zonetrial warms each server up with this name before it measures: the demo's servers answer
# it themselves.
warmUp=www.google.com

ls_dnsmasq first "$first" --local=/demo.test/ --address=/demo.test/192.0.2.1 \
  --address=/demo.test/2001:db8::1 --address=/$warmUp/192.0.2.80
ls_dnsmasq second "$second" --local=/demo.test/ --address=/demo.test/192.0.2.2 \
  --address=/demo.test/2001:db8::2 --address=/$warmUp/192.0.2.80
ls_dnsmasq forwarder "$forwarder" --server="$first" --cache-size=0
ls_relay "$relay" "$viaFirst" "$first" 2
ls_relay "$relay" "$viaSecond" "$second" 6
ls_relay "$relay" "$viaForwarder" "$forwarder" 12
for addr in "$first" "$second" "$forwarder" "$viaFirst" "$viaSecond" "$viaForwarder"; do
  ls_wait "$addr" ready.demo.test
done
ls_all_running

cat <<EOF
Three DNS servers on this machine, each behind a relay that holds its answers back:
  $viaForwarder  dnsmasq forwarding each question to another dnsmasq, answers 12 ms late
  $viaFirst  dnsmasq, answers 2 ms late
  $viaSecond  dnsmasq, answers 6 ms late
Every name under demo.test exists (a wildcard record), so each lookup gets an address.

\$ zonetrial -count 100 -domain demo.test $viaForwarder $viaFirst $viaSecond
EOF
setpriv --pdeathsig KILL -- \
  "$zonetrial" -count 100 -domain demo.test "$viaForwarder" "$viaFirst" "$viaSecond"
