#!/usr/bin/env bash
# One commit gives the same bytes: `make dist` in a second fresh clone, at another path of
# another length and at a later time, must give the artifacts of artifacts.sh byte for byte.
# The package's tests ran in that first build; this one builds the package with nocheck, which
# leaves the same package and spares compiling and running them again. That build's package
# and log are kept in packaging-artifacts/nocheck, where nocheck.sh checks them.
# The first build ran as `nobody` when the checks run as root (artifacts.sh); this one runs as
# root, so the same bytes also say that the package does not depend on who builds it.
source "$(dirname "$0")/lib.sh"

inGit || skip "needs a git checkout: the release is built from a commit, and this is an" \
  "unpacked source archive"
needArtifacts
commit=$(git rev-parse HEAD)
[[ $(cat "$artifacts/commit") == "$commit" ]] ||
  { fail "the artifacts are of $(cat "$artifacts/commit"), not of HEAD ($commit)"; finish; }
two=$work/second-clone/zonetrial
kept=$artifacts/nocheck
rm -rf "$kept"
if DEB_BUILD_OPTIONS=nocheck distInClone "$two" "$commit" "$work/dist.log"; then
  mkdir -p "$kept"
  cp "$two/build-release/deb.log" "$two/dist/$deb" "$kept/"
  echo "$commit" >"$kept/commit"
  if cmp -s "$artifacts/SHA256SUMS" "$two/dist/SHA256SUMS"; then
    pass "two builds in two clones are byte-identical"
  else
    fail "the builds differ: $(diff "$artifacts/SHA256SUMS" "$two/dist/SHA256SUMS")"
    keepWork=1
    if ! command -v diffoscope >/dev/null && [[ $(id -u) == 0 ]]; then
      echo "installing diffoscope-minimal to show why"
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=900 \
        --no-install-recommends diffoscope-minimal >/dev/null 2>&1
    fi
    for file in "$tarball" "$zip" "$deb" "$debArm64" "$debArmhf" \
      "zonetrial-$version-linux-"{x86_64,aarch64,armv7}.tar.gz; do
      cmp -s "$artifacts/$file" "$two/dist/$file" && continue
      if command -v diffoscope >/dev/null; then
        diffoscope --text "$work/diffoscope-$file.txt" "$artifacts/$file" "$two/dist/$file" >/dev/null 2>&1
        echo "--- diffoscope $file (whole report in $work/diffoscope-$file.txt)"
        head -n 60 "$work/diffoscope-$file.txt"
      else
        echo "$file differs; diffoscope is not available to show why"
      fi
    done
  fi
else
  fail "make dist in $two: $(tail -n 20 "$work/dist.log")"
fi
finish
