#!/usr/bin/env bash
# The Windows zip: its files, the user's README for Windows (CRLF, console help first), the
# version resource, only system DLLs, no link time in the PE header.
source "$(dirname "$0")/lib.sh"
needArtifacts

zipFile=$artifacts/$zip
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
readme=$work/README.txt
tr -d '\r' <"$work/zip/README.txt" >"$readme"
awk -v os=windows -v version="$version" -f packaging/userReadme.awk doc/userReadme.in |
  cmp -s - "$readme" && pass "README.txt is the user's README for Windows" ||
  fail "README.txt is not made from doc/userReadme.in"
checkUserReadme "README.txt" "$readme"
head -n 8 "$readme" | grep -q 'double-click' && head -n 8 "$readme" | grep -q 'console' &&
  pass "its first lines say what double-clicking does, and to use a console" ||
  fail "its first lines do not tell about double-clicking: $(head -n 8 "$readme")"
grep -qF '.\zonetrial.exe' "$readme" && grep -qF '2>nul' "$readme" &&
  ! grep -qE '2>/dev/null|^ +zonetrial [-0-9]' "$readme" &&
  pass "examples for cmd and PowerShell (.\\zonetrial.exe, 2>nul), none for a Unix shell" ||
  fail "the examples are not Windows's"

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
finish
