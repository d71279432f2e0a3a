#!/usr/bin/env bash
# make uninstall after make install, in a fresh clone of HEAD as a user has it: under a PREFIX
# the install made, nothing is left; under one that was there, what was there before stays
# (an empty folder the install would have used, a file of someone else's) and only that; with
# DESTDIR likewise; an uninstall given another PREFIX removes nothing and says which. Another's
# file at an install path is refused, or kept and put back with FORCE=1; a record climbing out
# of the PREFIX removes nothing outside it; two PREFIXes are removed each by its own uninstall.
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

# Another's file at an install path: make install refuses, names it and the ways on, and writes
# nothing; with FORCE=1 it installs, and make uninstall puts that file back.
prefix=$work/taken
mkdir -p "$prefix/bin"
echo "another's" >"$prefix/bin/zonetrial"
before=$(tree "$prefix")
if inClone install PREFIX="$prefix"; then
  fail "make install over another's file succeeded"
else
  grep -q "$prefix/bin/zonetrial .*remove it, or run make install FORCE=1" "$work/make.log" &&
    pass "make install over another's file refuses: $(head -n 1 "$work/make.log")" ||
    fail "make install over another's file: $(cat "$work/make.log")"
fi
same "make install refused writes nothing" "$before|another's" \
  "$(tree "$prefix")|$(cat "$prefix/bin/zonetrial")"
if inClone install PREFIX="$prefix" FORCE=1 && cmp -s "$clone/build-run/zonetrial" "$prefix/bin/zonetrial"; then
  pass "make install FORCE=1 puts the program in the other file's place"
  inClone uninstall PREFIX="$prefix" || fail "make uninstall after FORCE=1: $(tail -n 5 "$work/make.log")"
  same "make uninstall puts back what FORCE=1 replaced" "$before|another's" \
    "$(tree "$prefix")|$(cat "$prefix/bin/zonetrial")"
else
  fail "make install FORCE=1: $(tail -n 5 "$work/make.log")"
fi

# A record that says more than make install wrote (a line climbing out of the PREFIX with the
# hash of what it names, a folder outside it), and an installed file replaced by another's
# since: make uninstall removes none of them, and says why it fails.
outer=$work/climb
prefix=$outer/zonetrial
mkdir -p "$outer/empty"
echo victim >"$outer/victim"
if inClone install PREFIX="$prefix"; then
  record=$(dirname "$(grep -lx "$(realpath -m "$prefix")" "$clone"/build-run/install-records/*/root)")
  echo "$(sha256sum <"$outer/victim" | cut -d' ' -f1) - $prefix/../victim" >>"$record/files"
  printf '%s\n' "$outer/empty" "$prefix/share/../../empty" >>"$record/folders"
  echo "another's" >"$prefix/share/doc/zonetrial/README"
  if inClone uninstall PREFIX="$prefix"; then
    fail "make uninstall of a record climbing out of the PREFIX succeeded"
  else
    grep -q "left $outer/victim alone" "$work/make.log" &&
      pass "make uninstall of a record climbing out names what it leaves: $(grep -m 1 "left $outer/victim" "$work/make.log")" ||
      fail "make uninstall of a record climbing out: $(cat "$work/make.log")"
  fi
  same "make uninstall removes nothing outside the PREFIX, nor a file replaced since" \
    "$(printf '%s\n' . ./empty ./victim ./zonetrial ./zonetrial/share ./zonetrial/share/doc \
      ./zonetrial/share/doc/zonetrial ./zonetrial/share/doc/zonetrial/README)|victim|another's" \
    "$(tree "$outer")|$(cat "$outer/victim")|$(cat "$prefix/share/doc/zonetrial/README")"
else
  fail "make install PREFIX=$prefix: $(tail -n 5 "$work/make.log")"
fi

# Installs to two PREFIXes keep a record each: each make uninstall removes its own.
if inClone install PREFIX="$work/one" && inClone install PREFIX="$work/two"; then
  inClone uninstall PREFIX="$work/one" || fail "make uninstall PREFIX=one: $(tail -n 5 "$work/make.log")"
  same "make uninstall of the first of two PREFIXes leaves the second" "|./bin/zonetrial" \
    "$(tree "$work/one")|$(tree "$work/two" | grep -x ./bin/zonetrial)"
  inClone uninstall PREFIX="$work/two" || fail "make uninstall PREFIX=two: $(tail -n 5 "$work/make.log")"
  same "make uninstall of the second PREFIX" "" "$(tree "$work/two")"
else
  fail "make install to two PREFIXes: $(tail -n 5 "$work/make.log")"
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
