#!/usr/bin/env bash
# The demo's first step, `run-demo.sh --check`, which make run takes before it installs or
# builds anything: here it passes without a word; for a user who is not root, on a system
# without /etc/hosts and in a chroot (no private mount namespace) it fails with one line that
# names what is missing. Needs root, to make those three.
set -uo pipefail

if [[ $(id -u) != 0 ]]; then
  echo "SKIP: needs root (to switch users, hide /etc/hosts and make a chroot)"
  exit 77
fi
demoDir=$(realpath "$(dirname "$0")/../../demo")
work=$(mktemp -d /tmp/zonetrial-democheck.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

expect() { # what status pattern command...
  local what=$1 want=$2 pattern=$3 status
  shift 3
  "$@" >"$work/out" 2>"$work/err"
  status=$?
  local said
  said=$(cat "$work/out" "$work/err")
  if [[ $status != "$want" ]]; then
    echo "FAIL [$what]: status $status, want $want: $said"
  elif [[ -z $pattern && -n $said ]]; then
    echo "FAIL [$what]: passes, but says: $said"
  elif [[ -n $pattern && ($(wc -l <<<"$said") != 1 || $said != *$pattern*) ]]; then
    echo "FAIL [$what]: want one line with '$pattern', got: $said"
  else
    echo "PASS [$what]${said:+: $said}"
    return
  fi
  failures=$((failures + 1))
}

expect "this machine" 0 "" bash "$demoDir/run-demo.sh" --check
expect "not root" 1 "needs root" \
  setpriv --reuid=nobody --regid=nogroup --clear-groups bash "$demoDir/run-demo.sh" --check
# /etc as it is, less the hosts file, in a mount namespace of the test's own.
expect "no /etc/hosts" 1 "needs /etc/hosts" unshare -m bash -c 'cp -a /etc "$1/etc" &&
  rm "$1/etc/hosts" && mount --bind "$1/etc" /etc && exec bash "$2/run-demo.sh" --check' \
  check "$work" "$demoDir"
# A chroot whose root is a plain folder, not a mount point, as mmdebstrap or debootstrap leave:
# there unshare cannot make the root private.
root=$work/root
mkdir -p "$root"/{usr,etc,dev,tmp,demo}
for link in bin lib lib64 sbin; do [[ -L /$link ]] && ln -s "usr/$link" "$root/$link"; done
expect "chroot" 1 "needs a private mount namespace" unshare -m bash -c 'root=$1
  for dir in usr etc dev; do mount --rbind "/$dir" "$root/$dir" || exit 9; done
  mount --bind "$2" "$root/demo" && exec chroot "$root" bash /demo/run-demo.sh --check' \
  check "$root" "$demoDir"

((failures == 0)) && echo "all passed" || echo "$failures failed"
((failures == 0))
