#!/usr/bin/env bash
# `make install` and `make uninstall`: cmake --install of a build folder under PREFIX (and
# DESTDIR), and the way back. Each place installed to (DESTDIR and PREFIX together) has a record
# of its own in the build folder, under install-records/: the files this script put there, each
# with a hash of its content, and the folders the install made because they were not there yet.
# Uninstalling removes those files where they still hold what was installed and, of those
# folders, the ones left empty; nothing outside the place installed to, whatever the record says.
# A file that is already there and was not installed by us is never overwritten, unless FORCE=1:
# then a copy is kept beside the record and put back on uninstall. A second install keeps on
# record what an earlier one made and kept.
#
# Usage: local-install.sh install|uninstall BUILD_DIR PREFIX   (DESTDIR, FORCE from the environment)
set -euo pipefail

action=$1
build=$2
prefix=$3
destdir=${DESTDIR:-}
force=${FORCE:-}
[[ $force == 0 ]] && force=""
records=$build/install-records

# Where a path really is: "." and ".." taken as written, then the links of the folder holding it
# followed; the last part, which is what rm and rmdir act on, is kept as it is.
place() {
  local path dir
  path=$(realpath -m -s -- "$1")
  [[ $path == / ]] && { echo /; return; }
  dir=$(realpath -m -- "$(dirname -- "$path")")
  echo "${dir%/}/$(basename -- "$path")"
}

# Whether `path` is `top` itself or lies below it.
within() { # path top
  [[ $1 == "$2" || $2 == / || $1 == "$2"/* ]]
}

# What a file holds, as a hash; a link by where it points.
contentOf() {
  if [[ -L $1 ]]; then
    printf 'link:%s' "$(readlink -- "$1")" | sha256sum
  else
    sha256sum 2>/dev/null <"$1" || echo -
  fi | cut -d' ' -f1
}

# The record of one place installed to, named by a hash of where it really is.
recordOf() { # root
  echo "$records/$(printf '%s' "$1" | sha256sum | cut -c1-16)"
}

# The record's file lines, "HASH SAVED PATH" (SAVED: "-", or the kept copy's name), into the
# maps hashOf and savedOf.
declare -A hashOf=() savedOf=()
readRecord() { # record
  local hash saved file
  [[ -f $1/files ]] || return 0
  while read -r hash saved file || [[ -n $file ]]; do
    hashOf[$file]=$hash
    savedOf[$file]=$saved
  done <"$1/files"
}

install() {
  local root record file target dir i kept made=() targets=() staged=() outside=() foreign=()
  root=$(realpath -m -- "$destdir/$prefix")
  record=$(recordOf "$root")
  # The files this install writes, from a staged install into a folder of its own.
  stage=$(mktemp -d)
  trap 'rm -rf "$stage"' EXIT
  DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >/dev/null
  readRecord "$record"
  while read -r file || [[ -n $file ]]; do
    target=$(place "$destdir/$file")
    targets+=("$target")
    staged+=("$stage/$file")
    within "$target" "$root" || outside+=("$target")
    if [[ -e $target || -L $target ]] && [[ $(contentOf "$target") != "${hashOf[$target]:-}" ]]; then
      foreign+=("$target")
    fi
    dir=$(dirname "$target")
    while [[ ! -e $dir ]]; do
      made+=("$dir")
      dir=$(dirname "$dir")
    done
  done <"$build/install_manifest.txt"
  if ((${#outside[@]} > 0)); then
    for file in "${outside[@]}"; do
      echo "make install: $file would lie outside $root, through a link on the way, where" \
        "make uninstall could not remove it: give a PREFIX without such a link." >&2
    done
    exit 1
  fi
  if ((${#foreign[@]} > 0)) && [[ -z $force ]]; then
    for file in "${foreign[@]}"; do
      echo "make install: $file is there already, and no make install to $root put it there:" \
        "remove it, or run make install FORCE=1, which keeps a copy and puts it back on" \
        "make uninstall." >&2
    done
    exit 1
  fi

  # The record first, with the staged files' hashes: an install cut short leaves on record what
  # it may have written, and the copies it kept.
  mkdir -p "$record/saved"
  echo "$root" >"$record/root"
  for file in "${foreign[@]}"; do
    kept=saved/$(printf '%s' "$file" | sha256sum | cut -c1-16)
    rm -rf -- "${record:?}/$kept"
    cp -a -- "$file" "$record/$kept"
    savedOf[$file]=$kept
    echo "-- Keeping: $file (put back by make uninstall)"
  done
  {
    for ((i = 0; i < ${#targets[@]}; ++i)); do
      target=${targets[i]}
      echo "$(contentOf "${staged[i]}") ${savedOf[$target]:--} $target"
      unset "hashOf[$target]"
    done
    # Those an earlier install put here and this one does not, still to be removed.
    for target in "${!hashOf[@]}"; do echo "${hashOf[$target]} ${savedOf[$target]} $target"; done
  } >"$record/files.new"
  {
    ((${#made[@]} == 0)) || printf '%s\n' "${made[@]}"
    # Those an earlier install made, where they still are.
    if [[ -f $record/folders ]]; then
      while read -r dir || [[ -n $dir ]]; do [[ -d $dir ]] && echo "$dir"; done <"$record/folders"
    fi
  } | sort -u >"$record/folders.new"
  mv "$record/files.new" "$record/files"
  mv "$record/folders.new" "$record/folders"
  cmake --install "$build" --prefix "$prefix"
}

uninstall() {
  local root record top hash saved file dir left=0 strays=0 where
  root=$(realpath -m -- "$destdir/$prefix")
  record=$(recordOf "$root")
  if [[ ! -f $record/files ]]; then
    where=$(cat "$records"/*/root 2>/dev/null | paste -sd ' ' - || true)
    echo "make uninstall: nothing on record for $root: give make uninstall the PREFIX (and" \
      "DESTDIR) make install had${where:+ (on record: $where)}." >&2
    exit 1
  fi
  # Folders above the PREFIX that the install made are DESTDIR's alone, the install's own place.
  top=$root
  if [[ -n $destdir && $(realpath -m -- "$destdir") != / ]]; then top=$(realpath -m -- "$destdir"); fi
  while read -r hash saved file || [[ -n $file ]]; do
    file=$(place "$file")
    if [[ $file == "$root" ]] || ! within "$file" "$root"; then
      echo "make uninstall: left $file alone: it is not under $root, where make install went." >&2
      strays=1
      continue
    fi
    if [[ -e $file || -L $file ]]; then
      if [[ $(contentOf "$file") != "$hash" ]]; then
        echo "make uninstall: left $file alone: it is not the file make install put there." >&2
        if [[ $saved != - ]]; then
          echo "make uninstall: the file it replaced is kept in $record/$saved." >&2
          left=1
        fi
        continue
      fi
      echo "-- Removing: $file"
      rm -f -- "$file"
    fi
    if [[ $saved != - && -e $record/$saved ]]; then
      echo "-- Putting back: $file"
      mv -- "$record/$saved" "$file"
    fi
  done <"$record/files"
  # The deepest first: in reverse order a folder comes after everything inside it.
  while read -r dir || [[ -n $dir ]]; do
    dir=$(place "$dir")
    if ! within "$dir" "$root" && ! { within "$dir" "$top" && within "$root" "$dir"; }; then
      echo "make uninstall: left $dir/ alone: it is not under $root, where make install went." >&2
      strays=1
      continue
    fi
    if [[ -d $dir && ! -L $dir ]] && rmdir -- "$dir" 2>/dev/null; then echo "-- Removing: $dir/"; fi
  done < <(sort -r "$record/folders")
  # A copy not put back stays, with its record.
  ((left)) || rm -rf -- "$record"
  rmdir -- "$records" 2>/dev/null || true
  if ((strays)); then
    echo "make uninstall: the record named places outside $root: it is not as make install" \
      "wrote it." >&2
    exit 1
  fi
}

case $action in
  install) install ;;
  uninstall) uninstall ;;
  *)
    echo "usage: $0 install|uninstall BUILD_DIR PREFIX" >&2
    exit 2
    ;;
esac
