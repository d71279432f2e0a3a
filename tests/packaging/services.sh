#!/usr/bin/env bash
# Packages our make targets install start no service and leave none enabled: a throw-away
# package that, like knot's and unbound's, enables and starts its service in its postinst is
# installed through packaging/install-missing.sh, then removed. Its start must have been
# forbidden by the policy-rc.d in place during the install, its service must be disabled
# afterwards (systemd's links and the init script's), and the machine's own policy-rc.d, or
# its absence, must be as before. knot and unbound must go through the same script.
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
  grep -q 'is installing packages' $policy && echo "our policy-rc.d" >>$log
  update-rc.d $name defaults >/dev/null
  ls /etc/rc2.d | grep -q "^S..$name\$" && echo "rc links made" >>$log
  invoke-rc.d $name start || exit 1
  deb-systemd-helper enable $name.service >/dev/null || true
  deb-systemd-helper --quiet is-enabled $name.service && echo "unit enabled" >>$log
  if [ -d /run/systemd/system ]; then
    systemctl --system daemon-reload >/dev/null || true
    deb-systemd-invoke start $name.service >/dev/null || true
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

if dpkg -s "$name" >/dev/null 2>&1; then
  fail "$name is installed already (left by an earlier run?)"
  finish
fi
cleanups+=("dpkg --purge $name >/dev/null 2>&1")
if bash packaging/install-missing.sh services-check "$work/$name.deb" >"$work/install.log" 2>&1; then
  pass "installed through install-missing.sh: $(grep -m 1 'installs' "$work/install.log")"
  same "what the postinst saw" "our policy-rc.d
rc links made
unit enabled" "$(cat "$log" 2>/dev/null)"
  [[ ! -e $startedFile ]] && pass "the service did not start" ||
    fail "the service started: $(cat "$startedFile")"
  wants=/etc/systemd/system/multi-user.target.wants/$name.service
  [[ -L $wants ]] && fail "the unit is left enabled ($wants)" || pass "the unit is left disabled"
  links=$(ls /etc/rc[2-5].d | grep "^S..$name\$")
  [[ -z $links ]] && pass "no init script link starts it at boot" || fail "boot links: $links"
  if [[ -d /run/systemd/system ]]; then
    same "systemctl is-active" inactive "$(systemctl is-active "$name.service")"
  fi
  # The service works: it is the policy that kept it from starting.
  "/etc/init.d/$name" start && [[ $(cat "$startedFile" 2>/dev/null) == init.d ]] &&
    pass "started by hand, the service runs" || fail "the service does not run even by hand"
else
  fail "install-missing.sh: $(tail -n 5 "$work/install.log")"
fi
same "the machine's policy-rc.d is as before" "$policyBefore" "$(policyState)"
dpkg --purge "$name" >/dev/null 2>&1 && cleanups=() || fail "dpkg --purge $name"

# The test servers go through the same script as every package make installs.
for server in knot unbound; do
  make -s -n -C "$top" deps | grep -E "^bash packaging/install-missing\.sh .*\b$server\b" >/dev/null &&
    pass "make deps installs $server through install-missing.sh" ||
    fail "make deps does not install $server through install-missing.sh"
done
finish
