#!/usr/bin/env bash
# From the unpacked source archive, where there is no git history: `make dist` and `make deb`
# say plainly that they need a git checkout, the check that needs the history says it is
# skipped and why, and the checks that need none pass there as here. (nocheck.sh builds the
# package there.)
source "$(dirname "$0")/lib.sh"
needArtifacts

tar -xzf "$artifacts/$tarball" -C "$work"
tree=$work/zonetrial-$version
[[ ! -e $tree/.git ]] && ! git -C "$tree" rev-parse --git-dir >/dev/null 2>&1 &&
  pass "the unpacked archive is no git checkout" || fail "$tree is in a git checkout"
for target in dist deb; do
  if make -s -C "$tree" "$target" >"$work/$target.log" 2>&1; then
    fail "make $target succeeded without a git checkout"
  elif grep -q "make $target needs a git checkout" "$work/$target.log"; then
    pass "make $target: $(grep -m 1 'needs a git checkout' "$work/$target.log" | cut -c 1-100)..."
  else
    fail "make $target failed otherwise: $(tail -n 5 "$work/$target.log")"
  fi
done
[[ ! -e $tree/dist && ! -e $tree/build-release ]] && pass "and leaves nothing behind" ||
  fail "left behind: $(ls -d "$tree"/dist "$tree"/build-release 2>/dev/null)"

# The checks themselves, run from the archive's tree (against this build's program).
bash "$tree/tests/packaging/reproducible.sh" "$build" >"$work/reproducible.log" 2>&1
status=$?
if [[ $status == 77 ]] && grep -q '^SKIP \[reproducible\] needs a git checkout' "$work/reproducible.log"; then
  pass "reproducible: $(grep -m 1 '^SKIP' "$work/reproducible.log")"
else
  fail "reproducible (status $status): $(tail -n 5 "$work/reproducible.log")"
fi
for other in manpage completion version; do
  if bash "$tree/tests/packaging/$other.sh" "$build" >"$work/$other.log" 2>&1; then
    pass "$other passes there: $(tail -n 1 "$work/$other.log")"
  else
    fail "$other fails there: $(grep -m 5 FAIL "$work/$other.log")"
  fi
done
finish
