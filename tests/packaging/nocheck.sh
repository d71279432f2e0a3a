#!/usr/bin/env bash
# DEB_BUILD_OPTIONS=nocheck, from the unpacked source archive as a packager would build it:
# the package build compiles the program alone, runs no test, and gives the same package byte
# for byte as the release. In a git checkout that build is reproducible.sh's second `make dist`
# (release.sh builds the package from the unpacked source archive too, in build-release/src),
# kept in packaging-artifacts/nocheck; in an unpacked source archive, where that check does not
# run, it is built here.
source "$(dirname "$0")/lib.sh"
needArtifacts

tar -xzf "$artifacts/$tarball" -C "$work"
tree=$work/zonetrial-$version
if inGit; then
  kept=$artifacts/nocheck
  if [[ $(cat "$kept/commit" 2>/dev/null) != "$(cat "$artifacts/commit")" ]]; then
    fail "no nocheck build of the artifacts' commit in $kept (made by the reproducible check:" \
      "ctest -R packaging-reproducible)"
    finish
  fi
  echo "the nocheck build of reproducible.sh's make dist, kept in $kept"
  log=$kept/deb.log built=$kept/$deb
elif DEB_BUILD_OPTIONS=nocheck bash "$tree/packaging/release.sh" tree "$work/release" deb \
  >"$work/release.log" 2>&1; then
  pass "the package builds from the unpacked source archive with nocheck"
  log=$work/release/deb.log built=$work/release/$deb
else
  fail "release.sh tree with nocheck: $(tail -n 20 "$work/release.log")"
  finish
fi
cmp -s "$artifacts/$deb" "$built" && pass "the package is the release's, byte for byte" ||
  fail "the package differs from the release's"
# Read from make's "Building CXX object" lines: under `make -s dist` the commands are not shown.
compiled=$(sed -nE 's|.*Building CXX object CMakeFiles/[^/]+\.dir/(.+)\.o$|\1|p' "$log" | sort)
want=$(cd "$tree" && ls src/main.cpp src/options/*.cpp src/dns/*.cpp src/measure/*.cpp \
  src/report/*.cpp src/platform/*.cpp src/platform/posix/*.cpp | sort)
same "the package build compiled the program's sources alone ($(wc -l <<<"$want") files)" \
  "$want" "$compiled"
grep -qE 'tests passed|No tests were found|ctest' "$log" && fail "a test ran: $(grep -m 3 -E 'tests passed|ctest' "$log")" ||
  pass "no test ran"
finish
