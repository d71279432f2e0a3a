#!/usr/bin/env bash
# The demo where people try things. Its first step, `run-demo.sh --check` (make run takes it
# before it installs or builds anything), passes here without a word and, for a user who is
# not root, fails with one line that says how to run it. The demo itself runs in a chroot as a
# minimal Debian root is entered: the root a plain folder, not a mount point, with neither
# /etc/hosts nor /etc/resolv.conf nor /proc, inside a network namespace of the test's own (as a
# container has). It ranks its servers, and leaves no process and no file behind, also when it
# is killed with SIGKILL halfway. The root is made of this machine's own /usr, read-only.
#
# Usage: demo_check_test.sh [ZONETRIAL_BINARY RELAY_BINARY]   (without them, --check alone)
set -uo pipefail

if [[ $(id -u) != 0 ]]; then
  echo "SKIP: needs root (to switch users, make a chroot and a network namespace)"
  exit 77
fi
demoDir=$(realpath "$(dirname "$0")/../../demo")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
pass() { echo "PASS [$1]${2:+: $2}"; }
fail() {
  echo "FAIL [$1]: $2"
  failures=$((failures + 1))
}

expect() { # what status pattern command...
  local what=$1 want=$2 pattern=$3 status said
  shift 3
  "$@" >"$work/out" 2>"$work/err"
  status=$?
  said=$(cat "$work/out" "$work/err")
  if [[ $status != "$want" ]]; then
    fail "$what" "status $status, want $want: $said"
  elif [[ -z $pattern && -n $said ]]; then
    fail "$what" "passes, but says: $said"
  elif [[ -n $pattern && ($(wc -l <<<"$said") != 1 || $said != *$pattern*) ]]; then
    fail "$what" "want one line with '$pattern', got: $said"
  else
    pass "$what" "$said"
  fi
}

expect "this machine" 0 "" bash "$demoDir/run-demo.sh" --check
if (($(cat /proc/sys/net/ipv4/ip_unprivileged_port_start 2>/dev/null || echo 1024) > 53)); then
  # nobody may not reach the checkout (a clone in root's home, which is root's alone): the
  # script is run from a copy in the test's folder, opened to all.
  chmod 755 "$work" && cp "$demoDir/run-demo.sh" "$work/"
  expect "not root" 1 "as root (for example with sudo make run)" \
    setpriv --reuid=nobody --regid=nogroup --clear-groups bash "$work/run-demo.sh" --check
fi

if [[ $# -lt 2 ]]; then
  ((failures == 0)) && echo "all passed" || echo "$failures failed"
  exit $((failures > 0))
fi
for cmd in dnsmasq dig ip ss; do
  command -v "$cmd" >/dev/null || { echo "FAIL: $cmd is not installed (make deps)"; exit 1; }
done

# The root: this machine's /usr (read-only) and /dev, an /etc with the users alone, an empty
# /tmp, the demo's scripts and a build folder with the program and the relay.
root=$work/root
mkdir -p "$root"/{usr,dev,etc,tmp,demo,build}
chmod 1777 "$root/tmp"
for link in bin lib lib64 sbin; do [[ -L /$link ]] && ln -s "usr/$link" "$root/$link"; done
cp /etc/passwd /etc/group "$root/etc/"
cp "$demoDir"/*.sh "$root/demo/"
cp "$1" "$root/build/zonetrial"
cp "$2" "$root/build/udp_delay_relay"

# Runs SCRIPT in the test's own mount and network namespaces, with the root's mounts in place
# and loopback up; the chroot is entered by the script.
inRoot() { # script
  unshare -m -n bash -c 'root=$1
    mount --bind /usr "$root/usr" && mount -o remount,bind,ro "$root/usr" &&
      mount --rbind /dev "$root/dev" && ip link set lo up || exit 9
    eval "$2"' inroot "$root" "$1"
}

# Killed with SIGKILL once its servers answer and zonetrial runs: within a second nothing
# listens on port 53 any more. Then a whole run in the same root, which clears what the killed
# one left, ranks the servers and leaves only the two binaries in the build folder.
inRoot '
  chroot "$root" bash /demo/run-demo.sh /build/zonetrial >"$root/../killed.out" 2>&1 &
  demo=$!
  for i in $(seq 100); do grep -q "^\$ zonetrial" "$root/../killed.out" && break; sleep 0.1; done
  sleep 0.5
  echo "listening while it runs: $(ss -Hlun "sport = :53" | wc -l)" >"$root/../killed.ss"
  kill -KILL "$demo"; wait "$demo" 2>/dev/null
  sleep 1
  echo "listening after SIGKILL: $(ss -Hlun "sport = :53" | wc -l)" >>"$root/../killed.ss"
  chroot "$root" bash /demo/run-demo.sh /build/zonetrial >"$root/../demo.out" 2>&1
  echo "status $?" >>"$root/../demo.out"
  echo "listening after the run: $(ss -Hlun "sport = :53" | wc -l)" >>"$root/../killed.ss"
'
ssText=$(cat "$work/killed.ss" 2>/dev/null)
if grep -q "listening while it runs: 6" <<<"$ssText" &&
  grep -q "listening after SIGKILL: 0" <<<"$ssText" &&
  grep -q "listening after the run: 0" <<<"$ssText"; then
  pass "SIGKILL" "no server left listening"
else
  fail "SIGKILL" "$ssText; the killed run said: $(tail -n 5 "$work/killed.out" 2>/dev/null)"
fi

out=$(cat "$work/demo.out" 2>/dev/null)
ranking=$(sed -nE 's/^([0-9])\. (127\.60\.9\.1[0-9]): .* ms.*/\1 \2/p' <<<"$out" | paste -sd ' ')
if [[ $out == *"status 0"* && $ranking == "1 127.60.9.11 2 127.60.9.12 3 127.60.9.13" ]]; then
  pass "chroot without /etc/hosts" "$(grep -E '^[0-9]\. ' <<<"$out" | paste -sd ' ')"
else
  fail "chroot without /etc/hosts" "ranking '$ranking': $(tail -n 8 <<<"$out")"
fi
# The program's log lines and warnings go to standard error: a warm-up that failed, a lookup
# that did.
if grep -qE 'failed|error|Error' <<<"$out"; then
  fail "no failed lookup" "$(grep -E 'failed|error|Error' <<<"$out" | head -n 3)"
else
  pass "no failed lookup" ""
fi
left=$(cd "$root" && find build tmp etc demo -mindepth 1 | sort | paste -sd ' ')
same="build/udp_delay_relay build/zonetrial demo/localServers.sh demo/run-demo.sh etc/group etc/passwd"
# The lock of localServers.sh's ls_init is kept where it is made, for the next run.
left=$(tr ' ' '\n' <<<"$left" | grep -v '\.lock$' | paste -sd ' ')
if [[ $left == "$same" ]]; then
  pass "nothing left" ""
else
  fail "nothing left" "the root holds: $left"
fi

((failures == 0)) && echo "all passed" || echo "$failures failed"
((failures == 0))
