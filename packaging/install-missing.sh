#!/usr/bin/env bash
# Installs with apt-get the Debian packages a make target needs that are not installed yet.
# It says which and how much apt will fetch before it fetches, shows apt's progress, removes no
# package, and starts no service: apt runs in a private mount namespace in which the routes that
# maintainer scripts start services through (invoke-rc.d, deb-systemd-invoke, service, and
# systemctl's verbs that start, stop or restart units) are bind-mounted over by stand-ins that
# do nothing. That namespace dies with the install: nothing of it outlives it. The services of
# every package apt installs anew, dependencies included, are then disabled, as they were before
# they were installed. Nothing that was running is stopped.
#
# Whatever ends a run (any signal, a failure) is handled as kill -9 is: no trap cleans up. The
# record of an install under way, machine-wide in a folder of root's own, goes only once the
# services of what it installed are disabled, and the next run of any target finishes what a
# record names first (dpkg's work, then those services) and says so. Every run that installs
# holds the folder's lock for its life: a record the lock's holder finds is one whose run is
# gone. The folder goes once empty. The time of the last update of apt's lists and apt's output
# live in the checkout's .make/.
#
# Usage: install-missing.sh TARGET [APT_OPTION...] PACKAGE|./FILE.deb...
set -euo pipefail
# apt's and dpkg's messages are read here, and are in English only with this.
export LC_ALL=C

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
findMissing "$@"
hasRecords() { compgen -G "$records/installing.*" >/dev/null; }
((${#missing[@]} > 0)) || [[ -e $records ]] || exit 0

# We build on Debian 12 and 13 (CMake 3.20 or later, C++20): on an older release apt would fetch
# everything before CMake stopped the build.
release=$(. /etc/os-release 2>/dev/null && [[ ${ID:-} == debian ]] && echo "${VERSION_ID:-}") || true
if ((${#missing[@]} > 0)) && [[ $release =~ ^[0-9]+$ ]] && ((release < 12)); then
  echo "make $target: this is Debian $release, and zonetrial builds on Debian 12 and 13 only (it" \
    "needs CMake 3.20 and C++20): nothing was installed" >&2
  exit 1
fi

if [[ $(id -u) != 0 ]]; then
  if ((${#missing[@]} == 0)); then
    # A record that no run holds the lock of is one to finish.
    if hasRecords && { exec {probe}<"$records/lock" && flock -n "$probe"; } 2>/dev/null; then
      echo "make $target: an earlier install was interrupted; run make $target as root (for" \
        "example with sudo) to finish it." >&2
    fi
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
# again. A run with nothing to install does not wait: the holder finishes what is left. The last
# run to leave removes the folder; a run that waited on a lock since removed takes it again.
failures=0
while :; do
  if why=$({ mkdir -p -m 755 "$records" && : >>"$records/lock"; } 2>&1) &&
    exec {lock}>>"$records/lock"; then
    if ((${#missing[@]} > 0)); then
      flock -w 1800 "$lock" || { echo "make $target: another install holds $records/lock" >&2; exit 1; }
    else
      flock -n "$lock" || exit 0
    fi
    [[ $(stat -Lc %i "/proc/$$/fd/$lock") == $(stat -c %i "$records/lock" 2>/dev/null) ]] && break
    exec {lock}>&-
  elif ((++failures == 3)); then
    echo "make $target: cannot make $records/lock: ${why##*: }" >&2
    exit 1
  fi
done
leave() {
  hasRecords && return
  rm -f "$records/lock"
  rmdir "$records" 2>/dev/null || true
}

export DEBIAN_FRONTEND=noninteractive
# A conffile the administrator changed is kept and never asked about: the question would wait
# for an answer nobody sees. apt waits for a lock another apt or dpkg holds.
apt=(apt-get -o DPkg::Lock::Timeout=1800 -o Dpkg::Options::=--force-confdef
  -o Dpkg::Options::=--force-confold)
log=$state/install.log
failed() { # what
  echo "make $target: $1 failed; the end of its output:" >&2
  tail -n 15 "$log" | sed 's/^/  /' >&2
  leave
  exit 1
}
# Runs apt or dpkg with its output in the log, of which the lines matching the pattern are shown
# as they come, and apt's wait for a lock in one line. It reads nothing (a question nobody sees
# would wait for ever), and the run returns when the command does, even if a process a
# maintainer script left behind holds its output. tail, which ends with the command, is all that
# holds the lock meanwhile. A record of an install under way gets apt's status lines.
run() { # pattern command...
  local pattern=$1 pid status=0
  shift
  : >"$log"
  "$@" </dev/null >>"$log" 2>&1 3>>"${record:-/dev/null}" {lock}>&- &
  pid=$!
  tail -s 0.2 -n +1 --pid="$pid" -f "$log" | awk -v pattern="^($pattern)" -v target="$target" '
    { sub(/\r$/, "") }
    /^Waiting for cache lock: .* held by process/ && !waiting++ {
      split(substr($0, index($0, "held by process ") + 16), holder, /[ ()]+/)
      print "make " target ": waiting for " holder[2] " (pid " holder[1] "), which is changing" \
        " the packages, to finish"
    }
    $0 ~ pattern { print; fflush() }' {lock}>&- || true
  wait "$pid" || status=$?
  return "$status"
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

# Runs a command in a mount namespace of its own in which no service starts. It takes Ctrl-C
# as a command run at a terminal does, though started in the background.
guarded() { # command...
  unshare --mount --propagation private -- bash -c '
    records=$1 standIn=$2
    shift 2
    mount -t tmpfs -o mode=700 zonetrial-guard "$records" || exit 1
    for helper in invoke-rc.d deb-systemd-invoke service systemctl; do
      path=$(type -P "$helper") || continue
      path=$(realpath "$path")
      if [[ $helper == systemctl ]]; then
        printf "%s\n" "${standIn//@REAL@/$records/systemctl.real}" >"$records/systemctl" && chmod 755 "$records/systemctl" &&
          : >"$records/systemctl.real" && mount --bind "$path" "$records/systemctl.real" &&
          mount --bind "$records/systemctl" "$path" || exit 1
      else
        mount --bind "$(realpath "$(type -P true)")" "$path" || exit 1
      fi
    done
    exec env --default-signal=INT,QUIT "$@"' guard "$records" "$systemctlStandIn" "$@"
}
# The very mounts the guard makes, tried: unshare alone may be allowed where they are not
# (AppArmor in a container).
canGuard=yes
if ! guarded true 2>/dev/null; then
  canGuard=""
  guarded() { env --default-signal=INT,QUIT "$@"; }
fi

# The services that the packages of $@ bring (their systemd units, also sockets, timers and
# paths, and the init scripts that a link starts) are disabled, as an administrator would:
# upgrades respect it. Without systemctl (no systemd installed) the links deb-systemd-helper made
# are taken away by it, and the init scripts' by update-rc.d. Each one is named in $disabled; a
# failure is said, and is the status.
disableServices() {
  local name file units scripts userUnits unit status=0 systemctl=""
  disabled=()
  try() { "$@" >/dev/null 2>&1 || { echo "make $target: $* failed" >&2; status=1; }; }
  ! systemctl --version >/dev/null 2>&1 || systemctl=yes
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
      /etc/init.d/*)
        ! compgen -G "/etc/rc[0-6S].d/S[0-9][0-9]${file#/etc/init.d/}" >/dev/null ||
          scripts+=("$(basename "$file")") ;;
      esac
    done < <(dpkg -L "$name" 2>/dev/null)
    if [[ -n $systemctl ]]; then
      ((${#units[@]} + ${#scripts[@]} == 0)) || try systemctl disable "${units[@]}" "${scripts[@]/%/.service}"
      ((${#userUnits[@]} == 0)) || try systemctl --global disable "${userUnits[@]}"
    else
      for unit in "${units[@]}"; do try env DPKG_MAINTSCRIPT_PACKAGE="$name" deb-systemd-helper disable "$unit"; done
      for unit in "${userUnits[@]}"; do
        try env DPKG_MAINTSCRIPT_PACKAGE="$name" deb-systemd-helper --user disable "$unit"
      done
      for unit in "${scripts[@]}"; do try update-rc.d "$unit" disable; done
    fi
    disabled+=("${units[@]}" "${userUnits[@]}")
    for unit in "${scripts[@]}"; do
      [[ " ${units[*]} " == *" $unit.service "* ]] || disabled+=("/etc/init.d/$unit")
    done
  done
  return "$status"
}
# A record holds "new PACKAGE" for each package of its install's plan that was not installed
# before, then apt's status lines (pmstatus:PACKAGE:...) for each package dpkg got to. The
# services of those that dpkg got to are disabled: one that apt never reached is left alone,
# even if someone installed it since.
disableBrought() { # record...
  local brought
  mapfile -t brought < <(awk '
    $1 == "new" { plan[n++] = $2 }
    /^pmstatus:/ { name = substr($0, 10); sub(/:[0-9.]+:.*/, "", name); reached[name] = 1 }
    END {
      for (i = 0; i < n; i++) {
        base = plan[i]
        sub(/:.*/, "", base)
        if (plan[i] in reached || base in reached) print plan[i]
      }
    }' "$@")
  disableServices "${brought[@]}"
}

# dpkg finishes what it had begun, under the guard. One at work (another apt, unattended-upgrades,
# a run of ours that a signal left) is waited for.
finishDpkg() {
  local waited holder
  for ((waited = 0; ; waited += 2)); do
    run 'Setting up ' guarded dpkg --configure -a --force-confdef --force-confold && return 0
    grep -q 'locked by another process' "$log" && ((waited < 1800)) || failed "dpkg --configure -a"
    if ((waited == 0)); then
      holder=$(sed -n 's/.*locked by another process with pid \([0-9]*\).*/\1/p' "$log")
      echo "make $target: waiting for $(cat "/proc/${holder:-0}/comm" 2>/dev/null || echo dpkg)" \
        "(pid ${holder:-?}), which is changing the packages, to finish"
    fi
    sleep 2
  done
}

# Installs whose run is gone, from any checkout: dpkg finishes them (with no service started),
# and the services of what they installed are disabled, as they would have been.
if hasRecords; then
  dead=("$records"/installing.*)
  finishDpkg
  if disableBrought "${dead[@]}"; then
    rm -f "${dead[@]}"
  fi
  if ((${#disabled[@]} > 0)); then
    echo "make $target: finished an install that was interrupted (dpkg --configure -a, no" \
      "service started) and disabled the services it had brought: ${disabled[*]}"
  else
    echo "make $target: finished an install that was interrupted (dpkg --configure -a, no" \
      "service started); it had brought no service"
  fi
fi
findMissing "$@"
((${#missing[@]} > 0)) || { leave; exit 0; }
# A dpkg run that was interrupted, not by us (apt refuses to install until it is finished), or one
# at work, which is waited for.
if compgen -G '/var/lib/dpkg/updates/[0-9]*' >/dev/null || [[ -n $(dpkg --audit 2>/dev/null) ]]; then
  finishDpkg
  ! grep -qE '^(Setting up|Processing triggers)' "$log" ||
    echo "make $target: finished a dpkg run that was interrupted (dpkg --configure -a), with no" \
      "service started"
fi

# apt's plan, from apt itself: what it would install anew, upgrade and remove, and how much it
# would fetch (--print-uris fetches nothing). Package files are installed as they are; names need
# current lists: apt's lists are updated when this script has not in the last hour (targets that
# install one after the other, as make test's may, update them once), or when apt knows no way
# to install a name. apt leaves the lists' own times alone when nothing changed, so the time of
# the update is kept here.
stamp=$state/apt-lists
updated=""
updateLists() {
  echo "make $target: updating apt's package lists"
  for ((waited = 0; ; waited += 5)); do
    "${apt[@]}" update -qq </dev/null >"$log" 2>&1 {lock}>&- && break
    grep -q 'Could not get lock' "$log" && ((waited < 1800)) || failed "apt-get update"
    ((waited > 0)) || echo "make $target: waiting for another apt to let go of its lists"
    sleep 5
  done
  touch "$stamp"
  updated=yes
}
plan() { "${apt[@]}" install --print-uris "${options[@]}" "${missing[@]}" </dev/null >"$log" 2>&1 {lock}>&-; }
names=""
[[ " ${missing[*]}" != *" "[!/.]* ]] || names=yes
[[ -z $names || -n $(find "$stamp" -newermt '-1 hour' 2>/dev/null) ]] || updateLists
plan || { [[ -n $names && -z $updated ]] && updateLists && plan; } || failed "apt-get install"
listed() { # apt's heading: the names it lists under it
  awk -v heading="$1" '$0 == heading { on = 1; next }
    on && /^  / { for (i = 1; i <= NF; i++) print $i; next }
    { on = 0 }' "$log"
}
mapfile -t new < <(listed 'The following NEW packages will be installed:')
mapfile -t upgrades < <(listed 'The following packages will be upgraded:')
mapfile -t removes < <(listed 'The following packages will be REMOVED:')
if ((${#removes[@]} > 0)); then
  echo "make $target: apt-get install ${missing[*]} says: The following packages will be" \
    "REMOVED: ${removes[*]}; nothing was installed or removed (remove it yourself first if it" \
    "may go)" >&2
  leave
  exit 1
fi
# The stand-ins cover the helpers' own files, which dpkg cannot replace meanwhile, and the real
# helpers would restart running units: a plan that upgrades them is refused.
if ((${#upgrades[@]} > 0)); then
  paths=()
  for helper in "${helpers[@]}"; do ! type -P "$helper" >/dev/null || paths+=("*bin/$helper"); done
  mapfile -t owners < <(dpkg -S "${paths[@]}" 2>/dev/null | sed 's/[:,].*//' | sort -u)
  helperPackages=()
  for package in "${upgrades[@]}"; do
    [[ " ${owners[*]} " != *" ${package%%:*} "* ]] || helperPackages+=("${package%%:*}")
  done
  if ((${#helperPackages[@]} > 0)); then
    echo "make $target: installing ${missing[*]} upgrades the programs that start services," \
      "which are held while it installs: upgrade these first: apt-get install ${helperPackages[*]}" >&2
    leave
    exit 1
  fi
fi
download=$(sed -n 's/^Need to get \([0-9.,]* [kMGT]\?B\)[/ ].*/\1/p' "$log")
echo "make $target installs ${missing[*]}: $((${#new[@]} + ${#upgrades[@]})) package(s) with what" \
  "they need, ${download:-0 B} to download"
shown='Need to get|Get:|Setting up '

# Without a mount namespace (a chroot, a container), nothing stands in for the helpers. They
# start nothing where neither systemd runs (outside a chroot) nor sysvinit tells a runlevel:
# invoke-rc.d then allows no start, and systemctl starts nothing in a chroot or without systemd.
# There, only a package whose own maintainer scripts start a service by another route (service,
# its init script) is refused; elsewhere, every package that brings a service is. The package
# files are read where apt keeps them: apt names them all when its cache seems empty.
if [[ -z $canGuard ]]; then
  helpersStart=""
  if [[ -d /run/systemd/system && $(stat -Lc %d:%i / 2>/dev/null) == $(stat -Lc %d:%i /proc/1/root/ 2>/dev/null) ]] ||
    { [[ -x /sbin/runlevel ]] && /sbin/runlevel >/dev/null 2>&1; }; then
    helpersStart=yes
  fi
  configOptions=()
  for option in "${options[@]}"; do [[ $option != -o* ]] || configOptions+=("$option"); done
  eval "$(apt-config "${configOptions[@]}" shell archives Dir::Cache::archives/d)"
  run "$shown" "${apt[@]}" install --download-only -y --no-remove "${options[@]}" "${missing[@]}" ||
    failed "apt-get install --download-only"
  shown='Setting up '
  mkdir -p "$state/no-archives"
  "${apt[@]}" install --print-uris -qq "${options[@]}" -o Dir::Cache::archives="$state/no-archives/" \
    "${missing[@]}" </dev/null >"$log" 2>&1 {lock}>&- || failed "apt-get install --print-uris"
  services=()
  while read -r uri file _; do
    [[ $uri == \'* ]] || continue
    uri=${uri//\'/}
    [[ $uri == file:* ]] && file=${uri#file:} || file=$archives/$file
    contents=$(dpkg-deb -c "$file") || failed "dpkg-deb -c $file"
    grep -qE '\./(usr/)?lib/systemd/(system|user)/[^@/]*\.(service|socket|timer|path)$|\./etc/init\.d/[^/]+$' \
      <<<"$contents" || continue
    if [[ -z $helpersStart ]]; then
      maintainerScripts=$(for script in preinst postinst; do dpkg-deb -I "$file" "$script" 2>/dev/null; done)
      grep -qE '(^|[[:space:];&|(])(service[[:space:]]+[^[:space:]]+|/etc/init\.d/[^[:space:]"]+)[[:space:]]+(start|restart|try-restart|force-reload)' \
        <<<"$maintainerScripts" || continue
    fi
    services+=("$(dpkg-deb -f "$file" Package)")
  done <"$log"
  if ((${#services[@]} > 0)); then
    echo "make $target: ${services[*]} would start their services here, and this system allows" \
      "no private mount namespace to stop that (a chroot?): install them first, as root, with" \
      "apt-get install ${services[*]}" >&2
    leave
    exit 1
  fi
  [[ -n $helpersStart ]] || echo "make $target: no service can start here (no init system runs;" \
    "a chroot?), so the packages are installed as they are"
fi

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

# The plan's new packages, recorded before apt begins; apt adds what dpkg got to. A failed
# install whose dpkg did anything is finished by the next run, as a killed one is.
record=$(mktemp "$records/installing.XXXXXX")
chmod 644 "$record"
((${#new[@]} == 0)) || printf 'new %s\n' "${new[@]}" >"$record"
status=0
run "$shown" guarded "${apt[@]}" -o APT::Status-Fd=3 install -y --no-remove "${options[@]}" \
  "${missing[@]}" || status=$?
if disableBrought "$record" && { ((status == 0)) || ! grep -q '^pmstatus:' "$record"; }; then
  rm -f "$record"
fi
((status == 0)) || failed "apt-get install"
leave
rm -f "$log"
