#!/usr/bin/env bash
# Installs with apt-get the Debian packages a make target needs that are not installed yet.
# It says which and how much apt will fetch before it fetches, shows apt's progress, and starts
# no service: apt runs in a private mount namespace in which the helpers that maintainer scripts
# start services through (invoke-rc.d, deb-systemd-invoke) are bind-mounted over by a stand-in
# that does nothing. That namespace dies with the install, whatever ends it: nothing on the
# machine's own configuration outlives this script. The services of the packages installed are
# then left disabled, as they were before they were installed. Nothing that was running is
# stopped.
#
# What it keeps between runs lives in the checkout's .make/: a lock, the time of its last update
# of apt's lists, and the list of packages an install under way is installing. A run that finds
# that list (an install killed before it ended) finishes that install first and says so.
#
# Usage: install-missing.sh TARGET [APT_OPTION...] PACKAGE|./FILE.deb...
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
standIn=$top/packaging/no-service.sh
state=$top/.make
journal=$state/installing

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
if ((${#missing[@]} == 0)) && [[ ! -e $journal ]] && ! oldPolicyLeft; then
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
# Targets that run at once (make test) install one after the other. What another install
# brought is not asked for again.
exec {lock}>"$state/install.lock"
flock -w 1800 "$lock" || { echo "make $target: another install of this checkout holds the lock" >&2; exit 1; }
oldPolicyLeft && repairOldPolicy

export DEBIAN_FRONTEND=noninteractive
# A conffile the administrator changed is kept and never asked about: the question would wait
# for an answer nobody sees. apt waits for a lock another apt or dpkg holds.
apt=(apt-get -o DPkg::Lock::Timeout=600 -o Dpkg::Options::=--force-confdef
  -o Dpkg::Options::=--force-confold)

# Runs a command in a mount namespace of its own in which starting a service does nothing.
# Without a mount namespace (a chroot, say) the command runs as it is: installs go on there only
# when no package brings a service (below).
guarded() {
  unshare --mount --propagation private -- bash -c '
    standIn=$1
    shift
    for helper in invoke-rc.d deb-systemd-invoke; do
      path=$(command -v "$helper") || continue
      mount --bind "$standIn" "$(realpath "$path")" || exit 1
    done
    exec "$@"' guard "$standIn" "$@"
}
canGuard=yes
unshare --mount --propagation private true 2>/dev/null || { canGuard=""; guarded() { "$@"; }; }
# apt refuses to install while dpkg's own record of changes under way is not empty.
dpkgInterrupted() { compgen -G '/var/lib/dpkg/updates/*' >/dev/null; }

# The services that the packages of $@ bring (their systemd units and init scripts) are disabled,
# as an administrator would: upgrades respect it. Without systemctl (no systemd installed) the
# links deb-systemd-helper made are taken away by it, and the init scripts' by update-rc.d.
disableServices() {
  local name file units scripts
  for name in "$@"; do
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
}

# An install of ours that was killed: dpkg finishes setting up what it had unpacked (with no
# service started), and what it installed is left disabled, as it would have been.
if [[ -e $journal ]]; then
  echo "make $target: finishing an install that was interrupted: $(tr '\n' ' ' <"$journal")"
  mapfile -t unfinished <"$journal"
  guarded dpkg --configure -a --force-confdef --force-confold
  disableServices "${unfinished[@]}"
  rm -f "$journal"
fi
findMissing "$@"
((${#missing[@]} > 0)) || exit 0
if dpkgInterrupted; then
  echo "make $target: an earlier dpkg run was interrupted, and apt installs nothing until it is" \
    "finished: run dpkg --configure -a as root, then make $target again." >&2
  exit 1
fi

# Package files are installed as they are; names need current lists: apt's lists are updated
# unless this script updated them within the hour and they know every package asked for
# (targets that install one after the other, as make test's may, update them once). apt leaves
# the lists' own times alone when nothing changed, so the time of the update is kept here.
stamp=$state/apt-lists
stale() {
  [[ -n $(find "$stamp" -newermt '-1 hour' 2>/dev/null) ]] || return 0
  # One look at apt's cache for all of them: each name it knows a version of has a Candidate line.
  local names=() package
  for package in "${missing[@]}"; do [[ $package == [/.]* ]] || names+=("$package"); done
  (($(apt-cache policy "${names[@]}" 2>/dev/null | grep -c 'Candidate: [^(]') < ${#names[@]}))
}
if [[ " ${missing[*]}" == *" "[!/.]* ]] && stale; then
  echo "make $target: updating apt's package lists"
  # apt-get update fails at once on a lock another apt holds: it waits here, as install does.
  for ((try = 0; ; try++)); do
    if "${apt[@]}" update -qq 2>"$state/update.err"; then break; fi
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
installs=$("${apt[@]}" install -s "${options[@]}" "${missing[@]}" | sed -n 's/^Inst \([^ ]*\) .*/\1/p')
download=$("${apt[@]}" install -qq --print-uris "${options[@]}" "${missing[@]}" |
  awk '{ bytes += $3 } END { printf "%.1f MB", bytes / 1e6 }')
echo "make $target installs ${missing[*]}: $(wc -w <<<"$installs") package(s) with what they" \
  "need, $download to download"

# The stand-in covers the helpers' own files: a package that brings a new version of them is
# installed first, alone (it starts nothing itself).
helperPackages=$({ dpkg -S "$(realpath /usr/sbin/invoke-rc.d)" "$(realpath /usr/bin/deb-systemd-invoke)" \
  2>/dev/null || true; } | cut -d: -f1 | sort -u)
upgrading=()
for package in $helperPackages; do
  grep -qx "$package" <<<"$installs" && upgrading+=("$package")
done

# Without a mount namespace nothing keeps a service from starting: the install goes on only when
# none of the packages brings one.
if [[ -z $canGuard ]]; then
  "${apt[@]}" install -qq --download-only -y "${options[@]}" "${missing[@]}" >/dev/null
  debs=() services=()
  for package in $installs; do debs+=(/var/cache/apt/archives/"${package%%:*}"_*.deb); done
  for package in "${missing[@]}"; do [[ $package != *.deb ]] || debs+=("$package"); done
  for file in "${debs[@]}"; do
    [[ -f $file ]] && dpkg-deb -c "$file" |
      grep -qE '\./(usr/)?lib/systemd/system/[^@/]*\.service$|\./etc/init\.d/[^/]+$' &&
      services+=("$(dpkg-deb -f "$file" Package)")
  done
  services=($(printf '%s\n' "${services[@]}" | sort -u))
  if ((${#services[@]} > 0)); then
    echo "make $target: ${services[*]} would start their services here, and this system allows" \
      "no private mount namespace to stop that (a chroot?): install them first, as root, with" \
      "apt-get install ${services[*]}" >&2
    exit 1
  fi
fi

# Package names, also for package files, which may be gone by the time a later run reads them.
for package in "${missing[@]}"; do
  if [[ $package == *.deb ]]; then dpkg-deb -f "$package" Package; else echo "$package"; fi
done >"$journal"
# apt's own lines: what it fetches and the space it takes, then one line per package fetched
# and set up.
if ((${#upgrading[@]} > 0)); then
  "${apt[@]}" install -y "${options[@]}" "${upgrading[@]}" |
    { grep --line-buffered -E '^(Get:|Setting up )' || true; }
fi
status=0
guarded "${apt[@]}" install -y "${options[@]}" "${missing[@]}" |
  { grep --line-buffered -E '^(Need to get|After this operation|Get:|Setting up )' || true; } ||
  status=$?
mapfile -t installed <"$journal"
disableServices "${installed[@]}"
# A failed install that left dpkg's work unfinished is finished by the next run.
dpkgInterrupted || rm -f "$journal"
exit $status
