#!/usr/bin/env bash
# The package builds as Debian builds it: dpkg-buildpackage -b by a user who is not root
# (`nobody`, when the check runs as root), from the unpacked source archive in a folder that
# user owns, with loopback as the only network, running its unit tests. A test that binds a
# privileged port or reaches out would fail there. That build is the release's own: artifacts.sh
# runs `make dist` so (release.sh builds the package from the unpacked source archive), and
# keeps who built it and the package build's log. That the package does not depend on who
# builds it is reproducible.sh's to check: its second build, as root, must give the same bytes.
source "$(dirname "$0")/lib.sh"
needArtifacts

built=$(cat "$artifacts/built" 2>/dev/null)
if [[ ! $built =~ ^built\ by\ ([^,]+),\ network:\ (.*)$ ]]; then
  fail "no record of who built the release in $artifacts/built: ${built:-none}"
  finish
fi
user=${BASH_REMATCH[1]} network=${BASH_REMATCH[2]}
echo "the release was $built"
[[ $user != root ]] && pass "built by $user, a user who is not root" || fail "built by root"
if [[ $(id -u) == 0 ]]; then
  same "with loopback as the only network" lo "$network"
fi
ran=$(grep -oE '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$artifacts/deb.log")
if [[ $ran =~ ^100%\ tests\ passed,\ 0\ tests\ failed\ out\ of\ ([0-9]+)$ ]] && ((BASH_REMATCH[1] > 20)); then
  pass "its unit tests ran and passed: $ran"
else
  fail "its unit tests: ${ran:-none ran}; $(grep -m 5 -E 'FAILED|Failed' "$artifacts/deb.log")"
fi
finish
