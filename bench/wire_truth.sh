#!/usr/bin/env bash
# Are zonetrial's figures the servers' time? Runs the built binary against DNS servers on
# loopback (dnsmasq answering at once, and dnsmasq behind our delaying relay at +1, +5 and
# +20 ms) while tcpdump captures lo, and sets each reported average beside the time the same
# lookups took on the wire, first question captured to last reply captured. A minimal client
# (two fresh sockets, both datagrams, poll) does the same in alternating rounds, so the excess
# over the wire reads against the floor any client pays on this machine. Needs root.
#
# Usage: wire_truth.sh BUILD_DIR [ROUNDS] [COUNT] [DELAY]
#   ROUNDS rounds (default 5) of COUNT names per server (default 150) for each client, with
#   random pauses below DELAY (default 5ms) before each lookup, as zonetrial's -delay.
set -euo pipefail

build=$(realpath "$1")
rounds=${2:-5}
count=${3:-150}
delay=${4:-5ms}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../demo/localServers.sh
source "$here/../demo/localServers.sh"

for tool in "$build/zonetrial" "$build/udp_delay_relay" "$build/wire_truth"; do
  [[ -x "$tool" ]] || { echo "$tool is missing; build it with: make build" >&2; exit 1; }
done
command -v tcpdump >/dev/null || { echo "tcpdump is missing (apt-get install tcpdump)" >&2; exit 1; }
[[ $(id -u) == 0 ]] || { echo "needs root: the servers listen on port 53" >&2; exit 1; }
case $delay in
  *ms) delayMicros=$((${delay%ms} * 1000)) ;;
  *us) delayMicros=${delay%us} ;;
  0) delayMicros=0 ;;
  *) echo "DELAY must be written in ms or us (5ms, 500us)" >&2; exit 2 ;;
esac

work=$(mktemp -d /tmp/zonetrial-wire.XXXXXX)
tcpdumpPid=""
stop() {
  [[ -n "$tcpdumpPid" ]] && kill "$tcpdumpPid" 2>/dev/null
  ls_stop_all
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT TERM HUP
ls_init "$work" zonetrial-wire

direct=127.62.0.1
upstream=127.62.0.2 # the relays' server; never named, so never measured
plus1=127.62.0.11
plus5=127.62.0.12
plus20=127.62.0.13
servers=("$direct" "$plus1" "$plus5" "$plus20")
answers=(--local=/wire.test/ --address=/wire.test/192.0.2.1 --address=/wire.test/2001:db8::1)

ls_dnsmasq direct "$direct" "${answers[@]}"
ls_dnsmasq upstream "$upstream" "${answers[@]}"
ls_relay "$build/udp_delay_relay" "$plus1" "$upstream" 1
ls_relay "$build/udp_delay_relay" "$plus5" "$upstream" 5
ls_relay "$build/udp_delay_relay" "$plus20" "$upstream" 20
for addr in "${servers[@]}"; do ls_wait "$addr" ready.wire.test; done
ls_all_running

# The warm-up name comes from the hosts file, so only the measured lookups go on the wire.
printf 'nameserver 127.0.0.1\n' >"$work/resolv.conf"
printf '127.0.0.1 localhost\n127.0.0.1 www.google.com\n' >"$work/hosts"

filter="udp port 53 and (host $direct or host $plus1 or host $plus5 or host $plus20)"
tcpdump -i lo -n -U --immediate-mode -B 16384 --time-stamp-precision=nano -w "$work/capture.pcap" "$filter" \
  2>"$work/tcpdump.err" &
tcpdumpPid=$!
for _ in $(seq 50); do
  grep -q "listening on" "$work/tcpdump.err" 2>/dev/null && break
  sleep 0.1
done

# Both clients write to files, read once they have ended, so nothing else wakes during a run.
runZonetrial() {
  ls_sandboxed "$work/resolv.conf" "$work/hosts" "$build/zonetrial" -count "$count" \
    -delay "$delay" -domain "r$1.zonetrial.wire.test" "${servers[@]}" \
    >"$work/zonetrial.out" 2>"$work/zonetrial.err"
  sed -nE "s/^[0-9]+\. ([^:]+): ([0-9.]+) ms.*/r$1 zonetrial \1 \2/p" "$work/zonetrial.out"
}
runMinimal() {
  "$build/wire_truth" client "r$1.minimal.wire.test" "$count" "$delayMicros" "${servers[@]}" \
    >"$work/minimal.out"
  sed "s/^/r$1 minimal /" "$work/minimal.out"
}

echo "wire_truth: $rounds rounds of $count names on ${#servers[@]} servers (direct, +1, +5, +20 ms), pauses below $delay"
for round in $(seq "$rounds"); do
  # Alternate which client goes first, so drift on this shared machine hits both alike.
  if ((round % 2)); then
    runZonetrial "$round" >>"$work/reported"
    runMinimal "$round" >>"$work/reported"
  else
    runMinimal "$round" >>"$work/reported"
    runZonetrial "$round" >>"$work/reported"
  fi
  if [[ -s "$work/zonetrial.err" ]]; then
    echo "zonetrial logged failures:" >&2
    head -n 5 "$work/zonetrial.err" >&2
  fi
done
sleep 0.2
kill -INT "$tcpdumpPid"
wait "$tcpdumpPid" 2>/dev/null || true
tcpdumpPid=""
grep -E "dropped by kernel" "$work/tcpdump.err" | grep -qv "^0 " &&
  echo "warning: tcpdump $(grep 'dropped by kernel' "$work/tcpdump.err")" >&2

echo "Servers: $direct answers at once; $plus1, $plus5 and $plus20 through relays holding replies 1, 5 and 20 ms."
echo "zonetrial's reported averages are as it prints them, to 0.01 ms; the minimal client's are unrounded."
"$build/wire_truth" analyze "$work/capture.pcap" "$work/reported"
