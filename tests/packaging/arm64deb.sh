#!/usr/bin/env bash
# The arm64 package of the release, checked against the amd64 one beside it
# (tests/arm64/package.sh): files, Depends, hardening, lintian, and the help text under qemu.
source "$(dirname "$0")/lib.sh"
needArtifacts

if [[ ! -f $artifacts/$debArm64 ]]; then
  [[ $(cat "$artifacts/commit" 2>/dev/null) == tree ]] &&
    skip "the arm64 package is cross-built only by make dist, from a git checkout"
  fail "$artifacts/$debArm64 is missing"
  finish
fi
if bash tests/arm64/package.sh "$artifacts"; then
  pass "the arm64 package"
else
  fail "the arm64 package (see above)"
fi
finish
