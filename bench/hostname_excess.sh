#!/usr/bin/env bash
# Does naming a server by host name cost anything beyond the system lookup of that name? One
# dnsmasq on loopback is named twice in one interleaved -fast run: by its address and by a
# name from a private hosts file, whose system lookup takes some microseconds. Both rows come
# from the same run, so drift on this shared machine hits them alike; the excess is the
# host-name row less the address row, its median over the runs checked against LIMIT_MS.
# Needs root.
#
# Usage: hostname_excess.sh BUILD_DIR [RUNS] [COUNT] [LIMIT_MS]
#   RUNS runs (default 5) of COUNT names (default 400); LIMIT_MS defaults to 0.05.
set -euo pipefail

build=$(realpath "$1")
runs=${2:-5}
count=${3:-400}
limit=${4:-0.05}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../demo/localServers.sh
source "$here/../demo/localServers.sh"

[[ -x "$build/zonetrial" ]] || { echo "$build/zonetrial is missing; build it with: make build" >&2; exit 1; }
[[ $(id -u) == 0 ]] || { echo "needs root: the server listens on port 53" >&2; exit 1; }

work=$(mktemp -d /tmp/zonetrial-hostname.XXXXXX)
stop() {
  ls_stop_all
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT TERM HUP
ls_init "$work" zonetrial-hostname

server=127.94.0.1
name=fastns.test
ls_dnsmasq fast "$server" --local=/excess.test/ --address=/excess.test/192.0.2.1 \
  --address=/excess.test/2001:db8::1
ls_wait "$server" ready.excess.test
ls_all_running

# The server's name and the warm-up name come from the hosts file; the resolver named in
# resolv.conf is never asked.
printf 'nameserver 127.0.0.1\n' >"$work/resolv.conf"
printf '127.0.0.1 localhost\n127.0.0.1 www.google.com\n%s %s\n' "$server" "$name" >"$work/hosts"

echo "hostname_excess: $runs runs of $count names, $server named by address and as $name, -fast"
for run in $(seq "$runs"); do
  # Alternate the order on the command line, so that neither row always goes first.
  if ((run % 2)); then order=("$server" "$name"); else order=("$name" "$server"); fi
  ls_sandboxed "$work/resolv.conf" "$work/hosts" "$build/zonetrial" -fast -count "$count" \
    -domain "r$run.excess.test" "${order[@]}" >"$work/out" 2>"$work/err"
  if [[ -s "$work/err" ]]; then
    echo "zonetrial logged failures:" >&2
    head -n 5 "$work/err" >&2
  fi
  byAddress=$(sed -nE "s/^[0-9]+\. ${server//./\\.}: ([0-9.]+) ms.*/\1/p" "$work/out")
  byName=$(sed -nE "s/^[0-9]+\. ${name//./\\.}: ([0-9.]+) ms.*/\1/p" "$work/out")
  [[ -n "$byAddress" && -n "$byName" ]] || { echo "no average in:" >&2; cat "$work/out" >&2; exit 1; }
  echo "$run $byAddress $byName" >>"$work/rows"
done

awk -v limit="$limit" '
  { address[NR] = $2; name[NR] = $3; excess[NR] = $3 - $2
    printf "run %d: by address %.2f ms, by name %.2f ms, excess %+.2f ms\n", $1, $2, $3, $3 - $2 }
  function median(a, n,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  END {
    n = NR
    e = median(excess, n)
    printf "median: by address %.2f ms, by name %.2f ms, excess %+.2f ms (limit %.2f ms)\n",
      median(address, n), median(name, n), e, limit
    if (e > limit) { print "FAIL: the host-name row costs more than the system lookup"; exit 1 }
    print "ok"
  }' "$work/rows"
