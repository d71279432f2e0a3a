#!/usr/bin/env bash
# No warning from the release's g++ or clang (12 and 14 on Debian 12, 14 and 19 on Debian 13)
# at -O2 or -O3, with or without Debian's hardening flags,
# and without -Werror, so every warning is seen, not just the first. g++ warns from its
# optimizer too, so the program and the demo relay are built with it in every combination but
# two that other checks build already: plain g++ -O2 (plaincmake.sh) and g++ -O2 with the
# hardening flags (the package build, which deb.sh checks). clang's warnings, with our options,
# come from its front end, which reads the code alike at every level: it builds them once plain
# and once with the hardening flags (whose fortified calls it checks). The program of the Linux
# archives, with its stand-ins for older C libraries, is built in every combination too. The
# tests and the benchmarks are built once more with clang -O3 and the hardening flags (`make
# build` builds them with g++ -O2 and -Werror).
source "$(dirname "$0")/lib.sh"

hardened=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS)
# CMake reads CXXFLAGS but not CPPFLAGS, where the fortify define is.
hardened+=" $(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CPPFLAGS)"
hardenedLd=$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get LDFLAGS)
# Through the compiler cache, which replays a file's warnings with its object; the folders are
# new each run, so it is told to ignore them (the objects are thrown away), and it reads the
# headers from the compiler's dependency file (no second, preprocessing run on a miss).
export CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
launcher=$(command -v ccache)

buildWith() { # name compiler O hardened|plain everything|program
  local name=$1 compiler=$2 level=$3 flags=$4 what=$5 dir=$work/$1
  local cxxflags="" ldflags="" type=RelWithDebInfo extra=(-DBUILD_TESTING=OFF)
  [[ $level == -O3 ]] && type=Release
  [[ $what == everything ]] && extra=(-DBUILD_TESTING=ON -DZT_BENCH=ON -DCMAKE_REQUIRE_FIND_PACKAGE_GTest=ON)
  # No debug information, the hardened builds' -g undone by -g0 after it: no warning depends on
  # it, and leaving it out cuts the compile time.
  if [[ $flags == hardened ]]; then
    # As Debian builds: its flags alone (build type None), the level last.
    type=None cxxflags="$hardened $level -g0" ldflags=$hardenedLd
  elif [[ $type == RelWithDebInfo ]]; then
    extra+=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG")
  fi
  local targets=(--target all udp_delay_relay zonetrial-portable)
  [[ $what == everything ]] && targets=(--target all zonetrial-portable)
  if CXX=$compiler CXXFLAGS=$cxxflags LDFLAGS=$ldflags \
    cmake -S "$top" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=$type "${extra[@]}" \
      -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher" \
      >"$dir.log" 2>&1 &&
    nice cmake --build "$dir" "${targets[@]}" >>"$dir.log" 2>&1; then
    if grep -q 'warning:' "$dir.log"; then
      # A warning from inlined library code names our line in its "inlined from" trail.
      fail "$name: $(grep -c 'warning:' "$dir.log") warning(s), in" \
        "$(grep -oE "$top/(src|tests|bench|demo)/[^: ]+:[0-9]+" "$dir.log" | sed "s|^$top/||" |
          sort -u | tr '\n' ' '): $(grep -m 3 'warning:' "$dir.log")"
    else
      pass "$name ($what) builds without a warning"
    fi
  else
    fail "$name: the build failed: $(grep -m 10 -E 'error|FAILED' "$dir.log")"
  fi
  rm -rf "$dir"
}

buildWith "g++ -O3" g++ -O3 plain program
buildWith "g++ -O3 hardened" g++ -O3 hardened program
buildWith "clang -O2" clang++ -O2 plain program
buildWith "clang -O3 hardened" clang++ -O3 hardened everything
finish
