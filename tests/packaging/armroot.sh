#!/usr/bin/env bash
# The ARM packages as a board gets them: each installed into a minimal Debian root of its
# architecture (arm64 on Debian 12; armhf on Debian 12 and on 13, which moved armhf to 64-bit
# time; both on 13 where they were built on 13), holding only what apt chose for it, then run
# in that root under qemu-user: the help of the amd64 package's program, and a ranking of
# dnsmasq on loopback behind two relays.
#
# This machine may have no binfmt_misc registration, so no program of the root can be started
# by the kernel, nor could dpkg run a maintainer script inside the root. mmdebstrap builds it in
# its chrootless mode instead, as nobody (no script can touch this machine): apt, here, resolves
# the package's Depends against Debian's archive of that architecture and release, and dpkg
# installs what apt chose into the root (debconf too, which the C library's scripts read when
# run from outside). What that shows: Depends name packages that exist there and are enough
# for the program, which then runs chrooted in the root, on its libraries and no others, started
# by the emulator copied into it; the files are where the package puts them. What it does not:
# the libraries' own scripts ran from outside, not as on a board; ours has none (checked).
# apt's lists and the packages it fetched are kept in the checkout's .make/ for the next run.
source "$(dirname "$0")/lib.sh"
needArtifacts

[[ $(cat "$artifacts/commit" 2>/dev/null) == tree ]] &&
  skip "the ARM packages are cross-built only by make dist, from a git checkout"
[[ $(id -u) == 0 ]] || skip "needs root (chroot, port 53)"
command -v mmdebstrap >/dev/null || { fail "mmdebstrap is not installed"; finish; }

chroot=$(command -v chroot)
direct=127.74.0.1
slow=127.74.0.2   # 15 ms
slower=127.74.0.3 # 40 ms
servers=""
cache=$top/.make/armroot
chmod 755 "$work"
mkdir -p "$work/amd64" "$work/debs"
dpkg-deb -x "$artifacts/$deb" "$work/amd64"
(exec -a zonetrial "$work/amd64/usr/bin/zonetrial" -h) >"$work/amd64.out" 2>"$work/amd64.err"

# dnsmasq and the two relays, started once for every root's run.
startServers() { rankingServers zonetrial-armroot; }

# The root of an architecture and release, with the package installed, and the help there;
# fails when there is no root to run in.
makeRoot() { # architecture release
  local arch=$1 release=$2 package qemu
  case $arch in
    arm64) package=$debArm64 qemu=qemu-aarch64-static ;;
    armhf) package=$debArmhf qemu=qemu-arm-static ;;
  esac
  local what="$arch on Debian $release" root=$work/root-$arch-$release keep=$cache/$release-$arch
  if [[ ! -f $artifacts/$package ]]; then
    fail "$artifacts/$package is missing"
    return 1
  fi
  # Readable by nobody, who builds the root; apt hands dpkg its path, which must lead to it
  # in the root too.
  local file=$work/debs/$package
  cp "$artifacts/$package" "$file"
  chmod 644 "$file"
  local out=$work/out-$arch-$release
  mkdir -p "$keep/archives" "$keep/lists" "$root" "$out/archives" "$out/lists" "$work/home"
  # What an earlier run kept, copied where nobody reads it: the checkout may be in a folder
  # that is root's alone (a clone in /root).
  local kept=$work/kept-$arch-$release
  cp -r "$keep" "$kept" && chmod -R a+rX "$kept"
  chown nobody:nogroup "$root" "$out" "$out/archives" "$out/lists" "$work/home"
  local suite codename
  case $release in 12) codename=bookworm ;; 13) codename=trixie ;; esac
  suite=(--include="debconf,$file" --skip=essential/unlink
    # /bin, /sbin and /lib lead into /usr, as on every Debian 12 and 13 system (13's C
    # library has its loader in /usr/lib alone). What an earlier run fetched goes in first;
    # what this one has comes out before mmdebstrap cleans it away.
    --setup-hook="for d in bin sbin lib; do
        mkdir -p \"\$1/usr/\$d\" && { [ -L \"\$1/\$d\" ] || ln -s usr/\$d \"\$1/\$d\"; }; done &&
      mkdir -p \"\$1/var/cache/apt/archives\" \"\$1/var/lib/apt/lists\" &&
      cp -r '$kept/archives/.' \"\$1/var/cache/apt/archives/\" &&
      cp -r '$kept/lists/.' \"\$1/var/lib/apt/lists/\" &&
      mkdir -p \"\$1$work/debs\" && cp '$file' \"\$1$file\""
    --customize-hook="cp \"\$1\"/var/cache/apt/archives/*.deb '$out/archives/' &&
      cp \"\$1\"/var/lib/apt/lists/*_Packages \"\$1\"/var/lib/apt/lists/*_InRelease '$out/lists/' &&
      rm -r \"\$1$work\""
    "$codename" "$root"
    "deb http://deb.debian.org/debian $codename main"
    "deb http://deb.debian.org/debian $codename-updates main"
    "deb http://deb.debian.org/debian-security $codename-security main")
  local started=$SECONDS
  if ! (cd "$work" && exec setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env \
    env HOME="$work/home" TMPDIR="$work/home" \
    mmdebstrap --mode=chrootless --variant=custom --architectures="$arch" --dpkgopt=force-unsafe-io \
      "${suite[@]}") >"$work/mmdebstrap-$arch-$release.log" 2>&1; then
    fail "$what: mmdebstrap: $(grep -E '^(E:|dpkg:)' "$work/mmdebstrap-$arch-$release.log" | head -n 5)"
    return 1
  fi
  # Kept for the next run: this run's lists, and the packages it used (older ones go).
  rm -rf "$keep/archives" "$keep/lists"
  mkdir -p "$keep"
  rm -f "$out/archives/zonetrial_"*.deb
  cp -r "$out/archives" "$out/lists" "$keep/"
  local installed
  installed=$(dpkg-query --root="$root" -W -f='${db:Status-Status} ${binary:Package} ${Version}\n' |
    sort -k 2)
  echo "  $what: a root of $(du -sh "$root" | cut -f 1) made in $((SECONDS - started))s:" \
    "$(awk '{ print $2 }' <<<"$installed" | tr '\n' ' ')"
  grep -qx "installed zonetrial:$arch $debVersion" <<<"$installed" &&
    ! grep -qv '^installed ' <<<"$installed" &&
    pass "$what: zonetrial $debVersion installed there, with every package apt chose for it" ||
    fail "$what: the packages there: $installed"
  [[ -x $root/usr/bin/zonetrial && -f $root/usr/share/man/man1/zonetrial.1.gz &&
    -f $root/usr/share/bash-completion/completions/zonetrial ]] &&
    pass "$what: the program, the man page and the completion in place" ||
    fail "$what: files missing: $(dpkg-query --root="$root" -L zonetrial | tr '\n' ' ')"

  cp "$(command -v "$qemu")" "$root/$qemu"
  PATH=/usr/bin "$chroot" "$root" "/$qemu" -0 zonetrial /usr/bin/zonetrial -h \
    >"$work/$arch-$release.out" 2>"$work/$arch-$release.err"
  local status=$?
  if [[ $status == 0 ]] && cmp -s "$work/amd64.out" "$work/$arch-$release.out" &&
    cmp -s "$work/amd64.err" "$work/$arch-$release.err"; then
    pass "$what: zonetrial -h there prints what the amd64 package's prints"
  else
    fail "$what: zonetrial -h there (status $status):" \
      "$(diff "$work/amd64.err" "$work/$arch-$release.err" | head -n 5)"
  fi
}

# A ranking of dnsmasq and the relays, run in the root.
runInRoot() { # architecture release
  local arch=$1 release=$2 qemu=qemu-aarch64-static status
  [[ $arch == armhf ]] && qemu=qemu-arm-static
  local what="$arch on Debian $release" root=$work/root-$arch-$release
  if ! startServers; then
    fail "dnsmasq and the relays did not come up"
    return
  fi
  # Its own resolver configuration and hosts file, on loopback: nothing leaves this machine.
  printf 'nameserver 127.0.0.1\n' >"$root/etc/resolv.conf"
  printf '127.0.0.1 localhost\n%s www.google.com\n' "$direct" >"$root/etc/hosts"
  local before ranked asked
  before=$(grep -Ec 'query\[A\] [a-z0-9]{8}\.bench\.test from' "$LS_DIR/dnsmasq.log")
  PATH=/usr/bin "$chroot" "$root" "/$qemu" -0 zonetrial /usr/bin/zonetrial -domain bench.test \
    -count 20 -fast "$slower" "$direct" "$slow" >"$work/run-$arch-$release.out" \
    2>"$work/run-$arch-$release.err"
  status=$?
  echo "  $what: zonetrial -domain bench.test -count 20 -fast $slower $direct $slow"
  sed -n '/^--- Results/,$p' "$work/run-$arch-$release.out" | sed 's/^/    /'
  ranked=$(sed -nE 's/^([0-9]+)\. ([0-9.]+): [0-9]+\.[0-9]{2} ms( \(fastest\))?$/\1 \2/p' \
    "$work/run-$arch-$release.out")
  sleep 0.2 # dnsmasq writes its log line after the answer
  asked=$(($(grep -Ec 'query\[A\] [a-z0-9]{8}\.bench\.test from' "$LS_DIR/dnsmasq.log") - before))
  if [[ $status == 0 && ! -s $work/run-$arch-$release.err && $asked == 60 &&
    $ranked == "1 $direct"$'\n'"2 $slow"$'\n'"3 $slower" ]]; then
    pass "$what: installed, it ranks dnsmasq and the relays in order (60 names asked)"
  else
    fail "$what: the run (status $status, $asked names asked):" \
      "$(cat "$work/run-$arch-$release.err" "$work/run-$arch-$release.out" | tail -n 8)"
  fi
}

# The package brings no maintainer script: none would run on the board that did not run here.
for package in "$debArm64" "$debArmhf"; do
  [[ -f $artifacts/$package ]] || continue
  scripts=$(dpkg-deb -I "$artifacts/$package" | grep -oE '\b(pre|post)(inst|rm)\b' | sort -u)
  [[ -z $scripts ]] && pass "$package has no maintainer scripts" ||
    fail "$package has maintainer scripts ($(tr '\n' ' ' <<<"$scripts")), which this root does not run as a board would"
done

# Every root first, then the runs, which take their turn on the loopback addresses. A package
# depends on the libraries of the release it was built on, and installs there and later: built on
# Debian 13, both go into roots of 13.
roots=("arm64 12" "armhf 12" "armhf 13")
[[ $(. /etc/os-release && echo "${VERSION_ID:-}") == 12 ]] || roots=("arm64 13" "armhf 13")
made=()
for root in "${roots[@]}"; do
  # shellcheck disable=SC2086
  makeRoot $root && made+=("$root")
done
for root in "${made[@]}"; do
  # shellcheck disable=SC2086
  runInRoot $root
done
finish
