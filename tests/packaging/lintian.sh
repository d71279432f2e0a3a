#!/usr/bin/env bash
# lintian on the package: no error and no warning; informational tags are shown.
source "$(dirname "$0")/lib.sh"
needArtifacts

lintian --display-info --fail-on error,warning "$artifacts/$deb" >"$work/lintian.out" 2>"$work/lintian.err"
status=$?
sed 's/^/  lintian: /' "$work/lintian.out"
if [[ $status == 0 ]] && ! grep -qE '^(E|W):' "$work/lintian.out"; then
  pass "lintian: no error and no warning"
else
  fail "lintian (status $status): $(cat "$work/lintian.err")"
fi
finish
