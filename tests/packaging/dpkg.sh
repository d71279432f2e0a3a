#!/usr/bin/env bash
# The package installed and removed with dpkg: the program on the path, its man page,
# hardening-check on its binary, nothing left behind.
source "$(dirname "$0")/lib.sh"
needArtifacts

debFile=$artifacts/$deb
packageFiles=$(dpkg-deb -c "$debFile" | awk '$1 !~ /^d/ { print $6 }' | sort)
mkdir -p "$work/unpacked"
dpkg-deb -x "$debFile" "$work/unpacked"
fromHelp=$("$build/zonetrial" -h 2>&1 | helpOptions)

# The program's hardening, read once from the package's bytes (the installed file is the same).
hardeningCheck "$work/unpacked/usr/bin/zonetrial"
# hardening-check knows only the probe loop of frames of many pages; a frame of one page or two
# gets a single probe, which it reports as "unknown". Look for that probe ourselves; where no
# frame is large enough to need one, the switches recorded in the debug symbols tell.
if grep -q 'Stack clash protection: unknown' <<<"$hardeningOut"; then
  dbgsym=$(ls "$artifacts"/dbgsym/zonetrial-dbgsym_*_amd64.deb 2>/dev/null | head -n 1)
  if objdump -d --no-show-raw-insn "$work/unpacked/usr/bin/zonetrial" |
    grep -A1 -E 'sub +\$0x1000,%rsp' | grep -qE 'orq? +\$0x0,\(%rsp\)'; then
    pass "stack clash probes are there (a page, then a probe)"
  elif [[ -f $dbgsym ]]; then
    dpkg-deb -x "$dbgsym" "$work/dbgsym"
    missing=$(missingSwitches "$(find "$work/dbgsym" -name '*.debug' | head -n 1)" \
      -fstack-clash-protection)
    [[ -z $missing ]] &&
      pass "no frame needs a stack clash probe; every unit compiled with -fstack-clash-protection" ||
      fail "no stack clash probe found, and units without: $missing"
  else
    fail "no stack clash probe found, and no amd64 debug symbols in $artifacts/dbgsym"
  fi
fi

dpkgLock
owned=$(dpkg -S /usr/bin/zonetrial 2>/dev/null)
present=""
for file in $packageFiles; do [[ -e ${file#.} ]] && present+=" ${file#.}"; done
if [[ $(id -u) != 0 ]]; then
  echo "SKIP [$check] the install: needs root"
elif [[ -n $owned || -n $present ]]; then
  echo "SKIP [$check] the install: zonetrial is already installed here" \
    "(${owned:-files:$present}); it is left alone, so the package is not installed over it"
elif dpkg -i "$debFile" >"$work/dpkg.log" 2>&1; then
  cleanups+=("dpkg -r zonetrial >/dev/null 2>&1")
  pass "dpkg -i"
  out=$(/usr/bin/zonetrial -h 2>&1)
  status=$?
  same "zonetrial -h prints the option list" "$fromHelp" "$(helpOptions <<<"$out")"
  [[ $status == 0 ]] && pass "zonetrial -h exits with 0" || fail "zonetrial -h exits with $status"
  page=$(man -w zonetrial 2>&1)
  [[ $page == /usr/share/man/man1/zonetrial.1.gz ]] && pass "man -w zonetrial: $page" ||
    fail "man -w zonetrial: $page"
  cmp -s /usr/bin/zonetrial "$work/unpacked/usr/bin/zonetrial" &&
    pass "the installed program is the package's" || fail "the installed program differs"
  if dpkg -r zonetrial >>"$work/dpkg.log" 2>&1; then
    cleanups=()
    pass "dpkg -r"
  else
    fail "dpkg -r: $(tail -n 5 "$work/dpkg.log")"
  fi
  left=""
  for file in $packageFiles /usr/share/doc/zonetrial; do
    [[ -e ${file#.} ]] && left+=" ${file#.}"
  done
  [[ -z $left ]] && pass "nothing of the package is left" || fail "left behind:$left"
  dpkg -s zonetrial >/dev/null 2>&1 && fail "dpkg still knows zonetrial" ||
    pass "dpkg no longer knows zonetrial"
else
  fail "dpkg -i: $(tail -n 5 "$work/dpkg.log")"
fi
finish
