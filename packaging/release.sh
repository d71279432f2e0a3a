#!/usr/bin/env bash
# The release artifacts, built from the committed tree (HEAD) only: the source archive, the
# Debian package (for dist also the arm64 and armhf ones, and the Linux archives for x86-64,
# aarch64 and 32-bit ARM) and the Windows zip. One commit gives the same
# bytes wherever and whenever it is built: every time stamp is the commit's, no build path
# reaches a binary, and files are listed in a fixed order with fixed modes.
#
# Usage: release.sh deb    the .deb alone, into build-release/
#        release.sh dist   all nine and SHA256SUMS, into dist/ (and nothing else there)
#        release.sh tree OUT [deb]   the .deb and the zip (or the .deb alone) from this tree
#                              as it is, into OUT; for the tests in an unpacked source archive,
#                              where there is no commit
set -euo pipefail

what=${1:-}
[[ $what == deb || $what == dist || ($what == tree && -n ${2:-}) ]] ||
  { echo "usage: $0 deb|dist|tree OUT" >&2; exit 2; }
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
if [[ $what != tree ]] && ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "make $what needs a git checkout: it builds the committed tree (HEAD), and this folder" \
    "is not one (an unpacked source archive, say). Clone the repository to build releases." >&2
  exit 1
fi

version=$(sed -nE 's/^project\(zonetrial VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || { echo "no project version in CMakeLists.txt" >&2; exit 1; }
name=zonetrial-$version
work=$top/build-release

export TZ=UTC LC_ALL=C.UTF-8
umask 022
# Every release build compiles from nothing: a compiler cache could hand the second of two
# compared builds the first one's objects, and hide what differs between them.
unset CMAKE_C_COMPILER_LAUNCHER
export CCACHE_DISABLE=1
if [[ $what == tree ]]; then
  # The source archive stamps every file with the commit time, so its files' times stand in
  # for the commit's; a copy keeps the tree clean of what dpkg-buildpackage writes.
  work=$(realpath -m "$2")
  # OUT is emptied first: never the tree itself, a folder above it, or one of its own folders
  # other than a build folder.
  if [[ $top/ == "${work%/}"/* || ($work == "$top"/* && $work != "$top"/build*) ]]; then
    echo "release.sh tree: $2 would overwrite the source tree; name a folder outside it" >&2
    exit 2
  fi
  export SOURCE_DATE_EPOCH=$(stat -c %Y CMakeLists.txt)
  rm -rf "$work"
  mkdir -p "$work/src/$name"
  tar -cf - --exclude='./build*' --exclude=./dist . | tar -xpf - -C "$work/src/$name"
else
  export SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  if ! git diff --quiet HEAD; then
    echo "note: building HEAD; uncommitted changes are not part of the artifacts" >&2
  fi
  rm -rf "$work"
  mkdir -p "$work/src"
  # git archive stamps every entry with the commit time; gzip -n leaves out name and time.
  git archive --format=tar --prefix="$name/" HEAD | gzip -n -9 >"$work/$name.tar.gz"
  tar -xzf "$work/$name.tar.gz" -C "$work/src"
fi
src=$work/src/$name

# dpkg-buildpackage writes into the parent folder of the tree, here build-release/src.
buildDeb() {
  echo "building the Debian package"
  # DEB_BUILD_OPTIONS=nocheck leaves the tests out; the package is the same.
  local options=${DEB_BUILD_OPTIONS:-} profiles=()
  [[ " $options " == *" nocheck "* ]] && profiles=(-Pnocheck)
  if ! (cd "$src" && DEB_BUILD_OPTIONS="$options parallel=$(nproc)" \
    dpkg-buildpackage -b -us -uc "${profiles[@]}" >"$work/deb.log" 2>&1); then
    tail -n 40 "$work/deb.log"
    echo "dpkg-buildpackage failed; the whole log is $work/deb.log" >&2
    exit 1
  fi
  local debVersion arch
  debVersion=$(cd "$src" && dpkg-parsechangelog -S Version)
  arch=$(dpkg --print-architecture)
  deb=zonetrial_${debVersion}_${arch}.deb
  cp "$work/src/$deb" "$work/$deb"
}

# The package of an ARM architecture (arm64, armhf), cross-built the Debian way in the same tree
# (dpkg-buildpackage cleans it first). Its tests are cross-built and run under qemu by make
# test, so it is built without them (the nocheck option and profile).
crossDebs=()
buildCrossDeb() { # architecture
  echo "building the $1 Debian package"
  if ! (cd "$src" && DEB_BUILD_OPTIONS="parallel=$(nproc) nocheck" \
    dpkg-buildpackage -a "$1" -Pnocheck -b -us -uc >"$work/deb-$1.log" 2>&1); then
    tail -n 40 "$work/deb-$1.log"
    echo "dpkg-buildpackage -a $1 failed; the whole log is $work/deb-$1.log" >&2
    exit 1
  fi
  local crossDeb
  crossDeb=zonetrial_$(cd "$src" && dpkg-parsechangelog -S Version)_$1.deb
  cp "$work/src/$crossDeb" "$work/$crossDeb"
  crossDebs+=("$crossDeb")
}

# The Linux archive of one architecture: the program relinked in the package build's own folder
# (so with the package's flags and hardening) with the C++ runtime inside, stripped as dh_strip
# strips it, its debug symbols kept beside the archive in build-release/.
buildLinuxArchive() { # GNU triplet, machine (as uname -m names it)
  local triplet=$1 machine=$2 obj=$src/obj-$1 tools=""
  echo "building the Linux archive for $machine"
  [[ $triplet != "$(dpkg-architecture -qDEB_BUILD_GNU_TYPE)" ]] && tools=$triplet-
  cmake --build "$obj" --target zonetrial-portable -j "$(nproc)" >"$work/linux-$machine.log" 2>&1 || {
    tail -n 40 "$work/linux-$machine.log"
    exit 1
  }
  local dir=$name-linux-$machine stage=$work/linux-$machine
  rm -rf "$stage"
  mkdir -p "$stage/$dir"
  "${tools}objcopy" --only-keep-debug --compress-debug-sections "$obj/zonetrial-portable" "$work/$dir.debug"
  # .note alone, not .note.gnu.build-id: the build ID stays, and ties the program to its symbols.
  "${tools}strip" --remove-section=.comment --remove-section=.note -o "$stage/$dir/zonetrial" \
    "$obj/zonetrial-portable"
  cp "$src/doc/zonetrial.1" "$stage/$dir/zonetrial.1"
  cp "$src/packaging/zonetrial.bash-completion" "$stage/$dir/zonetrial.bash-completion"
  awk -v os=tarball -v version="$version" -f "$src/packaging/userReadme.awk" "$src/doc/userReadme.in" \
    >"$stage/$dir/README"
  cp "$src/LICENSE" "$stage/$dir/LICENSE"
  chmod 644 "$stage/$dir"/*
  chmod 755 "$stage/$dir" "$stage/$dir/zonetrial"
  touch -d "@$SOURCE_DATE_EPOCH" "$stage/$dir"/* "$stage/$dir"
  tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner --format=gnu -cf - "$dir" |
    gzip -n -9 >"$work/$dir.tar.gz"
}

buildWindows() {
  echo "building the Windows zip"
  local build=$work/windows
  # Without debug information: the .exe is linked stripped, and nothing else of this build is
  # kept (g++ makes the same code with or without it).
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" \
    -DBUILD_TESTING=OFF -DZT_WERROR=ON \
    "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$src=. -ffile-prefix-map=$build=." >"$work/windows.log"
  cmake --build "$build" >>"$work/windows.log" 2>&1 || {
    tail -n 40 "$work/windows.log"
    exit 1
  }
  local stage=$work/zip
  mkdir -p "$stage"
  cp "$build/zonetrial.exe" "$stage/zonetrial.exe"
  # The user's README, from the same source as the package's, with Windows line ends.
  awk -v os=windows -v version="$version" -f "$src/packaging/userReadme.awk" "$src/doc/userReadme.in" |
    sed 's/$/\r/' >"$stage/README.txt"
  sed 's/$/\r/' "$src/LICENSE" >"$stage/LICENSE.txt"
  chmod 644 "$stage"/*
  touch -d "@$SOURCE_DATE_EPOCH" "$stage"/*
  zipName=$name-windows-x64.zip
  # -X: no uid/gid or extra time fields; the names in sorted order.
  (cd "$stage" && zip -X -9 -q "$work/$zipName" LICENSE.txt README.txt zonetrial.exe)
}

buildDeb
if [[ $what == deb ]]; then
  echo "$work/$deb"
  exit 0
fi
if [[ $what == tree && ${3:-} == deb ]]; then
  ls -l "$work/$deb"
  exit 0
fi
buildWindows
if [[ $what == tree ]]; then
  ls -l "$work/$deb" "$work/$zipName"
  exit 0
fi
# Each archive before the next package build, which cleans the tree. The 32-bit ARM one is
# named for the ARMv7 it needs, as uname -m names such a board (armv7l).
buildLinuxArchive x86_64-linux-gnu x86_64
buildCrossDeb arm64
buildLinuxArchive aarch64-linux-gnu aarch64
buildCrossDeb armhf
buildLinuxArchive arm-linux-gnueabihf armv7
linux=("$name-linux-x86_64.tar.gz" "$name-linux-aarch64.tar.gz" "$name-linux-armv7.tar.gz")
rm -rf "$top/dist"
mkdir "$top/dist"
cp "$work/$name.tar.gz" "$work/$deb" "${crossDebs[@]/#/$work/}" "$work/$zipName" \
  "${linux[@]/#/$work/}" "$top/dist/"
(cd "$top/dist" && sha256sum "$name.tar.gz" "$deb" "${crossDebs[@]}" "$zipName" "${linux[@]}" >SHA256SUMS)
ls -l "$top/dist"
