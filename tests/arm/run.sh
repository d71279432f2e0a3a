#!/usr/bin/env bash
# An ARM build, 64-bit (arm64) or 32-bit (armhf), under qemu-user: its unit tests (the lookups
# against the fake servers on loopback among them, where byte order, alignment and, on armhf,
# a 32-bit long would show) and the real-server test, then its zonetrial as a user runs it: the
# same help and option errors as the native binary, and a short run against dnsmasq on loopback,
# directly and behind two relays that hold the answers back, which it must rank in that order.
# Needs root (port 53), like the native tests.
#
# Binaries are started through qemu-aarch64-static or qemu-arm-static by name, so the kernel's
# binfmt_misc registration is not needed; the target's C and C++ libraries come from the
# multiarch packages (libc6:arm64, libstdc++6:armhf, ...). What only runs with that registration
# is named, not skipped silently.
#
# Usage: run.sh arm64|armhf BUILD_DIR NATIVE_ZONETRIAL
set -uo pipefail

arch=$1
case $arch in
  arm64) qemu=qemu-aarch64-static loader=/lib/ld-linux-aarch64.so.1 machineWanted=AArch64 class=ELF64 ;;
  armhf) qemu=qemu-arm-static loader=/lib/ld-linux-armhf.so.3 machineWanted=ARM class=ELF32 ;;
  *) echo "usage: $0 arm64|armhf BUILD_DIR NATIVE_ZONETRIAL" >&2; exit 2 ;;
esac
if [[ $(id -u) != 0 ]]; then
  echo "SKIP: the $arch tests need root (port 53)"
  exit 0
fi
build=$(realpath "$2")
native=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
for tool in "$(command -v $qemu)" "$loader" "$(command -v dnsmasq)" \
  "$(command -v dig)" "$build/zonetrial" "$build/udp_delay_relay" "$native"; do
  [[ -e "$tool" ]] || { echo "FAIL: ${tool:-a tool} is missing (make $arch)"; exit 1; }
done
header=$(readelf -h "$build/zonetrial")
machine=$(awk -F: '/Machine:/ { gsub(/^ +/, "", $2); print $2 }' <<<"$header")
[[ $machine == "$machineWanted" && $header == *"Class:"*" $class"* ]] ||
  { echo "FAIL: $build/zonetrial is built for $machine, not $machineWanted $class"; exit 1; }
if [[ $arch == armhf ]]; then
  # The hard-float EABI of Debian's armhf, and the clock of 64-bit time, not its 32-bit name.
  [[ $header == *"Version5 EABI"*"hard-float ABI"* ]] ||
    { echo "FAIL: $build/zonetrial is not EABI5 hard-float: $(grep Flags <<<"$header")"; exit 1; }
  imports=$(arm-linux-gnueabihf-objdump -T "$build/zonetrial" | awk '/\*UND\*/ { print $NF }')
  grep -qx __clock_gettime64 <<<"$imports" && ! grep -qx clock_gettime <<<"$imports" ||
    { echo "FAIL: $build/zonetrial does not take the clock through __clock_gettime64"; exit 1; }
fi

# With qemu registered in binfmt_misc, the binary also runs when started by a plain exec.
binfmt=""
[[ $(head -n 1 "/proc/sys/fs/binfmt_misc/${qemu%-static}" 2>/dev/null) == enabled ]] && binfmt=1

# shellcheck source=../../demo/localServers.sh
source "$here/../../demo/localServers.sh"
work=$(mktemp -d "/tmp/zonetrial-$arch.XXXXXX")
trap 'ls_stop_all; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
# The fake servers' and dnsmasq's addresses are fixed: a second run waits for the first.
ls_init "$work" "zonetrial-$arch" || exit 1
export LC_ALL=C.UTF-8

failures=0
fail() {
  echo "FAIL [$scenario]: $*"
  failures=$((failures + 1))
}
started=$SECONDS

# --- Unit tests -------------------------------------------------------------------------------

# The tests the emulation cannot run, each with the reason; everything else runs.
declare -A notRun=()
if [[ -z $binfmt ]]; then
  notRun[CommandLine.OutlivesAClosedPipe]="starts the $arch binary with a plain exec, which needs qemu registered in binfmt_misc (not available here); it runs natively in the unit tests"
fi
# qemu-user applies neither RLIMIT_AS nor RLIMIT_DATA to the program it runs (they would bound
# the emulator's own mappings), so the memory-limit tests have no limit to find.
rlimitReason="sets an address-space or data limit, which qemu-user does not apply to the emulated program; it runs natively in the unit tests"
for name in AvailableMemory.TheProcesssOwnLimitsCount \
  GenerateRandomSubdomains.RunningOutOfMemoryIsAFailureNotAnException \
  AvailableMemory.TheNamesLeaveRoomForTheResolverThreads \
  CommandLine.RefusesACountBeyondTheAddressSpaceLimit \
  CommandLine.ARunAtTheEdgeOfTheCheckMakesEveryLookup; do
  notRun[$name]=$rlimitReason
done
notRun[HostNameServer.NoThreadToBeHadFailsTheLookupsNotTheProgram]="starts the binary through setpriv and prlimit, which would be handed to the emulator in its place; it runs natively in the unit tests"
notRun[HostNameServer.HungResolverCostsOneLookupAndNoOtherServerItsFigures]="starts the binary through prlimit, which would be handed to the emulator in its place, and counts the program's threads by its process name; it runs natively in the unit tests"
excluded=""
for name in "${!notRun[@]}"; do
  echo "NOT RUN under emulation: $name: ${notRun[$name]}"
  excluded+=":$name"
done

passed=0
failed=0
# The end-to-end tests start the binary through this emulator, inside their mount namespaces.
export ZONETRIAL_EMULATOR=$qemu
binaries=0
for name in platform options dns measure report e2e; do
  for scenario in "${name}_tests" "${name}_root_tests"; do
    [[ -x $build/$scenario ]] || continue
    binaries=$((binaries + 1))
    testStart=$SECONDS
    (cd "$build" && $qemu "./$scenario" --gtest_brief=1 "--gtest_filter=-${excluded#:}") \
      >"$work/$scenario.log" 2>&1
    status=$?
    count=$(sed -nE 's/^\[  PASSED  \] ([0-9]+) tests?\.$/\1/p' "$work/$scenario.log")
    bad=$(sed -nE 's/^\[  FAILED  \] ([0-9]+) tests?, listed below:$/\1/p' "$work/$scenario.log")
    passed=$((passed + ${count:-0}))
    failed=$((failed + ${bad:-0}))
    if [[ $status != 0 || -z $count ]]; then
      cat "$work/$scenario.log"
      fail "unit tests failed (status $status)"
    else
      echo "$scenario: ${count} passed in $((SECONDS - testStart))s"
    fi
  done
done
((binaries > 0)) || { scenario=unit; fail "no test binary in $build"; }
unset ZONETRIAL_EMULATOR
echo "$arch unit tests under qemu: $passed passed, $failed failed, ${#notRun[@]} not run (named above)"

# The binary and the relay as the real-server test starts them: by path, here a script that
# hands them to the emulator.
emulated() { # name binary
  printf '#!/bin/bash\nexec %s %q "$@"\n' "$qemu" "$2" >"$work/$1"
  chmod +x "$work/$1"
}
emulated zonetrial "$build/zonetrial"
emulated relay "$build/udp_delay_relay"
scenario="realservers (dnsmasq, knot, unbound and relays)"
testStart=$SECONDS
if bash "$here/../e2e/realservers_test.sh" "$work/zonetrial" "$work/relay" >"$work/realservers.log" 2>&1; then
  echo "$scenario: $(tail -n 1 "$work/realservers.log") in $((SECONDS - testStart))s"
else
  cat "$work/realservers.log"
  fail "the real-server test failed"
fi

# --- The ARM binary against the native one ----------------------------------------------------

# Both get the same words and the same argv[0]; they must print the same bytes and end with
# the same status.
same_as_native() { # want-status words...
  local want=$1
  shift
  scenario="zonetrial $*"
  (exec -a zonetrial "$native" "$@") >"$work/native.out" 2>"$work/native.err"
  local nativeStatus=$?
  $qemu -0 zonetrial "$build/zonetrial" "$@" >"$work/arm.out" 2>"$work/arm.err"
  local armStatus=$?
  [[ $nativeStatus == "$want" ]] || fail "native status $nativeStatus, want $want"
  [[ $armStatus == "$want" ]] || fail "status $armStatus, want $want"
  cmp -s "$work/native.err" "$work/arm.err" ||
    fail "stderr differs: $(diff "$work/native.err" "$work/arm.err" | head -5)"
  cmp -s "$work/native.out" "$work/arm.out" ||
    fail "stdout differs: $(diff "$work/native.out" "$work/arm.out" | head -5)"
}

same_as_native 0 -h
grep -q '^Usage of zonetrial:$' "$work/arm.err" || fail "no usage line: $(head -n 2 "$work/arm.err")"
same_as_native 2 -count x
same_as_native 2 -delay 2ж
same_as_native 1 -fast

# --- A short run against dnsmasq, directly and behind two relays ----------------------------------

# The ARM relay, under the emulator too: it only has to hold the answers back.
relay=$work/relay
direct=127.72.0.1
slow=127.72.0.2   # 15 ms
slower=127.72.0.3 # 40 ms
scenario="dnsmasq and relays"
ls_dnsmasq dnsmasq "$direct" --local=/bench.test/ --address=/bench.test/192.0.2.1
ls_relay "$relay" "$slow" "$direct" 15
ls_relay "$relay" "$slower" "$direct" 40
ready=1
for addr in "$direct" "$slow" "$slower"; do ls_wait "$addr" ready.bench.test || ready=""; done
if [[ -z $ready ]]; then
  fail "the servers did not come up"
else
  # The warm-up name comes from the hosts file: nothing leaves this machine.
  printf 'nameserver 127.0.0.1\n' >"$work/resolv.conf"
  printf '127.0.0.1 localhost\n%s www.google.com\n' "$direct" >"$work/hosts"
  scenario="zonetrial -domain bench.test -count 20 -fast $slower $direct $slow"
  runStart=$SECONDS
  ls_sandboxed "$work/resolv.conf" "$work/hosts" $qemu "$build/zonetrial" \
    -domain bench.test -count 20 -fast "$slower" "$direct" "$slow" >"$work/out" 2>"$work/err"
  status=$?
  echo "the run took $((SECONDS - runStart))s; its results:"
  sed -n '/^--- Results/,$p' "$work/out"
  [[ $status == 0 ]] || fail "status $status, want 0"
  [[ ! -s "$work/err" ]] || fail "stderr: $(cat "$work/err")"
  ranked=$(sed -nE 's/^([0-9]+)\. ([0-9.]+): [0-9]+\.[0-9]{2} ms( \(fastest\))?$/\1 \2/p' "$work/out")
  [[ $ranked == "1 $direct"$'\n'"2 $slow"$'\n'"3 $slower" ]] ||
    fail "ranking: $(sed -n '/^--- Results/,$p' "$work/out")"
  average() { sed -nE "s/^[0-9]+\. ${1//./\\.}: ([0-9]+)\.[0-9]{2} ms.*/\1/p" "$work/out"; }
  [[ $(average "$slow") -ge 15 && $(average "$slower") -ge 40 ]] ||
    fail "averages below the relays' delays"
  sleep 0.2 # dnsmasq writes its log line after the answer
  asked() { grep -Ec "query\[$1\] [a-z0-9]{8}\.bench\.test from" "$work/dnsmasq.log"; }
  [[ $(asked A) == 60 && $(asked AAAA) == 60 ]] ||
    fail "dnsmasq saw $(asked A) A and $(asked AAAA) AAAA questions, want 60 each"
fi

echo "$arch tests took $((SECONDS - started))s"
if ((failures > 0)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "all $arch tests passed"
