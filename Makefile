# Everything a fresh Debian 12 machine needs, as root: `make run` and `make test`.
SHELL := /bin/bash
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
WINDOWS_BUILD ?= build-windows
ARM64_BUILD ?= build-arm64
SERVERS ?=
FUZZ_SECONDS ?= 60

# Debian packages the build and the tests use; installed only when missing.
PACKAGES := cmake ninja-build g++ libgtest-dev clang libclang-rt-14-dev \
            dnsmasq-base knot unbound dnsutils iproute2 util-linux \
            g++-mingw-w64-x86-64-posix wine64
# What packaging and its tests use (make deb, make dist, make test-packaging); their
# recommends are not needed.
PACKAGING_PACKAGES := build-essential debhelper devscripts lintian mandoc icoutils zip unzip \
                      man-db git
# The arm64 build: the cross toolchain, the emulator its tests run under, and the arm64 C and
# C++ libraries (multiarch), which qemu loads and dh_shlibdeps reads the package's Depends from.
ARM64_PACKAGES := crossbuild-essential-arm64 qemu-user-static libc6:arm64 libstdc++6:arm64 \
                  libgcc-s1:arm64
# Where `make install` puts things; DESTDIR is honoured as by cmake --install.
PREFIX ?= /usr/local

.PHONY: all deps build asan fuzz windows test test-unit test-asan test-fuzz test-windows \
        test-packaging install deb dist run bench clean arm64 test-arm64

all: build

deps:
	@missing=$$(for p in $(PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	fi
	@missing=$$(for p in $(PACKAGING_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
	    --no-install-recommends $$missing >/dev/null; \
	fi
	@dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
	@missing=$$(for p in $(ARM64_PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
	    --no-install-recommends $$missing >/dev/null; \
	fi

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZT_WERROR=ON >/dev/null
	cmake --build $(BUILD)

asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZT_SANITIZE=ON -DZT_BENCH=OFF \
	  -DZT_WERROR=ON >/dev/null
	cmake --build $(ASAN_BUILD)

fuzz: deps
	cmake -S fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DZT_WERROR=ON >/dev/null
	cmake --build $(FUZZ_BUILD)

# The native 64-bit Windows build, cross-compiled; zonetrial.exe needs only system DLLs.
windows: deps
	cmake -S . -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZT_BENCH=OFF -DZT_WERROR=ON >/dev/null
	cmake --build $(WINDOWS_BUILD)

# The 64-bit ARM Linux build, cross-compiled; its tests run under qemu-user.
arm64: deps
	cmake -S . -B $(ARM64_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZT_BENCH=OFF -DZT_WERROR=ON >/dev/null
	cmake --build $(ARM64_BUILD)

test-unit: build
	cd $(BUILD) && ctest --output-on-failure -j2

test-asan: asan
	cd $(ASAN_BUILD) && ctest --output-on-failure -j2

test-fuzz: fuzz
	mkdir -p $(FUZZ_BUILD)/corpus-work
	$(FUZZ_BUILD)/reply_fuzzer -max_total_time=$(FUZZ_SECONDS) -print_final_stats=0 \
	  $(FUZZ_BUILD)/corpus-work fuzz/corpus

# Under wine, compared with the Linux binary where both must print the same.
test-windows: windows build
	bash tests/windows/run.sh $(WINDOWS_BUILD) $(BUILD)/zonetrial

# Under qemu-user, compared with the native binary where both must print the same.
test-arm64: arm64 build
	bash tests/arm64/run.sh $(ARM64_BUILD) $(BUILD)/zonetrial

# Release builds, the man page, the completion, the package and the zip; see the script.
test-packaging: build
	bash tests/packaging/run.sh $(BUILD)

test: test-unit test-asan test-fuzz test-windows test-arm64 test-packaging

# The program, its man page, bash completion and docs, as cmake --install puts them.
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# From the committed tree (HEAD): the Debian package into build-release/, or all four
# artifacts (the source, the amd64 and arm64 packages, the Windows zip) and SHA256SUMS into dist/.
deb: deps
	bash packaging/release.sh deb

dist: deps
	bash packaging/release.sh dist

run: build
	@if [ -n "$(SERVERS)" ]; then \
	  ./$(BUILD)/zonetrial $(SERVERS); \
	else \
	  bash demo/run-demo.sh ./$(BUILD)/zonetrial; \
	fi

# The wire-truth benchmark also needs tcpdump, which nothing else uses.
bench: build
	@dpkg -s tcpdump >/dev/null 2>&1 || { apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq tcpdump >/dev/null; }
	./$(BUILD)/lookup_overhead
	bash bench/wire_truth.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(WINDOWS_BUILD) $(ARM64_BUILD) build-release dist
