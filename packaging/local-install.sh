#!/usr/bin/env bash
# `make install` and `make uninstall`: cmake --install of a build folder under PREFIX (and
# DESTDIR), and the way back. cmake records the files it installed in the build folder's
# install_manifest.txt, without DESTDIR; this script keeps next to it install_files.txt, the
# same files where they really are (DESTDIR put before each), and install_folders.txt, the
# folders the install made because they were not there yet. Uninstalling removes those files
# and, of those folders, the ones left empty: nothing that was there before the install, nothing
# put there since. A second install keeps on record the folders an earlier one made.
#
# Usage: local-install.sh install|uninstall BUILD_DIR PREFIX   (DESTDIR from the environment)
set -euo pipefail

action=$1
build=$2
prefix=$3
destdir=${DESTDIR:-}
manifest=$build/install_manifest.txt
files=$build/install_files.txt
folders=$build/install_folders.txt

# A path as written, with no repeated or trailing slash and no "." or "..", links kept.
plain() { realpath -m -s -- "$1"; }

install() {
  local made=() file dir
  # The files this install writes, from a staged install into a folder of its own.
  stage=$(mktemp -d)
  trap 'rm -rf "$stage"' EXIT
  DESTDIR=$stage cmake --install "$build" --prefix "$prefix" >/dev/null
  while read -r file || [[ -n $file ]]; do
    dir=$(dirname "$(plain "$destdir/$file")")
    while [[ ! -e $dir ]]; do
      made+=("$dir")
      dir=$(dirname "$dir")
    done
  done <"$manifest"
  cmake --install "$build" --prefix "$prefix"
  while read -r file || [[ -n $file ]]; do plain "$destdir/$file"; done <"$manifest" >"$files"
  {
    ((${#made[@]} == 0)) || printf '%s\n' "${made[@]}"
    # Those an earlier install made, where they still are.
    if [[ -f $folders ]]; then
      while read -r dir || [[ -n $dir ]]; do [[ -d $dir ]] && echo "$dir"; done <"$folders"
    fi
  } | sort -u >"$folders.new"
  mv "$folders.new" "$folders"
}

uninstall() {
  local where file dir
  where=$(plain "$destdir/$prefix")
  if [[ ! -f $files ]]; then
    echo "make uninstall: nothing to remove: $files, where make install records what it" \
      "installs, is not there." >&2
    exit 1
  fi
  while read -r file || [[ -n $file ]]; do
    if [[ $file != "$where"/* ]]; then
      echo "make uninstall: the last make install put $file, not under $where: give make" \
        "uninstall the PREFIX (and DESTDIR) make install had." >&2
      exit 1
    fi
  done <"$files"
  while read -r file || [[ -n $file ]]; do
    if [[ -f $file || -L $file ]]; then
      echo "-- Removing: $file"
      rm -f -- "$file"
    fi
  done <"$files"
  # The deepest first: in reverse order a folder comes after everything inside it.
  if [[ -f $folders ]]; then
    sort -r "$folders" | while read -r dir || [[ -n $dir ]]; do
      if [[ -d $dir ]] && rmdir -- "$dir" 2>/dev/null; then echo "-- Removing: $dir/"; fi
    done
  fi
  rm -f -- "$manifest" "$files" "$folders"
}

case $action in
  install) install ;;
  uninstall) uninstall ;;
  *)
    echo "usage: $0 install|uninstall BUILD_DIR PREFIX" >&2
    exit 2
    ;;
esac
