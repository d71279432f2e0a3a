#!/usr/bin/env bash
# Packages our make targets install start no service, leave none enabled and remove none,
# whatever stops the install: a throw-away package that, like knot's and unbound's, enables and
# starts its service in its postinst (through invoke-rc.d and deb-systemd-invoke, and also
# through service and systemctl), and that depends on another such package which apt finds in a
# repository of the check's own, is installed through packaging/install-missing.sh, once to the
# end from a checkout mounted noexec, and once for each of SIGKILL, SIGINT, SIGTERM and SIGHUP
# sent to the install's process group inside its postinst, then finished by the next run of
# another target. No start may have done anything, both services must be disabled afterwards
# (systemd's links and the init scripts'), dpkg must have nothing left to do, and the machine's
# policy-rc.d must be as before. A process a postinst leaves behind, holding the install's
# output, does not hold the install. An install stopped before dpkg began leaves alone a service
# its plan named that the user installed since. Refused, in one line each: a package that
# conflicts with an installed one (both left as they were), an upgrade of the programs that
# start services, a Debian release we do not build on, a lock that cannot be opened. A dpkg at
# work is waited for, not taken for an interrupted one; without a mount namespace, a package is
# installed only where nothing can start its service. knot and unbound must go through the
# same script. Every run reads the check's repository alone: apt reads no other list.
source "$(dirname "$0")/lib.sh"
[[ $(id -u) == 0 ]] || skip "needs root: the check installs a package"
dpkgLock
name=zonetrial-service-probe
dep=$name-dep
policy=/usr/sbin/policy-rc.d
policyState() { if [[ -e $policy ]]; then sha256sum <"$policy"; else echo absent; fi; }
policyBefore=$(policyState)

startedFile=$work/started
log=$work/postinst.log
records=/var/lib/zonetrial-make
# A package NAME with a service (a unit and an init script whose start is written down in
# $startedFile), a postinst as dh_installinit and dh_installsystemd make it, with the lines given
# after it, and a postrm; the control fields given are added. Built in the folder given, with
# the init script named last, which no link starts, if one is.
makePackage() { # name "control lines" "postinst lines" [folder [unlinked]]
  local root=$work/pkg-$1
  mkdir -p "$root/DEBIAN" "$root/lib/systemd/system" "$root/etc/init.d"
  [[ -z ${5:-} ]] || printf '#!/bin/sh\nexit 0\n' >"$root/etc/init.d/$5"
  cat >"$root/DEBIAN/control" <<END
Package: $1
Version: ${packageVersion:-1}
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
  chmod 755 "$root/DEBIAN/postinst" "$root/DEBIAN/postrm" "$root"/etc/init.d/*
  dpkg-deb --root-owner-group -b "$root" "${4:-$work}/$1.deb" >/dev/null
}
# What the postinst saw: the helpers were the stand-ins, its boot links and unit were made, and
# the routes past invoke-rc.d were held too (systemctl's start answers yes where no systemd
# runs, whereas is-enabled is systemctl's own). Then a process it leaves behind, holding its
# output, and where the check stops the install.
makePackage "$name" "Depends: $dep" "
  for helper in invoke-rc.d deb-systemd-invoke service; do
    cmp -s \"\$(command -v \$helper)\" /bin/true && echo \"\$helper stood in for\" >>$log
  done
  ls /etc/rc2.d | grep -q \"^S..$name\\\$\" && echo 'rc links made' >>$log
  deb-systemd-helper --quiet is-enabled $name.service && echo 'unit enabled' >>$log
  service $name start || exit 1
  systemctl start $name.service && echo 'systemctl start held' >>$log
  echo \"systemctl is-enabled: \$(systemctl is-enabled $name.service 2>&1)\" >>$log
  sleep 45 &
  echo \$! >>$work/left
  [ ! -e $work/failOnce ] || { rm $work/failOnce; exit 1; }
  if [ -e $work/hold ]; then
    : >$work/inside
    while [ -e $work/hold ]; do sleep 0.1; done
  fi"
makePackage "$dep" "" "" "$work" "$name-cron"
# Two that cannot be installed together, and one without a service that holds dpkg's lock in its
# postinst while the check wants.
makePackage "$name-old" "Provides: $name-virtual" "
  while [ -e $work/holdOld ]; do : >$work/insideOld; sleep 0.1; done"
makePackage "$name-new" "Conflicts: $name-old" ""
probes=("$name" "$dep" "$name-old" "$name-new")
stopLeft() { [[ ! -s $work/left ]] || kill $(cat "$work/left") 2>/dev/null; rm -f "$work/left"; }

# The dependency comes from a repository of the check's own, which apt alone reads: apt's plan
# brings it in without the target naming it. A second one has a newer init-system-helpers (no
# file in it), which a package of that repository needs; no run installs from it.
mkdir -p "$work/repo" "$work/helpers"
cp "$work/$dep.deb" "$work/repo/"
packageVersion=99 makePackage init-system-helpers "" "" "$work/helpers"
makePackage "$name-helpers" "Depends: init-system-helpers (>= 99)" "" "$work/helpers"
for repo in repo helpers; do
  mkdir -p "$work/$repo-lists/partial" "$work/$repo-cache/archives/partial"
  (cd "$work/$repo" && dpkg-scanpackages . /dev/null 2>/dev/null >Packages)
  echo "deb [trusted=yes] copy:$work/$repo ./" >"$work/$repo.list"
done
aptOptions() { # repository
  echo "-oDir::Etc::SourceList=$work/$1.list -oDir::Etc::SourceParts=$work/none" \
    "-oDir::State::Lists=$work/$1-lists -oDir::Cache=$work/$1-cache"
}
read -ra repo <<<"$(aptOptions repo)"
read -ra helpersRepo <<<"$(aptOptions helpers)"
{ apt-get "${repo[@]}" update -qq && apt-get "${helpersRepo[@]}" update -qq; } >"$work/update.log" 2>&1 ||
  fail "the check's repositories: $(cat "$work/update.log")"

# A run of this check that was killed leaves its packages behind: they are ours to take away.
purgeProbes() { dpkg --purge "${probes[@]}" >/dev/null 2>&1; }
for probe in "${probes[@]}"; do
  if dpkg -s "$probe" >/dev/null 2>&1; then
    echo "$probe was left by an earlier run of this check: purged first"
    purgeProbes || { fail "dpkg --purge ${probes[*]}"; finish; }
  fi
done
cleanups+=("rm -f $work/hold $work/holdOld $work/holdApt $work/failOnce; stopLeft; purgeProbes")
installMissing() { # target argument...
  bash packaging/install-missing.sh "$1" "${repo[@]}" "${@:2}" >>"$work/install.log" 2>&1
}
# The run of another target, with nothing to install, that follows a stopped install: what it
# said goes in $next.
nextRun() {
  local before status=0
  before=$(wc -l <"$work/install.log")
  installMissing other-target dpkg || status=$?
  next=$(tail -n +$((before + 1)) "$work/install.log")
  return "$status"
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
  same "$1: dpkg has nothing left to do" "" "$(dpkg --audit)"
  same "$1: the machine's policy-rc.d is as before" "$policyBefore" "$(policyState)"
  local helper seen=""
  for helper in invoke-rc.d deb-systemd-invoke service systemctl; do
    cmp -s "$(type -P "$helper")" /bin/true && seen+=" $helper"
  done
  grep -qs "no unit is started" "$(type -P systemctl)" && seen+=" systemctl"
  [[ -z $seen ]] && pass "$1: the helpers are the machine's" ||
    fail "$1: a stand-in is seen outside the install:$seen"
  noRecord "$1"
}
# No record is left, and the records' folder is gone, unless a run of another checkout's make
# holds its lock now.
noRecord() { # how
  if compgen -G "$records/installing.*" >/dev/null; then
    fail "$1: a record is left: $(ls -la "$records")"
  elif [[ -e $records ]] && ! { [[ -e $records/lock ]] && ! flock -n "$records/lock" true; }; then
    fail "$1: the records' folder is left: $(ls -la "$records")"
  else
    pass "$1: no record is left"
  fi
}
# dpkg's state of both packages and their boot links, as a line of the closing table.
stateOf() {
  echo "$(dpkg-query -W -f='${Package} ${db:Status-Status}; ' "$name" "$dep" 2>/dev/null)links:" \
    "$(ls /etc/rc[2-5].d | grep -c "^S..$name")"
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
# To the end, dpkg's output straight in the install's (no terminal of apt's between them), which
# the process the postinst leaves behind holds for 45 s.
step=$SECONDS
if withOldNamesPlanted timeout 300 bash packaging/install-missing.sh services-check "${repo[@]}" \
  -oDpkg::Use-Pty=0 "$work/$name.deb" >>"$work/install.log" 2>&1; then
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
  kill -0 $(cat "$work/left") 2>/dev/null && ((SECONDS - step < 30)) &&
    pass "a process the postinst left holding the output did not hold the install ($((SECONDS - step)) s)" ||
    fail "the install took $((SECONDS - step)) s, its postinst's process $(cat "$work/left")"
  # The service works: it is the stand-in that kept it from starting.
  "/etc/init.d/$name" start && [[ $(cat "$startedFile" 2>/dev/null) == "init.d $name" ]] &&
    pass "started by hand, the service runs" || fail "the service does not run even by hand"
else
  fail "install-missing.sh: $(tail -n 5 "$work/install.log")"
fi
stopLeft
purgeProbes || fail "dpkg --purge"
rm -f "$startedFile" "$log"

# Stopped inside the postinst by a signal to the install's process group, or by the postinst's
# failure, when the dependency is set up, the unit enabled and its start asked for: the next
# run, of a target that installs nothing, at once, as a user would run it, finishes the install,
# its own postinst's process left behind not holding it, and names the units it disables. The
# install takes SIGINT as from a terminal, not ignoring it as a job started in the background
# does.
table=()
for how in SIGKILL SIGINT SIGTERM SIGHUP "a failed postinst"; do
  if [[ $how == SIG* ]]; then
    : >"$work/hold"
    rm -f "$work/inside"
    env --default-signal=INT,QUIT setsid bash packaging/install-missing.sh services-check \
      "${repo[@]}" "$work/$name.deb" >>"$work/install.log" 2>&1 &
    group=$!
    disown
    for ((i = 0; i < 600; i++)); do [[ -e $work/inside ]] && break; sleep 0.1; done
    if [[ ! -e $work/inside ]]; then
      fail "$how: the postinst was never reached: $(tail -n 5 "$work/install.log")"
      pkill -KILL -s "$group"
      continue
    fi
    kill -s "${how#SIG}" -- "-$group"
    rm -f "$work/hold"
    sleep 0.2
  else
    : >"$work/failOnce"
    ! installMissing services-check "$work/$name.deb" || fail "$how: the install succeeded"
  fi
  after=$(stateOf)
  step=$SECONDS
  if nextRun; then
    [[ $next == *"other-target: finished an install that was interrupted"*" $name.service"* &&
      $next == *" $dep.service"* ]] &&
      pass "$how: the next run says it finished the interrupted install and names both units" ||
      fail "$how: the next run says: $next"
    ((SECONDS - step < 30)) && pass "$how: the next run took $((SECONDS - step)) s" ||
      fail "$how: the next run took $((SECONDS - step)) s"
    expectInstalled "$how, then the next run"
  else
    fail "$how: the next run: $next"
  fi
  table+=("| $how | $after | $(stateOf) |")
  [[ $how != SIG* ]] || pkill -KILL -s "$group"
  stopLeft
  purgeProbes || fail "dpkg --purge"
  rm -f "$startedFile" "$log"
done
echo "  stopped by | after that | after the next run"
printf '  %s\n' "${table[@]}"

# Stopped before dpkg began (apt waits in a hook of its own): the user then installs the
# dependency, its service enabled; the next run finishes the install, and leaves that service
# as the user has it.
: >"$work/holdApt"
setsid bash packaging/install-missing.sh services-check "${repo[@]}" \
  "-oDPkg::Pre-Invoke::=touch $work/beforeDpkg; while [ -e $work/holdApt ]; do sleep 0.1; done" \
  "$work/$name.deb" >>"$work/install.log" 2>&1 &
group=$!
disown
for ((i = 0; i < 600; i++)); do [[ -e $work/beforeDpkg ]] && break; sleep 0.1; done
pkill -KILL -s "$group"
rm -f "$work/holdApt"
unshare -m sh -c "mount --bind /bin/true \$(command -v invoke-rc.d) && dpkg -i $work/$dep.deb" \
  >"$work/dpkg-dep.log" 2>&1 || fail "dpkg -i $dep: $(tail -n 3 "$work/dpkg-dep.log")"
if nextRun; then
  [[ $next == *"other-target: finished an install that was interrupted"*"it had brought no service" ]] &&
    pass "stopped before dpkg began: the next run finishes it, disabling nothing" ||
    fail "stopped before dpkg began: $next"
  [[ -n $(ls /etc/rc[2-5].d | grep "^S..$dep\$") ]] &&
    pass "a service the user installed since is left enabled" || fail "the user's service was disabled"
  noRecord "stopped before dpkg began"
else
  fail "the next run: $next"
fi
stopLeft
purgeProbes
rm -f "$startedFile" "$log"

# A package that conflicts with an installed one: refused in one line, apt's own, and both are
# left as they were.
dpkg -i "$work/$name-old.deb" >/dev/null 2>&1 || fail "dpkg -i $name-old"
if installMissing conflict-check "$work/$name-new.deb"; then
  fail "a package that conflicts with an installed one was installed"
else
  grep -q "says: The following packages will be REMOVED: $name-old; nothing was installed or removed" \
    "$work/install.log" && pass "the conflict is refused in one line, with apt's own words" ||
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
installMissing lock-check "$work/$dep.deb" &
waiter=$!
for ((i = 0; i < 600; i++)); do grep -q "lock-check: waiting for" "$work/install.log" && break; sleep 0.1; done
sleep 1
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

# An upgrade of the package that brings invoke-rc.d is refused in one line that says what to
# upgrade first (apt only simulates here, whatever the script does).
if installMissing helpers-check "${helpersRepo[@]}" -s "$work/helpers/$name-helpers.deb"; then
  fail "a plan that upgrades init-system-helpers was not refused"
else
  grep -q "helpers-check: .*upgrade these first: apt-get install init-system-helpers$" "$work/install.log" &&
    pass "a plan that upgrades the helpers is refused in one line" ||
    fail "the helpers' upgrade: $(tail -n 3 "$work/install.log")"
fi
[[ $(dpkg-query -W -f='${Version}' init-system-helpers) != 99 ]] || fail "init-system-helpers 99 is installed"

# A lock that cannot be opened (a folder at its name, a read-only /var) stops the install in
# one line at once; a Debian release we do not build on is said before anything is fetched.
# Each in a mount namespace of its own, the records' folder a fresh one there.
made=""
[[ -e $records ]] || { mkdir -m 755 "$records" && made=yes; }
for how in "lock is a folder:mkdir \$1/lock" "read-only:mount -o remount,ro \$1" \
  "Debian 11:printf 'ID=debian\\nVERSION_ID=\"11\"\\n' >$work/os-release && mount --bind $work/os-release /etc/os-release"; do
  timeout 20 unshare -m bash -c "mount -t tmpfs -o mode=755 zonetrial-check \$1 && ${how#*:} &&
    exec bash packaging/install-missing.sh refuse-check \"\${@:2}\"" check "$records" \
    "${repo[@]}" "$work/$dep.deb" >"$work/refused.log" 2>&1
  status=$?
  case $how in
  Debian*) want="refuse-check: this is Debian 11, and zonetrial builds on Debian 12 and 13 only" ;;
  read-only*) want="refuse-check: cannot make $records/lock: Read-only file system" ;;
  *) want="refuse-check: cannot make $records/lock: Is a directory" ;;
  esac
  [[ $status == 1 && $(wc -l <"$work/refused.log") == 1 ]] && grep -q "$want" "$work/refused.log" &&
    pass "${how%%:*}: refused at once in one line" ||
    fail "${how%%:*} (status $status): $(head -n 3 "$work/refused.log")"
done
[[ -z $made ]] || rmdir "$records" 2>/dev/null

# Where no mount namespace can be made (a chroot, say): with no runlevel and no systemd, as in a
# chroot, invoke-rc.d and deb-systemd-invoke start nothing, and a package whose service they
# alone would start is installed, nothing started; one whose postinst calls service is refused
# in one line that says what to do. systemctl does not run there, as in a minimal root: the
# services are disabled without it, the dependency's init script that no link starts, before
# the other, no stop to it.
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
    ! systemctl=$(type -P systemctl) || { : >"$work/nosystemctl" && mount --bind "$work/nosystemctl" "$systemctl"; } || exit 1
    PATH=$work/nonamespace:$PATH exec "$@"' chroot "$work" "$@"
}
if asInAChroot bash packaging/install-missing.sh no-namespace "${repo[@]}" "$work/$dep.deb" >>"$work/install.log" 2>&1; then
  grep -q "no-namespace: no service can start here (no init system runs; a chroot?)" \
    "$work/install.log" && pass "without a mount namespace or a runlevel, said in one line and installed" ||
    fail "without a mount namespace: $(tail -n 3 "$work/install.log")"
  [[ ! -e $startedFile ]] && pass "without a mount namespace: nothing started" ||
    fail "without a mount namespace, a service started: $(cat "$startedFile")"
  expectDisabled "without a mount namespace" "$dep"
  same "without a mount namespace: apt's Need to get said once" 1 \
    "$(sed -n '/^make no-namespace installs/,$p' "$work/install.log" | grep -c '^Need to get')"
else
  fail "without a mount namespace, a package started by invoke-rc.d alone: $(tail -n 3 "$work/install.log")"
fi
if asInAChroot bash packaging/install-missing.sh no-namespace "${repo[@]}" "$work/$name.deb" >>"$work/install.log" 2>&1; then
  fail "without a mount namespace, a package whose postinst calls service was installed"
else
  grep -q "$name would start their services here.*apt-get install $name" "$work/install.log" &&
    pass "without a mount namespace, a package whose postinst calls service is refused in one line" ||
    fail "without a mount namespace: $(tail -n 3 "$work/install.log")"
fi
dpkg -s "$name" >/dev/null 2>&1 && fail "the refused package is installed"
stopLeft
purgeProbes
rm -f "$startedFile"

# The test servers go through the same script as every package make installs.
for server in knot unbound; do
  make -s -n -C "$top" deps | grep -E "^bash packaging/install-missing\.sh .*\b$server\b" >/dev/null &&
    pass "make deps installs $server through install-missing.sh" ||
    fail "make deps does not install $server through install-missing.sh"
done
finish
