#!/usr/bin/env bash
# One version everywhere: CMakeLists.txt, debian/changelog, the man page, the README's release
# file names and the source archive's folder.
source "$(dirname "$0")/lib.sh"

same "debian/changelog" "$version" "$debVersion"
same "the man page's .Os line" "zonetrial $version" "$(sed -n 's/^\.Os //p' doc/zonetrial.1)"
named=$(grep -oE 'zonetrial[-_][0-9]+\.[0-9]+\.[0-9]+' README.md | sed -E 's/^zonetrial[-_]//' | sort -u)
[[ -n $named ]] && same "the release files the README names" "$version" "$named"
if [[ -f $artifacts/$tarball ]]; then
  same "the source archive's folder" "zonetrial-$version/" "$(tar -tzf "$artifacts/$tarball" | head -n 1)"
fi
finish
