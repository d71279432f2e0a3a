#!/usr/bin/env bash
# DEB_BUILD_OPTIONS=nocheck, from the unpacked source archive as a packager would build it:
# the package build compiles the program alone, runs no test, and gives the same package byte
# for byte as the release.
source "$(dirname "$0")/lib.sh"
needArtifacts

tar -xzf "$artifacts/$tarball" -C "$work"
tree=$work/zonetrial-$version
if DEB_BUILD_OPTIONS=nocheck bash "$tree/packaging/release.sh" tree "$work/release" deb \
  >"$work/release.log" 2>&1; then
  pass "the package builds from the unpacked source archive with nocheck"
  cmp -s "$artifacts/$deb" "$work/release/$deb" && pass "the package is the release's, byte for byte" ||
    fail "the package differs from the release's"
  log=$work/release/deb.log
  compiled=$(grep -oE '\-c \S+\.cpp' "$log" | awk '{ print $2 }' | sed -E 's|.*/zonetrial-[0-9.]+/||' | sort)
  want=$(cd "$tree" && ls src/main.cpp src/options/*.cpp src/dns/*.cpp src/measure/*.cpp \
    src/report/*.cpp src/platform/*.cpp src/platform/posix/*.cpp | sort)
  same "the package build compiled the program's sources alone ($(wc -l <<<"$want") files)" \
    "$want" "$compiled"
  grep -qE 'tests passed|No tests were found|ctest' "$log" && fail "a test ran: $(grep -m 3 -E 'tests passed|ctest' "$log")" ||
    pass "no test ran"
else
  fail "release.sh tree with nocheck: $(tail -n 20 "$work/release.log")"
fi
finish
