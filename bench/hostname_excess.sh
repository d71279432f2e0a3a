#!/usr/bin/env bash
# What does naming a server by host name cost beyond the system lookup of that name? One dnsmasq
# on loopback is named twice in one interleaved run: by its address and by a name from a private
# hosts file. It answers A and refuses AAAA, as a server with no data and no upstream does, so
# every lookup asks AAAA twice and makes two connection set-ups: the first, shared by A and
# AAAA, and the retry's. Both rows come from the same run, so drift hits them alike.
#
# For the default pauses and for -fast, on an idle machine and with two low-priority busy loops
# keeping both CPUs awake (the load average is printed before each batch), it reports:
#   excess      the host-name row less the address row (the rows are means), the mean over the
#               runs and their 90th percentile
#   system      the system's own lookup of the name on one thread after the same pauses (back to
#               back for -fast), mean and 90th percentile over its samples
#   set-ups     connection set-ups per lookup, from the queries dnsmasq logged
#   ours        per set-up: (excess - set-ups x system) / set-ups, from the means
#   CPU         the run's CPU time over its wall time
# Given a second build, the two are measured alternately, run by run, never one after the other.
#
# A last part asks whether a host-name server disturbs the others: a name outside the hosts
# file, whose system lookup goes through a relay that holds every reply 5 ms, is benchmarked
# beside the same dnsmasq by address, in runs alternating with runs of the address alone and
# runs beside the relay itself by address, which brings the same 5 ms between the address row's
# lookups without a system lookup. The address row must read beside the host name as it reads
# beside the relay.
# Needs root.
#
# Usage: hostname_excess.sh BUILD_DIR [OLD_BUILD_DIR]
#   From the environment: RUNS (5) -fast runs of COUNT (400) names; PAUSED_RUNS (5) runs of
#   PAUSED_COUNT (300) names with the default pauses; SYSTEM_SAMPLES (300); STATES ("idle
#   loaded"); OURS_LIMIT_MS (0.04), the bound on ours per set-up that BUILD_DIR must keep in every
#   state and mode (the aim is 0.02: met at the default pauses on an idle machine);
#   SLOW_RUNS (5) rounds of three runs of SLOW_COUNT (300) names for the slow system resolver.
set -euo pipefail

build=$(realpath "$1")
old=${2:+$(realpath "$2")}
runs=${RUNS:-5}
count=${COUNT:-400}
pausedRuns=${PAUSED_RUNS:-5}
pausedCount=${PAUSED_COUNT:-300}
systemSamples=${SYSTEM_SAMPLES:-300}
states=${STATES:-idle loaded}
oursLimit=${OURS_LIMIT_MS:-0.04}
slowRuns=${SLOW_RUNS:-5}
slowCount=${SLOW_COUNT:-300}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../demo/localServers.sh
source "$here/../demo/localServers.sh"

for binary in zonetrial udp_delay_relay resolver_handoff; do
  [[ -x "$build/$binary" ]] || { echo "$build/$binary is missing; make bench builds it" >&2; exit 1; }
done
[[ -z "$old" || -x "$old/zonetrial" ]] || { echo "$old/zonetrial is missing" >&2; exit 1; }
[[ $(id -u) == 0 ]] || { echo "needs root: the servers listen on port 53" >&2; exit 1; }
# The servers and every run in a network with loopback alone: a server given by name reaches
# nothing off this machine, whatever the system's resolver would make of it.
if [[ -z ${ZT_LOOPBACK_ONLY:-} ]]; then
  exec unshare -n env ZT_LOOPBACK_ONLY=1 sh -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi

work=$(mktemp -d /tmp/zonetrial-hostname.XXXXXX)
loops=()
stopLoops() {
  local pid
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${loops[@]}"; do wait "$pid" 2>/dev/null || true; done
  loops=()
}
stop() {
  stopLoops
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
ls_dnsmasq fast "$server" --address=/excess.test/192.0.2.1 \
  --address="/$slowName/$server"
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

queriesLogged() {
  grep -c 'query\[' "$LS_DIR/fast.log" || true
}

# Runs zonetrial of build $1 in the sandbox with the other words; its listing goes to
# $work/out, "wall user system" seconds to $work/time.
zonetrial() {
  local binary=$1/zonetrial
  shift
  local TIMEFORMAT='%R %U %S'
  { time ls_sandboxed "$work/resolv.conf" "$work/hosts" "$binary" "$@" >"$work/out" \
    2>"$work/err"; } 2>"$work/time"
  if [[ -s "$work/err" ]]; then
    echo "zonetrial logged failures:" >&2
    head -n 5 "$work/err" >&2
  fi
}

# Busy loops at the lowest priority, one per CPU: they keep the CPUs from going idle.
startLoops() {
  local cpu
  for cpu in $(seq "$(nproc)"); do
    nice -n 19 setpriv --pdeathsig KILL -- bash -c 'while :; do :; done' &
    loops+=($!)
  done
}

# Mean and 90th percentile of the numbers on standard input.
meanP90() {
  sort -g | awk '{ v[NR] = $1; s += $1 } END { i = int(NR * 0.9); if (i < 1) i = 1; if (i > NR) i = NR
    printf "%.3f %.3f\n", s / NR, v[i] }'
}

# One batch: N runs of NAMES names with the given options, of each build in turn; appends
# "label build run byAddress byName setups cpu" to $work/rows.
batch() {
  local label=$1 n=$2 names=$3 run builds b before queries lookups
  shift 3
  for run in $(seq "$n"); do
    # Which build goes first, and which row, alternates from run to run.
    builds=(new old)
    ((run % 2)) || builds=(old new)
    [[ -n "$old" ]] || builds=(new)
    if ((run % 2)); then order=("$server" "$name"); else order=("$name" "$server"); fi
    for b in "${builds[@]}"; do
      before=$(queriesLogged)
      zonetrial "$([[ $b == new ]] && echo "$build" || echo "$old")" "$@" -count "$names" \
        -domain "r$run$b.$label.excess.test" "${order[@]}"
      # dnsmasq may log the last queries a moment after answering them.
      sleep 0.2
      queries=$(($(queriesLogged) - before))
      lookups=$((2 * names))
      read -r wall user sys <"$work/time"
      byAddress=$(row "$server")
      byName=$(row "$name")
      [[ -n "$byAddress" && -n "$byName" ]] || { echo "no average in:" >&2; cat "$work/out" >&2; exit 1; }
      echo "$label $b $run $byAddress $byName" \
        "$(awk -v q="$queries" -v l="$lookups" 'BEGIN { print q / l - 1 }')" \
        "$(awk -v w="$wall" -v u="$user" -v s="$sys" 'BEGIN { print 100 * (u + s) / w }')" >>"$work/rows"
    done
  done
}

# Prints the table's line for one state, mode and build.
report() {
  local state=$1 label=$2 b=$3 system=$4 systemP90=$5 excess setups cpu
  read -r excess excessP90 < <(awk -v l="$label" -v b="$b" '$1 == l && $2 == b { print $5 - $4 }' \
    "$work/rows" | meanP90)
  setups=$(awk -v l="$label" -v b="$b" '$1 == l && $2 == b { s += $6; n++ } END { printf "%.2f", s / n }' "$work/rows")
  cpu=$(awk -v l="$label" -v b="$b" '$1 == l && $2 == b { s += $7; n++ } END { printf "%.1f", s / n }' "$work/rows")
  ours=$(awk -v e="$excess" -v s="$setups" -v y="$system" 'BEGIN { printf "%.3f", (e - s * y) / s }')
  printf '%-7s %-7s %-4s  %+7.3f / %6.3f  %6.3f / %6.3f  %5s  %+7.3f  %5s%%\n' "$state" "$label" \
    "$b" "$excess" "$excessP90" "$system" "$systemP90" "$setups" "$ours" "$cpu"
  echo "$state $label $b $ours" >>"$work/ours"
}

: >"$work/rows"
: >"$work/ours"
: >"$work/table"
for state in $states; do
  case $state in
    idle) ;;
    # The load average lags the loops: they run a while first, so that it shows them.
    loaded) startLoops && sleep "${SETTLE_SECONDS:-20}" ;;
    *) echo "unknown state $state (idle, loaded)" >&2; exit 2 ;;
  esac
  for mode in fast paused; do
    echo "$state, $mode: load average $(cut -d' ' -f1-3 /proc/loadavg)"
    if [[ $mode == fast ]]; then
      read -r system systemP90 < <(ls_sandboxed "$work/resolv.conf" "$work/hosts" \
        "$build/resolver_handoff" --system "$name" "$systemSamples" 0)
      batch "$mode" "$runs" "$count" -fast
    else
      read -r system systemP90 < <(ls_sandboxed "$work/resolv.conf" "$work/hosts" \
        "$build/resolver_handoff" --system "$name" "$systemSamples" 50)
      batch "$mode" "$pausedRuns" "$pausedCount"
    fi
    for b in new ${old:+old}; do
      report "$state" "$mode" "$b" "$system" "$systemP90" >>"$work/table"
    done
  done
  stopLoops
done
echo
echo "host-name cost in ms: excess and system as mean / p90; ours per set-up from the means"
printf '%-7s %-7s %-4s  %16s  %15s  %5s  %7s  %6s\n' state mode build "excess" "system" \
  set-ups ours CPU
cat "$work/table"
[[ -z "$old" ]] || echo "(new: $build, old: $old)"

echo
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
    zonetrial "$build" -fast -count "$slowCount" -domain "s$run$beside.slow.excess.test" "${order[@]}"
    byAddress=$(row "$server")
    [[ -n "$byAddress" ]] || { echo "no average in:" >&2; cat "$work/out" >&2; exit 1; }
    echo "$label $byAddress" >>"$work/slow"
  done
done
for label in alone "$slowName" "$relayAddress"; do
  read -r mean p90 < <(awk -v n="$label" '$1 == n { print $2 }' "$work/slow" | meanP90)
  [[ $label == alone ]] && where=alone || where="beside $label"
  printf '  by address %-20s %.3f ms (p90 %.3f)\n' "$where" "$mean" "$p90"
done

status=0
while read -r state label b ours; do
  [[ $b == new ]] || continue
  if awk -v o="$ours" -v l="$oursLimit" 'BEGIN { exit !(o > l) }'; then
    echo "FAIL ($state, $label): ours per set-up $ours ms is over $oursLimit ms"
    status=1
  fi
done <"$work/ours"
((status == 0)) && echo ok
exit "$status"
