#!/usr/bin/env bash
# Packages our make targets install start no service, leave none enabled and remove none, even
# when the install is killed: a throw-away package that, like knot's and unbound's, enables and
# starts its service in its postinst (through invoke-rc.d and deb-systemd-invoke, and also
# through service and systemctl), and that depends on another such package which apt finds in a
# repository of the check's own, is installed through packaging/install-missing.sh from a
# checkout mounted noexec, once to the end and once killed (SIGKILL, the whole session) inside
# its postinst, then finished by the next run of another target. No start may have done
# anything, both services must be disabled afterwards (systemd's links and the init scripts'),
# and the machine's policy-rc.d, or its absence, must be as before. A package that conflicts
# with an installed one is refused, both left as they were; a dpkg at work is waited for, not
# taken for an interrupted one; without a mount namespace, a package is installed only where
# nothing can start its service. A policy-rc.d left by an earlier version of the script is put
# back. knot and unbound must go through the same script.
source "$(dirname "$0")/lib.sh"
[[ $(id -u) == 0 ]] || skip "needs root: the check installs a package"
dpkgLock
name=zonetrial-service-probe
policy=/usr/sbin/policy-rc.d
policyState() { if [[ -e $policy ]]; then sha256sum <"$policy"; else echo absent; fi; }
policyBefore=$(policyState)

startedFile=$work/started
log=$work/postinst.log
records=/var/lib/zonetrial-make
# A package NAME with a service (a unit and an init script whose start is written down in
# $startedFile), a postinst as dh_installinit and dh_installsystemd make it, with the lines given
# after it, and a postrm; the control fields given are added.
makePackage() { # name "control lines" "postinst lines"
  local root=$work/pkg-$1
  mkdir -p "$root/DEBIAN" "$root/lib/systemd/system" "$root/etc/init.d"
  cat >"$root/DEBIAN/control" <<END
Package: $1
Version: 1
Architecture: all
Maintainer: The zonetrial authors <zonetrial@example.org>
Description: a service that must not start (zonetrial's packaging check)
$2
END
  sed -i '/^$/d' "$root/DEBIAN/control"
  cat >"$root/lib/systemd/system/$1.service" <<END
[Unit]
Description=zonetrial's packaging check
[Service]
Type=oneshot
ExecStart=/bin/sh -c 'echo systemd $1 >>$startedFile'
[Install]
WantedBy=multi-user.target
END
  cat >"$root/etc/init.d/$1" <<END
#!/bin/sh
### BEGIN INIT INFO
# Provides:          $1
# Required-Start:
# Required-Stop:
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: zonetrial's packaging check
### END INIT INFO
[ "\$1" = start ] && echo init.d $1 >>$startedFile
exit 0
END
  cat >"$root/DEBIAN/postinst" <<END
#!/bin/sh
set -e
if [ "\$1" = configure ]; then
  update-rc.d $1 defaults >/dev/null
  invoke-rc.d $1 start || exit 1
  deb-systemd-helper enable $1.service >/dev/null || true
  if [ -d /run/systemd/system ]; then
    systemctl --system daemon-reload >/dev/null || true
    deb-systemd-invoke start $1.service >/dev/null || true
  fi
$3
fi
exit 0
END
  cat >"$root/DEBIAN/postrm" <<END
#!/bin/sh
set -e
if [ "\$1" = purge ]; then
  deb-systemd-helper purge $1.service >/dev/null || true
  update-rc.d $1 remove >/dev/null
fi
exit 0
END
  chmod 755 "$root/DEBIAN/postinst" "$root/DEBIAN/postrm" "$root/etc/init.d/$1"
  dpkg-deb --root-owner-group -b "$root" "$work/$1.deb" >/dev/null
}
dep=$name-dep
# What the postinst saw: the helpers were the stand-ins, its boot links and unit were made, and
# the routes past invoke-rc.d were held too (systemctl's start answers yes where no systemd
# runs, whereas is-enabled is systemctl's own). Then where the check kills the install.
makePackage "$name" "Depends: $dep" "
  for helper in invoke-rc.d deb-systemd-invoke service; do
    cmp -s \"\$(command -v \$helper)\" /bin/true && echo \"\$helper stood in for\" >>$log
  done
  ls /etc/rc2.d | grep -q \"^S..$name\\\$\" && echo 'rc links made' >>$log
  deb-systemd-helper --quiet is-enabled $name.service && echo 'unit enabled' >>$log
  service $name start || exit 1
  systemctl start $name.service && echo 'systemctl start held' >>$log
  echo \"systemctl is-enabled: \$(systemctl is-enabled $name.service 2>&1)\" >>$log
  if [ -e $work/hold ]; then
    : >$work/inside
    while [ -e $work/hold ]; do sleep 0.1; done
  fi"
makePackage "$dep" "" ""
# Two that cannot be installed together, and one without a service that holds dpkg's lock in its
# postinst while the check wants.
makePackage "$name-old" "Provides: $name-virtual" "
  while [ -e $work/holdOld ]; do : >$work/insideOld; sleep 0.1; done"
makePackage "$name-new" "Conflicts: $name-old" ""
probes=("$name" "$dep" "$name-old" "$name-new")

# The dependency comes from a repository of the check's own, which apt alone reads: apt's plan
# brings it in without the target naming it.
mkdir -p "$work/repo" "$work/lists/partial" "$work/cache/archives/partial"
cp "$work/$dep.deb" "$work/repo/"
(cd "$work/repo" && dpkg-scanpackages . /dev/null 2>/dev/null >Packages)
echo "deb [trusted=yes] copy:$work/repo ./" >"$work/sources.list"
repo=("-oDir::Etc::SourceList=$work/sources.list" "-oDir::Etc::SourceParts=$work/none"
  "-oDir::State::Lists=$work/lists" "-oDir::Cache=$work/cache")
apt-get "${repo[@]}" update -qq >"$work/update.log" 2>&1 || fail "the check's repository: $(cat "$work/update.log")"

# A run of this check that was killed leaves its packages behind: they are ours to take away.
purgeProbes() { dpkg --purge "${probes[@]}" >/dev/null 2>&1; }
for probe in "${probes[@]}"; do
  if dpkg -s "$probe" >/dev/null 2>&1; then
    echo "$probe was left by an earlier run of this check: purged first"
    purgeProbes || { fail "dpkg --purge ${probes[*]}"; finish; }
  fi
done
cleanups+=("rm -f $work/hold $work/holdOld; purgeProbes")
installMissing() { # target package...
  bash packaging/install-missing.sh "$@" >>"$work/install.log" 2>&1
}
# A service's state once installed, and the machine's policy, as the check expects them.
expectDisabled() { # how package...
  local how=$1 package wants links
  shift
  for package in "$@"; do
    wants=/etc/systemd/system/multi-user.target.wants/$package.service
    [[ -L $wants ]] && fail "$how: $package's unit is left enabled ($wants)" ||
      pass "$how: $package's unit is left disabled"
    links=$(ls /etc/rc[2-5].d | grep "^S..$package\$")
    [[ -z $links ]] && pass "$how: no init script link starts $package at boot" ||
      fail "$how: $package's boot links: $links"
    if [[ -d /run/systemd/system ]]; then
      same "$how: systemctl is-active $package" inactive "$(systemctl is-active "$package.service")"
    fi
    same "$how: dpkg's state of $package" "install ok installed" \
      "$(dpkg-query -W -f='${Status}' "$package" 2>&1)"
  done
}
expectInstalled() { # how
  [[ ! -e $startedFile ]] && pass "$1: no service started" ||
    fail "$1: a service started: $(cat "$startedFile")"
  expectDisabled "$1" "$name" "$dep"
  same "$1: the machine's policy-rc.d is as before" "$policyBefore" "$(policyState)"
  local helper seen=""
  for helper in invoke-rc.d deb-systemd-invoke service systemctl; do
    cmp -s "$(type -P "$helper")" /bin/true && seen+=" $helper"
  done
  grep -qs "no unit is started" "$(type -P systemctl)" && seen+=" systemctl"
  [[ -z $seen ]] && pass "$1: the helpers are the machine's" ||
    fail "$1: a stand-in is seen outside the install:$seen"
  [[ ! -e $records ]] && pass "$1: no record is left" || fail "$1: left: $(ls -la "$records")"
}

# The names in /tmp and /run that earlier versions used, planted as FIFOs (opening one blocks)
# and as another user's files, in a /tmp and a /run of the install's own: it opens none of them.
# The check's folder and the checkout, which may both be in /tmp, are seen where they were; the
# checkout is mounted noexec, as a home or /tmp may be.
withOldNamesPlanted() {
  unshare -m bash -c '
    work=$1 top=$2
    shift 2
    mount -t tmpfs tmpfs /run && mkdir /run/tmp && mount --bind /tmp /run/tmp &&
      mount -t tmpfs tmpfs /tmp || exit 1
    for keep in "$work" "$top"; do
      [[ $keep == /tmp/* ]] || continue
      mkdir -p "$keep" && mount --bind "/run/tmp/${keep#/tmp/}" "$keep" || exit 1
    done
    mount --bind "$top" "$top" && mount -o remount,bind,noexec "$top" || exit 1
    for name in /tmp/zonetrial-slot.0 /tmp/zonetrial-slot.1 /tmp/zonetrial-loopback.lock \
      /tmp/zonetrial-packaging.lock /run/zonetrial-install.lock; do
      mkfifo -m 666 "$name"
    done
    echo planted >/run/zonetrial-apt-lists && chown nobody /run/zonetrial-apt-lists
    exec "$@"' planted "$work" "$top" "$@"
}
if withOldNamesPlanted timeout 300 bash packaging/install-missing.sh services-check "${repo[@]}" \
  "$work/$name.deb" >>"$work/install.log" 2>&1; then
  pass "installed through install-missing.sh from a noexec checkout: $(grep -m 1 'installs' "$work/install.log")"
  grep -q "installs $work/$name.deb: 2 package(s)" "$work/install.log" &&
    pass "apt's plan, the dependency with it, is counted" || fail "the count: $(grep installs "$work/install.log")"
  same "what the postinst saw" "invoke-rc.d stood in for
deb-systemd-invoke stood in for
service stood in for
rc links made
unit enabled
systemctl start held
systemctl is-enabled: enabled" "$(cat "$log" 2>/dev/null)"
  expectInstalled "installed"
  # The service works: it is the stand-in that kept it from starting.
  "/etc/init.d/$name" start && [[ $(cat "$startedFile" 2>/dev/null) == "init.d $name" ]] &&
    pass "started by hand, the service runs" || fail "the service does not run even by hand"
else
  fail "install-missing.sh: $(tail -n 5 "$work/install.log")"
fi
purgeProbes || fail "dpkg --purge"
rm -f "$startedFile" "$log"

# Killed inside the postinst, when the dependency is set up, the unit enabled and its start was
# asked for: the next run, of a target that installs nothing, finishes the install first.
: >"$work/hold"
setsid bash packaging/install-missing.sh services-check "${repo[@]}" "$work/$name.deb" \
  >>"$work/install.log" 2>&1 &
session=$!
disown
for ((i = 0; i < 1200; i++)); do [[ -e $work/inside ]] && break; sleep 0.1; done
if [[ -e $work/inside ]]; then
  pkill -KILL -s "$session"
  while kill -0 "$session" 2>/dev/null; do sleep 0.1; done
  rm -f "$work/hold"
  same "killed: dpkg's state" "install ok half-configured" "$(dpkg-query -W -f='${Status}' "$name")"
  same "killed: the machine's policy-rc.d is as before" "$policyBefore" "$(policyState)"
  if installMissing other-target dpkg; then
    grep -q "finishing an install that was interrupted: $dep $name\|finishing an install that was interrupted: $name $dep" "$work/install.log" &&
      pass "the next run says it finishes the interrupted install, dependency included" ||
      fail "the next run does not say so: $(tail -n 3 "$work/install.log")"
    expectInstalled "finished by the next run"
    same "dpkg has nothing left unfinished" "" "$(dpkg --audit)"
  else
    fail "the next run: $(tail -n 5 "$work/install.log")"
  fi
else
  fail "the postinst was never reached: $(tail -n 5 "$work/install.log")"
  pkill -KILL -s "$session"
fi
purgeProbes || fail "dpkg --purge"
rm -f "$startedFile" "$log"

# A package that conflicts with an installed one: refused in one line that names both, and both
# are left as they were.
dpkg -i "$work/$name-old.deb" >/dev/null 2>&1 || fail "dpkg -i $name-old"
if installMissing conflict-check "$work/$name-new.deb"; then
  fail "a package that conflicts with an installed one was installed"
else
  grep -q "would remove $name-old ($name-new conflicts with it); nothing was installed or removed" \
    "$work/install.log" && pass "the conflict is refused in one line, both named" ||
    fail "the conflict: $(tail -n 3 "$work/install.log")"
fi
same "the installed one is as it was" "install ok installed" "$(dpkg-query -W -f='${Status}' "$name-old" 2>&1)"
dpkg -s "$name-new" >/dev/null 2>&1 && fail "the conflicting package is installed" ||
  pass "the conflicting package is not installed"
# What an installed package provides counts as there: nothing is installed for it.
installMissing provides-check "$name-virtual" && ! grep -q "provides-check installs" "$work/install.log" &&
  pass "a name an installed package provides counts as installed" ||
  fail "a provided name: $(tail -n 3 "$work/install.log")"

# A dpkg at work (here one paused in a postinst, holding its lock, its records of changes under
# way in updates/) is waited for, not taken for an interrupted one.
dpkg --purge "$name-old" >/dev/null 2>&1
: >"$work/holdOld"
dpkg -i "$work/$name-old.deb" >"$work/dpkg-old.log" 2>&1 &
holder=$!
for ((i = 0; i < 600; i++)); do [[ -e $work/insideOld ]] && break; sleep 0.1; done
echo "  while dpkg is paused: $(ls /var/lib/dpkg/updates | wc -l) file(s) in /var/lib/dpkg/updates"
installMissing lock-check "$work/$dep.deb" &
waiter=$!
for ((i = 0; i < 600; i++)); do grep -q "lock-check: waiting for" "$work/install.log" && break; sleep 0.1; done
sleep 2
rm -f "$work/holdOld"
wait "$holder" || fail "dpkg -i $name-old: $(tail -n 3 "$work/dpkg-old.log")"
if wait "$waiter"; then
  grep -q "lock-check: waiting for dpkg (pid $holder)" "$work/install.log" &&
    pass "a dpkg at work is waited for, and named" || fail "not waited for: $(grep lock-check "$work/install.log")"
  grep -q "lock-check.*interrupted" "$work/install.log" && fail "a dpkg at work is called interrupted" ||
    pass "a dpkg at work is not called interrupted"
  same "installed once dpkg was done: $dep" "install ok installed" "$(dpkg-query -W -f='${Status}' "$dep" 2>&1)"
else
  fail "the run that waited: $(grep lock-check "$work/install.log" | tail -n 3)"
fi
[[ ! -e $startedFile ]] || fail "a service started: $(cat "$startedFile")"
purgeProbes
rm -f "$startedFile" "$work/insideOld"

# Where no mount namespace can be made (a chroot, say): with no runlevel and no systemd, as in a
# chroot, invoke-rc.d and deb-systemd-invoke start nothing, and a package whose service they
# alone would start is installed, nothing started; one whose postinst calls service is refused
# in one line that says what to do.
mkdir -p "$work/nonamespace"
printf '#!/bin/sh\necho "unshare: cannot change root filesystem propagation" >&2\nexit 1\n' \
  >"$work/nonamespace/unshare"
chmod 755 "$work/nonamespace/unshare"
asInAChroot() {
  unshare -m bash -c '
    work=$1
    shift
    [[ ! -d /run/systemd ]] || mount -t tmpfs tmpfs /run/systemd || exit 1
    [[ ! -e /run/utmp ]] || mount --bind /dev/null /run/utmp || exit 1
    PATH=$work/nonamespace:$PATH exec "$@"' chroot "$work" "$@"
}
if asInAChroot bash packaging/install-missing.sh no-namespace "$work/$dep.deb" >>"$work/install.log" 2>&1; then
  grep -q "no-namespace: no private mount namespace here (a chroot?), but no service can start" \
    "$work/install.log" && pass "without a mount namespace or a runlevel, said in one line and installed" ||
    fail "without a mount namespace: $(tail -n 3 "$work/install.log")"
  [[ ! -e $startedFile ]] && pass "without a mount namespace: nothing started" ||
    fail "without a mount namespace, a service started: $(cat "$startedFile")"
  expectDisabled "without a mount namespace" "$dep"
else
  fail "without a mount namespace, a package started by invoke-rc.d alone: $(tail -n 3 "$work/install.log")"
fi
if asInAChroot bash packaging/install-missing.sh no-namespace "$work/$name.deb" >>"$work/install.log" 2>&1; then
  fail "without a mount namespace, a package whose postinst calls service was installed"
else
  grep -q "$name would start their services here.*apt-get install $name" "$work/install.log" &&
    pass "without a mount namespace, a package whose postinst calls service is refused in one line" ||
    fail "without a mount namespace: $(tail -n 3 "$work/install.log")"
fi
dpkg -s "$name" >/dev/null 2>&1 && fail "the refused package is installed"
purgeProbes
rm -f "$startedFile"

# An earlier version of the script, killed, left its own policy-rc.d in place and the machine's
# aside; a second run stranded a copy of its own. The next run puts the machine's back.
saved=$work/policy-saved
[[ -e $policy ]] && cp -a "$policy" "$saved"
cleanups+=("rm -f $policy $policy.zonetrial.*; [[ -e $saved ]] && cp -a $saved $policy")
planted="#!/bin/sh
# zonetrial's make test is installing packages: no service starts.
exit 101"
if [[ -e $saved ]]; then
  cp -a "$saved" "$policy.zonetrial.aaaaaa"
  touch -d '-2 minutes' "$policy.zonetrial.aaaaaa"
fi
printf '%s\n' "$planted" >"$policy.zonetrial.bbbbbb"
printf '%s\n' "$planted" >"$policy"
if installMissing other-target dpkg; then
  grep -q "put back the machine's policy-rc.d" "$work/install.log" &&
    pass "the old policy-rc.d's repair is said" || fail "the repair is not said"
  same "the old policy-rc.d is repaired" "$policyBefore" "$(policyState)"
  same "no copy is left" "" "$(ls "$policy".zonetrial.* 2>/dev/null)"
else
  fail "the run after the old policy-rc.d: $(tail -n 5 "$work/install.log")"
fi
rm -f "$policy".zonetrial.*; [[ -e $saved ]] && cp -a "$saved" "$policy"
cleanups=()

# The test servers go through the same script as every package make installs.
for server in knot unbound; do
  make -s -n -C "$top" deps | grep -E "^bash packaging/install-missing\.sh .*\b$server\b" >/dev/null &&
    pass "make deps installs $server through install-missing.sh" ||
    fail "make deps does not install $server through install-missing.sh"
done
finish
