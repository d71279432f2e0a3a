#!/usr/bin/env bash
# The Debian package's contents: its files, version, copyright, user's README, the package of
# every library the binary links in Depends, bash-completion in Recommends, and the unit tests
# the package build ran.
source "$(dirname "$0")/lib.sh"
needArtifacts

debFile=$artifacts/$deb
same "the version in the package" "$version" "$(dpkg-deb -f "$debFile" Version)"
same "the package's files" "./usr/bin/zonetrial
./usr/share/bash-completion/completions/zonetrial
./usr/share/doc/zonetrial/README.gz
./usr/share/doc/zonetrial/changelog.gz
./usr/share/doc/zonetrial/copyright
./usr/share/man/man1/zonetrial.1.gz" "$(dpkg-deb -c "$debFile" | awk '$1 !~ /^d/ { print $6 }' | sort)"
mkdir -p "$work/unpacked"
dpkg-deb -x "$debFile" "$work/unpacked"
head -n 1 "$work/unpacked/usr/share/doc/zonetrial/copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' &&
  pass "the copyright file is machine-readable" || fail "copyright lacks the Format line"
same "Recommends" "bash-completion" "$(dpkg-deb -f "$debFile" Recommends)"

readme=$work/README
gzip -dc "$work/unpacked/usr/share/doc/zonetrial/README.gz" >"$readme"
checkUserReadme "the package's README" "$readme"
grep -q '^Run it from a terminal' "$readme" && ! grep -q 'zonetrial\.exe' "$readme" &&
  pass "the package's README is the Linux one" || fail "the package's README is not the Linux one"

dependsCover "$debFile" "$work/unpacked/usr/bin/zonetrial" "$arch"

# The package build ran the offline unit tests, and only those, and all passed.
log=$artifacts/deb.log
ran=$(grep -oE '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log")
if [[ $ran =~ ^100%\ tests\ passed,\ 0\ tests\ failed\ out\ of\ ([0-9]+)$ ]] && ((BASH_REMATCH[1] > 20)); then
  pass "the package build ran the unit tests: $ran"
else
  fail "the package build's tests: ${ran:-none ran}"
fi
# That build is g++ -O2 with Debian's hardening flags, one of the combinations warnings.sh
# would otherwise build again.
if grep -E 'warning: .*\[-W' "$log" >"$work/warnings"; then
  fail "the package build warns: $(head -n 3 "$work/warnings")"
else
  pass "the package build (g++ -O2, Debian's hardening flags) printed no compiler warning"
fi
grep -q 'Label Time Summary' "$log" && grep -A3 'Label Time Summary' "$log" | grep -q 'offline' &&
  ! grep -qE '_root_tests|udp_delay_relay|realservers|zt_testsupport' "$log" &&
  pass "only the offline tests were built and run" ||
  fail "the package build built or ran more than the offline tests"
finish
