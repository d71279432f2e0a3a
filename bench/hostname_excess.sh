#!/usr/bin/env bash
# Does naming a server by host name cost anything beyond the system lookup of that name? One
# dnsmasq on loopback is named twice in one interleaved run: by its address and by a name from a
# private hosts file, whose system lookup takes some microseconds. Both rows come from the same
# run, so drift on this shared machine hits them alike; the excess is the host-name row less the
# address row, its median over the runs. It is measured twice: with -fast (no pauses), checked
# against LIMIT_MS, and with the program's default pauses, after which the caches have cooled,
# which is what users get; that figure is reported beside resolver_handoff's split of a set-up
# after the same pauses (the system lookup itself, the hand-over each way), and checked only
# against PAUSED_LIMIT_MS when that is given.
#
# A third part asks whether a host-name server disturbs the others: a name outside the hosts
# file, whose system lookup goes through a relay that holds every reply 5 ms, is benchmarked
# beside the same dnsmasq by address, in runs alternating with runs of the address alone and
# runs beside the relay itself by address, which brings the same 5 ms between the address
# row's lookups without a system lookup. The address row must read beside the host name as it
# reads beside the relay.
# Needs root.
#
# Usage: hostname_excess.sh BUILD_DIR [RUNS] [COUNT] [LIMIT_MS]
#   RUNS -fast runs (default 5) of COUNT names (default 400); LIMIT_MS defaults to 0.05.
#   resolver_handoff, when built beside zonetrial, runs HANDOFF_SAMPLES (150) samples.
#   PAUSED_RUNS (3) runs of PAUSED_COUNT (300) names with the default pauses, and SLOW_RUNS (5)
#   rounds of three runs of SLOW_COUNT (300) names for the slow system resolver, from the
#   environment.
set -euo pipefail

build=$(realpath "$1")
runs=${2:-5}
count=${3:-400}
limit=${4:-0.05}
pausedRuns=${PAUSED_RUNS:-3}
pausedCount=${PAUSED_COUNT:-300}
slowRuns=${SLOW_RUNS:-5}
slowCount=${SLOW_COUNT:-300}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../demo/localServers.sh
source "$here/../demo/localServers.sh"

pausedLimit=${PAUSED_LIMIT_MS:-}
for binary in zonetrial udp_delay_relay; do
  [[ -x "$build/$binary" ]] || { echo "$build/$binary is missing; make bench builds it" >&2; exit 1; }
done
[[ $(id -u) == 0 ]] || { echo "needs root: the servers listen on port 53" >&2; exit 1; }
# The servers and every run in a network with loopback alone: a server given by name reaches
# nothing off this machine, whatever the system's resolver would make of it.
if [[ -z ${ZT_LOOPBACK_ONLY:-} ]]; then
  exec unshare -n env ZT_LOOPBACK_ONLY=1 sh -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

work=$(mktemp -d /tmp/zonetrial-hostname.XXXXXX)
stop() {
  ls_stop_all
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT TERM HUP
ls_init "$work" zonetrial-hostname

server=127.94.0.1
relayAddress=127.94.0.2
name=fastns.test
slowName=slowns.test
ls_dnsmasq fast "$server" --local=/excess.test/ --address=/excess.test/192.0.2.1 \
  --address=/excess.test/2001:db8::1 --address="/$slowName/$server"
ls_relay "$build/udp_delay_relay" "$relayAddress" "$server" 5
ls_wait "$server" ready.excess.test
ls_wait "$relayAddress" "$slowName"
ls_all_running

# The servers' names and the warm-up name come from the hosts file, except the slow one, which
# the system resolver asks the relay for; the resolver the machine's resolv.conf names is never
# asked.
printf 'nameserver %s\noptions timeout:1 attempts:1\n' "$relayAddress" >"$work/resolv.conf"
printf '127.0.0.1 localhost\n127.0.0.1 www.google.com\n%s %s\n' "$server" "$name" >"$work/hosts"

# The average of one row of the last run's listing.
row() {
  sed -nE "s/^[0-9]+\. ${1//./\\.}: ([0-9.]+) ms.*/\1/p" "$work/out"
}

# Runs zonetrial in the sandbox with the given words; its listing goes to $work/out.
zonetrial() {
  ls_sandboxed "$work/resolv.conf" "$work/hosts" "$build/zonetrial" "$@" >"$work/out" 2>"$work/err"
  if [[ -s "$work/err" ]]; then
    echo "zonetrial logged failures:" >&2
    head -n 5 "$work/err" >&2
  fi
}

# Prints the median of the numbers on standard input.
median() {
  sort -g | awk '{ v[NR] = $1 } END { printf "%.3f", NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# One excess measurement: RUNS runs of COUNT names with the given options; prints each run and
# the medians, and leaves the median excess in $excess.
excessRuns() {
  local label=$1 n=$2 names=$3 run byAddress byName
  shift 3
  echo "hostname_excess ($label): $n runs of $names names, $server named by address and as $name"
  : >"$work/rows"
  for run in $(seq "$n"); do
    # Alternate the order on the command line, so that neither row always goes first.
    if ((run % 2)); then order=("$server" "$name"); else order=("$name" "$server"); fi
    zonetrial "$@" -count "$names" -domain "r$run.$label.excess.test" "${order[@]}"
    byAddress=$(row "$server")
    byName=$(row "$name")
    [[ -n "$byAddress" && -n "$byName" ]] || { echo "no average in:" >&2; cat "$work/out" >&2; exit 1; }
    printf 'run %d: by address %.2f ms, by name %.2f ms, excess %+.2f ms\n' "$run" "$byAddress" \
      "$byName" "$(awk -v a="$byAddress" -v b="$byName" 'BEGIN { print b - a }')"
    echo "$byAddress $byName" >>"$work/rows"
  done
  excess=$(awk '{ print $2 - $1 }' "$work/rows" | median)
  printf 'median: by address %s ms, by name %s ms, excess %+.3f ms (limit %.2f ms)\n' \
    "$(awk '{ print $1 }' "$work/rows" | median)" "$(awk '{ print $2 }' "$work/rows" | median)" \
    "$excess" "$limit"
}

status=0
excessRuns fast "$runs" "$count" -fast
fastExcess=$excess
excessRuns paused "$pausedRuns" "$pausedCount"
pausedExcess=$excess
if [[ -x "$build/resolver_handoff" ]]; then
  ls_sandboxed "$work/resolv.conf" "$work/hosts" "$build/resolver_handoff" "$name" \
    "${HANDOFF_SAMPLES:-150}"
fi

echo "slow system resolver: $slowRuns rounds of runs of $slowCount names, -fast; $server by" \
  "address alone, beside $slowName, whose system lookup waits 5 ms at the relay, and beside" \
  "the relay itself by address, whose replies wait 5 ms: the same pause without a system lookup"
: >"$work/slow"
for run in $(seq "$slowRuns"); do
  # Which condition goes first rotates too.
  for turn in 0 1 2; do
    beside=$(((run + turn) % 3))
    case $beside in
      0) order=("$server") label=alone ;;
      1) order=("$server" "$slowName") label=$slowName ;;
      2) order=("$server" "$relayAddress") label=$relayAddress ;;
    esac
    ((beside == 0 || run % 2)) || order=("${order[1]}" "${order[0]}")
    zonetrial -fast -count "$slowCount" -domain "s$run$beside.slow.excess.test" "${order[@]}"
    byAddress=$(row "$server")
    [[ -n "$byAddress" ]] || { echo "no average in:" >&2; cat "$work/out" >&2; exit 1; }
    if ((beside)); then
      other=$(row "$label")
      [[ -n "$other" ]] || { echo "no average for $label in:" >&2; cat "$work/out" >&2; exit 1; }
      printf 'run %d: by address %.3f ms beside %s (%.2f ms)\n' "$run" "$byAddress" "$label" "$other"
    else
      printf 'run %d: by address %.3f ms alone\n' "$run" "$byAddress"
    fi
    echo "$label $byAddress" >>"$work/slow"
  done
done
alone=$(awk '$1 == "alone" { print $2 }' "$work/slow" | median)
besideName=$(awk -v n="$slowName" '$1 == n { print $2 }' "$work/slow" | median)
besideRelay=$(awk -v n="$relayAddress" '$1 == n { print $2 }' "$work/slow" | median)
printf 'median: by address %s ms alone, %s ms beside %s (%+.3f ms), %s ms beside %s (%+.3f ms)\n' \
  "$alone" "$besideName" "$slowName" "$(awk -v a="$alone" -v b="$besideName" 'BEGIN { print b - a }')" \
  "$besideRelay" "$relayAddress" "$(awk -v a="$alone" -v b="$besideRelay" 'BEGIN { print b - a }')"

printf 'host-name excess: %+.3f ms with -fast (limit %.2f ms), %+.3f ms with the default pauses\n' \
  "$fastExcess" "$limit" "$pausedExcess"
for check in "-fast:$fastExcess:$limit" "default pauses:$pausedExcess:$pausedLimit"; do
  IFS=: read -r label value bound <<<"$check"
  [[ -n "$bound" ]] || continue
  if awk -v e="$value" -v l="$bound" 'BEGIN { exit !(e > l) }'; then
    echo "FAIL ($label): the host-name row costs more than the system lookup (limit $bound ms)"
    status=1
  fi
done
((status == 0)) && echo ok
exit "$status"
