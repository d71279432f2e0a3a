#!/usr/bin/env bash
# The package builds as Debian builds it: dpkg-buildpackage -b by a user who is not root
# (`nobody`, when the check runs as root), from the unpacked source archive in a folder that
# user owns, with loopback as the only network, running its unit tests. A test that binds a
# privileged port or reaches out would fail here. The package is the release's, byte for byte.
source "$(dirname "$0")/lib.sh"
needArtifacts

mkdir -p "$work/build"
tar -xzf "$artifacts/$tarball" -C "$work/build"
tree=$work/build/zonetrial-$version
as=()
if [[ $(id -u) == 0 ]]; then
  chown -R nobody:nogroup "$work/build"
  chmod 755 "$work"
  as=(unshare -n sh -c 'ip link set lo up && exec "$@"' net
    setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env)
fi
# The release's time stamps: those of the archive's files, as release.sh tree takes them.
(cd "$tree" && "${as[@]}" env HOME="$work/build" LC_ALL=C.UTF-8 \
  SOURCE_DATE_EPOCH="$(stat -c %Y "$tree/CMakeLists.txt")" DEB_BUILD_OPTIONS="parallel=$(nproc)" \
  sh -c 'echo "building as $(id -un)"; exec dpkg-buildpackage -b -us -uc') >"$work/deb.log" 2>&1
status=$?
user=$(sed -n 's/^building as //p' "$work/deb.log")
if [[ $status == 0 ]]; then
  pass "dpkg-buildpackage -b -us -uc as $user"
  [[ $(id -u) != 0 || $user == nobody ]] && pass "as a user who is not root" ||
    fail "built as $user"
  ran=$(grep -oE '[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$work/deb.log")
  if [[ $ran =~ ^100%\ tests\ passed,\ 0\ tests\ failed\ out\ of\ ([0-9]+)$ ]] && ((BASH_REMATCH[1] > 20)); then
    pass "its unit tests ran and passed: $ran"
  else
    fail "its unit tests: ${ran:-none ran}; $(grep -m 5 -E 'FAILED|Failed' "$work/deb.log")"
  fi
  cmp -s "$artifacts/$deb" "$work/build/$deb" && pass "the package is the release's, byte for byte" ||
    fail "the package differs from the release's"
else
  fail "dpkg-buildpackage as ${user:-nobody} (status $status): $(tail -n 30 "$work/deb.log")"
fi
finish
