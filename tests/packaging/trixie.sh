#!/usr/bin/env bash
# The user's path on Debian 13, end to end, in a minimal Debian 13 root (minimalRoot of lib.sh):
# the README's Quick start as written (make and git, a clone of this checkout's HEAD, make run,
# whose demo ranks its three servers in order), a second make run, which runs no apt command
# and prints no install line, then HEAD's package of make dist (artifacts.sh), built on this
# machine, installed there with apt, run against a dnsmasq on loopback, and removed.
#
# The first make run reaches Debian's mirror and binds the demo's loopback addresses: it holds
# the loopback lock. The second make run and the package's run are in a network namespace of
# their own, with loopback alone; the package's install fetches what it recommends from the
# mirror. The packages the root fetches are kept in .make/debs/trixie/ for the next run.
source "$(dirname "$0")/lib.sh"

[[ $(id -u) == 0 ]] || skip "needs root: mmdebstrap, chroot and the demo's port 53"
inGit || skip "clones the checkout, which this tree is not"
command -v mmdebstrap >/dev/null || { fail "mmdebstrap is not installed"; finish; }

release=trixie # Debian 13
root=$work/root
debs=$(debsFolder "$release")
server=127.74.0.1
# Whatever ends the check, nothing stays mounted in the root before the folder is removed.
unmountRoot() {
  local point
  for point in $(awk -v root="$root" 'index($5, root) == 1 { print $5 }' /proc/self/mountinfo |
    sort -r); do
    umount -l "$point"
  done
}
cleanups+=("unmountRoot")

# Runs a shell command in the root as its root user would, in a mount namespace of the
# command's own: the root's folder a mount point, as / is on a machine, a few devices and
# terminals of its own, /proc, an empty /run, the kept packages as apt's cache and this checkout, read-only, at /mnt/checkout.
# "offline": in a network namespace of its own, with loopback alone; "noapt": offline, and
# apt-get, apt and apt-cache replaced by a stand-in that records its call in /root/apt-called.
inRoot() { # shared|offline|noapt command
  local net=()
  [[ $1 == shared ]] || net=(unshare --net)
  "${net[@]}" unshare --mount --propagation private -- bash -c '
    set -e
    root=$1 debs=$2 top=$3 net=$4 recorder=$5
    shift 5
    [[ $net == shared ]] || ip link set lo up
    mount --bind "$root" "$root"
    mount -t tmpfs -o mode=755 devices "$root/dev"
    for node in null zero full random urandom tty; do
      touch "$root/dev/$node" && mount --bind "/dev/$node" "$root/dev/$node"
    done
    mkdir "$root/dev/shm" "$root/dev/pts" && mount -t tmpfs shm "$root/dev/shm"
    # apt logs what dpkg prints through a terminal of its own.
    mount -t devpts -o newinstance,ptmxmode=0666 pts "$root/dev/pts"
    ln -s pts/ptmx "$root/dev/ptmx" && ln -s /proc/self/fd "$root/dev/fd"
    mount -t proc proc "$root/proc"
    mount -t tmpfs run "$root/run"
    mount --bind "$debs" "$root/var/cache/apt/archives"
    mkdir -p "$root/mnt/checkout" && mount --bind -o ro "$top" "$root/mnt/checkout"
    if [[ $net == noapt ]]; then
      for tool in apt-get apt apt-cache; do mount --bind "$recorder" "$root/usr/bin/$tool"; done
    fi
    exec chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
      HOME=/root TERM=dumb LANG=C.UTF-8 bash -c "cd /root || exit 1; $1"' \
    inRoot "$root" "$debs" "$top" "$1" "$work/apt-recorder" "$2"
}
printf '#!/bin/sh\necho "$0 $*" >>/root/apt-called\nexit 1\n' >"$work/apt-recorder"
chmod 755 "$work/apt-recorder"

# The demo's ranking in a make run's output: its result rows' addresses in order.
ranking() { sed -nE 's/^[0-9]+\. (127\.60\.9\.[0-9]+): .*/\1/p' "$1" | paste -sd ' ' -; }
demoOrder="127.60.9.11 127.60.9.12 127.60.9.13"

step=$SECONDS
if ! minimalRoot "$release" "$root" >"$work/mmdebstrap.log" 2>&1; then
  fail "mmdebstrap: $(tail -n 5 "$work/mmdebstrap.log")"
  finish
fi
pass "a minimal Debian 13 root in $((SECONDS - step))s ($(du -sm "$root" | cut -f1) MB)"

# The Quick start's commands, but make test, with this checkout for the repository.
quickStart=$(sed -n '/^## Quick start/,/^## /p' README.md | sed -n '/^```sh$/,/^```$/p' |
  sed -E '/^```/d; s/ +#.*$//; /^make test$/d; s|<repository-url>|/mnt/checkout|')
mapfile -t lines <<<"$quickStart"
if [[ ${#lines[@]} != 3 || ${lines[2]} != "make run" ]]; then
  fail "the README's Quick start is not the three commands this check runs: $quickStart"
  finish
fi

step=$SECONDS
inRoot shared "${lines[0]}" >"$work/first.log" 2>&1
status=$?
installed=$(grep -oE '^[0-9]+ upgraded, [0-9]+ newly installed' "$work/first.log")
fetched=$(grep -oE '^Need to get [^ ]+ [kMG]?B' "$work/first.log")
[[ $status == 0 ]] && pass "\"${lines[0]}\": ${installed:-?} (${fetched:-?}), $((SECONDS - step))s" ||
  fail "\"${lines[0]}\" (status $status): $(tail -n 5 "$work/first.log")"

# The first make run: its install, its build, and the demo on the machine's loopback.
step=$SECONDS
(
  loopbackLock
  # The lock gives the check the suites' priority; this subshell, which runs the demo, too.
  renice -n 0 -p "$BASHPID" >/dev/null 2>&1
  inRoot shared "${lines[1]} && ${lines[2]}"
) >"$work/run1.log" 2>&1
status=$?
grep -vE '^(Get|Setting up|Selecting|Preparing|Unpacking)|Progress:' "$work/run1.log" |
  tail -n 12 | sed 's/^/  /'
install=$(grep -m 1 '^make run installs' "$work/run1.log")
if [[ $status == 0 && $(ranking "$work/run1.log") == "$demoOrder" ]]; then
  pass "the first make run ranks the demo in order in $((SECONDS - step))s: ${install:-no install}"
else
  fail "the first make run (status $status) ranked: $(ranking "$work/run1.log")"
  finish
fi

# The second, with no way to the mirror and apt's commands replaced by the recorder.
inRoot noapt "renice -n 0 -p \$\$ >/dev/null; cd zonetrial && make run" >"$work/run2.log" 2>&1
status=$?
if [[ $status == 0 && $(ranking "$work/run2.log") == "$demoOrder" ]]; then
  pass "a second make run ranks the demo in order"
else
  fail "the second make run (status $status) ranked: $(ranking "$work/run2.log"); $(tail -n 5 "$work/run2.log")"
fi
if [[ -s $root/root/apt-called ]]; then
  fail "the second make run ran apt: $(paste -sd ';' "$root/root/apt-called")"
else
  pass "the second make run runs no apt command"
fi
if grep -E 'install|updating|apt' "$work/run2.log" >"$work/installs"; then
  fail "the second make run speaks of an install: $(head -n 3 "$work/installs")"
else
  pass "the second make run prints no install line"
fi

# The package built on this machine, as the README has users install it, run and removed. It
# comes from the artifacts check, which make test runs beside this one, and is waited for. Only
# HEAD's: artifacts.sh writes the commit it built last, and SHA256SUMS, which the copy taken must
# match (one commit always gives the same bytes).
commit=$(git rev-parse HEAD)
while [[ $(cat "$artifacts/commit" 2>/dev/null) != "$commit" ]] &&
  pgrep -f "packaging/artifacts\.sh $build\$" >/dev/null; do
  sleep 5
done
needArtifacts
cp "$artifacts/$deb" "$root/root/"
built=$(cat "$artifacts/commit" 2>/dev/null)
listed=$(awk -v deb="$deb" '$2 == deb || $2 == "*" deb { print $1 }' "$artifacts/SHA256SUMS" 2>/dev/null)
if [[ $built != "$commit" ]]; then
  fail "$artifacts/$deb is of ${built:-no known commit}, not of HEAD ($commit): run ctest -R 'packaging-(artifacts|trixie)'"
  finish
elif [[ -z $listed || $(sha256sum <"$root/root/$deb" | cut -d' ' -f1) != "$listed" ]]; then
  fail "$artifacts/$deb is not the one SHA256SUMS lists for HEAD ($commit)"
  finish
fi
pass "the package is HEAD's ($commit), as SHA256SUMS lists it"
# Installed with what it recommends (bash-completion), from the mirror; run with loopback alone.
inRoot shared "apt-get install -y -q ./$deb 2>&1 | grep -E '^(Setting up|E:)'
  echo installed: \$(command -v zonetrial) \$(dpkg-query -W -f='\${Version}' zonetrial)" \
  >"$work/deb.log" 2>&1
inRoot offline "
  dnsmasq -k --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \\
    --listen-address=$server --port=53 --address=/bench.test/192.0.2.1 --user=root &
  sleep 0.5
  zonetrial -count 20 -delay 5ms -domain bench.test $server 2>&1 | tail -n 3
  kill \$!
  apt-get remove -y -q zonetrial 2>&1 | grep -E '^(Removing|E:)'
  echo after removal: \$(command -v zonetrial || echo no zonetrial)" >>"$work/deb.log" 2>&1
sed 's/^/  /' "$work/deb.log"
if grep -qx "installed: /usr/bin/zonetrial $debVersion" "$work/deb.log"; then
  pass "apt installs $deb in the Debian 13 root"
  grep -qE "^1\. $server: [0-9.]+ ms \(fastest\)$" "$work/deb.log" &&
    ! grep -q 'error' "$work/deb.log" &&
    pass "the package's zonetrial answers against dnsmasq on loopback there" ||
    fail "the package's zonetrial gave no clean result"
  grep -qx "after removal: no zonetrial" "$work/deb.log" && pass "apt remove removes it" ||
    fail "zonetrial is still there after apt remove"
else
  fail "apt did not install $deb"
fi
finish
