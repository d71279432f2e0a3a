#!/usr/bin/env bash
# Installs with apt-get the Debian packages a make target needs that are not installed yet.
# It says which and how much apt will fetch before it fetches, shows apt's progress, and starts
# no service: a policy-rc.d forbids it for the time of the install (one already there is put
# back), and the services of the packages named here are left disabled, as they were before
# they were installed. Nothing that was running is stopped.
#
# Usage: install-missing.sh TARGET [APT_OPTION...] PACKAGE|./FILE.deb...
set -euo pipefail

target=$1
shift
options=()
while [[ ${1:-} == -* ]]; do
  options+=("$1")
  shift
done
# One look at dpkg's database for all of them. A package of the machine's own architecture may
# be listed with it (libc6:amd64) or without; a package file (./x.deb) is never taken as there.
findMissing() {
  local -A state=()
  local name status native
  native=$(dpkg --print-architecture 2>/dev/null)
  while read -r name status; do
    state[$name]=$status
  done < <(dpkg-query -W -f='${binary:Package} ${db:Status-Status}\n' 2>/dev/null)
  missing=()
  for package in "$@"; do
    [[ ${state[$package]:-} == installed || ${state[$package:$native]:-} == installed ]] ||
      missing+=("$package")
  done
}
findMissing "$@"
((${#missing[@]} > 0)) || exit 0

if [[ $(id -u) != 0 ]]; then
  echo "make $target needs ${missing[*]}, not installed here; installing takes root:" \
    "run sudo make $target, or sudo apt-get install ${missing[*]} first." >&2
  exit 1
fi
# Targets that run at once (make test) install one after the other: each puts its own
# policy-rc.d in place and back. What another install brought is not asked for again.
exec {lock}>/run/zonetrial-install.lock
flock -w 1800 "$lock" || { echo "make $target: another install holds /run/zonetrial-install.lock" >&2; exit 1; }
findMissing "$@"
((${#missing[@]} > 0)) || exit 0

export DEBIAN_FRONTEND=noninteractive
apt=(apt-get -o DPkg::Lock::Timeout=600)
# Package files are installed as they are; names need current lists: apt's lists are updated
# unless this script updated them within the hour and they know every package asked for
# (targets that install one after the other, as make test's may, update them once). apt leaves
# the lists' own times alone when nothing changed, so the time of the update is kept here.
stamp=/run/zonetrial-apt-lists
stale() {
  [[ -n $(find "$stamp" -newermt '-1 hour' 2>/dev/null) ]] || return 0
  # One look at apt's cache for all of them: each name it knows a version of has a Candidate line.
  local names=() package
  for package in "${missing[@]}"; do [[ $package == [/.]* ]] || names+=("$package"); done
  (($(apt-cache policy "${names[@]}" 2>/dev/null | grep -c 'Candidate: [^(]') < ${#names[@]}))
}
if [[ " ${missing[*]}" == *" "[!/.]* ]] && stale; then
  echo "make $target: updating apt's package lists"
  "${apt[@]}" update -qq
  touch "$stamp"
fi
count=$("${apt[@]}" install -s "${options[@]}" "${missing[@]}" | grep -c '^Inst ' || true)
download=$("${apt[@]}" install -qq --print-uris "${options[@]}" "${missing[@]}" |
  awk '{ bytes += $3 } END { printf "%.1f MB", bytes / 1e6 }')
echo "make $target installs ${missing[*]}: $count package(s) with what they need," \
  "$download to download"

policy=/usr/sbin/policy-rc.d
saved=""
restore() {
  rm -f "$policy"
  [[ -z $saved ]] || mv "$saved" "$policy"
}
if [[ -e $policy || -L $policy ]]; then
  saved=$(mktemp "$policy.zonetrial.XXXXXX")
  mv "$policy" "$saved"
fi
trap restore EXIT
trap 'exit 1' INT TERM HUP
printf '#!/bin/sh\n# zonetrial'"'"'s make %s is installing packages: no service starts.\nexit 101\n' \
  "$target" >"$policy"
chmod 755 "$policy"

# apt's own lines: what it fetches and the space it takes, then one line per package fetched
# and set up.
"${apt[@]}" install -y "${options[@]}" "${missing[@]}" |
  { grep --line-buffered -E '^(Need to get|After this operation|Get:|Setting up )' || true; }

# The packages' own postinst scripts enable their services for the next boot: disabled again as
# an administrator would, which upgrades respect. Without systemctl (no systemd installed) the
# links deb-systemd-helper made are taken away by it, and the init scripts' by update-rc.d.
for package in "${missing[@]}"; do
  name=$(dpkg-deb -f "$package" Package 2>/dev/null || echo "${package%%:*}")
  units=() scripts=()
  while read -r file; do
    case $file in
    */lib/systemd/system/*@.*) ;;
    */lib/systemd/system/*.service | */lib/systemd/system/*.socket | */lib/systemd/system/*.timer)
      units+=("$(basename "$file")") ;;
    /etc/init.d/*) scripts+=("$(basename "$file")") ;;
    esac
  done < <(dpkg -L "$name" 2>/dev/null)
  if command -v systemctl >/dev/null; then
    ((${#units[@]} + ${#scripts[@]} == 0)) ||
      systemctl disable --quiet "${units[@]}" "${scripts[@]/%/.service}" 2>/dev/null ||
      echo "systemctl disable ${units[*]} ${scripts[*]/%/.service} failed" >&2
  else
    for unit in "${units[@]}"; do
      DPKG_MAINTSCRIPT_PACKAGE=$name deb-systemd-helper disable "$unit"
    done
    for script in "${scripts[@]}"; do update-rc.d "$script" disable >/dev/null; done
  fi
done
