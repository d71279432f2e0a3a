#!/usr/bin/env bash
# make uninstall after make install, in a fresh clone of HEAD as a user has it: under a PREFIX
# the install made, nothing is left; under one that was there, what was there before stays
# (an empty folder the install would have used, a file of someone else's) and only that; with
# DESTDIR likewise; an uninstall given another PREFIX removes nothing and says which. Another's
# file at an install path is refused, or kept and put back with FORCE=1; a record climbing out
# of the PREFIX removes nothing outside it; two PREFIXes are removed each by its own uninstall;
# then a table of the places make install and uninstall must refuse or leave as they were.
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
  inClone install PREFIX="$prefix" || fail "a second make install: $(tail -n 5 "$work/make.log")"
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

# The cases of one place each, $place (a folder of the case's own, as setUp_NAME leaves it):
# make install with PREFIX (under $place, or as written when it does not start with /) and the
# words given, then (when it installed) tamper_NAME, if there is one, then make uninstall. Each
# of the two is "ok" or must fail with a line matching the pattern given; $place must then hold
# what it held before, or what LEFT lists (tree's lines, joined by spaces).
# NAME|PREFIX|WORDS|INSTALL|UNINSTALL|LEFT
cases='
keptCopyClimbs|/p||ok|left .*/p/bin/planted alone: its kept copy, saved/\.\./|
keptCopyThroughLink|/p||ok|left .*/p/bin/planted alone: its kept copy, saved/0123456789abcdef,|
deepPrefix|/a/b||ok|ok|.
forceOverFolder|/p|FORCE=1|/p/bin/zonetrial is a folder, where make install puts a file|-|
relativePrefix|rel/zonetrial||PREFIX=rel/zonetrial is not a full path|PREFIX=rel/zonetrial is not a full path|
'
# Another's files beside the PREFIX, which a record line's kept-copy field names: through ".."
# from the record's saved/, and through saved/ made a link to their folder.
setUp_keptCopyClimbs() { mkdir -p "$place/theirs" && echo theirs >"$place/theirs/file"; }
setUp_keptCopyThroughLink() {
  mkdir -p "$place/theirs" && echo theirs >"$place/theirs/0123456789abcdef"
}
recordOfCase() { dirname "$(grep -lx "$(realpath -m "$prefix")" "$clone"/build-run/install-records/*/root)"; }
tamper_keptCopyClimbs() {
  local record
  record=$(recordOfCase)
  echo "- saved/$(realpath -m --relative-to="$record/saved" "$place/theirs/file") $prefix/bin/planted" \
    >>"$record/files"
}
tamper_keptCopyThroughLink() {
  local record
  record=$(recordOfCase)
  rm -rf "$record/saved" && ln -s "$place/theirs" "$record/saved"
  echo "- saved/0123456789abcdef $prefix/bin/planted" >>"$record/files"
}
# A folder where the program goes, with a file of someone's in it.
setUp_forceOverFolder() { mkdir -p "$place/p/bin/zonetrial" && echo theirs >"$place/p/bin/zonetrial/file"; }

# Runs make (install or uninstall) for a case; checks it succeeded, or failed saying so.
caseStep() { # name target want words...
  local name=$1 target=$2 want=$3
  shift 3
  if inClone "$target" "$@"; then
    [[ $want == ok ]] && return 0
    fail "$name: make $target succeeded: $(tail -n 3 "$work/make.log")"
  elif [[ $want == ok ]]; then
    fail "$name: make $target: $(tail -n 3 "$work/make.log")"
  elif grep -qE "^make $target: .*$want" "$work/make.log"; then
    pass "$name: make $target refuses: $(grep -m 1 -E "^make $target: .*$want" "$work/make.log")"
  else
    fail "$name: make $target, not refused as it should be: $(tail -n 3 "$work/make.log")"
  fi
  return 1
}
while IFS='|' read -r name prefix words install uninstall left; do
  [[ -n $name ]] || continue
  place=$work/case-$name
  mkdir "$place"
  if [[ $prefix == /* ]]; then prefix=$place$prefix; else place=$clone/${prefix%%/*}; fi
  ! declare -F "setUp_$name" >/dev/null || "setUp_$name"
  before=$(tree "$place" | paste -sd ' ' -)
  # shellcheck disable=SC2086 # the words, none or a few, are split
  if caseStep "$name" install "$install" PREFIX="$prefix" $words; then
    ! declare -F "tamper_$name" >/dev/null || "tamper_$name"
  fi
  [[ $uninstall == - ]] || caseStep "$name" uninstall "$uninstall" PREFIX="$prefix"
  same "$name: what is left" "${left:-$before}" "$(tree "$place" | paste -sd ' ' -)"
done <<<"$cases"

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
