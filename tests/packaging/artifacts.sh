#!/usr/bin/env bash
# The release artifacts the other checks look at, into BUILD_DIR/packaging-artifacts: in a git
# checkout `make dist` in a fresh clone of HEAD, as a release is made; in an unpacked source
# archive the package and the zip from the tree itself. Kept for the next run while HEAD stays.
source "$(dirname "$0")/lib.sh"

if inGit; then
  commit=$(git rev-parse HEAD)
  git diff --quiet HEAD || echo "note: the artifacts are built from HEAD; uncommitted changes are not in them"
  if [[ -f $artifacts/commit && $(cat "$artifacts/commit") == "$commit" ]] &&
    (cd "$artifacts" && sha256sum --quiet -c SHA256SUMS 2>/dev/null); then
    pass "the artifacts of $commit are there from an earlier run"
    finish
  fi
  rm -rf "$artifacts"
  clone=$work/one/zonetrial
  if distInClone "$clone" "$commit" "$work/dist.log"; then
    same "make dist leaves the six artifacts and SHA256SUMS" \
      "$(printf '%s\n' SHA256SUMS "$tarball" "$zip" "$deb" "$debArm64" \
        "zonetrial-$version-linux-x86_64.tar.gz" "zonetrial-$version-linux-aarch64.tar.gz" | sort)" \
      "$(ls -A "$clone/dist" | sort)"
    (cd "$clone/dist" && sha256sum --quiet -c SHA256SUMS) && pass "SHA256SUMS matches" ||
      fail "SHA256SUMS does not match the files"
    mkdir -p "$artifacts"
    cp "$clone/dist/"* "$artifacts/"
    # The build log shows the unit tests the package build ran.
    cp "$clone/build-release/deb.log" "$artifacts/deb.log"
    # The packages' debug symbols record the compiler switches the checks read.
    mkdir -p "$artifacts/dbgsym"
    cp "$clone"/build-release/src/zonetrial-dbgsym_*.deb "$artifacts/dbgsym/" 2>/dev/null
    # So do the Linux archives' programs' (their build IDs tie them together).
    cp "$clone"/build-release/zonetrial-*-linux-*.debug "$artifacts/dbgsym/" 2>/dev/null
    echo "$commit" >"$artifacts/commit"
  else
    fail "make dist in a clone of HEAD: $(tail -n 20 "$work/dist.log")"
  fi
else
  echo "not a git checkout: the package and the zip are built from this tree"
  rm -rf "$artifacts"
  if bash packaging/release.sh tree "$work/release" >"$work/release.log" 2>&1; then
    mkdir -p "$artifacts"
    cp "$work/release/$deb" "$work/release/$zip" "$work/release/deb.log" "$artifacts/"
    # The archive itself, as the release would have it: this tree is one, unpacked.
    (cd "$top/.." && tar -cf - --sort=name --exclude="$(basename "$top")/build*" \
      "$(basename "$top")" | gzip -n >"$artifacts/$tarball")
    (cd "$artifacts" && sha256sum "$tarball" "$deb" "$zip" >SHA256SUMS)
    echo tree >"$artifacts/commit"
    pass "the package and the zip build from the tree"
  else
    fail "release.sh tree: $(tail -n 20 "$work/release.log")"
  fi
fi
finish
