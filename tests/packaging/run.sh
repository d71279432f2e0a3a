#!/usr/bin/env bash
# How zonetrial is shipped, checked end to end: one version everywhere, the man page (lint,
# and its options and defaults against `zonetrial -h`), the bash completion, cmake --install
# and make install, a Release build with clang and Debian's flags, `make dist` twice in two
# fresh clones with byte-identical results, the .deb (contents, Depends, lintian,
# hardening-check, an install and removal with dpkg), the arm64 .deb (tests/arm64/package.sh)
# and the Windows zip (contents, version resource, DLLs, PE header).
#
# The artifacts are built from the committed HEAD, as `make dist` always does.
# Usage: run.sh BUILD_DIR   (a build of the working tree, for `zonetrial -h` and the install)
set -uo pipefail

top=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
build=$(realpath "$1")
cd "$top"
export LC_ALL=C.UTF-8

work=$(mktemp -d /tmp/zonetrial-packaging.XXXXXX)
installedByUs=""
keepWork=""
cleanup() {
  if [[ -n "$installedByUs" ]]; then dpkg -r zonetrial >/dev/null 2>&1; fi
  if [[ -n "$keepWork" ]]; then
    echo "left for inspection: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

failures=0
section=""
packageFiles=""
fromHelp=""
pass() { echo "PASS [$section] $*"; }
fail() {
  echo "FAIL [$section] $*"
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
started=$SECONDS
sectionStart=$SECONDS
begin() {
  section=$1
  sectionStart=$SECONDS
}
took() { echo "[$section] took $((SECONDS - sectionStart))s"; }

version=$(sed -nE 's/^project\(zonetrial VERSION ([0-9]+\.[0-9]+\.[0-9]+).*/\1/p' CMakeLists.txt)
[[ -n $version ]] || { echo "FAIL: no project version in CMakeLists.txt"; exit 1; }
debVersion=$(dpkg-parsechangelog -l debian/changelog -S Version)
arch=$(dpkg --print-architecture)
deb=zonetrial_${debVersion}_${arch}.deb
debArm64=zonetrial_${debVersion}_arm64.deb
zip=zonetrial-$version-windows-x64.zip
tarball=zonetrial-$version.tar.gz

# --- The man page -------------------------------------------------------------------------

begin "man page"
lint=$(mandoc -Tlint -W warning doc/zonetrial.1 2>&1)
status=$?
if [[ $status == 0 && -z $lint ]]; then
  pass "mandoc -Tlint -W warning reports nothing"
else
  fail "mandoc -Tlint -W warning (status $status): $lint"
fi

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
# The same from the OPTIONS section of a man page: ".It Fl name [Ar ...]" and "Default: x.".
# The items for -h, -help and "--" are no options of the list and have no default.
manOptions() {
  awk '
    function flush() { if (name != "" && name != "h" && name != "\\-") print name "|" kind "|" def
                       name = "" }
    /^\.Sh / { flush(); inOptions = $0 == ".Sh OPTIONS"; next }
    !inOptions { next }
    /^\.It Fl / { flush(); name = $3; kind = $4 == "Ar" ? "value" : "flag"; def = ""; next }
    /^\.El/ { flush(); next }
    /^Default: / { def = substr($0, 10); sub(/\.$/, "", def) }
    END { flush() }' "$1" | sort
}
synopsisOptions() {
  awk '/^\.Sh / { inSynopsis = $0 == ".Sh SYNOPSIS"; next }
       inSynopsis && /^\.Op Fl [a-z]/ { print $3 }' "$1" | sort
}
helpText=$("$build/zonetrial" -h 2>&1)
fromHelp=$(helpOptions <<<"$helpText")
if [[ $(wc -l <<<"$fromHelp") -lt 5 ]]; then
  fail "could not read the option list from zonetrial -h: $helpText"
fi
same "options, values and defaults agree with zonetrial -h" "$fromHelp" "$(manOptions doc/zonetrial.1)"
same "the synopsis names every option" "$(cut -d'|' -f1 <<<"$fromHelp")" \
  "$(synopsisOptions doc/zonetrial.1)"
grep -q '^\.It Fl h , Fl help$' doc/zonetrial.1 && pass "-h and -help are described" ||
  fail "no item for -h, -help"
# The comparison must notice drift: a changed default and a renamed option.
for mutation in 's/^Default: 300\.$/Default: 301./' 's/^\.It Fl timeout Ar/.It Fl timeouts Ar/'; do
  sed "$mutation" doc/zonetrial.1 >"$work/mutated.1"
  if cmp -s doc/zonetrial.1 "$work/mutated.1"; then
    fail "the mutation $mutation changed nothing"
  elif [[ "$(manOptions "$work/mutated.1")" == "$fromHelp" ]]; then
    fail "the comparison misses the mutation $mutation"
  else
    pass "the comparison notices $mutation"
  fi
done
took

# --- The bash completion ------------------------------------------------------------------

begin "bash completion"
# The words as bash splits them: "-count=5" arrives as "-count" "=" "5".
printf '192.0.2.1 fakehost.test\n' >"$work/hosts"
completions=$(
  HOSTFILE=$work/hosts bash --norc --noprofile -c '
    source packaging/zonetrial.bash-completion || exit 1
    complete -p zonetrial
    while IFS= read -r line; do
      eval "COMP_WORDS=($line)"
      COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
      COMPREPLY=(x)
      _zonetrial
      printf "%s => %s\n" "$line" "$(printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " ")"
    done' <<'EOF'
zonetrial -
zonetrial --ti
zonetrial -f
zonetrial -count ''
zonetrial --count ''
zonetrial -delay ''
zonetrial -timeout 1
zonetrial -domain ''
zonetrial -count =
zonetrial -count = ''
zonetrial -count 5 -d
zonetrial -count = 5 -d
zonetrial -fast = true fakeh
zonetrial -fast -
zonetrial 192.0.2.1 -
zonetrial -- -
zonetrial fakeh
EOF
)
same "completions" "complete -F _zonetrial zonetrial
zonetrial - => -count -delay -domain -fast -help -timeout 
zonetrial --ti => --timeout 
zonetrial -f => -fast 
zonetrial -count '' =>  
zonetrial --count '' =>  
zonetrial -delay '' =>  
zonetrial -timeout 1 =>  
zonetrial -domain '' =>  
zonetrial -count = =>  
zonetrial -count = '' =>  
zonetrial -count 5 -d => -delay -domain 
zonetrial -count = 5 -d => -delay -domain 
zonetrial -fast = true fakeh => fakehost.test 
zonetrial -fast - => -count -delay -domain -fast -help -timeout 
zonetrial 192.0.2.1 - =>  
zonetrial -- - =>  
zonetrial fakeh => fakehost.test " "$completions"
took

# --- cmake --install and make install -----------------------------------------------------

begin "install"
installedFiles() { # root prefix
  (cd "$1" && find . -type f -o -type l | sort | sed "s|^\./${2#/}/|PREFIX/|")
}
wantInstalled="PREFIX/bin/zonetrial
PREFIX/share/bash-completion/completions/zonetrial
PREFIX/share/doc/zonetrial/LICENSE
PREFIX/share/doc/zonetrial/README.md
PREFIX/share/man/man1/zonetrial.1"
if DESTDIR=$work/destdir cmake --install "$build" --prefix /usr/local >"$work/install.log" 2>&1; then
  same "cmake --install honours --prefix and DESTDIR" "$wantInstalled" \
    "$(installedFiles "$work/destdir" /usr/local)"
  cmp -s doc/zonetrial.1 "$work/destdir/usr/local/share/man/man1/zonetrial.1" &&
    cmp -s packaging/zonetrial.bash-completion \
      "$work/destdir/usr/local/share/bash-completion/completions/zonetrial" &&
    [[ -x $work/destdir/usr/local/bin/zonetrial ]] &&
    pass "the files are the sources', the program executable" || fail "installed files differ"
else
  fail "cmake --install: $(tail -n 5 "$work/install.log")"
fi
if make -s -C "$top" install BUILD="$build" PREFIX=/opt/zonetrial DESTDIR="$work/destdir2" \
  >"$work/make-install.log" 2>&1; then
  same "make install PREFIX=/opt/zonetrial DESTDIR=..." "$wantInstalled" \
    "$(installedFiles "$work/destdir2" /opt/zonetrial)"
else
  fail "make install: $(tail -n 5 "$work/make-install.log")"
fi
took

# --- A user's build: Release, clang, Debian's flags, no -Werror -----------------------------

begin "clang Release build"
if (
  eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
  # CMake reads CXXFLAGS but not CPPFLAGS, where the fortify define is.
  export CXX=clang++ CXXFLAGS="$CXXFLAGS $CPPFLAGS"
  cmake -S "$top" -B "$work/clang" -G Ninja -DCMAKE_BUILD_TYPE=Release &&
    cmake --build "$work/clang"
) >"$work/clang.log" 2>&1; then
  if grep -q 'warning:' "$work/clang.log"; then
    fail "warnings: $(grep -m 5 'warning:' "$work/clang.log")"
  else
    pass "everything builds, without a warning"
  fi
else
  fail "the build failed: $(grep -m 10 -E 'error|FAILED' "$work/clang.log")"
fi
rm -rf "$work/clang"
took

# --- make dist, twice, in fresh clones ------------------------------------------------------

begin "reproducible dist"
git diff --quiet HEAD || echo "note: the artifacts are built from HEAD; uncommitted changes are not in them"
commit=$(git rev-parse HEAD)
distIn() { # folder
  git clone -q --no-checkout "$top" "$1" && git -C "$1" checkout -q "$commit" &&
    make -s -C "$1" dist >"$1.log" 2>&1
}
one=$work/one/zonetrial
two=$work/second-clone/zonetrial # another path, of another length, built later
distOk=1
for clone in "$one" "$two"; do
  mkdir -p "$(dirname "$clone")"
  if ! distIn "$clone"; then
    fail "make dist in $clone: $(tail -n 20 "$clone.log")"
    distOk=""
  fi
done
if [[ -n $distOk ]]; then
  same "make dist leaves the four artifacts and SHA256SUMS" \
    "$(printf '%s\n' SHA256SUMS "$tarball" "$zip" "$deb" "$debArm64" | sort)" "$(ls -A "$one/dist" | sort)"
  (cd "$one/dist" && sha256sum --quiet -c SHA256SUMS) && pass "SHA256SUMS matches" ||
    fail "SHA256SUMS does not match the files"
  if cmp -s "$one/dist/SHA256SUMS" "$two/dist/SHA256SUMS"; then
    pass "two builds in two clones are byte-identical"
  else
    fail "the builds differ: $(diff "$one/dist/SHA256SUMS" "$two/dist/SHA256SUMS")"
    keepWork=1
    if ! command -v diffoscope >/dev/null && [[ $(id -u) == 0 ]]; then
      echo "installing diffoscope-minimal to show why"
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        diffoscope-minimal >/dev/null 2>&1
    fi
    for file in "$tarball" "$zip" "$deb" "$debArm64"; do
      cmp -s "$one/dist/$file" "$two/dist/$file" && continue
      if command -v diffoscope >/dev/null; then
        diffoscope --text "$work/diffoscope-$file.txt" "$one/dist/$file" "$two/dist/$file" >/dev/null 2>&1
        echo "--- diffoscope $file (whole report in $work/diffoscope-$file.txt)"
        head -n 60 "$work/diffoscope-$file.txt"
      else
        echo "$file differs; diffoscope is not available to show why"
      fi
    done
  fi
fi
took

# --- The Debian package ---------------------------------------------------------------------

begin "deb"
debFile=$one/dist/$deb
if [[ -f $debFile ]]; then
  same "the version in the package" "$version" "$(dpkg-deb -f "$debFile" Version)"
  packageFiles=$(dpkg-deb -c "$debFile" | awk '$1 !~ /^d/ { print $6 }' | sort)
  same "the package's files" "./usr/bin/zonetrial
./usr/share/bash-completion/completions/zonetrial
./usr/share/doc/zonetrial/README.md.gz
./usr/share/doc/zonetrial/changelog.gz
./usr/share/doc/zonetrial/copyright
./usr/share/man/man1/zonetrial.1.gz" "$packageFiles"
  mkdir -p "$work/unpacked"
  dpkg-deb -x "$debFile" "$work/unpacked"
  head -n 1 "$work/unpacked/usr/share/doc/zonetrial/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' &&
    pass "the copyright file is machine-readable" || fail "copyright lacks the Format line"

  # Depends names the package of every shared library the binary links.
  depends=$(dpkg-deb -f "$debFile" Depends)
  for library in $(objdump -p "$work/unpacked/usr/bin/zonetrial" | awk '$1 == "NEEDED" { print $2 }'); do
    path=$(ldconfig -p | awk -v lib="$library" '$1 == lib && /x86-64/ { print $NF; exit }')
    owner=$(dpkg -S "$(realpath "$path")" 2>/dev/null | head -n 1 | cut -d: -f1)
    [[ -z $owner ]] && owner=$(dpkg -S "$path" 2>/dev/null | head -n 1 | cut -d: -f1)
    if [[ -n $owner && ", $depends" == *", $owner "* ]]; then
      pass "Depends has $owner for $library"
    else
      fail "Depends ($depends) lacks the package of $library ($path, ${owner:-no package})"
    fi
  done

  # No error and no warning; informational tags are shown.
  lintian --display-info --fail-on error,warning "$debFile" >"$work/lintian.out" 2>"$work/lintian.err"
  status=$?
  sed 's/^/  lintian: /' "$work/lintian.out"
  if [[ $status == 0 ]] && ! grep -qE '^(E|W):' "$work/lintian.out"; then
    pass "lintian: no error and no warning"
  else
    fail "lintian (status $status): $(cat "$work/lintian.err")"
  fi
else
  fail "no package to check"
fi
took

begin "arm64 deb"
bash tests/arm64/package.sh "$one/dist" || fail "the arm64 package (see above)"
took

# Every line of hardening-check but control-flow integrity, which no program linked on Debian
# 12 can have: the C library's start files (Scrt1.o, crti.o, crtn.o) carry no IBT/SHSTK mark.
hardening() { # binary
  local out
  out=$(hardening-check --nocfprotection "$1" 2>&1)
  local status=$?
  sed 's/^/  /' <<<"$out"
  if [[ $status == 0 ]] && ! grep -E ': no' <<<"$out" | grep -qv '(ignored)$'; then
    pass "hardening-check passes on $1"
  else
    fail "hardening-check (status $status)"
  fi
  # hardening-check knows only the probe loop of frames of many pages; a frame of one page or
  # two gets a single probe, which it reports as "unknown". Look for that probe ourselves.
  if grep -q 'Stack clash protection: unknown' <<<"$out"; then
    if objdump -d --no-show-raw-insn "$1" | grep -A1 -E 'sub +\$0x1000,%rsp' |
      grep -qE 'orq? +\$0x0,\(%rsp\)'; then
      pass "stack clash probes are there (a page, then a probe)"
    else
      fail "no stack clash probe found"
    fi
  fi
}

begin "dpkg install and removal"
# Another run of these tests on this machine would install and remove the same package.
exec {lock}>/tmp/zonetrial-packaging.lock
flock -w 300 "$lock" || fail "another run holds /tmp/zonetrial-packaging.lock"
owned=$(dpkg -S /usr/bin/zonetrial 2>/dev/null)
present=""
for file in $packageFiles; do [[ -e ${file#.} ]] && present+=" ${file#.}"; done
if [[ $(id -u) != 0 ]]; then
  echo "SKIP [$section]: needs root"
  [[ -f $work/unpacked/usr/bin/zonetrial ]] && hardening "$work/unpacked/usr/bin/zonetrial"
elif [[ -n $owned || -n $present ]]; then
  echo "SKIP [$section]: zonetrial is already installed here (${owned:-files:$present});" \
    "it is left alone, so the package is not installed over it"
  [[ -f $work/unpacked/usr/bin/zonetrial ]] && hardening "$work/unpacked/usr/bin/zonetrial"
elif [[ -f ${debFile:-} ]]; then
  if dpkg -i "$debFile" >"$work/dpkg.log" 2>&1; then
    installedByUs=1
    pass "dpkg -i"
    out=$(/usr/bin/zonetrial -h 2>&1)
    status=$?
    same "zonetrial -h prints the option list" "$fromHelp" "$(helpOptions <<<"$out")"
    [[ $status == 0 ]] && pass "zonetrial -h exits with 0" || fail "zonetrial -h exits with $status"
    page=$(man -w zonetrial 2>&1)
    [[ $page == /usr/share/man/man1/zonetrial.1.gz ]] && pass "man -w zonetrial: $page" ||
      fail "man -w zonetrial: $page"
    hardening /usr/bin/zonetrial
    if dpkg -r zonetrial >>"$work/dpkg.log" 2>&1; then
      installedByUs=""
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
fi
took

# --- The Windows zip ------------------------------------------------------------------------

begin "windows zip"
zipFile=$one/dist/$zip
if [[ -f $zipFile ]]; then
  same "the zip's files" "LICENSE.txt
README.txt
zonetrial.exe" "$(unzip -Z1 "$zipFile")"
  mkdir -p "$work/zip"
  unzip -q "$zipFile" -d "$work/zip"
  for text in README.txt LICENSE.txt; do
    lines=$(wc -l <"$work/zip/$text")
    crlf=$(grep -c $'\r$' "$work/zip/$text")
    [[ $lines -gt 10 && $lines == "$crlf" ]] && pass "$text: $lines lines, all ending in CRLF" ||
      fail "$text: $crlf of $lines lines end in CRLF"
  done
  grep -q '^## Usage' "$work/zip/README.txt" && ! grep -qE '^## (Install|For developers)' "$work/zip/README.txt" &&
    pass "README.txt holds the user part" || fail "README.txt is not the user part"

  exe=$work/zip/zonetrial.exe
  # The strings of the version resource, UTF-16 text after their keys.
  resource=$(wrestool -x --raw --type=16 "$exe" | iconv -f UTF-16LE -t UTF-8 -c | tr '\0' '\n' |
    grep -v '^$')
  for key in FileVersion ProductVersion; do
    same "version resource $key" "$version" "$(awk -v key="$key" '$0 ~ key "$" { getline; print; exit }' <<<"$resource")"
  done
  for key in ProductName FileDescription LegalCopyright; do
    value=$(awk -v key="$key" '$0 ~ key "$" { getline; print; exit }' <<<"$resource")
    [[ -n $value ]] && pass "version resource $key: $value" || fail "no $key in the version resource"
  done
  # The numeric version after the VS_FIXEDFILEINFO signature: minor, major, build, patch words.
  read -ra b < <(wrestool -x --raw --type=16 "$exe" | od -An -tx1 -v | tr -s ' \n' ' ' |
    grep -o 'bd 04 ef fe \([0-9a-f][0-9a-f] \)\{12\}')
  fixed=""
  ((${#b[@]} == 16)) && fixed=$((16#${b[11]}${b[10]})).$((16#${b[9]}${b[8]})).$((16#${b[15]}${b[14]}))
  same "version resource FILEVERSION" "$version" "$fixed"

  pe=$(x86_64-w64-mingw32-objdump -p "$exe")
  dlls=$(awk '/DLL Name:/ { print tolower($3) }' <<<"$pe" | sort)
  others=$(grep -vxE 'kernel32\.dll|msvcrt\.dll|ws2_32\.dll|iphlpapi\.dll|bcrypt\.dll|shell32\.dll|advapi32\.dll|user32\.dll|ntdll\.dll|api-ms-win-.*' <<<"$dlls")
  [[ -n $dlls && -z $others ]] && pass "only system DLLs: $(tr '\n' ' ' <<<"$dlls")" ||
    fail "DLLs beyond the system's: $others"
  grep -qE '^Time/Date\s+Thu Jan  1 00:00:00 1970$' <<<"$pe" && pass "no link time in the PE header" ||
    fail "PE header: $(grep 'Time/Date' <<<"$pe")"
else
  fail "no zip to check"
fi
took

# --- One version everywhere -------------------------------------------------------------------

begin "version"
same "debian/changelog" "$version" "$debVersion"
same "the man page's .Os line" "zonetrial $version" "$(sed -n 's/^\.Os //p' doc/zonetrial.1)"
# The README names the release files.
named=$(grep -oE 'zonetrial[-_][0-9]+\.[0-9]+\.[0-9]+' README.md | sed -E 's/^zonetrial[-_]//' | sort -u)
[[ -n $named ]] && same "the release files the README names" "$version" "$named"
if [[ -f $one/dist/$tarball ]]; then
  same "the source archive's folder" "zonetrial-$version/" "$(tar -tzf "$one/dist/$tarball" | head -n 1)"
fi
took

echo "packaging tests took $((SECONDS - started))s"
if ((failures > 0)); then
  echo "$failures failure(s)"
  keepWork=1
  exit 1
fi
echo "all packaging tests passed"
