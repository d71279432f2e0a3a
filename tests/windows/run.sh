#!/usr/bin/env bash
# The Windows build under wine: its unit test binaries, then zonetrial.exe as a user runs it,
# compared with the Linux binary where both must print the same, and a short benchmark
# against dnsmasq on loopback. Needs root (port 53), like the Linux tests.
#
# Every lookup stays on loopback: the servers named are loopback literals or a name the
# suite's own resolver gives a loopback address, and the warm-up name resolves from the hosts
# file of the private wine prefix. All of it runs in a network with loopback alone, so that a
# name resolved otherwise reaches nothing off this machine.
#
# Usage: run.sh WINDOWS_BUILD_DIR LINUX_ZONETRIAL
set -uo pipefail

if [[ $(id -u) != 0 ]]; then
  echo "SKIP: the Windows tests need root (port 53)"
  exit 0
fi
if [[ -z ${ZT_LOOPBACK_ONLY:-} ]]; then
  exec unshare -n env ZT_LOOPBACK_ONLY=1 sh -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
fi
build=$(realpath "$1")
linux=$(realpath "$2")
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
for tool in "$wine" "$wineserver" "$(command -v dnsmasq)" "$(command -v dig)"; do
  [[ -x "$tool" ]] || { echo "FAIL: $tool is missing (make deps)"; exit 1; }
done

# Two runs at once would fight over 127.70.0.1:53 and the fake servers' addresses.
locks=$(cd "$(dirname "$0")/../.." && pwd)/.make
mkdir -p "$locks" && exec {lock}>>"$locks/windows.lock" || exit 1
flock -w 300 "$lock" || { echo "FAIL: another run holds $locks/windows.lock"; exit 1; }

work=$(mktemp -d /tmp/zonetrial-windows.XXXXXX)
dnsmasqPid=""
relayPid=""
export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# wine 10 (Debian 13) tries its Wayland driver, whose library says on stderr that
# XDG_RUNTIME_DIR is not set where it is not (under sudo, say): a folder of the suite's own.
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# Command-line words reach the program through wine in the locale's encoding.
export LANG=C.UTF-8 LC_ALL=C.UTF-8
cleanup() {
  [[ -n "$dnsmasqPid" ]] && kill "$dnsmasqPid" 2>/dev/null
  [[ -n "$relayPid" ]] && kill "$relayPid" 2>/dev/null
  "$wineserver" -k 2>/dev/null
  "$wineserver" -w 2>/dev/null
  # wineserver's folder for this prefix, /tmp/wine-XXXXXX/server-DEV-INODE, outlives it.
  local server dir
  if [[ -d $WINEPREFIX ]]; then
    server=$(printf 'server-%s-%x' "$(stat -c %D "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")
    for dir in /tmp/wine-*; do
      [[ -d $dir/$server && -O $dir && ! -L $dir ]] && rm -rf "$dir"
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

failures=0
fail() {
  echo "FAIL [$scenario]: $*"
  failures=$((failures + 1))
}

scenario="wine prefix"
started=$SECONDS
"$wine" wineboot -i >/dev/null 2>&1
"$wineserver" -w
hosts="$WINEPREFIX/drive_c/windows/system32/drivers/etc/hosts"
[[ -f "$hosts" ]] || { echo "FAIL: wineboot made no prefix"; exit 1; }
printf '127.0.0.1 localhost\n::1 localhost\n127.0.0.1 www.google.com\n' >"$hosts"
echo "wine prefix ready in $((SECONDS - started))s"

# Unit tests. Nothing is left out: the fake servers bind their IPv4 addresses through
# dual-stack sockets (see udpBind), which wine binds as asked.
testBinaries=("$build"/*_tests.exe)
[[ -f ${testBinaries[0]} ]] || fail "no unit test binaries in $build"
for binary in "${testBinaries[@]}"; do
  name=$(basename "$binary" _tests.exe)
  scenario="${name}_tests.exe"
  if ! (cd "$build" && "$wine" "./${name}_tests.exe" --gtest_brief=1 >"$work/$name.log" 2>&1); then
    cat "$work/$name.log"
    fail "unit tests failed"
  else
    tail -n 1 "$work/$name.log"
  fi
done

# The Windows binary's name as it prints it in its usage line: whatever wine put first on
# its command line, which must be the .exe itself.
exe="$build/zonetrial.exe"
scenario="zonetrial.exe name"
winName=$("$wine" "$exe" -h 2>&1 | tr -d '\r' | sed -n 's/^Usage of \(.*\):$/\1/p')
shopt -s nocasematch
[[ "$winName" == *zonetrial.exe ]] || fail "no usage line naming zonetrial.exe: '$winName'"
shopt -u nocasematch
echo "wine names the binary $winName"

# Runs both binaries with the same words; the Windows one must print exactly what the Linux
# one prints, its own name in place of the Linux binary's, and end with the same status.
same_as_linux() { # want-status words...
  local want=$1
  shift
  scenario="zonetrial.exe $*"
  "$linux" "$@" >"$work/linux.out" 2>"$work/linux.err"
  local linuxStatus=$?
  "$wine" "$exe" "$@" >"$work/win.out" 2>"$work/win.err"
  local winStatus=$?
  [[ $linuxStatus == "$want" ]] || fail "Linux status $linuxStatus, want $want"
  [[ $winStatus == "$want" ]] || fail "status $winStatus, want $want"
  # Plain string replacement: the Windows name is full of backslashes, which no pattern
  # language should get to interpret.
  local expected
  expected=$(cat "$work/linux.err"; echo x)
  expected=${expected//"Usage of $linux:"/"Usage of $winName:"}
  [[ "$(cat "$work/win.err"; echo x)" == "$expected" ]] ||
    fail "stderr differs: $(diff <(printf '%s' "${expected%x}") "$work/win.err" | head -5)"
  cmp -s "$work/linux.out" "$work/win.out" || fail "stdout differs"
}

same_as_linux 2 -count x
same_as_linux 2 -delay 2ж # a character outside every ANSI code page
[[ "$(head -n 1 "$work/win.err")" == 'invalid value "2ж" for flag -delay: parse error' ]] ||
  fail "the word did not come back intact: $(head -n 1 "$work/win.err")"
same_as_linux 0 -h
same_as_linux 1 -fast
# A base under which nothing can be sent is refused before anything is printed or sent.
same_as_linux 2 -domain bench..example.org 127.0.0.1
same_as_linux 2 -domain example.onion 127.0.0.1

# On a terminal wine gives the program a console, which takes UTF-16: the text must still
# read the same there.
scenario="zonetrial.exe on a console"
script -qec "$(printf '%q ' "$wine" "$exe" -delay 2µж)" /dev/null </dev/null >"$work/console" 2>&1
status=$?
[[ $status == 2 ]] || fail "status $status, want 2"
grep -q 'invalid value "2µж" for flag -delay: parse error' "$work/console" ||
  fail "console shows: $(head -c 200 "$work/console" | od -c | head -3)"

# What a double-click starts: no arguments, a console of its own and nobody typing. The program
# prints its usage and ends; it must never wait for a key (it may run from a scheduled task).
scenario="zonetrial.exe alone on a console, as a double-click starts it"
script -qec "$(printf '%q ' timeout 120 "$wine" "$exe")" /dev/null </dev/null >"$work/bare" 2>&1
status=$?
[[ $status == 1 ]] || fail "status $status, want 1 (124 means it waited until killed)"
grep -q 'Usage: ' "$work/bare" || fail "no usage text: $(head -c 200 "$work/bare")"

# A short benchmark against dnsmasq on a loopback address of its own. --local makes it answer
# AAAA questions with NODATA instead of REFUSED, so each lookup costs exactly two datagrams.
server=127.70.0.1
scenario="dnsmasq"
# It dies with this script, however the script ends (SIGKILL included).
setpriv --pdeathsig KILL -- dnsmasq --no-daemon --conf-file=/dev/null --no-resolv --no-hosts --listen-address=$server \
  --bind-interfaces --port=53 --local=/bench.test/ --address=/bench.test/192.0.2.1 \
  --local=/google.com/ --address=/google.com/192.0.2.2 \
  --local=/slowns.test/ --address=/slowns.test/$server \
  --log-queries --log-facility="$work/dnsmasq.log" 2>"$work/dnsmasq.err" &
dnsmasqPid=$!
for _ in $(seq 50); do
  [[ "$(dig @$server ready.bench.test A +short +tries=1 +time=1 2>/dev/null)" == 192.0.2.1 ]] && break
  sleep 0.1
done
# An answer from a dnsmasq left over by someone else would not count.
[[ "$(dig @$server ready.bench.test A +short +tries=1 +time=1)" == 192.0.2.1 ]] &&
  kill -0 "$dnsmasqPid" 2>/dev/null ||
  { cat "$work/dnsmasq.err"; echo "FAIL: dnsmasq did not come up on $server"; exit 1; }

progress=""
for ((n = 1; n <= 20; n++)); do progress+=$'\r'"Progress: $n/20 queries complete..."; done

scenario="zonetrial.exe -domain bench.test -count 20 -fast $server"
"$wine" "$exe" -domain bench.test -count 20 -fast $server >"$work/out" 2>"$work/err"
status=$?
cat "$work/out"
[[ $status == 0 ]] || fail "status $status, want 0"
[[ ! -s "$work/err" ]] || fail "stderr: $(cat "$work/err")"
want="Testing 1 server(s) with 20 unique random subdomain queries each against bench.test (fast mode, no delay, interleaved)

Warming up DNS servers...
Warm-up complete.

$progress


--- Results (fastest first) ---
1. $server: AVG ms (fastest)
x"
got=$(sed -E 's/: [0-9]+\.[0-9]{2} ms \(fastest\)$/: AVG ms (fastest)/' "$work/out"; echo x)
[[ "$got" == "$want" ]] || fail "stdout: $(diff <(printf '%s' "$want") <(printf '%s' "$got") | head -5)"
sleep 0.2 # dnsmasq writes its log line after the answer
asked() { grep -Ec "query\[$1\] [a-z0-9]{8}\.bench\.test from" "$work/dnsmasq.log"; }
[[ $(asked A) == 20 && $(asked AAAA) == 20 ]] ||
  fail "dnsmasq saw $(asked A) A and $(asked AAAA) AAAA questions, want 20 each"
grep -q 'www.google.com' "$work/dnsmasq.log" && fail "the warm-up name was not taken from the hosts file"

# A server given by host name, resolved by the system (wine hands GetAddrInfoW to the C library,
# which reads /etc/resolv.conf): here dnsmasq behind a relay that holds each reply 200 ms. The
# A and AAAA set-ups resolve at once, so a lookup costs one resolution time more than the same
# server given by address, not two (wine itself adds some tens of ms to a system lookup).
scenario="zonetrial.exe -domain bench.test -count 3 -fast slowns.test $server"
relay=$(dirname "$linux")/udp_delay_relay
setpriv --pdeathsig KILL -- "$relay" 127.70.0.2 $server 200 >/dev/null 2>&1 &
relayPid=$!
relayUp=""
for _ in $(seq 20); do
  [[ "$(dig @127.70.0.2 slowns.test A +short +tries=1 +time=1 2>/dev/null)" == $server ]] &&
    relayUp=1 && break
  sleep 0.1
done
[[ -n $relayUp ]] || fail "the relay did not come up on 127.70.0.2"
printf 'nameserver 127.70.0.2\n' >"$work/resolv.conf"
unshare -m sh -c 'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"' sh "$work/resolv.conf" \
  "$wine" "$exe" -domain bench.test -count 3 -fast slowns.test $server >"$work/out" 2>"$work/err"
status=$?
kill "$relayPid" 2>/dev/null
byName=$(sed -nE 's/^[12]\. slowns\.test: ([0-9]+)\.[0-9]{2} ms.*$/\1/p' "$work/out")
byAddress=$(sed -nE "s/^[12]\\. ${server//./\\.}: ([0-9]+)\\.[0-9]{2} ms.*\$/\\1/p" "$work/out")
echo "slowns.test (resolution 200 ms): ${byName:-?} ms on average, $server: ${byAddress:-?} ms"
[[ $status == 0 ]] || fail "status $status, want 0"
[[ ! -s "$work/err" ]] || fail "stderr: $(cat "$work/err")"
[[ -n "$byName" && -n "$byAddress" ]] && ((byName - byAddress >= 150 && byName - byAddress < 350)) ||
  fail "want one resolution (200 ms) more than by address, not two: $(cat "$work/out")"

# A system resolver that never answers (the relay holds its replies for ten minutes) holds a
# resolver thread for each of two host-name servers; the server given by address beside them,
# in a process of 512 descriptors, loses nothing. The deadline leaves room for wine's own
# latency: every socket call and wait is a round trip to wineserver, about 70 a lookup, and on a
# loaded machine a lookup can take tens of milliseconds so (doc/developing.md); within make test,
# beside the ARM builds, one of 40 lookups once missed 100 ms.
names=15
timeout=400ms
scenario="zonetrial.exe -timeout $timeout -count $names -fast hung1.test hung2.test $server"
setpriv --pdeathsig KILL -- "$relay" 127.70.0.3 $server 600000 >/dev/null 2>&1 &
relayPid=$!
printf 'nameserver 127.70.0.3\noptions timeout:30 attempts:1\n' >"$work/resolv.conf"
before=$(asked A)
unshare -m sh -c 'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"' sh "$work/resolv.conf" \
  prlimit --nofile=512:512 "$wine" "$exe" -domain bench.test -count $names -fast -timeout $timeout \
  hung1.test hung2.test $server >"$work/out" 2>"$work/err"
status=$?
kill "$relayPid" 2>/dev/null
sleep 0.2 # dnsmasq writes its log line after the answer
[[ $status == 0 ]] || fail "status $status, want 0"
grep -q "^1\. $server: " "$work/out" || fail "stdout: $(cat "$work/out")"
for name in hung1.test hung2.test; do
  grep -q "^[23]\. $name: no successful queries$" "$work/out" || fail "stdout: $(cat "$work/out")"
done
grep -m 3 "via $server:" "$work/err" && fail "the server given by address lost lookups"
(($(asked A) - before == names)) || fail "dnsmasq saw $(($(asked A) - before)) A questions, want $names"
# Each host-name server fails each lookup at its deadline, as the name's one lookup never ends.
(($(grep -c "via hung[12]\.test: .*: dial udp hung[12]\.test:53: i/o timeout$" "$work/err") == 2 * names)) ||
  fail "stderr: $(grep -v "i/o timeout$" "$work/err" | head -3)"

# UTF-8 both ways on a pipe: the word comes in through the UTF-16 command line, the
# announcement goes out as the same bytes the Linux build writes.
scenario="zonetrial.exe -count 0 -delay 2µs $server"
"$wine" "$exe" -count 0 -delay 2µs $server >"$work/out" 2>"$work/err"
status=$?
[[ $status == 0 ]] || fail "status $status, want 0"
want="Testing 1 server(s) with 0 unique random subdomain queries each against github.io (max delay: 2µs, interleaved)

Warming up DNS servers...
Warm-up complete.




--- Results (fastest first) ---
1. $server: no successful queries
x"
[[ "$(cat "$work/out"; echo x)" == "$want" ]] || fail "stdout: $(cat "$work/out")"
[[ ! -s "$work/err" ]] || fail "stderr: $(cat "$work/err")"

echo "Windows tests took $((SECONDS - started))s"
if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all Windows tests passed"
