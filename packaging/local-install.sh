#!/usr/bin/env bash
# `make install` and `make uninstall`: cmake --install of a build folder under PREFIX (and
# DESTDIR), and the way back. Each place installed to (DESTDIR and PREFIX together) has a record
# of its own in the build folder, under install-records/: the files this script put there, each
# with a hash of its content, and the folders the install made because they were not there yet.
# Uninstalling removes those files where they still hold what was installed and, of those
# folders, the ones left empty; nothing outside the place installed to but the folders made on
# the way to it, whatever the record says. A file that is already there and was not installed by
# us is never overwritten, unless FORCE=1: then a copy is kept in the record's saved/ and put back
# on uninstall; a folder where a file goes is never replaced. A second install keeps on record
# what an earlier one made and kept. PREFIX must be a full path, and both stop in one line,
# before writing anything, where they may not write.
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

# A relative PREFIX would be taken from wherever make runs (the checkout, with make -C).
if [[ $prefix != /* ]]; then
  echo "make $action: PREFIX=$prefix is not a full path: give one that starts with /, such as" \
    "PREFIX=$HOME/.local." >&2
  exit 1
fi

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

# Whether the kept-copy field of a record line names a copy make install keeps: "-", or a file
# right in the record's own saved/ folder, in the one form make install writes (no "..", no other
# folder), with neither the record nor that folder a link that would lead elsewhere.
keptCopyOf() { # record saved
  [[ $2 == - ]] && return 0
  [[ $2 =~ ^saved/[0-9a-f]{16}$ && ! -L $records && ! -L $1 && ! -L $1/saved ]]
}

# Whether we may write in the folder that holds `path` (or in the nearest one there is above it).
mayWrite() { # path
  local dir
  dir=$(dirname -- "$1")
  while [[ ! -e $dir && ! -L $dir ]]; do dir=$(dirname -- "$dir"); done
  [[ -d $dir && -w $dir ]] || { echo "$dir"; return 1; }
}

# Says in one line that `dir` is not ours to write in, and how to go on.
notWritable() { # dir
  local instead=""
  [[ $action == install ]] && instead=", or give a PREFIX of your own, such as make install PREFIX=$HOME/.local"
  if [[ $(id -u) == 0 ]]; then
    echo "make $action: cannot write in $1 (a read-only file system?)${instead:+: give another PREFIX}." >&2
  else
    echo "make $action: $1 is not writable for $(id -un): PREFIX=$prefix needs root (sudo make" \
      "$action)$instead." >&2
  fi
  exit 1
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
  local folders=()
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
    if [[ -d $target && ! -L $target ]]; then
      folders+=("$target")
    elif [[ -e $target || -L $target ]] && [[ $(contentOf "$target") != "${hashOf[$target]:-}" ]]; then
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
  for target in "${targets[@]}"; do dir=$(mayWrite "$target") || notWritable "$dir"; done
  if ((${#folders[@]} > 0)); then
    for file in "${folders[@]}"; do
      echo "make install: $file is a folder, where make install puts a file: remove it, or give" \
        "another PREFIX (FORCE=1 replaces files, never a folder)." >&2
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
  if [[ -L $records || -L $record || -L $record/saved ]]; then
    echo "make install: $record is not as make install made it (a link on the way): remove it." >&2
    exit 1
  fi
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
  # The files kept are on record: out of the way, so that cmake writes a file of its own there
  # (it would skip one it takes for up to date, and a link it might write through).
  for file in "${foreign[@]}"; do rm -f -- "$file"; done
  cmake --install "$build" --prefix "$prefix"
}

uninstall() {
  local root record hash saved file dir left=0 strays=0 where
  root=$(realpath -m -- "$destdir/$prefix")
  record=$(recordOf "$root")
  if [[ ! -f $record/files ]]; then
    where=$(cat "$records"/*/root 2>/dev/null | paste -sd ' ' - || true)
    echo "make uninstall: nothing on record for $root: give make uninstall the PREFIX (and" \
      "DESTDIR) make install had${where:+ (on record: $where)}." >&2
    exit 1
  fi
  # Nothing removed where not everything can be: the folders of the files on record first.
  while read -r hash saved file || [[ -n $file ]]; do
    file=$(place "$file")
    if within "$file" "$root" && [[ -e $file || -L $file || $saved != - ]]; then
      dir=$(mayWrite "$file") || notWritable "$dir"
    fi
  done <"$record/files"
  while read -r hash saved file || [[ -n $file ]]; do
    file=$(place "$file")
    if [[ $file == "$root" ]] || ! within "$file" "$root"; then
      echo "make uninstall: left $file alone: it is not under $root, where make install went." >&2
      strays=1
      continue
    fi
    # The line is left whole: its file stays too, as the copy it names cannot be put back.
    if ! keptCopyOf "$record" "$saved"; then
      echo "make uninstall: left $file alone: its kept copy, $saved, is not one make install" \
        "keeps (a file in $record/saved/)." >&2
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
    if [[ $saved != - ]] && [[ -e $record/$saved || -L $record/$saved ]]; then
      echo "-- Putting back: $file"
      mv -- "$record/$saved" "$file"
    fi
  done <"$record/files"
  # The deepest first: in reverse order a folder comes after everything inside it. Those above the
  # PREFIX are the ones the install made on the way to it (a PREFIX below folders that were not
  # there yet): never one beside it.
  while read -r dir || [[ -n $dir ]]; do
    dir=$(place "$dir")
    if ! within "$dir" "$root" && ! within "$root" "$dir"; then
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
