#!/usr/bin/env bash
# Installs with apt-get the Debian packages a make target needs that are not installed yet.
# It says which and how much apt will fetch before it fetches, shows apt's progress, removes no
# package, and starts no service: apt runs in a private mount namespace in which the routes that
# maintainer scripts start services through (invoke-rc.d, deb-systemd-invoke, service, and
# systemctl's verbs that start, stop or restart units) are bind-mounted over by stand-ins that
# do nothing. That namespace dies with the install, whatever ends it: nothing of it outlives
# this script. The services of every package apt installs, dependencies included, are then
# left disabled, as they were before they were installed. Nothing that was running is stopped.
#
# An install under way is recorded, machine-wide, in a root-owned folder of its own: a run that
# finds the record of one that was killed (from any checkout, even one deleted since) finishes
# it first and says so. A dpkg that is running is waited for; one that was interrupted is
# finished under the same guard. The folder, which also holds the lock every install takes, is
# removed once nothing is left in it. The time of the last update of apt's lists and the log of
# the last install live in the checkout's .make/.
#
# Usage: install-missing.sh TARGET [APT_OPTION...] PACKAGE|./FILE.deb...
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
state=$top/.make
records=/var/lib/zonetrial-make

target=$1
shift
options=()
while [[ ${1:-} == -* ]]; do
  options+=("$1")
  shift
done
# One look at dpkg's database for all of them. A package of the machine's own architecture may
# be listed with it (libc6:amd64) or without; a name an installed package provides counts as
# installed (bind9-dnsutils provides dnsutils, dnsmasq-base-lua dnsmasq-base); a package file
# (./x.deb) is never taken as there.
findMissing() {
  local -A present=()
  local name native
  native=$(dpkg --print-architecture 2>/dev/null)
  while read -r name; do present[$name]=1; done < <(
    dpkg-query -W -f='${db:Status-Status} ${Architecture} ${Package}, ${Provides}\n' 2>/dev/null |
      awk -v native="$native" '$1 == "installed" {
        arch = $2 == "all" ? native : $2
        $1 = $2 = ""
        gsub(/\([^)]*\)| /, "")
        n = split($0, names, ",")
        for (i = 1; i <= n; i++) if (names[i] != "") print names[i] ":" arch
      }')
  missing=()
  for package in "$@"; do
    [[ $package == *:* ]] && name=$package || name=$package:$native
    [[ $package != *.deb && -n ${present[$name]:-} ]] || missing+=("$package")
  done
}

# The records of installs under way, one file each, locked by the run that writes it: a record
# whose lock can be taken is one whose run was killed. An earlier version kept its record in the
# checkout, unlocked.
deadRecords() {
  local file fd
  dead=()
  [[ ! -f $state/installing ]] || dead+=("$state/installing")
  for file in "$records"/installing.*; do
    [[ -f $file ]] || continue
    exec {fd}<"$file"
    flock -n "$fd" && dead+=("$file")
    exec {fd}<&-
  done
  ((${#dead[@]} > 0))
}

# Earlier versions of this script put a policy-rc.d of their own in place for an install and
# moved the machine's aside; one killed meanwhile left it so. The machine's own, if any, is the
# oldest copy that is not ours.
oldPolicy=/usr/sbin/policy-rc.d
oldPolicyLeft() {
  grep -qs "is installing packages: no service starts" "$oldPolicy" ||
    compgen -G "$oldPolicy.zonetrial.*" >/dev/null
}
repairOldPolicy() {
  local copy original=""
  for copy in $(ls -tr "$oldPolicy".zonetrial.* 2>/dev/null); do
    if [[ -z $original ]] && ! grep -qs "is installing packages: no service starts" "$copy"; then
      original=$copy
    else
      rm -f "$copy"
    fi
  done
  if grep -qs "is installing packages: no service starts" "$oldPolicy"; then
    if [[ -n $original ]]; then mv "$original" "$oldPolicy"; else rm -f "$oldPolicy"; fi
  elif [[ -n $original ]]; then
    rm -f "$original"
  fi
  echo "make $target: put back the machine's policy-rc.d, which an interrupted install had replaced"
}

findMissing "$@"
if ((${#missing[@]} == 0)) && ! deadRecords && ! oldPolicyLeft; then
  exit 0
fi
if [[ $(id -u) != 0 ]]; then
  if ((${#missing[@]} == 0)); then
    echo "make $target: an earlier install was interrupted; run make $target as root (for" \
      "example with sudo) to finish it." >&2
    exit 0
  fi
  echo "make $target needs ${missing[*]}, not installed here; installing takes root: run" \
    "make $target as root (for example with sudo), or apt-get install ${missing[*]} first." >&2
  exit 1
fi

mkdir -p "$state"
# The records' folder: root's alone (no other user may plant or replace a record), never
# followed through a link.
if [[ -L $records || (-e $records && ($(stat -c %u "$records") != 0 || ! -d $records)) ]]; then
  echo "make $target: $records is not a folder of root's own; remove it and run make $target again" >&2
  exit 1
fi
# Installs run one after the other, from every checkout: what another brought is not asked for
# again. The last run to leave removes the folder; a run that waited on a lock since removed
# takes it again.
while :; do
  mkdir -m 755 "$records" 2>/dev/null || true
  exec {lock}>>"$records/lock" || continue
  flock -w 1800 "$lock" || { echo "make $target: another install holds $records/lock" >&2; exit 1; }
  [[ $(stat -Lc %i "/proc/$$/fd/$lock") == $(stat -c %i "$records/lock" 2>/dev/null) ]] && break
  exec {lock}>&-
done
record=""
leave() {
  [[ -n $record ]] && rm -f "$record"
  if ! compgen -G "$records/installing.*" >/dev/null; then
    rm -f "$records/lock"
    rmdir "$records" 2>/dev/null || true
  fi
}
trap leave EXIT
oldPolicyLeft && repairOldPolicy

export DEBIAN_FRONTEND=noninteractive
# A conffile the administrator changed is kept and never asked about: the question would wait
# for an answer nobody sees. apt waits for a lock another apt or dpkg holds. apt's and dpkg's
# own output goes to a log, shown in part as it comes and its end when they fail.
apt=(apt-get -o DPkg::Lock::Timeout=600 -o Dpkg::Options::=--force-confdef
  -o Dpkg::Options::=--force-confold)
log=$state/install.log
showProgress() { grep --line-buffered -E "^(${1:-Need to get|After this operation|Get:|Setting up })" || true; }
failed() { # what
  echo "make $target: $1 failed; the end of its output:" >&2
  tail -n 15 "$log" | sed 's/^/  /' >&2
  exit 1
}

# The routes by which a maintainer script starts or stops a service, and the stand-in each gets.
# systemctl's other verbs (enable, daemon-reload, is-active, ...) do what they always do.
helpers=(invoke-rc.d deb-systemd-invoke service systemctl)
# A wrapper for systemctl, written in the namespace's own memory: the checkout may be on a
# noexec mount. The real systemctl stays reachable beside it.
systemctlStandIn='#!/bin/bash
# systemctl while install-missing.sh installs: no unit is started, stopped or restarted. Its
# other names (runlevel, halt, ...) stay what they are.
if [[ ${0##*/} == systemctl ]]; then
  skip="" verb=""
  for arg in "$@"; do
    if [[ -n $skip ]]; then skip=""; continue; fi
    case $arg in
    -t | -p | -s | -H | -M | -n | -o | --type | --property | --signal | --host | --machine | \
      --lines | --output | --job-mode | --root | --kill-whom | --kill-value | --what | --state | \
      --image | --preset-mode | --message | --when | --timestamp | --drop-in) skip=1 ;;
    -*) ;;
    *) verb=$arg; break ;;
    esac
  done
  case $verb in
  start | stop | restart | try-restart | reload-or-restart | try-reload-or-restart | \
    force-reload | condrestart | condstop | isolate | kill) exit 0 ;;
  enable | reenable | disable | mask | unmask)
    args=()
    for arg in "$@"; do [[ $arg == --now ]] || args+=("$arg"); done
    set -- "${args[@]}" ;;
  esac
fi
exec -a "$0" @REAL@ "$@"'

# Runs a command in a mount namespace of its own in which no service starts. The helpers whose
# files are named after the command are left as they are: their packages are being upgraded,
# and dpkg cannot replace a file a mount covers.
guarded() { # [--leave FILE...] -- command...
  local leave=()
  if [[ $1 == --leave ]]; then
    shift
    while [[ $1 != -- ]]; do leave+=("$1"); shift; done
  fi
  shift
  unshare --mount --propagation private -- bash -c '
    records=$1 standIn=$2 leave=" $3 "
    shift 3
    mount -t tmpfs -o mode=700 zonetrial-guard "$records" || exit 1
    for helper in invoke-rc.d deb-systemd-invoke service systemctl; do
      path=$(type -P "$helper") || continue
      path=$(realpath "$path")
      [[ $leave != *" $path "* ]] || continue
      if [[ $helper == systemctl ]]; then
        printf "%s\n" "${standIn//@REAL@/$records/systemctl.real}" >"$records/systemctl" && chmod 755 "$records/systemctl" &&
          : >"$records/systemctl.real" && mount --bind "$path" "$records/systemctl.real" &&
          mount --bind "$records/systemctl" "$path" || exit 1
      else
        mount --bind "$(realpath "$(type -P true)")" "$path" || exit 1
      fi
    done
    exec "$@"' guard "$records" "$systemctlStandIn" "${leave[*]}" "$@"
}
canGuard=yes
if ! unshare --mount --propagation private true 2>/dev/null; then
  canGuard=""
  guarded() { [[ $1 != --leave ]] || while [[ $1 != -- ]]; do shift; done; shift; "$@"; }
fi

# The process holding dpkg's frontend lock, if any: apt and dpkg hold it for as long as they
# change the package database, which tells a dpkg at work from one that was interrupted.
dpkgHolder() {
  local device inode major minor
  device=$((16#$(stat -c %D /var/lib/dpkg/lock-frontend 2>/dev/null))) || return 1
  inode=$(stat -c %i /var/lib/dpkg/lock-frontend)
  major=$(((device >> 8) & 0xfff)) minor=$(((device & 0xff) | ((device >> 12) & 0xfff00)))
  awk -v file="$(printf '%02x:%02x:%s' "$major" "$minor" "$inode")" \
    '$2 != "->" && $6 == file { print $5; found = 1; exit } END { exit !found }' /proc/locks
}
waitForDpkg() {
  local pid said=""
  for ((waited = 0; waited < 1800; waited += 2)); do
    pid=$(dpkgHolder) || return 0
    [[ -n $said ]] || echo "make $target: waiting for $(cat "/proc/$pid/comm" 2>/dev/null ||
      echo dpkg) (pid $pid), which is changing the packages, to finish"
    said=1
    sleep 2
  done
  echo "make $target: dpkg has been at work for 30 minutes; run make $target again when it is done" >&2
  exit 1
}
# A dpkg run that was interrupted leaves its record of changes under way (apt refuses to install
# until it is finished); one that runs has that too, and holds the lock.
dpkgInterrupted() {
  waitForDpkg
  compgen -G '/var/lib/dpkg/updates/[0-9]*' >/dev/null
}

# The services that the packages of $@ bring (their systemd units, also sockets, timers and
# paths, and init scripts) are disabled, as an administrator would: upgrades respect it. Without
# systemctl (no systemd installed) the links deb-systemd-helper made are taken away by it, and
# the init scripts' by update-rc.d.
disableServices() {
  local name file units scripts userUnits
  for name in "$@"; do
    units=() scripts=() userUnits=()
    while read -r file; do
      case $file in
      */lib/systemd/*/*@.*) ;;
      */lib/systemd/system/*.service | */lib/systemd/system/*.socket | \
        */lib/systemd/system/*.timer | */lib/systemd/system/*.path)
        units+=("$(basename "$file")") ;;
      */lib/systemd/user/*.service | */lib/systemd/user/*.socket | */lib/systemd/user/*.timer | \
        */lib/systemd/user/*.path)
        userUnits+=("$(basename "$file")") ;;
      /etc/init.d/*) scripts+=("$(basename "$file")") ;;
      esac
    done < <(dpkg -L "$name" 2>/dev/null)
    if command -v systemctl >/dev/null; then
      ((${#units[@]} + ${#scripts[@]} == 0)) ||
        systemctl disable --quiet "${units[@]}" "${scripts[@]/%/.service}" 2>/dev/null ||
        echo "systemctl disable ${units[*]} ${scripts[*]/%/.service} failed" >&2
      ((${#userUnits[@]} == 0)) || systemctl --global disable --quiet "${userUnits[@]}" 2>/dev/null ||
        echo "systemctl --global disable ${userUnits[*]} failed" >&2
    else
      for unit in "${units[@]}"; do
        DPKG_MAINTSCRIPT_PACKAGE=$name deb-systemd-helper disable "$unit"
      done
      for unit in "${userUnits[@]}"; do
        DPKG_MAINTSCRIPT_PACKAGE=$name deb-systemd-helper --user disable "$unit"
      done
      for script in "${scripts[@]}"; do update-rc.d "$script" disable >/dev/null; done
    fi
  done
}

# dpkg finishes what it had begun, under the guard. A dpkg that starts meanwhile is waited for.
finishDpkg() {
  local try
  for ((try = 0; ; try++)); do
    waitForDpkg
    if guarded -- dpkg --configure -a --force-confdef --force-confold {lock}>&- 2>&1 |
      tee "$log" | showProgress 'Setting up '; then
      return 0
    fi
    ((try < 100)) && grep -q 'locked by another process' "$log" && continue
    failed "dpkg --configure -a"
  done
}

# Installs that were killed, from any checkout: dpkg finishes setting up what they had
# unpacked (with no service started), and what they installed is left disabled, as it would
# have been.
if deadRecords; then
  mapfile -t unfinished < <(cat "${dead[@]}")
  echo "make $target: finishing an install that was interrupted: ${unfinished[*]}"
  finishDpkg
  disableServices "${unfinished[@]}"
  rm -f "${dead[@]}"
fi
findMissing "$@"
((${#missing[@]} > 0)) || exit 0
if dpkgInterrupted; then
  echo "make $target: finishing a dpkg run that was interrupted (dpkg --configure -a), with no" \
    "service started"
  finishDpkg
fi

# Package files are installed as they are; names need current lists: apt's lists are updated
# unless this script updated them within the hour and they know every package asked for
# (targets that install one after the other, as make test's may, update them once). apt leaves
# the lists' own times alone when nothing changed, so the time of the update is kept here.
stamp=$state/apt-lists
stale() {
  [[ -n $(find "$stamp" -newermt '-1 hour' 2>/dev/null) ]] || return 0
  # One look at apt's cache for all of them: each name it knows a version of has a Candidate
  # line; a name only provided (a virtual package) has packages that provide it.
  local names=() package
  for package in "${missing[@]}"; do [[ $package == [/.]* ]] || names+=("$package"); done
  (($(apt-cache policy "${names[@]}" 2>/dev/null | grep -c 'Candidate: [^(]') < ${#names[@]})) ||
    return 1
  for package in "${names[@]}"; do
    apt-cache policy "$package" 2>/dev/null | grep -q 'Candidate: [^(]' ||
      [[ -n $(apt-cache showpkg "$package" 2>/dev/null | sed '1,/^Reverse Provides:/d') ]] ||
      return 0
  done
  return 1
}
if [[ " ${missing[*]}" == *" "[!/.]* ]] && stale; then
  echo "make $target: updating apt's package lists"
  # apt-get update fails at once on a lock another apt holds: it waits here, as install does.
  for ((try = 0; ; try++)); do
    if "${apt[@]}" update -qq 2>"$state/update.err" {lock}>&-; then break; fi
    if ((try < 120)) && grep -q 'Could not get lock' "$state/update.err"; then
      ((try > 0)) || echo "make $target: waiting for another apt to let go of its lists"
      sleep 5
      continue
    fi
    cat "$state/update.err" >&2
    exit 1
  done
  rm -f "$state/update.err"
  touch "$stamp"
fi

# apt's plan: every package it would install (Inst; with the version installed now in brackets
# when it is an upgrade) and every one it would remove (Remv).
versionOf() { sed -n "s/^Inst ${1//./\\.} \(\[[^]]*\] \)\?(\([^ ]*\) .*/\2/p" <<<"$plan"; }
plan=$("${apt[@]}" install -s "${options[@]}" "${missing[@]}" 2>"$log") || failed "apt-get install"
mapfile -t installs < <(sed -n 's/^Inst \([^ ]*\) .*/\1/p' <<<"$plan")
mapfile -t new < <(sed -n 's/^Inst \([^ ]*\) (.*/\1/p' <<<"$plan")
mapfile -t removes < <(sed -n 's/^Remv \([^ ]*\) .*/\1/p' <<<"$plan")

# Never remove a package: apt would remove one that conflicts with what it installs (or that
# such a package breaks). The one line names both.
if ((${#removes[@]} > 0)); then
  # Names only, versions aside: enough to say which package stands in the other's way.
  relations() { sed -E 's/\([^)]*\)|:any//g; s/[|,]/\n/g; s/ //g' | sed '/^$/d'; }
  fieldOf() { # package field
    local file
    for file in "${missing[@]}"; do
      [[ $file == *.deb && $(dpkg-deb -f "$file" Package) == "${1%%:*}" ]] || continue
      dpkg-deb -f "$file" "$2"
      return
    done
    apt-cache show --no-all-versions "${1%%:*}=$(versionOf "$1")" 2>/dev/null | sed -n "s/^$2: //p"
  }
  why=()
  for removed in "${removes[@]}"; do
    removedNames=$( (echo "${removed%%:*}"; dpkg-query -W -f='${Provides}' "$removed" 2>/dev/null) | relations)
    own=$(dpkg-query -W -f='${Conflicts}, ${Breaks}' "$removed" 2>/dev/null | relations)
    needs=$(dpkg-query -W -f='${Depends}, ${Pre-Depends}' "$removed" 2>/dev/null | relations)
    conflicting=() needed=()
    for package in "${installs[@]}"; do
      provides=$( (echo "${package%%:*}"; fieldOf "$package" Provides) | relations)
      if grep -qxFf <(echo "$removedNames") <( { fieldOf "$package" Conflicts; echo ,; fieldOf "$package" Breaks; } | relations) ||
        grep -qxFf <(echo "$provides") <<<"$own"; then
        conflicting+=("${package%%:*}")
      elif grep -qxFf <(echo "$provides") <<<"$needs"; then
        needed+=("${package%%:*}")
      fi
    done
    if ((${#conflicting[@]} > 0)); then
      why+=("$removed (${conflicting[*]} conflicts with it)")
    elif ((${#needed[@]} > 0)); then
      why+=("$removed (it needs the version of ${needed[*]} installed now)")
    else
      why+=("$removed")
    fi
  done
  echo "make $target: installing ${missing[*]} would remove $(printf '%s, ' "${why[@]}" |
    sed 's/, $//'); nothing was installed or removed (remove it yourself first if it may go)" >&2
  exit 1
fi

download=$("${apt[@]}" install -qq --print-uris "${options[@]}" "${missing[@]}" 2>>"$log" |
  awk '{ bytes += $3 } END { printf "%.1f MB", bytes / 1e6 }') || failed "apt-get --print-uris"
echo "make $target installs ${missing[*]}: ${#installs[@]} package(s) with what they need," \
  "$download to download"

# The stand-ins cover the helpers' own files: the packages that bring new versions of them are
# installed first, with those helpers as they are (the others are held).
helperFiles=() upgrading=()
for helper in "${helpers[@]}"; do
  path=$(type -P "$helper") || continue
  owner=$(dpkg -S "*bin/$helper" 2>/dev/null | sed -n "s|^\([^:]*\)\(:[^:]*\)\?: .*bin/$helper\$|\1|p" | head -n 1)
  for package in "${installs[@]}"; do
    [[ -n $owner && ${package%%:*} == "$owner" ]] || continue
    helperFiles+=("$(realpath "$path")")
    [[ " ${upgrading[*]} " == *" $package "* ]] || upgrading+=("$package")
  done
done

# Without a mount namespace (a chroot, a container), nothing stands in for the helpers. They
# start nothing where neither systemd runs (outside a chroot) nor sysvinit tells a runlevel:
# invoke-rc.d then allows no start, and systemctl starts nothing in a chroot or without systemd.
# There, only a package whose own maintainer scripts start a service by another route (service,
# its init script) is refused; elsewhere, every package that brings a service is.
if [[ -z $canGuard ]]; then
  helpersStart=""
  if [[ -d /run/systemd/system && $(stat -Lc %d:%i / 2>/dev/null) == $(stat -Lc %d:%i /proc/1/root/ 2>/dev/null) ]] ||
    { [[ -x /sbin/runlevel ]] && /sbin/runlevel >/dev/null 2>&1; }; then
    helpersStart=yes
  fi
  configOptions=()
  for option in "${options[@]}"; do [[ $option != -o* ]] || configOptions+=("$option"); done
  eval "$(apt-config "${configOptions[@]}" shell archives Dir::Cache::archives/d)"
  "${apt[@]}" install --download-only -y --no-remove "${options[@]}" "${missing[@]}" {lock}>&- 2>&1 |
    tee "$log" | showProgress || failed "apt-get install --download-only"
  debs=() services=()
  files=()
  for package in "${missing[@]}"; do
    [[ $package != *.deb ]] || { debs+=("$package"); files+=("$(dpkg-deb -f "$package" Package)"); }
  done
  for package in "${installs[@]}"; do
    [[ " ${files[*]} " != *" ${package%%:*} "* ]] || continue
    version=$(versionOf "$package")
    debs+=("$archives/${package%%:*}_${version//:/%3a}_"*.deb)
  done
  for file in "${debs[@]}"; do
    [[ -f $file ]] || failed "finding $file in apt's archives"
    contents=$(dpkg-deb -c "$file") || failed "dpkg-deb -c $file"
    grep -qE '\./(usr/)?lib/systemd/(system|user)/[^@/]*\.(service|socket|timer|path)$|\./etc/init\.d/[^/]+$' \
      <<<"$contents" || continue
    if [[ -z $helpersStart ]]; then
      maintainerScripts=$(for script in preinst postinst; do dpkg-deb -I "$file" "$script" 2>/dev/null; done)
      grep -qE '(^|[[:space:];&|(])(service[[:space:]]+[^[:space:]]+|/etc/init\.d/[^[:space:]"]+)[[:space:]]+(start|restart|try-restart|force-reload)' \
        <<<"$maintainerScripts" || continue
    fi
    services+=("$(dpkg-deb -f "$file" Package)")
  done
  mapfile -t services < <(printf '%s\n' "${services[@]}" | sort -u | sed '/^$/d')
  if ((${#services[@]} > 0)); then
    echo "make $target: ${services[*]} would start their services here, and this system allows" \
      "no private mount namespace to stop that (a chroot?): install them first, as root, with" \
      "apt-get install ${services[*]}" >&2
    exit 1
  fi
  [[ -n $helpersStart ]] || echo "make $target: no private mount namespace here (a chroot?), but" \
    "no service can start either (no runlevel, no systemd): installing"
fi

# The packages apt installs anew, also for package files, recorded before it begins: a run
# killed meanwhile is finished by the next. The record stays locked while this run lives.
record=$(mktemp "$records/installing.XXXXXX")
printf '%s\n' "${new[@]}" >"$record"
chmod 644 "$record"
exec {recordLock}<"$record"
flock "$recordLock"

# qemu-user-static (binfmt_misc's handlers for other architectures' programs) is the one package
# whose purpose reaches the whole machine: said when it comes.
binfmt=()
for package in "${new[@]}"; do
  [[ ${package%%:*} != qemu-user-static && ${package%%:*} != qemu-user-binfmt ]] ||
    binfmt+=("${package%%:*}")
done
if ((${#binfmt[@]} > 0)); then
  registers=registers what="it is"
  ((${#binfmt[@]} == 1)) || registers=register what="they are"
  echo "make $target: ${binfmt[*]} $registers handlers for other architectures' programs with" \
    "the kernel, for the whole machine (binfmt_misc; at once where binfmt-support is installed," \
    "else at the next boot by systemd-binfmt): that is what $what for, and what lets the arm64" \
    "tests start arm64 programs directly"
fi

if ((${#upgrading[@]} > 0)); then
  guarded --leave "${helperFiles[@]}" -- "${apt[@]}" install -y --no-remove "${options[@]}" \
    "${upgrading[@]}" {lock}>&- {recordLock}>&- 2>&1 | tee "$log" | showProgress 'Get:|Setting up ' ||
    failed "apt-get install ${upgrading[*]}"
fi
status=0
guarded -- "${apt[@]}" install -y --no-remove "${options[@]}" "${missing[@]}" \
  {lock}>&- {recordLock}>&- 2>&1 | tee "$log" | showProgress || status=$?
disableServices "${new[@]}"
# A failed install that left dpkg's work unfinished is finished by the next run.
if compgen -G '/var/lib/dpkg/updates/[0-9]*' >/dev/null; then record=""; fi
((status == 0)) || failed "apt-get install"
rm -f "$log"
