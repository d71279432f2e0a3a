#!/usr/bin/env bash
# The Linux archives, one per architecture: one folder with the program, the man page, the
# completion, the user's README and the licence, with fixed modes and owner 0:0; a program that
# needs only the C library (no symbol version past GLIBC_2.34) and has the package's hardening,
# stripped but for its build ID; and, as root, that program in an empty root holding only the
# C library and the loader: the same help as the package's program, and a ranking of dnsmasq on
# loopback behind two relays (the ARM ones under qemu-user, copied into that root). The 32-bit
# ARM one has 64-bit time, also in the C++ runtime it carries.
source "$(dirname "$0")/lib.sh"
needArtifacts

[[ $(cat "$artifacts/commit" 2>/dev/null) == tree ]] &&
  skip "the Linux archives are made only by make dist, from a git checkout"

newestAllowed=2.34
chroot=$(command -v chroot)
direct=127.73.0.1
slow=127.73.0.2   # 15 ms
slower=127.73.0.3 # 40 ms
servers=""

# The program of the package of the same architecture, for its help text.
mkdir -p "$work/deb-x86_64" "$work/deb-aarch64" "$work/deb-armv7"
dpkg-deb -x "$artifacts/$deb" "$work/deb-x86_64"
[[ -f $artifacts/$debArm64 ]] && dpkg-deb -x "$artifacts/$debArm64" "$work/deb-aarch64"
[[ -f $artifacts/$debArmhf ]] && dpkg-deb -x "$artifacts/$debArmhf" "$work/deb-armv7"

# dnsmasq and the two relays, started once for every architecture's run.
startServers() { rankingServers zonetrial-linuxtar; }

# The root: the program as bin/zonetrial, the loader its header names, and the libraries it
# names, from this machine's C library for that architecture; nothing else.
bareRoot() { # root binary multiarch-folder
  local root=$1 binary=$2 libs=$3 interp library
  mkdir -p "$root/bin"
  cp "$binary" "$root/bin/zonetrial"
  interp=$(readelf -l "$binary" | sed -nE 's/.*Requesting program interpreter: (.*)\]$/\1/p')
  mkdir -p "$root$(dirname "$interp")" "$root$libs"
  cp -L "$interp" "$root$interp"
  for library in $(readelf -d "$binary" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]$/\1/p'); do
    [[ $library == "$(basename "$interp")" ]] || cp -L "$libs/$library" "$root$libs/$library"
  done
}

checkArchive() { # machine
  local machine=$1 dir=zonetrial-$version-linux-$1 file
  file=$dir.tar.gz
  if [[ ! -f $artifacts/$file ]]; then
    fail "$artifacts/$file is missing"
    return
  fi
  grep -qE "^[0-9a-f]{64}  $file\$" "$artifacts/SHA256SUMS" && pass "$file is listed in SHA256SUMS" ||
    fail "$file is not in SHA256SUMS"
  echo "  $file: $(stat -c %s "$artifacts/$file") bytes"
  same "$file: one folder, its files, modes and owner 0:0" "drwxr-xr-x 0/0 $dir/
-rw-r--r-- 0/0 $dir/LICENSE
-rw-r--r-- 0/0 $dir/README
-rwxr-xr-x 0/0 $dir/zonetrial
-rw-r--r-- 0/0 $dir/zonetrial.1
-rw-r--r-- 0/0 $dir/zonetrial.bash-completion" \
    "$(tar --numeric-owner -tvzf "$artifacts/$file" | awk '{ print $1, $2, $6 }')"

  mkdir -p "$work/$machine"
  tar -xzf "$artifacts/$file" -C "$work/$machine"
  local unpacked=$work/$machine/$dir binary=$work/$machine/$dir/zonetrial
  cmp -s doc/zonetrial.1 "$unpacked/zonetrial.1" && cmp -s LICENSE "$unpacked/LICENSE" &&
    cmp -s packaging/zonetrial.bash-completion "$unpacked/zonetrial.bash-completion" &&
    pass "$machine: the man page, the completion and the licence are the sources'" ||
    fail "$machine: the man page, the completion or the licence differ from the sources"
  awk -v os=tarball -v version="$version" -f packaging/userReadme.awk doc/userReadme.in |
    cmp -s - "$unpacked/README" && pass "$machine: the README is the user's, for the archive" ||
    fail "$machine: the README is not made from doc/userReadme.in for the archive"
  checkUserReadme "the $machine archive's README" "$unpacked/README"
  grep -q 'ldd --version' "$unpacked/README" && grep -q 'man -l zonetrial.1' "$unpacked/README" &&
    grep -q '^  rm .*zonetrial' "$unpacked/README" && grep -q 'cp zonetrial ' "$unpacked/README" &&
    pass "$machine: the README tells ldd --version, man -l, where to copy and how to uninstall" ||
    fail "$machine: the README lacks ldd --version, man -l, the copying or the removal"

  # What the program needs of the system; how this machine runs it and builds for it.
  local want objdump libs qemu="" compiler switches
  case $machine in
    x86_64) want="Advanced Micro Devices X86-64" objdump=objdump libs=/lib/x86_64-linux-gnu
      compiler=g++ switches=(-fcf-protection) ;;
    aarch64) want=AArch64 objdump=aarch64-linux-gnu-objdump libs=/lib/aarch64-linux-gnu
      qemu=qemu-aarch64-static compiler=aarch64-linux-gnu-g++
      switches=(-mbranch-protection=standard) ;;
    armv7) want=ARM objdump=arm-linux-gnueabihf-objdump libs=/lib/arm-linux-gnueabihf
      qemu=qemu-arm-static compiler=arm-linux-gnueabihf-g++
      switches=(-mfloat-abi=hard -march=armv7-a+fp) ;;
  esac
  same "$machine: the program's machine" "$want" \
    "$(readelf -h "$binary" | awk -F: '/Machine:/ { gsub(/^ +/, "", $2); print $2 }')"
  local needed
  needed=$(readelf -d "$binary" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]$/\1/p' | sort | tr '\n' ' ')
  echo "  $machine NEEDED: $needed"
  [[ " $needed" == *" libc.so.6 "* ]] && ! grep -qvxE 'libc\.so\.6|libm\.so\.6|ld-linux[-a-z0-9_]*\.so\.[1-3]' \
    <<<"$(tr ' ' '\n' <<<"${needed% }")" && pass "$machine: needs only the C library: $needed" ||
    fail "$machine: needs more than the C library: $needed"
  local versions newest
  versions=$($objdump -T "$binary" | grep -oE '\((GLIBC|GLIBCXX|CXXABI|GCC)_[0-9.]+\)' | tr -d '()' | sort -u)
  newest=$(grep '^GLIBC_' <<<"$versions" | sed 's/^GLIBC_//' | sort -V | tail -n 1)
  echo "  $machine newest symbol version: GLIBC_$newest"
  [[ -n $newest && $(printf '%s\n' "$newest" "$newestAllowed" | sort -V | tail -n 1) == "$newestAllowed" ]] &&
    pass "$machine: no symbol version past GLIBC_$newestAllowed (newest GLIBC_$newest)" ||
    fail "$machine: newest symbol version GLIBC_$newest, past GLIBC_$newestAllowed"
  grep -qvE '^GLIBC_' <<<"$versions" && fail "$machine: versions of the C++ runtime: $(grep -vE '^GLIBC_' <<<"$versions" | tr '\n' ' ')" ||
    pass "$machine: no symbol of the C++ runtime or libgcc is taken from the system"

  # Stripped, with the build ID that ties it to the debug symbols kept with the artifacts.
  local sections buildId debug=$artifacts/dbgsym/$dir.debug
  sections=$(readelf -SW "$binary")
  grep -qE '\.symtab|\.debug_' <<<"$sections" && fail "$machine: not stripped" ||
    pass "$machine: stripped (no symbol table, no debug sections)"
  buildId=$(readelf -n "$binary" | sed -nE 's/.*Build ID: ([0-9a-f]+)$/\1/p')
  [[ ${#buildId} == 40 ]] && pass "$machine: build ID $buildId" || fail "$machine: no build ID"
  if [[ -f $debug ]]; then
    same "$machine: the debug symbols' build ID" "$buildId" \
      "$(readelf -n "$debug" 2>/dev/null | sed -nE 's/.*Build ID: ([0-9a-f]+)$/\1/p')"
    # Our units with the package's switches.
    local missing
    missing=$(missingSwitches "$debug" -O2 -fstack-protector-strong -fstack-clash-protection \
      "${switches[@]}")
    [[ -z $missing ]] && pass "$machine: every unit of ours compiled with -O2 -fstack-protector-strong -fstack-clash-protection ${switches[*]}" ||
      fail "$machine: units without: $missing"
  else
    fail "no debug symbols $debug"
  fi
  hardeningCheck "$binary"
  if [[ $machine == armv7 ]]; then
    # Debian 12's armhf C++ runtime has 32-bit time: its file buffers ask fstat64 for a file's
    # size and ioctl for the bytes waiting (random_device for the entropy count), and read no
    # time of either.
    timeCalls "$machine" "$binary" "$objdump" fstat64 ioctl
  elif [[ $machine == aarch64 ]]; then
    local signs
    signs=$(aarch64-linux-gnu-objdump -d --no-show-raw-insn "$binary" | grep -cE $'\tpaciasp')
    ((signs > 100)) && pass "$machine: return addresses are signed (paciasp in $signs places)" ||
      fail "$machine: paciasp in $signs places only: no branch protection"
  else
    local marks
    marks=$(objdump -d --no-show-raw-insn "$binary" | grep -cE $'\tendbr64')
    ((marks > 100)) && pass "$machine: indirect branch targets marked (endbr64 in $marks places)" ||
      fail "$machine: endbr64 in $marks places only: no -fcf-protection"
  fi

  if [[ $(id -u) != 0 ]]; then
    echo "SKIP [$check] $machine in an empty root: needs root (chroot, port 53)"
    return
  fi
  # --- In an empty root ---
  local root=$work/root-$machine run=() deb=$work/deb-$machine/usr/bin/zonetrial
  bareRoot "$root" "$binary" "$libs"
  if [[ -n $qemu ]]; then
    cp "$(command -v "$qemu")" "$root/$qemu"
    run=("/$qemu" -0 zonetrial /bin/zonetrial)
  else
    run=(zonetrial)
  fi
  echo "  $machine root: $(cd "$root" && find . -type f | sort | tr '\n' ' ')"
  # The package's program finds no C++ library there: the root is as bare as it should be.
  cp "$deb" "$root/bin/zonetrial-deb"
  local bareRun=(/bin/zonetrial-deb)
  [[ -n $qemu ]] && bareRun=("/$qemu" /bin/zonetrial-deb)
  if out=$(PATH=/bin "$chroot" "$root" "${bareRun[@]}" -h 2>&1); then
    fail "$machine: the package's program runs in the empty root, which is then not bare"
  elif grep -q 'libstdc++.so.6: cannot open shared object file' <<<"$out"; then
    pass "$machine: the package's program cannot run there: $out"
  else
    fail "$machine: the package's program fails there otherwise: $out"
  fi
  rm "$root/bin/zonetrial-deb"

  # The stand-ins the program carries for glibc 2.34 (packaging/portableRuntime.cpp) at work
  # there: an exception caught, which the unwinder finds through one, std::random_device
  # reading another, and strtoul read as this machine's headers have it (C23's, with the 0b
  # prefix, from glibc 2.38 on).
  local standIns=(/bin/standins)
  [[ -n $qemu ]] && standIns=("/$qemu" /bin/standins)
  printf '%s\n' '#include <cerrno>' '#include <climits>' '#include <cstdio>' '#include <cstdlib>' \
    '#include <random>' '#include <stdexcept>' '#include <string>' \
    'bool c23 = __GLIBC__ > 2 || __GLIBC_MINOR__ >= 38;' \
    'bool reads(const char* text, int base, unsigned long want, int used) { char* end;' \
    '  return std::strtoul(text, &end, base) == want && end - text == used; }' \
    'int main() { try { throw std::runtime_error("caught"); } catch (const std::exception& e) {' \
    '  std::random_device device("arc4random"); std::printf("%s %d", e.what(), device() != device()); }' \
    '  bool same = reads(" 0x1f", 0, 31, 5) && reads("0b2", 0, 0, 1) &&' \
    '    reads("0b101", 0, c23 ? 5 : 0, c23 ? 5 : 1) && reads("-0B11", 2, c23 ? -3UL : 0, c23 ? 5 : 2);' \
    '  std::string ones = "0b" + std::string(70, 49);' \
    '  errno = 0; same = same && reads(ones.c_str(), 0, c23 ? ULONG_MAX : 0, c23 ? 72 : 1) &&' \
    '    errno == (c23 ? ERANGE : 0);' \
    '  std::printf(" %s\n", same ? "strtoul" : "strtoul differs"); }' \
    >"$work/standins.cpp"
  if $compiler -std=c++20 -O2 -static-libstdc++ -static-libgcc "$work/standins.cpp" \
    packaging/portableRuntime.cpp -o "$root/bin/standins" 2>"$work/standins.log"; then
    out=$(PATH=/bin "$chroot" "$root" "${standIns[@]}" 2>&1)
    [[ $out == "caught 1 strtoul" ]] && ! $objdump -T "$root/bin/standins" | grep -qE 'GLIBC_2\.(3[5-9]|[4-9][0-9])' &&
      pass "$machine: the stand-ins unwind an exception, draw random numbers and read numbers there" ||
      fail "$machine: the stand-ins there: $out"
  else
    fail "$machine: the stand-ins do not build: $(head -n 5 "$work/standins.log")"
  fi
  rm -f "$root/bin/standins"

  PATH=/bin "$chroot" "$root" "${run[@]}" -h >"$work/root-$machine.out" 2>"$work/root-$machine.err"
  local status=$? debStatus
  if [[ -n $qemu ]]; then
    $qemu -0 zonetrial "$deb" -h >"$work/deb-$machine.out" 2>"$work/deb-$machine.err"
  else
    (exec -a zonetrial "$deb" -h) >"$work/deb-$machine.out" 2>"$work/deb-$machine.err"
  fi
  debStatus=$?
  if [[ $status == 0 && $debStatus == 0 ]] && cmp -s "$work/deb-$machine.out" "$work/root-$machine.out" &&
    cmp -s "$work/deb-$machine.err" "$work/root-$machine.err" &&
    grep -q '^Usage of zonetrial:$' "$work/root-$machine.err"; then
    pass "$machine: zonetrial -h in the empty root prints what the package's program prints"
  else
    fail "$machine: zonetrial -h in the empty root (status $status, the package's $debStatus):" \
      "$(diff "$work/deb-$machine.err" "$work/root-$machine.err" | head -n 5)"
  fi

  if ! startServers; then
    fail "dnsmasq and the relays did not come up"
    return
  fi
  # Its own resolver configuration and hosts file, on loopback: nothing leaves this machine.
  mkdir -p "$root/etc"
  printf 'nameserver 127.0.0.1\n' >"$root/etc/resolv.conf"
  printf '127.0.0.1 localhost\n%s www.google.com\n' "$direct" >"$root/etc/hosts"
  local before
  before=$(grep -Ec 'query\[A\] [a-z0-9]{8}\.bench\.test from' "$LS_DIR/dnsmasq.log")
  PATH=/bin "$chroot" "$root" "${run[@]}" -domain bench.test -count 20 -fast "$slower" "$direct" "$slow" \
    >"$work/run-$machine.out" 2>"$work/run-$machine.err"
  status=$?
  echo "  $machine in the empty root: zonetrial -domain bench.test -count 20 -fast $slower $direct $slow"
  sed -n '/^--- Results/,$p' "$work/run-$machine.out" | sed 's/^/    /'
  local ranked asked
  ranked=$(sed -nE 's/^([0-9]+)\. ([0-9.]+): [0-9]+\.[0-9]{2} ms( \(fastest\))?$/\1 \2/p' "$work/run-$machine.out")
  sleep 0.2 # dnsmasq writes its log line after the answer
  asked=$(($(grep -Ec 'query\[A\] [a-z0-9]{8}\.bench\.test from' "$LS_DIR/dnsmasq.log") - before))
  if [[ $status == 0 && ! -s $work/run-$machine.err && $asked == 60 &&
    $ranked == "1 $direct"$'\n'"2 $slow"$'\n'"3 $slower" ]]; then
    pass "$machine: in the empty root it ranks dnsmasq and the relays in order (60 names asked)"
  else
    fail "$machine: the run in the empty root (status $status, $asked names asked):" \
      "$(cat "$work/run-$machine.err" "$work/run-$machine.out" | tail -n 8)"
  fi
}

checkArchive x86_64
checkArchive aarch64
checkArchive armv7
finish
