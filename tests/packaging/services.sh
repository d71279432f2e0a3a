#!/usr/bin/env bash
# Packages our make targets install start no service and leave none enabled, even when the
# install is killed: a throw-away package that, like knot's and unbound's, enables and starts its
# service in its postinst is installed through packaging/install-missing.sh, once to the end and
# once killed (SIGKILL, the whole session) inside its postinst, then finished by the next run of
# another target. Its start must have done nothing, its service must be disabled afterwards
# (systemd's links and the init script's), and the machine's policy-rc.d, or its absence, must
# be as before. A policy-rc.d left by an earlier version of the script is put back. knot and
# unbound must go through the same script.
source "$(dirname "$0")/lib.sh"

[[ $(id -u) == 0 ]] || skip "needs root: the check installs a package"
dpkgLock
name=zonetrial-service-probe
policy=/usr/sbin/policy-rc.d
policyState() { if [[ -e $policy ]]; then sha256sum <"$policy"; else echo absent; fi; }
policyBefore=$(policyState)

root=$work/pkg
log=$work/postinst.log
startedFile=$work/started
mkdir -p "$root/DEBIAN" "$root/lib/systemd/system" "$root/etc/init.d"
cat >"$root/DEBIAN/control" <<END
Package: $name
Version: 1
Architecture: all
Maintainer: The zonetrial authors <zonetrial@example.org>
Description: a service that must not start (zonetrial's packaging check)
END
cat >"$root/lib/systemd/system/$name.service" <<END
[Unit]
Description=zonetrial's packaging check
[Service]
Type=oneshot
ExecStart=/bin/sh -c 'echo systemd >>$startedFile'
[Install]
WantedBy=multi-user.target
END
cat >"$root/etc/init.d/$name" <<END
#!/bin/sh
### BEGIN INIT INFO
# Provides:          $name
# Required-Start:
# Required-Stop:
# Default-Start:     2 3 4 5
# Default-Stop:      0 1 6
# Short-Description: zonetrial's packaging check
### END INIT INFO
[ "\$1" = start ] && echo init.d >>$startedFile
exit 0
END
# What dh_installinit and dh_installsystemd put in a postinst and a postrm, with a log of what
# the postinst saw.
cat >"$root/DEBIAN/postinst" <<END
#!/bin/sh
set -e
if [ "\$1" = configure ]; then
  for helper in invoke-rc.d deb-systemd-invoke; do
    grep -q "Stands in for invoke-rc.d" "\$(command -v \$helper)" && echo "\$helper stood in for" >>$log
  done
  update-rc.d $name defaults >/dev/null
  ls /etc/rc2.d | grep -q "^S..$name\$" && echo "rc links made" >>$log
  invoke-rc.d $name start || exit 1
  deb-systemd-helper enable $name.service >/dev/null || true
  deb-systemd-helper --quiet is-enabled $name.service && echo "unit enabled" >>$log
  if [ -d /run/systemd/system ]; then
    systemctl --system daemon-reload >/dev/null || true
    deb-systemd-invoke start $name.service >/dev/null || true
  fi
  # Where the check kills the install.
  if [ -e $work/hold ]; then
    : >$work/inside
    while [ -e $work/hold ]; do sleep 0.1; done
  fi
fi
exit 0
END
cat >"$root/DEBIAN/postrm" <<END
#!/bin/sh
set -e
if [ "\$1" = purge ]; then
  deb-systemd-helper purge $name.service >/dev/null || true
  update-rc.d $name remove >/dev/null
fi
exit 0
END
chmod 755 "$root/DEBIAN/postinst" "$root/DEBIAN/postrm" "$root/etc/init.d/$name"
dpkg-deb --root-owner-group -b "$root" "$work/$name.deb" >/dev/null

# A run of this check that was killed leaves its package behind: it is ours to take away.
if dpkg -s "$name" >/dev/null 2>&1; then
  echo "$name was left by an earlier run of this check: purged first"
  dpkg --purge "$name" >/dev/null 2>&1 || { fail "dpkg --purge $name"; finish; }
fi
cleanups+=("dpkg --purge $name >/dev/null 2>&1")
installMissing() { # target package...
  bash packaging/install-missing.sh "$@" >>"$work/install.log" 2>&1
}
# The service's state once installed, and the machine's policy, as the check expects them.
expectInstalled() { # how
  [[ ! -e $startedFile ]] && pass "$1: the service did not start" ||
    fail "$1: the service started: $(cat "$startedFile")"
  wants=/etc/systemd/system/multi-user.target.wants/$name.service
  [[ -L $wants ]] && fail "$1: the unit is left enabled ($wants)" || pass "$1: the unit is left disabled"
  links=$(ls /etc/rc[2-5].d | grep "^S..$name\$")
  [[ -z $links ]] && pass "$1: no init script link starts it at boot" || fail "$1: boot links: $links"
  if [[ -d /run/systemd/system ]]; then
    same "$1: systemctl is-active" inactive "$(systemctl is-active "$name.service")"
  fi
  same "$1: dpkg's state" "install ok installed" "$(dpkg-query -W -f='${Status}' "$name" 2>&1)"
  same "$1: the machine's policy-rc.d is as before" "$policyBefore" "$(policyState)"
  grep -q "Stands in for" /usr/sbin/invoke-rc.d /usr/bin/deb-systemd-invoke &&
    fail "$1: the stand-in is seen outside the install" || pass "$1: the helpers are the machine's"
}

# The names in /tmp and /run that earlier versions used, planted as FIFOs (opening one blocks)
# and as another user's files, in a /tmp and a /run of the install's own: it opens none of them.
# The check's folder and the checkout, which may both be in /tmp, are seen where they were.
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
    for name in /tmp/zonetrial-slot.0 /tmp/zonetrial-slot.1 /tmp/zonetrial-loopback.lock \
      /tmp/zonetrial-packaging.lock /run/zonetrial-install.lock; do
      mkfifo -m 666 "$name"
    done
    echo planted >/run/zonetrial-apt-lists && chown nobody /run/zonetrial-apt-lists
    exec "$@"' planted "$work" "$top" "$@"
}
if withOldNamesPlanted timeout 300 bash packaging/install-missing.sh services-check \
  "$work/$name.deb" >>"$work/install.log" 2>&1; then
  pass "installed through install-missing.sh: $(grep -m 1 'installs' "$work/install.log")"
  same "what the postinst saw" "invoke-rc.d stood in for
deb-systemd-invoke stood in for
rc links made
unit enabled" "$(cat "$log" 2>/dev/null)"
  expectInstalled "installed"
  # The service works: it is the stand-in that kept it from starting.
  "/etc/init.d/$name" start && [[ $(cat "$startedFile" 2>/dev/null) == init.d ]] &&
    pass "started by hand, the service runs" || fail "the service does not run even by hand"
else
  fail "install-missing.sh: $(tail -n 5 "$work/install.log")"
fi
dpkg --purge "$name" >/dev/null 2>&1 || fail "dpkg --purge $name"
rm -f "$startedFile" "$log"

# Killed inside the postinst, when the unit is enabled and its start was asked for: the next run,
# of a target that installs nothing, finishes the install first.
: >"$work/hold"
setsid bash packaging/install-missing.sh services-check "$work/$name.deb" >>"$work/install.log" 2>&1 &
session=$!
disown
for ((i = 0; i < 600; i++)); do [[ -e $work/inside ]] && break; sleep 0.1; done
if [[ -e $work/inside ]]; then
  pkill -KILL -s "$session"
  while kill -0 "$session" 2>/dev/null; do sleep 0.1; done
  rm -f "$work/hold"
  same "killed: dpkg's state" "install ok half-configured" "$(dpkg-query -W -f='${Status}' "$name")"
  same "killed: the machine's policy-rc.d is as before" "$policyBefore" "$(policyState)"
  if installMissing other-target dpkg; then
    grep -q "finishing an install that was interrupted: $name" "$work/install.log" &&
      pass "the next run says it finishes the interrupted install" ||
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
dpkg --purge "$name" >/dev/null 2>&1 && cleanups=() || fail "dpkg --purge $name"

# Where no mount namespace can be made (a chroot, say), a package that brings a service is not
# installed, and the one line says what to do.
mkdir -p "$work/nonamespace"
printf '#!/bin/sh\necho "unshare: cannot change root filesystem propagation" >&2\nexit 1\n' \
  >"$work/nonamespace/unshare"
chmod 755 "$work/nonamespace/unshare"
if PATH=$work/nonamespace:$PATH installMissing no-namespace "$work/$name.deb"; then
  fail "without a mount namespace, a package with a service was installed"
else
  grep -q "$name would start their services here.*apt-get install $name" "$work/install.log" &&
    pass "without a mount namespace, a package with a service is refused in one line" ||
    fail "without a mount namespace: $(tail -n 3 "$work/install.log")"
fi
dpkg -s "$name" >/dev/null 2>&1 && fail "the refused package is installed" && dpkg --purge "$name" >/dev/null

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
