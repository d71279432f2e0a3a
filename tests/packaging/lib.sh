# shellcheck shell=bash
# What every packaging check shares; sourced by each check script, which is one CTest test
# (label "packaging"), run as: bash tests/packaging/CHECK.sh BUILD_DIR
#
# BUILD_DIR is a build of the tree, for `zonetrial -h` and the install checks. The release
# artifacts the checks look at are built once by artifacts.sh into BUILD_DIR/packaging-artifacts
# (the CTest fixture "artifacts"): from the committed HEAD in a git checkout, as `make dist`
# does, or from the tree itself in an unpacked source archive.
set -uo pipefail
export LC_ALL=C.UTF-8

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(realpath "${1:?usage: $0 BUILD_DIR}")
cd "$top" || exit 1
check=$(basename "$0" .sh)
artifacts=$build/packaging-artifacts

version=$(sed -nE 's/^project\(zonetrial VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || { echo "FAIL: no project version in CMakeLists.txt"; exit 1; }
debVersion=$(dpkg-parsechangelog -l debian/changelog -S Version)
arch=$(dpkg --print-architecture)
deb=zonetrial_${debVersion}_${arch}.deb
debArm64=zonetrial_${debVersion}_arm64.deb
debArmhf=zonetrial_${debVersion}_armhf.deb
zip=zonetrial-$version-windows-x64.zip
tarball=zonetrial-$version.tar.gz

inGit() { git -C "$top" rev-parse --is-inside-work-tree >/dev/null 2>&1; }

work=$(mktemp -d "/tmp/zonetrial-$check.XXXXXX")
keepWork=""
cleanups=()
cleanup() {
  local step
  for step in "${cleanups[@]}"; do eval "$step"; done
  if [[ -n $keepWork ]]; then echo "left for inspection: $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

passed=0
failures=0
started=$SECONDS
pass() {
  echo "PASS [$check] $*"
  passed=$((passed + 1))
}
fail() {
  echo "FAIL [$check] $*"
  failures=$((failures + 1))
}
# Compares two texts; on a difference shows it.
same() { # what want got
  if [[ "$2" == "$3" ]]; then
    pass "$1"
  else
    fail "$1: $(diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | head -n 20)"
  fi
}
# The whole check does not apply here: says why, and CTest counts it as skipped.
skip() { # why
  echo "SKIP [$check] $*"
  exit 77
}
finish() {
  echo "[$check] took $((SECONDS - started))s"
  echo "$passed passed, $failures failed"
  if ((failures > 0)); then
    keepWork=1
    exit 1
  fi
  exit 0
}

# The artifacts of artifacts.sh; fails the check when they are missing.
needArtifacts() {
  local file
  for file in "$tarball" "$deb" "$zip"; do
    if [[ ! -f $artifacts/$file ]]; then
      fail "$artifacts/$file is missing (made by the artifacts check: ctest -R packaging-artifacts)"
      finish
    fi
  done
}

# `make dist` in a fresh clone of `commit` at `dir`, as a release is made; through `runner`
# (asBuilder, say) when one is named.
distInClone() { # dir commit log [runner]
  # Objects copied, not hard-linked: a runner may hand the clone to another user, and its chown
  # must not reach this repository's own files.
  mkdir -p "$(dirname "$1")" && git clone -q --no-checkout --no-hardlinks "$top" "$1" &&
    git -C "$1" checkout -q "$2" && (cd "$1" && ${4:-} make -s dist) >"$3" 2>&1
}

# Runs a command in the current folder as the release is built: as root, by nobody, to whom the
# folder is handed, with a HOME of its own and loopback as the only network, as Debian's
# builders build packages; otherwise by the user running the checks. It first prints a line
# "built by USER, network: INTERFACES" that artifacts.sh keeps for unprivileged.sh.
asBuilder() { # command...
  local as=()
  if [[ $(id -u) == 0 ]]; then
    mkdir -p "$work/home"
    chown -R nobody:nogroup . "$work/home"
    chmod 755 "$work"
    as=(unshare -n sh -c 'ip link set lo up && exec "$@"' net
      setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env
      env HOME="$work/home" LC_ALL=C.UTF-8)
  fi
  # /proc/net/dev lists the interfaces of the reader's own network namespace.
  "${as[@]}" sh -c 'echo "built by $(id -un), network: $(sed -nE "s/^ *([^:|]+):.*/\1/p" \
    /proc/net/dev | sort | paste -sd " " -)"; exec "$@"' builder "$@"
}

# Installing the package is machine-wide: one check at a time, of every checkout on this
# machine, holds it. The lock is in a folder of root's own under /run, where no other user can
# make or replace it; such a folder that is not root's, or a link, is refused. A check run by
# another user installs nothing and takes no lock.
dpkgLock() {
  local folder=/run/zonetrial-packaging
  [[ $(id -u) == 0 ]] || return 0
  mkdir -p -m 700 "$folder" 2>/dev/null
  if [[ -L $folder || ! -d $folder || $(stat -c %u "$folder") != 0 ]]; then
    fail "$folder is not a folder of root's own"
    finish
  fi
  exec {lock}>>"$folder/lock"
  flock -w 600 "$lock" || { fail "another run holds $folder/lock"; finish; }
}

# The tests that bind fixed loopback addresses and port 53 take turns: the checks that do, and
# the Makefile's test suites, which may run meanwhile, hold this lock while they do.
loopbackLock() {
  local file=$top/.make/loopback.lock
  mkdir -p "$top/.make" && exec {loopback}>>"$file"
  flock -w 900 "$loopback" || { fail "another run holds $file"; finish; }
  # make test runs the checks at the builds' low priority; what binds the addresses times its
  # answers, and gets the priority the test suites have (root may raise it, others keep it).
  renice -n 0 -p $$ >/dev/null 2>&1 || true
}

# dnsmasq at $direct answering bench.test, and two relays that hold its answers back 15 and 40 ms
# at $slow and $slower: a ranking the program must get right. Started once per check (the
# global servers says so), under the loopback lock, stopped when the check ends.
rankingServers() { # lock-name
  [[ -n $servers ]] && return 0
  loopbackLock
  # shellcheck source=../../demo/localServers.sh
  source "$top/demo/localServers.sh"
  ls_init "$work/servers" "$1" || return 1
  cleanups+=("ls_stop_all")
  ls_dnsmasq dnsmasq "$direct" --local=/bench.test/ --address=/bench.test/192.0.2.1
  ls_relay "$build/udp_delay_relay" "$slow" "$direct" 15
  ls_relay "$build/udp_delay_relay" "$slower" "$direct" 40
  local addr
  for addr in "$direct" "$slow" "$slower"; do ls_wait "$addr" ready.bench.test || return 1; done
  servers=up
}

# One line per option, "name|value or flag|default", from the option list of `zonetrial -h`.
helpOptions() {
  awk '
    function flush() { if (name != "") print name "|" kind "|" def; name = "" }
    /^  -/ { flush(); name = substr($1, 2); kind = NF > 1 ? "value" : "flag";
             def = NF > 1 ? "" : "off"; next }
    /^    \t/ { if (match($0, /\(default [^)]*\)$/)) {
                  def = substr($0, RSTART + 9, RLENGTH - 10); gsub(/^"|"$/, "", def) } }
    END { flush() }' | sort
}

# The user's README: plain text for whoever holds the program, with no Markdown table and no
# command that builds or tests it.
checkUserReadme() { # what file
  local what=$1 file=$2
  if grep -nE '^\s*\|.*\|\s*$|^\s*\|?-{3,}\|' "$file" >"$work/tables"; then
    fail "$what has a Markdown table: $(head -n 3 "$work/tables")"
  else
    pass "$what has no Markdown table"
  fi
  if grep -nwiE 'make|cmake|ctest|ninja|git|apt-get|dpkg-buildpackage' "$file" >"$work/builds"; then
    fail "$what tells how to build or test: $(head -n 3 "$work/builds")"
  else
    pass "$what has no build or test command"
  fi
  grep -q 'counts as answered' "$file" && grep -q 'includes the' "$file" &&
    pass "$what says when a lookup counts as answered and what its time includes" ||
    fail "$what lacks when a lookup counts as answered"
}

# lintian on a package: no error and no warning; informational tags are shown. lintian leaves
# files of its own in its temporary folder: that is the check's, removed when it ends.
lintianClean() { # deb
  TMPDIR=$work lintian --display-info --fail-on error,warning "$1" >"$work/lintian.out" \
    2>"$work/lintian.err"
  local status=$?
  sed 's/^/  lintian: /' "$work/lintian.out"
  if [[ $status == 0 ]] && ! grep -qE '^(E|W):' "$work/lintian.out"; then
    pass "lintian on $(basename "$1"): no error and no warning"
  else
    fail "lintian on $(basename "$1") (status $status): $(cat "$work/lintian.err")"
  fi
}

# Depends names the package of every shared library the binary links: the one that ships it
# in the architecture's multiarch folder, never one of a cross toolchain.
dependsCover() { # deb binary architecture
  local depends library owner triplet
  depends=$(dpkg-deb -f "$1" Depends)
  triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH -a "$3" 2>/dev/null)
  for library in $(readelf -d "$2" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]$/\1/p'); do
    owner=$(dpkg -S "*/$triplet/$library" 2>/dev/null | grep -v -- '-cross' |
      sed -nE "s/^([^:]+):$3: .*/\\1/p" | head -n 1)
    if [[ -n $owner && ", $depends" == *", $owner "* ]]; then
      pass "Depends has $owner for $library"
    else
      fail "Depends ($depends) lacks the $3 package of $library (${owner:-no package})"
    fi
  done
}

# hardening-check on a binary, its lines shown and kept in $hardeningOut: every line but
# control-flow integrity, which no program linked on Debian 12 can have (the C library's start
# files carry no IBT/SHSTK mark), and those it marks "(ignored)" as beyond its knowledge.
# Debian 13's hardening-check also asks every binary for arm64's branch protection (BTI, PAC),
# which only an arm64 binary can have: asked of those alone.
hardeningCheck() { # binary
  local skip=(--nocfprotection) header usage
  header=$(LC_ALL=C readelf -h "$1" 2>&1)
  usage=$(hardening-check --help 2>&1)
  if [[ $header != *"Machine:"*AArch64* && $usage == *--nobranchprotection* ]]; then
    skip+=(--nobranchprotection)
  fi
  hardeningOut=$(hardening-check "${skip[@]}" "$1" 2>&1)
  local status=$?
  hardeningOut=$(grep -v -e "can't disassemble" -e "^$" <<<"$hardeningOut")
  sed 's/^/  /' <<<"$hardeningOut"
  if [[ $status == 0 ]] && ! grep -E ': no' <<<"$hardeningOut" | grep -qv '(ignored)$'; then
    pass "hardening-check passes on $1"
  else
    fail "hardening-check on $1 (status $status)"
  fi
}

# Of the compiler switches named, those that some unit of ours (C++20; the C++ runtime's units
# have producers of their own) was compiled without, read from the debug symbols' DW_AT_producer
# in the debug file given; "no units" when it has none.
missingSwitches() {
  local debug=$1 producers switch missing=""
  shift
  producers=$(readelf --debug-dump=info "$debug" 2>/dev/null | grep -A1 'DW_AT_producer' |
    grep -oE 'GNU C\+\+20 .*' | sort -u)
  [[ -n $producers ]] || { echo "no units"; return; }
  for switch in "$@"; do
    grep -vq -- " $switch\\b" <<<"$producers" && missing+=" $switch"
  done
  echo "${missing# }"
}

# A 32-bit program has 64-bit time: it takes the clock through glibc 2.34's __clock_gettime64,
# and imports no function of the 32-bit time interface but those named as the C++ runtime's own,
# and nothing of std::chrono from the shared C++ runtime, whose armhf build has 32-bit time on
# Debian 12. The 32-bit calls are read from the armhf C library itself: each of its 64-bit time
# entry points (GLIBC_2.34 or later, __clock_gettime64, __stat64_time64, __recvmsg64, ...)
# stands for the calls it replaces (clock_gettime; stat64 and stat; recvmsg), those it exports.
timeCalls() { # what binary objdump [runtime's own...]
  local what=$1 binary=$2 objdump=$3 imports libc old own chrono calls
  shift 3
  imports=$($objdump -T "$binary" | awk '/\*UND\*/ { print $NF }' | sort -u)
  echo "  $what: the 64-bit time it imports: $(grep -E '^__.*64' <<<"$imports" | tr '\n' ' ')"
  for libc in /lib/arm-linux-gnueabihf/libc.so.6 /usr/arm-linux-gnueabihf/lib/libc.so.6 ""; do
    [[ -z $libc || -f $libc ]] && break
  done
  if [[ -z $libc ]]; then
    fail "$what: no armhf C library to read the 64-bit time calls from (libc6:armhf)"
    return
  fi
  old=$($objdump -T "$libc" | awk '
    NF >= 2 && !/\*UND\*/ && $(NF - 1) ~ /^\(?GLIBC_[0-9]/ {
      version = $(NF - 1); gsub(/[()]/, "", version); split(substr(version, 7), v, ".")
      name = $NF; exported[name] = 1
      if (name ~ /^__.*64/ && (v[1] > 2 || v[2] >= 34)) {
        time64[name] = 1
        base = name; sub(/^_+/, "", base)
        if (!sub(/_time64$/, "", base)) sub(/64/, "", base)
        replaced[base] = 1; replaced[base "64"] = 1
        if (sub(/64/, "", base)) replaced[base] = 1
      }
    }
    END { for (name in replaced) if (exported[name] && !time64[name]) print name }' | sort)
  # A list read wrong would pass every binary: it must hold the calls known to be there.
  if [[ $(grep -cxE 'clock_gettime|time|recvmsg|stat64' <<<"$old") != 4 ]]; then
    fail "$what: the 32-bit time calls read from $libc lack clock_gettime, time, recvmsg or stat64"
    return
  fi
  calls=$(wc -l <<<"$old")
  old=$(grep -xFf <(printf '%s\n' "$old") <<<"$imports")
  for own in "$@"; do
    grep -qx "$own" <<<"$old" && echo "  $what: $own is the C++ runtime's own, linked in as Debian 12 built it"
    old=$(grep -vx "$own" <<<"$old")
  done
  chrono=$($objdump -T "$binary" | awk '/\*UND\*/ && /GLIBCXX_/ && $NF ~ /St6chrono/ { print $NF }')
  if ! grep -qx __clock_gettime64 <<<"$imports"; then
    fail "$what: no __clock_gettime64: the clock of 32-bit time"
  elif [[ -n $old ]]; then
    fail "$what: calls of the 32-bit time: $(tr '\n' ' ' <<<"$old")"
  elif [[ -n $chrono ]]; then
    fail "$what: std::chrono of the shared C++ runtime, of 32-bit time on armhf: $(c++filt <<<"$chrono" | paste -sd ' ' -)"
  else
    pass "$what: 64-bit time: __clock_gettime64, none of the $calls 32-bit time calls of $libc, nor std::chrono of the C++ runtime"
  fi
}

# A minimal Debian root of a release, as a new user's machine starts (mmdebstrap
# --variant=minbase), made by root in the folder given; further options go to mmdebstrap
# (--architectures=armhf, say). The packages it fetches are kept in .make/debs/RELEASE[-ARCH]/,
# which the root's own apt may use too (debsFolder), and the next root fetches only what changed.
# dpkg there syncs no file it unpacks (force-unsafe-io, kept in the root): the root is thrown away
# when the check ends, so nothing there need survive a crash, and the syncs only cost time.
debsFolder() { # release [mmdebstrap option...]
  local folder=$top/.make/debs/$1 option
  shift
  for option in "$@"; do
    [[ $option == --architectures=* ]] && folder+=-${option#--architectures=}
  done
  mkdir -p "$folder" && echo "$folder"
}
minimalRoot() { # release folder [mmdebstrap option...]
  local release=$1 root=$2 debs
  shift 2
  debs=$(debsFolder "$release" "$@") || return 1
  mmdebstrap --quiet --variant=minbase --skip=download/empty --dpkgopt=force-unsafe-io \
    --setup-hook='mkdir -p "$1/var/cache/apt/archives"' \
    --setup-hook="sync-in '$debs' /var/cache/apt/archives" \
    --customize-hook="sync-out /var/cache/apt/archives '$debs'" \
    "$@" "$release" "$root" http://deb.debian.org/debian
}
