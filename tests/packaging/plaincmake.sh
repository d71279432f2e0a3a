#!/usr/bin/env bash
# A packager's or a user's first try, on a machine without GoogleTest: plain
# `cmake -S . -B b && cmake --build b` builds the program alone, without a warning, and says
# in one line that the tests are off and why. GoogleTest is installed here, so CMake is told
# to look for packages nowhere on the system. Our own make targets require it: there, its
# absence is an error.
source "$(dirname "$0")/lib.sh"

noGTest="-DCMAKE_IGNORE_PREFIX_PATH=/usr;/"
# The compiler cache, when there, comes in through the environment, which CMake reads as a user's
# would; the folder is new each run, so the cache is told to ignore it, and a miss costs no
# second, preprocessing run (depend mode).
if command -v ccache >/dev/null; then
  export CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_NOHASHDIR=1 CCACHE_DEPEND=1
fi

plain=$work/plain
if cmake -S "$top" -B "$plain" "$noGTest" >"$work/configure.log" 2>&1 &&
  nice cmake --build "$plain" -j "$(nproc)" >"$work/build.log" 2>&1; then
  pass "cmake -S . -B b && cmake --build b, without GoogleTest"
  said=$(grep -i 'test' "$work/configure.log")
  if [[ $(wc -l <<<"$said") == 1 && $said == *"Tests off"*"GoogleTest not found"* ]]; then
    pass "one line says why the tests are off: $said"
  else
    fail "what the configure step says about the tests: $said"
  fi
  # What was compiled: the program's own sources, nothing from tests/, bench/ or demo/.
  compiled=$(grep -oE 'Building CXX object \S+' "$work/build.log" | sed -E 's|.*\.dir/||; s|\.o$||' |
    sort)
  want=$(ls src/main.cpp src/options/*.cpp src/dns/*.cpp src/measure/*.cpp src/report/*.cpp \
    src/platform/*.cpp src/platform/posix/*.cpp | sort)
  same "compiled: the program's sources and nothing else ($(wc -l <<<"$want") files)" "$want" "$compiled"
  [[ -x $plain/zonetrial ]] && "$plain/zonetrial" -h >/dev/null 2>&1 &&
    pass "the program runs" || fail "no working $plain/zonetrial"
  if grep -q 'warning:' "$work/build.log"; then
    fail "warnings: $(grep -m 3 'warning:' "$work/build.log")"
  else
    pass "no warning (g++, RelWithDebInfo)"
  fi
else
  fail "the build failed: $(tail -n 10 "$work/configure.log" "$work/build.log" 2>/dev/null)"
fi

# Where the tests are required, as our make targets require them, a missing GoogleTest stops.
if cmake -S "$top" -B "$work/required" "$noGTest" \
  -DCMAKE_REQUIRE_FIND_PACKAGE_GTest=ON >"$work/required.log" 2>&1; then
  fail "with the tests required, a missing GoogleTest goes unnoticed"
else
  grep -q 'Could not find a package configuration file provided by "GTest"' "$work/required.log" && pass "with the tests required, a missing GoogleTest stops the build" ||
    fail "the configure step failed for another reason: $(tail -n 5 "$work/required.log")"
fi
finish
