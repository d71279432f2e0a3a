# Everything a fresh Debian 12 machine needs, as root: `make run` and `make test`.
SHELL := /bin/bash
BUILD ?= build
# `make run` builds the program alone here, as a user would: no tests, warnings not fatal.
RUN_BUILD ?= build-run
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
WINDOWS_BUILD ?= build-windows
ARM64_BUILD ?= build-arm64
ARMHF_BUILD ?= build-armhf
SERVERS ?=
FUZZ_SECONDS ?= 30
# Each of the other parsers' fuzz targets (command line, duration, quoted form, hosts,
# resolv.conf, the cgroup and mountinfo texts) runs this long in test-fuzz.
FUZZ_PARSER_SECONDS ?= 8
FUZZ_PARSERS := commandline duration quoted hosts resolvconf cgroup

# The Debian packages each target installs when they are missing, no more than it uses.
# Building the program alone (`make run SERVERS=...`, `make install`):
PROGRAM_PACKAGES := cmake ninja-build g++
# What the demo (`make run` alone) adds: binaries without a service, so nothing is left
# enabled or running. dig comes in bind9-dnsutils: Debian 13 has dnsutils only as a name that
# bind9-dnsutils provides.
DEMO_PACKAGES := dnsmasq-base bind9-dnsutils
# Our own build (`make`, `make build`) has the unit tests.
BUILD_PACKAGES := $(PROGRAM_PACKAGES) libgtest-dev
# The Debian package: debian/control's Build-Depends, dpkg-buildpackage's tools
# (build-essential) and git for the archive of HEAD.
DEB_PACKAGES := build-essential debhelper cmake libgtest-dev git
# The Windows program; wine only runs its tests, and the cross-built tests need GoogleTest's
# sources.
WINDOWS_PACKAGES := cmake ninja-build g++-mingw-w64-x86-64-posix
WINDOWS_TEST_PACKAGES := googletest wine64
# The arm64 build: the cross toolchain and the arm64 C and C++ libraries (multiarch), which
# dh_shlibdeps reads the package's Depends from and qemu loads; qemu only runs its tests. On
# both releases qemu-user-static gives the static qemu-aarch64-static that a check copies into a
# bare root (on Debian 13 it is a transitional name for qemu-user, static there, and its binfmt).
ARM64_PACKAGES := crossbuild-essential-arm64 libc6:arm64 libstdc++6:arm64 libgcc-s1:arm64
ARM64_TEST_PACKAGES := googletest qemu-user-static
# The 32-bit ARM build (armhf) likewise; its tests run under the same qemu package.
ARMHF_PACKAGES := crossbuild-essential-armhf libc6:armhf libstdc++6:armhf libgcc-s1:armhf
# All nine release files (`make dist`); the ARM toolchains come with deps-arm64 and deps-armhf.
DIST_PACKAGES := $(DEB_PACKAGES) $(WINDOWS_PACKAGES) zip
# What `make test` adds: the fuzzers' clang and its runtime (libFuzzer, the sanitizers), each
# named without a version so that it is the release's own (clang 14 on Debian 12, 19 on 13), the
# servers the end-to-end tests start (their services stay off), the compiler cache, and the
# packaging checks' tools.
TEST_PACKAGES := $(BUILD_PACKAGES) clang libclang-rt-dev dnsmasq-base knot unbound bind9-dnsutils \
                 iproute2 util-linux ccache $(WINDOWS_PACKAGES) $(WINDOWS_TEST_PACKAGES)
# mmdebstrap makes the minimal ARM roots the ARM packages are installed into.
PACKAGING_PACKAGES := $(DIST_PACKAGES) devscripts lintian mandoc icoutils unzip man-db \
                      autopkgtest mmdebstrap
# Where `make install` puts things; DESTDIR is honoured as by cmake --install.
PREFIX ?= /usr/local

# Our own builds go through the compiler cache when it is there (`make test` installs it); the
# release builds (make deb, make dist) never do, as their bytes are compared. The cache runs in
# its depend mode: it reads the headers from the compiler's own dependency file, so a miss (every
# compile on a new machine) costs no extra preprocessor run.
CCACHE = "-DCMAKE_CXX_COMPILER_LAUNCHER=$$(command -v ccache | sed 's/^/env;CCACHE_DEPEND=1;/')"
# The test code of our own builds is compiled at -Og, a quarter faster than -O2 (and an eighth
# faster than -O1): the code under test keeps the build's level, and the package build (deb.sh)
# and the warnings check still compile the tests at -O2 and -O3.
TESTS_OG := -DZT_TESTS_FLAGS=-Og
# Our own builds keep line tables only: backtraces and sanitizer reports still name file and
# line, and the tests compile a fifth faster. DEBUG_INFO=-g gives a debugger the variables too.
DEBUG_INFO ?= -g1
RELWITHDEBINFO = "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $(DEBUG_INFO) -DNDEBUG"
# Our builds yield the cores to the test suites and the fuzzers, which `make test` may run beside
# them: the suites' timings and the fuzzers' runs stay what they are on an idle machine.
NICE := nice -n 19
# What the make targets keep between runs (the locks below, install-missing.sh's record of an
# install under way): in the checkout, never at a fixed name in a shared folder such as /tmp.
STATE := $(CURDIR)/.make
# The suites that bind the tests' fixed loopback addresses and port 53 take turns on this lock,
# as do the packaging checks that do, and the fuzzers, which would take the cores the suites'
# timings need. They run at the priority the builds give up.
LOOPBACK_FILE := $(STATE)/loopback.lock
LOOPBACK_LOCK := mkdir -p $(STATE) && flock -w 1800 $(LOOPBACK_FILE)
# How many targets `make test` runs at once: test runs overlap the builds, so that neither
# apt's downloads nor a suite waiting on its timers leaves a core idle. The builds themselves
# run one after another, each with as many jobs as ninja starts for this machine's cores.
TEST_JOBS ?= 3
PACKAGING_BUILD ?= build-packaging

# Installs for target $(1) the packages of $(2) that are missing, with the apt-get options $(3);
# says first when that needs root.
install-missing = bash packaging/install-missing.sh $(1) $(3) $(sort $(2))

# Builds target $(2) in folder $(1), quiet when there is nothing to do.
quiet-build = cmake --build $(1) --target $(2) -- -n 2>/dev/null | grep -qx 'ninja: no work to do.' || \
  cmake --build $(1) --target $(2)

.PHONY: all deps deps-arm64 build-packages build program asan fuzz windows test test-unit \
        test-asan test-fuzz test-windows test-packaging test-packaging-early install uninstall \
        deb dist run bench clean arm64 test-arm64 deps-armhf armhf test-armhf

all: build

# Adds dpkg's architecture $(2) (arm64, armhf), which takes root, for make target $(1).
add-arch = dpkg --print-foreign-architectures | grep -qx $(2) || { [ "$$(id -u)" = 0 ] || { \
  echo "make $(1) needs dpkg's $(2) architecture; adding it takes root: run make $(1) as root" \
    "(for example with sudo make $(1))." >&2; \
  exit 1; } && dpkg --add-architecture $(2); }
# The packages of an ARM architecture's build: ARM64_PACKAGES or ARMHF_PACKAGES.
arch-packages = $($(subst arm64,ARM64,$(subst armhf,ARMHF,$(1)))_PACKAGES)

# Everything `make test` uses, in one install, so that apt says once what it fetches, updates its
# lists once and runs its triggers once; within make test the ARM toolchains too, once their
# architecture is added. Recommended packages are left out: nothing here uses them (wine's
# alone are 75 packages of codecs and graphics drivers).
deps:
	@$(if $(DEPS_FOR),$(call add-arch,$(DEPS_FOR),arm64); $(call add-arch,$(DEPS_FOR),armhf))
	@$(call install-missing,$(or $(DEPS_FOR),$(firstword $(MAKECMDGOALS)),deps),$(TEST_PACKAGES) \
	  $(PACKAGING_PACKAGES) $(ARM64_TEST_PACKAGES) $(if $(DEPS_FOR),$(ARM64_PACKAGES) $(ARMHF_PACKAGES)), \
	  --no-install-recommends)

# Only what builds or tests for arm64 or armhf adds the architecture and its toolchain; within
# make test, once the other packages are in.
deps-arm64 deps-armhf: deps-%: | $(if $(DEPS_FOR),deps)
	@$(call add-arch,$(or $(ARM_FOR),$*),$*)
	@$(call install-missing,$(or $(ARM_FOR),$*),$(call arch-packages,$*),--no-install-recommends)

# Within make test the build's own packages go in first, alone: it compiles, and the sanitizers'
# build after it, while apt fetches and installs the rest, which on a new machine takes minutes.
build-packages:
	@$(call install-missing,$(or $(DEPS_FOR),build),$(BUILD_PACKAGES),--no-install-recommends)
ifeq ($(DEPS_FOR),test)
deps: | build-packages
endif

# Our builds have the tests, so a missing GoogleTest is an error here. The packaging checks
# are registered by test-packaging alone.
build: build-packages
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(RELWITHDEBINFO) \
	  -DZT_WERROR=ON $(CCACHE) $(TESTS_OG) -DBUILD_TESTING=ON -DCMAKE_REQUIRE_FIND_PACKAGE_GTest=ON \
	  >/dev/null
	$(NICE) cmake --build $(BUILD)

# The program alone, as `make run` builds it: what `make install` installs.
program:
	@$(call install-missing,$(or $(PROGRAM_FOR),program),$(PROGRAM_PACKAGES),--no-install-recommends)
	@cmake -S . -B $(RUN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
	@$(call quiet-build,$(RUN_BUILD),all)

# The sanitizers come with g++, so this build needs no more than `make build`.
asan:
	@$(call install-missing,asan,$(BUILD_PACKAGES),--no-install-recommends)
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=$(DEBUG_INFO) \
	  -DZT_SANITIZE=ON -DZT_BENCH=OFF -DZT_WERROR=ON $(CCACHE) -DBUILD_TESTING=ON \
	  -DCMAKE_REQUIRE_FIND_PACKAGE_GTest=ON >/dev/null
	$(NICE) cmake --build $(ASAN_BUILD)

fuzz: deps
	cmake -S fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ $(RELWITHDEBINFO) \
	  -DZT_WERROR=ON $(CCACHE) >/dev/null
	$(NICE) cmake --build $(FUZZ_BUILD)

# The native 64-bit Windows build, cross-compiled; zonetrial.exe needs only system DLLs. Its
# tests are built for test-windows only. Within make test, after its one install.
WINDOWS_TESTS ?= OFF
windows: | $(if $(DEPS_FOR),deps)
	@$(call install-missing,windows,$(WINDOWS_PACKAGES) $(if $(filter ON,$(WINDOWS_TESTS)),googletest),--no-install-recommends)
	cmake -S . -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo $(RELWITHDEBINFO) -DZT_BENCH=OFF -DZT_WERROR=ON $(CCACHE) \
	  $(TESTS_OG) -DBUILD_TESTING=$(WINDOWS_TESTS) >/dev/null
	$(NICE) cmake --build $(WINDOWS_BUILD)

# The ARM Linux builds, 64-bit (arm64) and 32-bit (armhf), cross-compiled with the toolchain
# file $(2), with their tests, which run under qemu-user.
cross-build = cmake -S . -B $(1) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/$(2).cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo $(RELWITHDEBINFO) -DZT_BENCH=OFF -DZT_WERROR=ON $(CCACHE) \
	  $(TESTS_OG) >/dev/null && $(NICE) cmake --build $(1)
arm64: ARM_FOR := arm64
arm64: deps-arm64
	@$(call install-missing,arm64,$(PROGRAM_PACKAGES) googletest,--no-install-recommends)
	$(call cross-build,$(ARM64_BUILD),aarch64-linux-gnu)

armhf: ARM_FOR := armhf
armhf: deps-armhf
	@$(call install-missing,armhf,$(PROGRAM_PACKAGES) googletest,--no-install-recommends)
	$(call cross-build,$(ARMHF_BUILD),arm-linux-gnueabihf)

test-unit: deps build
	cd $(BUILD) && $(LOOPBACK_LOCK) ctest --output-on-failure -j2

test-asan: deps asan
	cd $(ASAN_BUILD) && $(LOOPBACK_LOCK) ctest --output-on-failure -j2

# Two targets at a time, one per core (libFuzzer runs one thread): the reply parser's and the
# first of the others in one lane, the rest in the other.
# Each target's output goes to its log, shown when it fails. They take their turn with the suites.
test-fuzz: fuzz
	@mkdir -p $(STATE) && exec {lock}>>$(LOOPBACK_FILE) && \
	flock -w 1800 $$lock || exit 1; \
	fuzz() { mkdir -p $(FUZZ_BUILD)/$$3 && \
	  if $(FUZZ_BUILD)/$$1 -max_total_time=$$2 -print_final_stats=0 $(FUZZ_BUILD)/$$3 $$4 \
	    >$(FUZZ_BUILD)/$$1.log 2>&1; then echo "$$1: $$(tail -n 1 $(FUZZ_BUILD)/$$1.log)"; \
	  else cat $(FUZZ_BUILD)/$$1.log; echo "FAIL: $$1"; return 1; fi; }; \
	set -- $(FUZZ_PARSERS); first=$$1; shift; \
	{ fuzz reply_fuzzer $(FUZZ_SECONDS) corpus-work fuzz/corpus && \
	  fuzz $${first}_fuzzer $(FUZZ_PARSER_SECONDS) corpus-work-$$first fuzz/corpus-$$first; } & \
	lane=$$!; status=0; \
	for target in "$$@"; do \
	  fuzz $${target}_fuzzer $(FUZZ_PARSER_SECONDS) corpus-work-$$target fuzz/corpus-$$target || status=1; \
	done; \
	wait $$lane || status=1; exit $$status

# Under wine, compared with the Linux binary where both must print the same.
test-windows: WINDOWS_TESTS := ON
test-windows: deps windows build
	$(LOOPBACK_LOCK) bash tests/windows/run.sh $(WINDOWS_BUILD) $(BUILD)/zonetrial

# Under qemu-user, compared with the native binary where both must print the same.
test-arm64: deps arm64 build
	$(LOOPBACK_LOCK) bash tests/arm/run.sh arm64 $(ARM64_BUILD) $(BUILD)/zonetrial

test-armhf: deps armhf build
	$(LOOPBACK_LOCK) bash tests/arm/run.sh armhf $(ARMHF_BUILD) $(BUILD)/zonetrial

# Release builds, the man page, the completion, the package and the zip: one CTest test per
# script of tests/packaging/, registered in a build folder of their own, so that a plain
# `ctest` in $(BUILD) never calls apt or make dist. The checks run make and cmake as a user
# would from a shell, outside this make's job server.
packaging-ctest = cmake -S tests/packaging -B $(PACKAGING_BUILD) -DZT_BUILD=$(abspath $(BUILD)) \
  >/dev/null && cd $(PACKAGING_BUILD) && $(NICE) env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL ctest \
  --output-on-failure $(1)
# The checks that need no package beyond the build's (a plain cmake build; make install and make
# uninstall in a clone): within make test they run while apt installs the rest, and the run of
# the others leaves them out.
EARLY_CHECKS := plaincmake|uninstall
test-packaging-early: build
	$(call packaging-ctest,-R '^packaging-($(EARLY_CHECKS))$$')

test-packaging: ARM_FOR := test-packaging
test-packaging: deps deps-arm64 deps-armhf build $(if $(filter test,$(DEPS_FOR)),| test-packaging-early)
	$(call packaging-ctest,-j3 $(if $(filter test,$(DEPS_FOR)),-E '^packaging-($(EARLY_CHECKS))$$'))

# Everything, TEST_JOBS targets at a time; each target's output is shown whole when it ends.
TEST_GOALS := test-unit test-packaging test-asan test-fuzz test-windows test-arm64 \
              test-armhf
# Within make test our builds take turns, each using every core, while the suites of the builds
# done run: several builds at once would crowd two cores with a dozen compilers.
ifeq ($(DEPS_FOR),test)
# The Windows build is reached first through this chain, not through test-windows: it has its
# tests in make test whichever way it is reached.
WINDOWS_TESTS := ON
asan: | build
windows: | asan
arm64: | windows
armhf: | arm64
fuzz: | armhf
endif
# It says first that it adds dpkg's arm64 and armhf architectures for good, what they cost (the
# sizes of Debian 12's and 13's lists) and how to take them away.
test:
	@foreign=" $$(dpkg --print-foreign-architectures 2>/dev/null | tr '\n' ' ')"; \
	[[ $$foreign == *" arm64 "* && $$foreign == *" armhf "* ]] && verb=uses || verb=adds; \
	echo "make test $$verb dpkg's arm64 and armhf architectures (the ARM builds take their" \
	  "libraries from them) and leaves them: every later apt update fetches their package lists" \
	  "too, about 17 MB more at each Debian 12 point release (19 MB on 13) and 0.8 MB when the" \
	  "security lists change. To take them away: apt-get purge '?architecture(arm64)'" \
	  "'?architecture(armhf)', then dpkg --remove-architecture arm64 and dpkg" \
	  "--remove-architecture armhf."
	@$(MAKE) --no-print-directory -j$(TEST_JOBS) --output-sync=target DEPS_FOR=test $(TEST_GOALS)

# The program, its man page, bash completion and docs, as cmake --install puts them, from the
# build of `make run`; the files and the folders it made are recorded in $(RUN_BUILD), for
# `make uninstall`, which removes them (the folders when left empty) and nothing else.
install: PROGRAM_FOR := install
install: program
	@bash packaging/local-install.sh install "$(RUN_BUILD)" "$(PREFIX)"

uninstall:
	@bash packaging/local-install.sh uninstall "$(RUN_BUILD)" "$(PREFIX)"

# From the committed tree (HEAD): the Debian package into build-release/, or all nine
# artifacts (the source, the amd64, arm64 and armhf packages, the Windows zip, the Linux archives
# for x86-64, aarch64 and armv7) and SHA256SUMS into dist/.
deb:
	@$(call install-missing,deb,$(DEB_PACKAGES),--no-install-recommends)
	bash packaging/release.sh deb

dist: ARM_FOR := dist
dist: deps-arm64 deps-armhf
	@$(call install-missing,dist,$(DIST_PACKAGES),--no-install-recommends)
	bash packaging/release.sh dist

# With SERVERS: the program alone, then a benchmark of those servers. Without: the demo, which
# first says what it needs that this machine lacks, then needs its relay and the packages of
# DEMO_PACKAGES.
run:
	@$(if $(SERVERS),,bash demo/run-demo.sh --check)
	@$(call install-missing,run,$(PROGRAM_PACKAGES) $(if $(SERVERS),,$(DEMO_PACKAGES)),--no-install-recommends)
	@cmake -S . -B $(RUN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
	@$(call quiet-build,$(RUN_BUILD),zonetrial $(if $(SERVERS),,udp_delay_relay))
	@if [ -n "$(SERVERS)" ]; then \
	  $(RUN_BUILD)/zonetrial $(SERVERS); \
	else \
	  bash demo/run-demo.sh $(RUN_BUILD)/zonetrial; \
	fi

# The wire-truth benchmark also needs tcpdump, which nothing else uses.
BENCH_PACKAGES := tcpdump
bench: build
	@$(call install-missing,bench,$(BENCH_PACKAGES))
	cmake -S . -B $(BUILD) -DZT_BENCH=ON >/dev/null
	cmake --build $(BUILD)
	./$(BUILD)/lookup_overhead
	bash bench/wire_truth.sh $(BUILD)
	bash bench/hostname_excess.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(RUN_BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(WINDOWS_BUILD) $(ARM64_BUILD) \
	  $(ARMHF_BUILD) $(PACKAGING_BUILD) build-release dist
