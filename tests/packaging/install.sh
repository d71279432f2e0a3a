#!/usr/bin/env bash
# cmake --install and make install: the files, where --prefix and DESTDIR put them.
source "$(dirname "$0")/lib.sh"

installedFiles() { # root prefix
  (cd "$1" && find . -type f -o -type l | sort | sed "s|^\./${2#/}/|PREFIX/|")
}
wantInstalled="PREFIX/bin/zonetrial
PREFIX/share/bash-completion/completions/zonetrial
PREFIX/share/doc/zonetrial/LICENSE
PREFIX/share/doc/zonetrial/README
PREFIX/share/man/man1/zonetrial.1"
if DESTDIR=$work/destdir cmake --install "$build" --prefix /usr/local >"$work/install.log" 2>&1; then
  same "cmake --install honours --prefix and DESTDIR" "$wantInstalled" \
    "$(installedFiles "$work/destdir" /usr/local)"
  cmp -s doc/zonetrial.1 "$work/destdir/usr/local/share/man/man1/zonetrial.1" &&
    cmp -s packaging/zonetrial.bash-completion \
      "$work/destdir/usr/local/share/bash-completion/completions/zonetrial" &&
    [[ -x $work/destdir/usr/local/bin/zonetrial ]] &&
    pass "the files are the sources', the program executable" || fail "installed files differ"
  awk -v os=linux -v version="$version" -f packaging/userReadme.awk doc/userReadme.in |
    cmp -s - "$work/destdir/usr/local/share/doc/zonetrial/README" &&
    pass "the README is the user's, for Linux" || fail "the installed README is not the user's"
else
  fail "cmake --install: $(tail -n 5 "$work/install.log")"
fi
# The build folder is taken as it is (-o program): the check is of the install recipe alone.
if make -s -o program -C "$top" install RUN_BUILD="$build" PREFIX=/opt/zonetrial DESTDIR="$work/destdir2" \
  >"$work/make-install.log" 2>&1; then
  same "make install PREFIX=/opt/zonetrial DESTDIR=..." "$wantInstalled" \
    "$(installedFiles "$work/destdir2" /opt/zonetrial)"
  # The record it keeps in the build folder goes with the check's folder.
  make -s -C "$top" uninstall RUN_BUILD="$build" PREFIX=/opt/zonetrial DESTDIR="$work/destdir2" \
    >/dev/null 2>&1
else
  fail "make install: $(tail -n 5 "$work/make-install.log")"
fi
finish
