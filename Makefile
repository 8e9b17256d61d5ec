# `make` builds build/quillmarsh and nothing else, after installing the
# Debian packages the build needs; `make test` installs the test tools as
# well and builds and runs the whole suite. See HACKING.md.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
ARGS ?= about:home
# Passed to ctest by `make test`: CTEST_ARGS='-R help'
CTEST_ARGS ?=
PREFIX ?= /usr/local
DESTDIR ?=

.PHONY: all deps test-deps configure run test bench fuzz asan clang install deb clean

all: deps configure
	cmake --build $(BUILD) -j $(JOBS) --target quillmarsh

configure: $(BUILD)/CMakeCache.txt

# On a fresh machine CMake would stop at the first library it cannot find.
# A build directory made here starts without the tests; `make test` turns
# them on.
$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DQM_TESTS=OFF -DCMAKE_INSTALL_PREFIX=$(PREFIX) $(CMAKE_FLAGS)

deps:
	./scripts/install-deps build

test-deps:
	./scripts/install-deps build test

run: all
	./$(BUILD)/quillmarsh $(ARGS)

test: test-deps
	cmake -S . -B $(BUILD) -DQM_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900 $(CTEST_ARGS)

# The same suite built with AddressSanitizer and UndefinedBehaviorSanitizer.
asan:
	./scripts/install-deps build test ci
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DQM_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"

# The same suite built with clang 14.
clang:
	./scripts/install-deps build test ci
	$(MAKE) test BUILD=build-clang CMAKE_FLAGS="-DCMAKE_CXX_COMPILER=clang++-14"

# Every libFuzzer target for FUZZ_SECONDS each, after the kept crash inputs.
FUZZ_SECONDS ?= 20
fuzz:
	./scripts/install-deps build ci
	./fuzz/run $(FUZZ_SECONDS)

bench:
	./scripts/install-deps build bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=ON -DQM_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	./build-bench/bench/quillmarsh_bench

# Builds first; a PREFIX other than the one configured configures again,
# so that the manual page names the paths of this prefix.
install: all
	grep -qx 'CMAKE_INSTALL_PREFIX:PATH=$(PREFIX)' $(BUILD)/CMakeCache.txt || \
	  cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build $(BUILD) -j $(JOBS) --target quillmarsh
	DESTDIR=$(DESTDIR) cmake --install $(BUILD)

# The Debian package, built with debhelper in a copy of the tree under
# build-deb/, where it is left: build-deb/quillmarsh_VERSION_ARCH.deb.
# With DEB_BUILD_OPTIONS=nocheck no test is built or run.
deb:
	./scripts/install-deps build test package
	./scripts/make-deb

clean:
	rm -rf build build-asan build-clang build-bench build-fuzz build-deb
