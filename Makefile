# Everything a fresh Debian 12 machine needs, as root: `make run` and `make test`.
SHELL := /bin/bash
BUILD ?= build
# `make run` builds the program alone here, as a user would: no tests, warnings not fatal.
RUN_BUILD ?= build-run
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
WINDOWS_BUILD ?= build-windows
ARM64_BUILD ?= build-arm64
SERVERS ?=
FUZZ_SECONDS ?= 60
# Each of the other parsers' fuzz targets (command line, duration, quoted form, hosts,
# resolv.conf) runs this long in test-fuzz.
FUZZ_PARSER_SECONDS ?= 20
FUZZ_PARSERS := commandline duration quoted hosts resolvconf

# What `make run SERVERS=...` installs when missing: the program's build needs no more.
RUN_PACKAGES := cmake ninja-build g++
# What the demo (`make run` alone) adds: binaries without a service, so nothing is left
# enabled or running.
DEMO_PACKAGES := dnsmasq-base dnsutils
# Debian packages the build and the tests use; installed only when missing.
PACKAGES := cmake ninja-build g++ libgtest-dev clang libclang-rt-14-dev \
            dnsmasq-base knot unbound dnsutils iproute2 util-linux \
            g++-mingw-w64-x86-64-posix wine64 ccache
# What packaging and its tests use (make deb, make dist, make test-packaging); their
# recommends are not needed.
PACKAGING_PACKAGES := build-essential debhelper devscripts lintian mandoc icoutils zip unzip \
                      man-db git autopkgtest
# The arm64 build: the cross toolchain, the emulator its tests run under, and the arm64 C and
# C++ libraries (multiarch), which qemu loads and dh_shlibdeps reads the package's Depends from.
ARM64_PACKAGES := crossbuild-essential-arm64 qemu-user-static libc6:arm64 libstdc++6:arm64 \
                  libgcc-s1:arm64
# Where `make install` puts things; DESTDIR is honoured as by cmake --install.
PREFIX ?= /usr/local

# Our own builds go through the compiler cache when it is there (it is one of PACKAGES); the
# release builds (make deb, make dist) never do, as their bytes are compared.
CCACHE = -DCMAKE_CXX_COMPILER_LAUNCHER=$$(command -v ccache)

# Installs the packages of $(1) that are missing, with the apt-get options $(2).
define install-missing
@missing=$$(for p in $(1); do \
  dpkg-query -W -f='$${db:Status-Status}' $$p 2>/dev/null | grep -qx installed || echo $$p; done); \
if [ -n "$$missing" ]; then \
  echo "Installing:" $$missing; \
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $(2) $$missing >/dev/null; \
fi
endef

.PHONY: all deps deps-arm64 build asan fuzz windows test test-unit test-asan test-fuzz test-windows \
        test-packaging install deb dist run bench clean arm64 test-arm64

all: build

# The test suites bind the same fixed loopback addresses: one target at a time (each build
# still runs in parallel inside ninja).
.NOTPARALLEL:

deps:
	$(call install-missing,$(PACKAGES))
	$(call install-missing,$(PACKAGING_PACKAGES),--no-install-recommends)

# Only what builds or tests for arm64 adds the architecture and its toolchain.
deps-arm64:
	@dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
	$(call install-missing,$(ARM64_PACKAGES),--no-install-recommends)

# Our builds have the tests, so a missing GoogleTest is an error here.
build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZT_WERROR=ON $(CCACHE) \
	  -DBUILD_TESTING=ON -DCMAKE_REQUIRE_FIND_PACKAGE_GTest=ON >/dev/null
	cmake --build $(BUILD)

asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZT_SANITIZE=ON -DZT_BENCH=OFF \
	  -DZT_WERROR=ON $(CCACHE) -DBUILD_TESTING=ON -DCMAKE_REQUIRE_FIND_PACKAGE_GTest=ON >/dev/null
	cmake --build $(ASAN_BUILD)

fuzz: deps
	cmake -S fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DZT_WERROR=ON $(CCACHE) \
	  >/dev/null
	cmake --build $(FUZZ_BUILD)

# The native 64-bit Windows build, cross-compiled; zonetrial.exe needs only system DLLs.
windows: deps
	cmake -S . -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZT_BENCH=OFF -DZT_WERROR=ON $(CCACHE) >/dev/null
	cmake --build $(WINDOWS_BUILD)

# The 64-bit ARM Linux build, cross-compiled; its tests run under qemu-user.
arm64: deps deps-arm64
	cmake -S . -B $(ARM64_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZT_BENCH=OFF -DZT_WERROR=ON $(CCACHE) >/dev/null
	cmake --build $(ARM64_BUILD)

test-unit: build
	cd $(BUILD) && ctest --output-on-failure -j2 -LE packaging

test-asan: asan
	cd $(ASAN_BUILD) && ctest --output-on-failure -j2 -LE packaging

# Two targets at a time, each for its whole time on a core of its own (libFuzzer runs one
# thread): the reply parser's and the first of the others in one lane, the rest in the other.
# Each target's output goes to its log, shown when it fails.
test-fuzz: fuzz
	@fuzz() { mkdir -p $(FUZZ_BUILD)/$$3 && \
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
test-windows: windows build
	bash tests/windows/run.sh $(WINDOWS_BUILD) $(BUILD)/zonetrial

# Under qemu-user, compared with the native binary where both must print the same.
test-arm64: arm64 build
	bash tests/arm64/run.sh $(ARM64_BUILD) $(BUILD)/zonetrial

# Release builds, the man page, the completion, the package and the zip: one CTest test per
# script of tests/packaging/ (`ctest -L packaging -R lintian` in $(BUILD) runs one again).
test-packaging: build
	cd $(BUILD) && ctest --output-on-failure -L packaging

test: test-unit test-asan test-fuzz test-windows test-arm64 test-packaging

# The program, its man page, bash completion and docs, as cmake --install puts them.
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# From the committed tree (HEAD): the Debian package into build-release/, or all six
# artifacts (the source, the amd64 and arm64 packages, the Windows zip, the Linux archives for
# x86-64 and aarch64) and SHA256SUMS into dist/.
deb: deps
	bash packaging/release.sh deb

dist: deps deps-arm64
	bash packaging/release.sh dist

# With SERVERS: the program alone, then a benchmark of those servers. Without: the demo, which
# also needs its relay and the packages of DEMO_PACKAGES.
run:
	$(call install-missing,$(RUN_PACKAGES) $(if $(SERVERS),,$(DEMO_PACKAGES)),--no-install-recommends)
	@cmake -S . -B $(RUN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
	@cmake --build $(RUN_BUILD) --target zonetrial $(if $(SERVERS),,udp_delay_relay)
	@if [ -n "$(SERVERS)" ]; then \
	  $(RUN_BUILD)/zonetrial $(SERVERS); \
	else \
	  bash demo/run-demo.sh $(RUN_BUILD)/zonetrial; \
	fi

# The wire-truth benchmark also needs tcpdump, which nothing else uses.
bench: build
	$(call install-missing,tcpdump)
	cmake -S . -B $(BUILD) -DZT_BENCH=ON >/dev/null
	cmake --build $(BUILD)
	./$(BUILD)/lookup_overhead
	bash bench/wire_truth.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(RUN_BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(WINDOWS_BUILD) $(ARM64_BUILD) \
	  build-release dist
