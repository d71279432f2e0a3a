#!/usr/bin/env bash
# make uninstall after make install, in a fresh clone of HEAD as a user has it: under a PREFIX
# the install made, nothing is left; under one that was there, what was there before stays
# (an empty folder the install would have used, a file of someone else's) and only that; with
# DESTDIR likewise; an uninstall given another PREFIX removes nothing and says which.
source "$(dirname "$0")/lib.sh"

inGit || skip "needs a git checkout to clone"
clone=$work/clone
if ! git clone -q --no-hardlinks "$top" "$clone" >"$work/clone.log" 2>&1; then
  fail "git clone: $(tail -n 3 "$work/clone.log")"
  finish
fi
# The clone's own make, as a user runs it, outside the make that may run this check.
inClone() { (cd "$clone" && env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s "$@") >"$work/make.log" 2>&1; }
tree() { (cd "$1" 2>/dev/null && find . | sort); }

mkdir "$work/fresh"
prefix=$work/fresh/zonetrial
if inClone install PREFIX="$prefix"; then
  [[ -x $prefix/bin/zonetrial ]] && pass "make install PREFIX=... put the program in place" ||
    fail "make install: no $prefix/bin/zonetrial"
  if inClone uninstall PREFIX="$prefix"; then
    same "make uninstall PREFIX=...: nothing left of a PREFIX the install made" "." \
      "$(tree "$work/fresh")"
  else
    fail "make uninstall: $(tail -n 5 "$work/make.log")"
  fi
else
  fail "make install: $(tail -n 5 "$work/make.log")"
  finish
fi

# A PREFIX with folders of its own: an empty one the install writes into, another's file.
prefix=$work/used
mkdir -p "$prefix/share/man" "$prefix/bin"
echo other >"$prefix/bin/other"
before=$(tree "$prefix")
if inClone install PREFIX="$prefix" && [[ -f $prefix/share/man/man1/zonetrial.1 ]]; then
  # A second install over the first keeps the folders the first one made on record.
  inClone install PREFIX="$prefix"
  if ! inClone uninstall PREFIX="$work/elsewhere"; then
    grep -q "PREFIX" "$work/make.log" && [[ -x $prefix/bin/zonetrial ]] &&
      pass "make uninstall with another PREFIX removes nothing and says so: $(head -n 1 "$work/make.log")" ||
      fail "make uninstall with another PREFIX: $(cat "$work/make.log")"
  else
    fail "make uninstall with another PREFIX succeeded"
  fi
  inClone uninstall PREFIX="$prefix" || fail "make uninstall: $(tail -n 5 "$work/make.log")"
  same "make uninstall leaves what the PREFIX held before" "$before" "$(tree "$prefix")"
else
  fail "make install into a used PREFIX: $(tail -n 5 "$work/make.log")"
fi

stage=$work/stage
if inClone install DESTDIR="$stage" PREFIX=/usr/local &&
  [[ -x $stage/usr/local/bin/zonetrial ]]; then
  # Without DESTDIR it is another place: nothing of the real /usr/local is touched.
  if inClone uninstall PREFIX=/usr/local; then
    fail "make uninstall without the DESTDIR succeeded"
  else
    pass "make uninstall without the DESTDIR removes nothing"
  fi
  if inClone uninstall DESTDIR="$stage" PREFIX=/usr/local; then
    same "make uninstall DESTDIR=... PREFIX=...: nothing left" "" "$(tree "$stage")"
  else
    fail "make uninstall DESTDIR=...: $(tail -n 5 "$work/make.log")"
  fi
else
  fail "make install DESTDIR=...: $(tail -n 5 "$work/make.log")"
fi
finish
