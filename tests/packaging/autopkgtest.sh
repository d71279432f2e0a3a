#!/usr/bin/env bash
# The package's own autopkgtest (debian/tests), run as Debian's CI would on the built .deb,
# here on this machine (the null virtualisation server), then the package removed again.
source "$(dirname "$0")/lib.sh"
needArtifacts

[[ $(id -u) == 0 ]] || skip "needs root: the test installs the package and binds port 53"
command -v autopkgtest >/dev/null || { fail "autopkgtest is not installed"; finish; }
dpkgLock
# Its test binds a fixed loopback address and port 53.
loopbackLock
if owned=$(dpkg -S /usr/bin/zonetrial 2>/dev/null) || [[ -e /usr/bin/zonetrial ]]; then
  skip "zonetrial is already installed here (${owned:-/usr/bin/zonetrial}); it is left alone"
fi
# The tests come from the released source, unpacked.
tar -xzf "$artifacts/$tarball" -C "$work"
cleanups+=("dpkg -r zonetrial >/dev/null 2>&1")
autopkgtest "$artifacts/$deb" "$work/zonetrial-$version/" -- null >"$work/autopkgtest.log" 2>&1
status=$?
sed -n '/^installed /,$p' "$work/autopkgtest.log" | grep -v '^ *$' | tail -n 20 | sed 's/^/  /'
summary=$(grep -E '^installed +(PASS|FAIL|SKIP|FLAKY)' "$work/autopkgtest.log")
if [[ $status == 0 && $summary =~ ^installed\ +PASS ]]; then
  pass "autopkgtest: $summary"
else
  fail "autopkgtest (status $status): ${summary:-no result}; $(tail -n 30 "$work/autopkgtest.log")"
fi
dpkg -r zonetrial >/dev/null 2>&1 && cleanups=()
dpkg -s zonetrial >/dev/null 2>&1 && fail "zonetrial is still installed" ||
  pass "the package is removed again"
finish
