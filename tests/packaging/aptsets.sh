#!/usr/bin/env bash
# Every package the make targets install exists on each Debian release we support, in that
# release's own package index: each name of every set of the Makefile (every *_PACKAGES
# variable, whoever adds one) is a package of its own there, not absent, nor only a name that
# another package provides (dnsutils on Debian 13), which dpkg never reports as installed; all
# of them at once, and the Build-Depends and test Depends of debian/, resolve from nothing
# installed, with the foreign architectures the sets name (apt-get install --print-uris: apt's
# resolution as -s has it, without simulating dpkg's run, which takes three times as long).
#
# Each release has an apt configuration of its own in .make/apt-indexes/ (sources signed by
# debian-archive-keyring, an empty dpkg status), and its index is kept there and fetched again
# when a day old. Offline, a kept index is used, and said to be; with none the check fails.
source "$(dirname "$0")/lib.sh"

# Debian 12 and 13.
releases=(bookworm trixie)
mirror=http://deb.debian.org/debian
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
native=$(dpkg --print-architecture)
indexes=$top/.make/apt-indexes

# Each set, "NAME_PACKAGES: package...", as make reads the Makefile, by a rule given beside it.
mapfile -t sets < <(env -u MAKEFLAGS -u MAKELEVEL make -s --no-print-directory -f Makefile -f - \
  zt-package-sets <<'EOF'
zt-package-sets:
	@$(foreach set,$(sort $(filter %_PACKAGES,$(.VARIABLES))),echo '$(set): $(strip $($(set)))';)
EOF
)
((${#sets[@]} > 0)) || { fail "the Makefile has no package set (*_PACKAGES)"; finish; }
# Foreign architectures: those the names carry (libc6:arm64), but for dpkg's own qualifiers.
foreignOf() { # names...
  printf '%s\n' "$@" | sed -nE 's/^[^:]+:([a-z0-9]+)$/\1/p' |
    grep -vxE "any|all|native|$native" | sort -u
}
allNames=()
for set in "${sets[@]}"; do
  read -ra names <<<"${set#*:}"
  allNames+=("${names[@]}")
done
mapfile -t allForeign < <(foreignOf "${allNames[@]}")

# debian/control's Build-Depends and debian/tests/control's Depends, which dpkg-buildpackage
# and autopkgtest ask apt for, as relations (version bounds, build profiles) for apt-get satisfy.
field() { # file name
  awk -v name="$2" 'tolower($0) ~ "^" tolower(name) ":" { sub(/^[^:]*:[ \t]*/, ""); on = 1; text = $0; next }
    on && /^[ \t]/ { text = text " " $0; next } { on = 0 } END { print text }' "$1" |
    sed -E 's/[ \t]+/ /g; s/(^|, *)@(,|$)/\1/; s/^[ ,]*//; s/[ ,]*$//'
}
relations=("debian/control Build-Depends|$(field debian/control Build-Depends)"
  "debian/tests/control Depends|$(field debian/tests/control Depends)")

# One apt configuration per release, read through APT_CONFIG, so that none of this machine's
# (its sources, its hooks, its architectures) comes in.
configure() { # release dir
  local release=$1 dir=$2 arch
  mkdir -p "$dir"/etc/{apt.conf.d,preferences.d,sources.list.d} "$dir"/state/lists/partial \
    "$dir"/cache/archives/partial "$dir/log"
  : >"$dir/status"
  echo "deb [signed-by=$keyring] $mirror $release main" >"$dir/etc/sources.list"
  cat >"$dir/apt.conf" <<EOF
Dir::Etc "$dir/etc";
Dir::Etc::Parts "$dir/etc/apt.conf.d";
Dir::State "$dir/state";
Dir::State::status "$dir/status";
Dir::Cache "$dir/cache";
Dir::Log "$dir/log";
APT::Architecture "$native";
APT::Architectures { $(printf '"%s"; ' "$native" "${allForeign[@]}")};
Acquire::Languages "none";
// Of the two caches apt builds from the indexes, the one it reads.
Dir::Cache::srcpkgcache "";
EOF
}

# Fetches the release's index unless fetched within the day; offline, keeps the one it has.
# Prints the date of the index in use; fails when there is none.
refresh() { # release dir
  local release=$1 dir=$2 fetched=$2/fetched
  if [[ -n $(find "$fetched" -newermt '-1 day' 2>/dev/null) ]]; then
    date -ur "$fetched" '+%F %H:%M UTC'
    return 0
  fi
  if APT_CONFIG=$dir/apt.conf apt-get -qq update \
    >"$work/update-$release.log" 2>&1 && ! grep -q '^E:\|^W: Failed' "$work/update-$release.log"; then
    touch "$fetched"
    date -ur "$fetched" '+%F %H:%M UTC'
  elif compgen -G "$dir/state/lists/*_Packages" >/dev/null && [[ -e $fetched ]]; then
    echo "$(date -ur "$fetched" '+%F %H:%M UTC') (kept: no newer one could be fetched:" \
      "$(grep -m 1 '^E:\|^W: Failed' "$work/update-$release.log"))"
  else
    return 1
  fi
}

# Resolves names or relations from nothing installed: the count and size of what apt would
# fetch, or its errors.
resolve() { # release what apt-get-command...
  local release=$1 what=$2 out status
  shift 2
  out=$(APT_CONFIG=$indexes/$release/apt.conf apt-get --no-install-recommends --print-uris "$@" 2>&1)
  status=$?
  if [[ $status == 0 ]] && ! grep -q '^E:' <<<"$out"; then
    pass "$release: $what resolve$(grep "^'" <<<"$out" |
      awk '{ bytes += $3 } END { printf ": %d packages, %.1f MB", NR, bytes / 1e6 }')"
  else
    fail "$release: $what: $(grep -E '^(E:| )' <<<"$out" | head -n 6 | paste -sd ' ' -)"
  fi
}

mkdir -p "$indexes"
exec {lock}>>"$indexes/lock"
flock -w 600 "$lock" || { fail "another run holds $indexes/lock"; finish; }
mapfile -t unique < <(printf '%s\n' "${allNames[@]}" | sort -u)
for release in "${releases[@]}"; do
  dir=$indexes/$release
  configure "$release" "$dir"
  if ! when=$(refresh "$release" "$dir"); then
    fail "$release: no package index kept in $dir and none could be fetched from $mirror:" \
      "$(grep -v unsandboxed "$work/update-$release.log" | grep -E '^[WE]:' | head -n 2 | paste -sd ' ' -)"
    continue
  fi
  echo "[$check] $release: index of $when"
  # A name with a candidate version is a package; one without is absent or only provided.
  declare -A candidate=()
  while read -r name version; do
    candidate[$name]=$version
  done < <(APT_CONFIG=$dir/apt.conf apt-cache policy "${unique[@]}" 2>/dev/null |
    awk '/^[^ ].*:$/ { name = substr($0, 1, length($0) - 1) }
      /^  Candidate: / && $2 != "(none)" { print name, $2 }')
  for set in "${sets[@]}"; do
    read -ra names <<<"${set#*:}"
    bad=()
    for name in "${names[@]}"; do
      [[ -n ${candidate[$name]:-} || -n ${candidate[${name%:$native}]:-} ]] && continue
      providers=$(APT_CONFIG=$dir/apt.conf apt-cache showpkg "$name" 2>/dev/null |
        awk '/^Reverse Provides:/ { on = 1; next } on { sub(/[: ].*/, ""); print }' | sort -u |
        paste -sd ' ' -)
      if [[ -n $providers ]]; then
        bad+=("$name (only a name that $providers provides)")
      else
        bad+=("$name (no such package)")
      fi
    done
    if ((${#bad[@]} == 0)); then
      pass "$release: ${set%%:*}: every name is a package (${names[*]})"
    else
      fail "$release: ${set%%:*} names what is not a package there: ${bad[*]}"
    fi
  done
  unset candidate
  resolve "$release" "all ${#unique[@]} names of the sets at once" install "${unique[@]}"
  for relation in "${relations[@]}"; do
    resolve "$release" "${relation%%|*} (${relation#*|})" satisfy "${relation#*|}"
  done
  # Names that still resolve but are on their way out, for whoever picks the next ones.
  APT_CONFIG=$dir/apt.conf apt-cache show --no-all-versions "${unique[@]}" 2>/dev/null |
    awk -v release="$release" '/^Package: / { name = $2 }
      /^Description: .*([Tt]ransitional|dummy)/ { print "  note: on " release ", " name " is " \
        "transitional: " substr($0, 14) }'
done
finish
