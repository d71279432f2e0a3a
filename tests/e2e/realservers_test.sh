#!/usr/bin/env bash
# zonetrial against real DNS servers on loopback: dnsmasq, knot, unbound resolving through
# knot, and relays that delay dnsmasq's replies. Checks what a user sees (standard output line
# by line, log lines, exit status) and what each server was asked (from its query log or
# counters). Needs root: the servers bind port 53 and the program runs in a mount namespace
# of its own, with a resolv.conf and a hosts file that keep every lookup on loopback.
#
# Usage: realservers_test.sh ZONETRIAL_BINARY RELAY_BINARY
set -uo pipefail

if [[ $(id -u) != 0 ]]; then
  echo "SKIP: needs root (port 53, mount namespaces)"
  exit 77
fi
zonetrial=$(realpath "$1")
relay=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../demo/localServers.sh
source "$here/../../demo/localServers.sh"

work=$(mktemp -d /tmp/zonetrial-realservers.XXXXXX)
trap 'ls_stop_all; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
ls_init "$work" zonetrial-realservers || exit 1

dnsmasqA=127.60.0.1  # names under wild.test have an A record only, under both.test A and AAAA
dnsmasqNX=127.60.0.2 # no name exists
knot=127.60.1.1      # authoritative for wild.test, both.test, nx.test (empty) and google.com
unbound=127.60.2.1   # recursive, asks knot
relay2=127.60.3.2    # dnsmasqA, 2 ms later
relay20=127.60.3.20  # dnsmasqA, 20 ms later
silent=127.60.0.250  # nobody listens

for cmd in dnsmasq knotd knotc unbound dig unshare; do
  command -v "$cmd" >/dev/null || { echo "FAIL: $cmd is not installed (make deps)"; exit 1; }
done

ls_dnsmasq dnsmasqA "$dnsmasqA" --local=/wild.test/ --address=/wild.test/192.0.2.1 \
  --local=/both.test/ --address=/both.test/192.0.2.11 --address=/both.test/2001:db8::11 \
  --local=/google.com/ --address=/google.com/192.0.2.2
ls_dnsmasq dnsmasqNX "$dnsmasqNX" --address=/#/
ls_zone wild.test "* A 192.0.2.10"
ls_zone both.test "* A 192.0.2.11" "* AAAA 2001:db8::11"
ls_zone nx.test
ls_zone google.com "www A 192.0.2.2" "www AAAA 2001:db8::2"
ls_knot "$knot"
ls_unbound "$unbound" "$knot" wild.test both.test nx.test google.com
ls_relay "$relay" "$relay2" "$dnsmasqA" 2
ls_relay "$relay" "$relay20" "$dnsmasqA" 20

ls_wait "$dnsmasqA" ready.wild.test || exit 1
ls_wait "$dnsmasqNX" ready.nx.test || exit 1
for zone in wild.test both.test nx.test google.com; do ls_wait "$knot" "$zone" SOA || exit 1; done
ls_wait "$unbound" ready.wild.test || exit 1
ls_wait "$relay2" ready.wild.test || exit 1
ls_wait "$relay20" ready.wild.test || exit 1
ls_all_running || exit 1

# The warm-up name resolves from the hosts file, so no lookup ever leaves loopback.
printf 'nameserver 127.0.0.1\n' >"$work/resolv.conf"
printf '127.0.0.1 localhost\n%s www.google.com\n' "$dnsmasqA" >"$work/hosts"

failures=0
scenario="set-up"
fail() {
  echo "FAIL [$scenario]: $*"
  failures=$((failures + 1))
}
expect_eq() { # what got want
  [[ "$2" == "$3" ]] || fail "$1: got '$2', want '$3'"
}

# Runs zonetrial in the sandbox; leaves out.txt, err.txt, status and seconds behind.
run_zonetrial() {
  local start end
  start=$(date +%s.%N)
  ls_sandboxed "$work/resolv.conf" "$work/hosts" "$zonetrial" "$@" \
    >"$work/out.txt" 2>"$work/err.txt"
  status=$?
  end=$(date +%s.%N)
  seconds=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f", b - a }')
  parse_listing
}

# Compares standard output line by line with the expectations given: "=text" is the exact
# line, "~regex" a line that must match the extended regular expression as a whole.
expect_stdout() {
  local -a lines
  mapfile -t lines <"$work/out.txt"
  expect_eq "stdout line count" "${#lines[@]}" "$#"
  [[ -z "$(tail -c 1 "$work/out.txt")" ]] || fail "stdout does not end with a line end"
  local i=0 want
  for want in "$@"; do
    local got=${lines[i]-}
    i=$((i + 1))
    case $want in
      =*) [[ "$got" == "${want:1}" ]] || fail "stdout line $i: got '$got', want '${want:1}'" ;;
      ~*) [[ "$got" =~ ^${want:1}$ ]] || fail "stdout line $i: got '$got', want /${want:1}/" ;;
    esac
  done
}

# The whole progress text of a run with `total` lookups: redrawn in place, no line ends.
progress_text() {
  local n text=""
  for ((n = 1; n <= $1; n++)); do text+=$'\r'"Progress: $n/$1 queries complete..."; done
  printf '%s' "$text"
}

# The listing rows as "server avg" lines in listed order ("-" for no successful queries),
# into listing.txt; checks the numbering, that only row 1 is marked fastest, and that the
# averages ascend.
parse_listing() {
  awk '
    /^--- Results \(fastest first\) ---$/ { on = 1; next }
    on {
      n++
      if ($0 !~ /^[0-9]+\. / || $0 + 0 != n) print "bad row number: " $0 > "/dev/stderr"
      sub(/^[0-9]+\. /, "")
      server = $0; sub(/: .*/, "", server)
      if ($0 ~ /: no successful queries$/) { print server, "-"; next }
      avg = $0; sub(/^[^ ]*: /, "", avg); sub(/ ms.*/, "", avg)
      fastest = ($0 ~ / ms \(fastest\)$/)
      if (fastest != (n == 1)) print "fastest mark wrong on row " n > "/dev/stderr"
      if (n > 1 && avg + 0 < last) print "averages not ascending at row " n > "/dev/stderr"
      last = avg + 0
      print server, avg
    }' "$work/out.txt" >"$work/listing.txt" 2>"$work/listing.err"
  if [[ -s "$work/listing.err" ]]; then fail "listing: $(cat "$work/listing.err")"; fi
}
listed_servers() { awk '{ print $1 }' "$work/listing.txt" | sort | xargs; }
average_of() { awk -v s="$1" '$1 == s { print $2 }' "$work/listing.txt"; }

# Lines of a log file written after the offset taken by log_mark. The servers write their
# logs on their own time, so first wait until the file stops growing.
log_mark() { wc -l <"$1"; }
log_since() {
  local size="" try
  for try in $(seq 30); do
    [[ "$(stat -c %s "$1")" == "$size" ]] && break
    size=$(stat -c %s "$1")
    sleep 0.1
  done
  tail -n +"$(($2 + 1))" "$1"
}
re() { printf '%s' "${1//./\\.}"; } # a dotted name as a regular expression

# The questions dnsmasq logged since `mark` for names under `domain`, as "TYPE NAME".
dnsmasq_asked() { # log mark domain
  log_since "$1" "$2" | sed -nE "s/.* query\[([A-Z]+)\] ([^ ]+\.$(re "$3")) from .*/\1 \2/p"
}
unbound_asked() { # mark domain
  log_since "$work/unbound.log" "$1" | awk -v d=".$2." '
    $4 ~ /^127\./ && substr($5, length($5) - length(d) + 1) == d {
      print $6, substr($5, 1, length($5) - 1) }'
}

# Checks the questions one server was asked (lines "TYPE NAME"): `count` distinct names, all
# freshly drawn labels under `domain`, each asked `times` times for A and as often for AAAA,
# and nothing else. Leaves the names, in the order first asked, in FILE.names.
expect_asked() { # label file count times domain
  local label=$1 file=$2 count=$3 times=$4 domain
  domain=$(re "$5")
  expect_eq "$label: A questions" "$(grep -c '^A ' "$file")" $((count * times))
  expect_eq "$label: AAAA questions" "$(grep -c '^AAAA ' "$file")" $((count * times))
  expect_eq "$label: other questions" "$(grep -Evc '^(A|AAAA) ' "$file")" 0
  local bad
  bad=$(awk '{ print $2 }' "$file" | grep -Ev "^[a-z0-9]{8}\.$domain\$" | head -3)
  [[ -z "$bad" ]] || fail "$label: names not drawn as <8 lowercase letters/digits>.$5: $bad"
  expect_eq "$label: distinct names" "$(awk '{ print $2 }' "$file" | sort -u | wc -l)" "$count"
  local uneven
  uneven=$(sort "$file" | uniq -c | awk -v t="$times" '$1 != t' | head -3)
  [[ -z "$uneven" ]] || fail "$label: a name asked other than $times times per type: $uneven"
  awk '!seen[$2]++ { print $2 }' "$file" >"$file.names"
}

# All questions about one name arrive together: interleaving asks every server about a name
# before moving to the next name.
expect_blocks() { # label file
  local runs
  runs=$(awk '$2 != prev { n++; prev = $2 } END { print n + 0 }' "$2")
  expect_eq "$1: names asked in one block each" "$runs" "$(wc -l <"$2.names")"
}

expect_quiet_stderr() {
  [[ ! -s "$work/err.txt" ]] || fail "standard error not empty: $(head -3 "$work/err.txt")"
}

expect_no_warmup_queries() {
  ! grep -q 'www\.google\.com' "$work/dnsmasqA.log" "$work/unbound.log" ||
    fail "the warm-up name was asked although the hosts file lists it"
}

row_re='[0-9]+\.[0-9]{2} ms'

# --- Three kinds of server, fast mode: the whole output, and every name asked once each.
scenario="dnsmasq, knot, unbound"
markD=$(log_mark "$work/dnsmasqA.log")
markU=$(log_mark "$work/unbound.log")
knotA=$(ls_knot_count A)
knotAAAA=$(ls_knot_count AAAA)
run_zonetrial -count 20 -fast -domain wild.test "$dnsmasqA" "$knot" "$unbound"
expect_eq "exit status" "$status" 0
servers_re="($(re "$dnsmasqA")|$(re "$knot")|$(re "$unbound"))"
expect_stdout \
  "=Testing 3 server(s) with 20 unique random subdomain queries each against wild.test (fast mode, no delay, interleaved)" \
  "=" "=Warming up DNS servers..." "=Warm-up complete." "=" \
  "=$(progress_text 60)" \
  "=" "=" "=--- Results (fastest first) ---" \
  "~1\. $servers_re: $row_re \(fastest\)" "~2\. $servers_re: $row_re" "~3\. $servers_re: $row_re"
expect_eq "servers listed" "$(listed_servers)" \
  "$dnsmasqA $knot $unbound"
expect_quiet_stderr
dnsmasq_asked "$work/dnsmasqA.log" "$markD" wild.test >"$work/asked.dnsmasq"
unbound_asked "$markU" wild.test >"$work/asked.unbound"
expect_asked dnsmasq "$work/asked.dnsmasq" 20 1 wild.test
expect_asked unbound "$work/asked.unbound" 20 1 wild.test
expect_eq "same names in the same order at dnsmasq and unbound" \
  "$(cat "$work/asked.unbound.names")" "$(cat "$work/asked.dnsmasq.names")"
# Knot answers its own 20 lookups and, uncached, unbound's 20 on their behalf.
expect_eq "knot: A questions" $(($(ls_knot_count A) - knotA)) 40
expect_eq "knot: AAAA questions" $(($(ls_knot_count AAAA) - knotAAAA)) 40
expect_no_warmup_queries

# --- A server given twice, with pauses: one tally, two rows, asked twice for every name.
scenario="repeated server, -delay 2ms"
markD=$(log_mark "$work/dnsmasqA.log")
knotA=$(ls_knot_count A)
knotAAAA=$(ls_knot_count AAAA)
run_zonetrial -count 20 -delay 2ms -domain both.test "$dnsmasqA" "$knot" "$dnsmasqA"
expect_eq "exit status" "$status" 0
either_re="($(re "$dnsmasqA")|$(re "$knot"))"
expect_stdout \
  "=Testing 3 server(s) with 20 unique random subdomain queries each against both.test (max delay: 2ms, interleaved)" \
  "=" "=Warming up DNS servers..." "=Warm-up complete." "=" \
  "=$(progress_text 60)" \
  "=" "=" "=--- Results (fastest first) ---" \
  "~1\. $either_re: $row_re \(fastest\)" "~2\. $either_re: $row_re" "~3\. $either_re: $row_re"
expect_eq "rows of the repeated server" "$(average_of "$dnsmasqA" | wc -l)" 2
expect_eq "its two rows share one average" "$(average_of "$dnsmasqA" | sort -u | wc -l)" 1
expect_quiet_stderr
dnsmasq_asked "$work/dnsmasqA.log" "$markD" both.test >"$work/asked.dnsmasq"
expect_asked "repeated dnsmasq" "$work/asked.dnsmasq" 20 2 both.test
expect_blocks "repeated dnsmasq" "$work/asked.dnsmasq"
expect_eq "knot: A questions" $(($(ls_knot_count A) - knotA)) 20
expect_eq "knot: AAAA questions" $(($(ls_knot_count AAAA) - knotAAAA)) 20

# --- A zone where no name exists: "no such name" is an answer, never an error.
scenario="not-found-only zone"
markN=$(log_mark "$work/dnsmasqNX.log")
markU=$(log_mark "$work/unbound.log")
run_zonetrial -count 20 -fast -domain nx.test "$dnsmasqNX" "$knot" "$unbound"
expect_eq "exit status" "$status" 0
servers_re="($(re "$dnsmasqNX")|$(re "$knot")|$(re "$unbound"))"
expect_stdout \
  "=Testing 3 server(s) with 20 unique random subdomain queries each against nx.test (fast mode, no delay, interleaved)" \
  "=" "=Warming up DNS servers..." "=Warm-up complete." "=" \
  "=$(progress_text 60)" \
  "=" "=" "=--- Results (fastest first) ---" \
  "~1\. $servers_re: $row_re \(fastest\)" "~2\. $servers_re: $row_re" "~3\. $servers_re: $row_re"
expect_eq "servers listed" "$(listed_servers)" \
  "$dnsmasqNX $knot $unbound"
expect_quiet_stderr
dnsmasq_asked "$work/dnsmasqNX.log" "$markN" nx.test >"$work/asked.dnsmasq"
unbound_asked "$markU" nx.test >"$work/asked.unbound"
expect_asked "dnsmasq (no such name)" "$work/asked.dnsmasq" 20 1 nx.test
expect_asked "unbound (no such name)" "$work/asked.unbound" 20 1 nx.test

# --- Slow, fast and silent servers: ranking, errors, log lines and the lookup deadline.
scenario="relays and a silent address"
markD=$(log_mark "$work/dnsmasqA.log")
run_zonetrial -count 5 -fast -timeout 300ms -domain wild.test \
  "$relay20" "$silent" "$relay2" "$silent"
expect_eq "exit status" "$status" 0
expect_stdout \
  "=Testing 4 server(s) with 5 unique random subdomain queries each against wild.test (fast mode, no delay, interleaved)" \
  "=" "=Warming up DNS servers..." "=Warm-up complete." "=" \
  "=$(progress_text 20)" \
  "=" "=  $silent: 10 error(s) during benchmark" "=  $silent: 10 error(s) during benchmark" \
  "=" "=--- Results (fastest first) ---" \
  "~1\. $(re "$relay2"): $row_re \(fastest\)" "~2\. $(re "$relay20"): $row_re" \
  "=3. $silent: no successful queries" "=4. $silent: no successful queries"
avg2=$(average_of "$relay2")
avg20=$(average_of "$relay20")
awk -v a="$avg2" 'BEGIN { exit !(a >= 2) }' || fail "2 ms relay averages $avg2 ms"
awk -v a="$avg20" 'BEGIN { exit !(a >= 20 && a < 100) }' || fail "20 ms relay averages $avg20 ms"
# Ten lookups of the silent address each wait out the 300 ms deadline (the ICMP port
# unreachable that loopback delivers does not end the wait), and none waits much longer.
awk -v s="$seconds" 'BEGIN { exit !(s >= 3.0 && s < 8.0) }' ||
  fail "the run took ${seconds}s, want 3s (10 lookups x 300ms) plus a little"
dnsmasq_asked "$work/dnsmasqA.log" "$markD" wild.test >"$work/asked.dnsmasq"
expect_asked "dnsmasq behind both relays" "$work/asked.dnsmasq" 5 2 wild.test
expect_blocks "dnsmasq behind both relays" "$work/asked.dnsmasq"
log_re="^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Error querying ([a-z0-9]{8}\.wild\.test) via $(re "$silent"): lookup ([a-z0-9]{8}\.wild\.test) on 127\.0\.0\.1:53: dial udp $(re "$silent"):53: i/o timeout$"
expect_eq "log lines" "$(wc -l <"$work/err.txt")" 10
logged=""
while IFS= read -r line; do
  if [[ "$line" =~ $log_re && "${BASH_REMATCH[1]}" == "${BASH_REMATCH[2]}" ]]; then
    logged+="${BASH_REMATCH[1]}"$'\n'
  else
    fail "log line: '$line'"
  fi
done <"$work/err.txt"
# Each name fails twice (the silent address is listed twice), in the order it was drawn.
expect_eq "names in the log lines" "$(printf '%s' "$logged" | uniq)" \
  "$(cat "$work/asked.dnsmasq.names")"

if ((failures > 0)); then
  echo "$failures check(s) failed; last run's output:"
  cat -A "$work/out.txt" | head -40
  head -20 "$work/err.txt"
  exit 1
fi
echo "all checks passed"
