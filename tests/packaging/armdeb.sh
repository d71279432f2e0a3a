#!/usr/bin/env bash
# The ARM packages of the release, arm64 and armhf, each checked against the amd64 one beside
# it: the same files (man page, completion and docs byte for byte), a binary for the
# architecture with the same hardening, Depends naming the package of that architecture of
# every library the binary links, lintian with no error and no warning, and the same help text
# as the amd64 package's binary under qemu. The armhf binary is ARMv7 hard-float EABI5 with
# 64-bit time: it takes the clock through __clock_gettime64 and no call of the 32-bit time.
source "$(dirname "$0")/lib.sh"
needArtifacts

debAmd64=$artifacts/$deb
dpkg-deb -x "$debAmd64" "$work/amd64"
(exec -a zonetrial "$work/amd64/usr/bin/zonetrial" -h) >"$work/amd64.out" 2>"$work/amd64.err"
amd64Status=$?

checkArmDeb() { # architecture
  local arch=$1 debArm machine want objdump qemu switches
  case $arch in
    arm64) debArm=$debArm64 want=AArch64 objdump=aarch64-linux-gnu-objdump qemu=qemu-aarch64-static
      switches=(-fstack-clash-protection -mbranch-protection=standard) ;;
    # Debian's armhf: ARMv7 with VFPv3 and Thumb-2, which the compiler records in every unit.
    armhf) debArm=$debArmhf want=ARM objdump=arm-linux-gnueabihf-objdump qemu=qemu-arm-static
      switches=(-fstack-clash-protection -mfloat-abi=hard -mthumb -march=armv7-a+fp) ;;
  esac
  if [[ ! -f $artifacts/$debArm ]]; then
    [[ $(cat "$artifacts/commit" 2>/dev/null) == tree ]] &&
      skip "the ARM packages are cross-built only by make dist, from a git checkout"
    fail "$artifacts/$debArm is missing"
    return
  fi
  debArm=$artifacts/$debArm
  grep -qE "^[0-9a-f]{64}  $(basename "$debArm")\$" "$artifacts/SHA256SUMS" &&
    pass "$arch: $(basename "$debArm") is listed in SHA256SUMS" ||
    fail "$arch: $(basename "$debArm") is not in SHA256SUMS"

  echo "  $(basename "$debArm"): $(stat -c %s "$debArm") bytes," \
    "installed size $(dpkg-deb -f "$debArm" Installed-Size) KiB"
  same "$arch: architecture" "$arch" "$(dpkg-deb -f "$debArm" Architecture)"
  same "$arch: the version, as the amd64 package's" "$(dpkg-deb -f "$debAmd64" Version)" \
    "$(dpkg-deb -f "$debArm" Version)"
  # Every file but the program has the same bytes in both packages.
  sums() { dpkg-deb -I "$1" md5sums | grep -v ' usr/bin/zonetrial$' | sort -k 2; }
  listing() { dpkg-deb -c "$1" | awk '{ print $1, $6 }' | sort -k 2; }
  same "$arch: the files and their modes, as in the amd64 package" "$(listing "$debAmd64")" \
    "$(listing "$debArm")"
  same "$arch: man page, completion and docs, byte for byte" "$(sums "$debAmd64")" "$(sums "$debArm")"

  dpkg-deb -x "$debArm" "$work/$arch"
  local binary=$work/$arch/usr/bin/zonetrial header
  header=$(readelf -h "$binary")
  machine=$(awk -F: '/Machine:/ { gsub(/^ +/, "", $2); print $2 }' <<<"$header")
  same "$arch: the program is built for $want" "$want" "$machine"

  # Depends from the libraries of the architecture (multiarch paths), never the cross
  # toolchain's.
  local depends
  depends=$(dpkg-deb -f "$debArm" Depends)
  echo "  Depends: $depends"
  dependsCover "$debArm" "$binary" "$arch"
  [[ $depends != *-cross* ]] && pass "$arch: no cross toolchain package in Depends" ||
    fail "$arch: Depends names a cross toolchain package: $depends"

  lintianClean "$debArm"

  # hardening-check reads PIE, stack protector, fortify, RELRO and BIND_NOW from any ELF file;
  # its stack clash probe search and control-flow check know x86 only ("unknown", "ignored").
  hardeningCheck "$binary"
  if [[ $arch == arm64 ]]; then
    # Branch protection signs the return address in every function that saves it.
    local signs
    signs=$($objdump -d --no-show-raw-insn "$binary" | grep -cE $'\tpaciasp')
    ((signs > 100)) && pass "$arch: return addresses are signed (paciasp in $signs places)" ||
      fail "$arch: paciasp in $signs places only: no branch protection"
  else
    # 32 bits, hard-float EABI5, and 64-bit time: the clock, the sleeps and the wall time
    # through glibc 2.34's 64-bit entry points, none through the 32-bit ones.
    [[ $header == *"Class:"*"ELF32"* && $header == *"Version5 EABI"*"hard-float ABI"* ]] &&
      pass "$arch: 32-bit ARM, EABI5, hard-float" ||
      fail "$arch: not 32-bit ARM EABI5 hard-float: $(grep -E 'Class|Flags' <<<"$header" | tr -s ' ')"
    timeCalls "$arch" "$binary" "$objdump"
  fi
  # AArch64 probes only frames larger than its 64 KiB guard, which this program may not have;
  # the compiler's switches recorded in the debug symbols tell.
  local dbgsym missing
  dbgsym=$(ls "$artifacts"/dbgsym/zonetrial-dbgsym_*_"$arch".deb 2>/dev/null | head -n 1)
  if [[ -f $dbgsym ]]; then
    dpkg-deb -x "$dbgsym" "$work/dbgsym-$arch"
    missing=$(missingSwitches "$(find "$work/dbgsym-$arch" -name '*.debug' | head -n 1)" \
      "${switches[@]}")
    [[ -z $missing ]] && pass "$arch: every unit compiled with ${switches[*]}" ||
      fail "$arch: units without: $missing"
  else
    fail "no $arch debug symbols package in $artifacts/dbgsym to read the compiler switches from"
  fi

  # The packaged programs say the same under one name.
  $qemu -0 zonetrial "$binary" -h >"$work/$arch.out" 2>"$work/$arch.err"
  same "$arch: zonetrial -h status under qemu" "$amd64Status" "$?"
  if cmp -s "$work/amd64.err" "$work/$arch.err" && cmp -s "$work/amd64.out" "$work/$arch.out" &&
    grep -q '^Usage of zonetrial:$' "$work/$arch.err"; then
    pass "$arch: zonetrial -h under qemu prints what the amd64 package's prints"
  else
    fail "$arch: zonetrial -h differs: $(diff "$work/amd64.err" "$work/$arch.err" | head -5)"
  fi
}

checkArmDeb arm64
checkArmDeb armhf
finish
