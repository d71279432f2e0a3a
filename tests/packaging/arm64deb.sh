#!/usr/bin/env bash
# The arm64 package of the release, checked against the amd64 one beside it: the same files
# (man page, completion and docs byte for byte), a binary for AArch64 with the same hardening,
# Depends naming the arm64 package of every library the binary links, lintian with no error and
# no warning, and the same help text as the amd64 package's binary under qemu.
source "$(dirname "$0")/lib.sh"
needArtifacts

if [[ ! -f $artifacts/$debArm64 ]]; then
  [[ $(cat "$artifacts/commit" 2>/dev/null) == tree ]] &&
    skip "the arm64 package is cross-built only by make dist, from a git checkout"
  fail "$artifacts/$debArm64 is missing"
  finish
fi
debArm64=$artifacts/$debArm64
debAmd64=$artifacts/$deb

echo "  $(basename "$debArm64"): $(stat -c %s "$debArm64") bytes," \
  "installed size $(dpkg-deb -f "$debArm64" Installed-Size) KiB"
same "architecture" arm64 "$(dpkg-deb -f "$debArm64" Architecture)"
same "the version, as the amd64 package's" "$(dpkg-deb -f "$debAmd64" Version)" \
  "$(dpkg-deb -f "$debArm64" Version)"
# Every file but the program has the same bytes in both packages.
sums() { dpkg-deb -I "$1" md5sums | grep -v ' usr/bin/zonetrial$' | sort -k 2; }
listing() { dpkg-deb -c "$1" | awk '{ print $1, $6 }' | sort -k 2; }
same "the files and their modes, as in the amd64 package" "$(listing "$debAmd64")" "$(listing "$debArm64")"
same "man page, completion and docs, byte for byte" "$(sums "$debAmd64")" "$(sums "$debArm64")"

dpkg-deb -x "$debArm64" "$work/arm64"
dpkg-deb -x "$debAmd64" "$work/amd64"
binary=$work/arm64/usr/bin/zonetrial
machine=$(readelf -h "$binary" | awk -F: '/Machine:/ { gsub(/^ +/, "", $2); print $2 }')
same "the program is built for AArch64" AArch64 "$machine"

# Depends from the arm64 libraries (multiarch paths), never the cross toolchain's.
depends=$(dpkg-deb -f "$debArm64" Depends)
echo "  Depends: $depends"
dependsCover "$debArm64" "$binary" arm64
[[ $depends != *-cross* ]] && pass "no cross toolchain package in Depends" ||
  fail "Depends names a cross toolchain package: $depends"

lintianClean "$debArm64"

# hardening-check reads PIE, stack protector, fortify, RELRO and BIND_NOW from any ELF file;
# its stack clash probe search and control-flow check know x86 only ("unknown", "ignored").
hardeningCheck "$binary"
# Branch protection signs the return address in every function that saves it.
signs=$(aarch64-linux-gnu-objdump -d --no-show-raw-insn "$binary" | grep -cE $'\tpaciasp')
((signs > 100)) && pass "return addresses are signed (paciasp in $signs places)" ||
  fail "paciasp in $signs places only: no branch protection"
# AArch64 probes only frames larger than its 64 KiB guard, which this program may not have;
# the compiler's switches recorded in the debug symbols tell.
dbgsym=$(ls "$artifacts"/dbgsym/zonetrial-dbgsym_*_arm64.deb 2>/dev/null | head -n 1)
if [[ -f $dbgsym ]]; then
  dpkg-deb -x "$dbgsym" "$work/dbgsym"
  missing=$(missingSwitches "$(find "$work/dbgsym" -name '*.debug' | head -n 1)" \
    -fstack-clash-protection -mbranch-protection=standard)
  [[ -z $missing ]] &&
    pass "every unit compiled with -fstack-clash-protection -mbranch-protection=standard" ||
    fail "units without: $missing"
else
  fail "no arm64 debug symbols package in $artifacts/dbgsym to read the compiler switches from"
fi

# The packaged programs say the same under one name.
(exec -a zonetrial "$work/amd64/usr/bin/zonetrial" -h) >"$work/amd64.out" 2>"$work/amd64.err"
amd64Status=$?
qemu-aarch64-static -0 zonetrial "$binary" -h >"$work/arm64.out" 2>"$work/arm64.err"
arm64Status=$?
same "zonetrial -h status under qemu" "$amd64Status" "$arm64Status"
if cmp -s "$work/amd64.err" "$work/arm64.err" && cmp -s "$work/amd64.out" "$work/arm64.out" &&
  grep -q '^Usage of zonetrial:$' "$work/arm64.err"; then
  pass "zonetrial -h under qemu prints what the amd64 package's prints"
else
  fail "zonetrial -h differs: $(diff "$work/amd64.err" "$work/arm64.err" | head -5)"
fi

finish
