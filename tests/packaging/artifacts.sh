#!/usr/bin/env bash
# The release artifacts the other checks look at, into BUILD_DIR/packaging-artifacts: in a git
# checkout `make dist` in a fresh clone of HEAD, as a release is made; in an unpacked source
# archive the package and the zip from the tree itself. Kept for the next run while HEAD stays.
# As root the build runs as `nobody` with loopback as the only network (asBuilder), as Debian's
# builders build packages; the line naming who built it and on what network is kept in
# packaging-artifacts/built, with the package build's log, for unprivileged.sh.
source "$(dirname "$0")/lib.sh"

# Who runs the checks decides who builds (nobody, for root): artifacts built for another user
# are built again.
runBy=$(id -un)

if inGit; then
  commit=$(git rev-parse HEAD)
  git diff --quiet HEAD || echo "note: the artifacts are built from HEAD; uncommitted changes are not in them"
  if [[ -f $artifacts/commit && $(cat "$artifacts/commit") == "$commit" ]] &&
    [[ $(cat "$artifacts/run-by" 2>/dev/null) == "$runBy" ]] &&
    (cd "$artifacts" && sha256sum --quiet -c SHA256SUMS 2>/dev/null); then
    pass "the artifacts of $commit are there from an earlier run"
    finish
  fi
  rm -rf "$artifacts"
  # Not root, the package's tests bind this machine's loopback addresses.
  [[ $(id -u) == 0 ]] || loopbackLock
  clone=$work/one/zonetrial
  if distInClone "$clone" "$commit" "$work/dist.log" asBuilder; then
    same "make dist leaves the nine artifacts and SHA256SUMS" \
      "$(printf '%s\n' SHA256SUMS "$tarball" "$zip" "$deb" "$debArm64" "$debArmhf" \
        "zonetrial-$version-linux-"{x86_64,aarch64,armv7}.tar.gz | sort)" \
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
    head -n 1 "$work/dist.log" >"$artifacts/built"
    echo "$runBy" >"$artifacts/run-by"
    echo "$commit" >"$artifacts/commit"
  else
    fail "make dist in a clone of HEAD: $(tail -n 20 "$work/dist.log")"
  fi
else
  echo "not a git checkout: the package and the zip are built from this tree"
  rm -rf "$artifacts"
  [[ $(id -u) == 0 ]] || loopbackLock
  # A copy of the tree, which the builder may own; its files keep their times, the release's.
  mkdir -p "$work/tree"
  tar -cf - --exclude='./build*' --exclude=./dist . | tar -xpf - -C "$work/tree"
  release=$work/tree/build-release
  if (cd "$work/tree" && asBuilder bash packaging/release.sh tree "$release") >"$work/release.log" 2>&1; then
    mkdir -p "$artifacts"
    cp "$release/$deb" "$release/$zip" "$release/deb.log" "$artifacts/"
    head -n 1 "$work/release.log" >"$artifacts/built"
    echo "$runBy" >"$artifacts/run-by"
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
