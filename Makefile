# `make` builds build/quillmarsh; it, `make run` and `make test` first
# install whatever Debian package is missing.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
ARGS ?= about:home

.PHONY: all deps configure run test bench fuzz asan clang install clean

all: deps configure
	cmake --build $(BUILD) -j $(JOBS)

configure: $(BUILD)/CMakeCache.txt

# On a fresh machine CMake would stop at the first library it cannot find.
$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

deps:
	./scripts/install-deps

run: all
	./$(BUILD)/quillmarsh $(ARGS)

test: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 900

# The same suite built with AddressSanitizer and UndefinedBehaviorSanitizer.
asan: deps
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DQM_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug"

# The same suite built with clang 14.
clang: deps
	$(MAKE) test BUILD=build-clang CMAKE_FLAGS="-DCMAKE_CXX_COMPILER=clang++-14"

# Every libFuzzer target for FUZZ_SECONDS each, after the kept crash inputs.
FUZZ_SECONDS ?= 20
fuzz: deps
	./fuzz/run $(FUZZ_SECONDS)

bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQM_BENCH=ON -DQM_TESTS=OFF
	cmake --build build-bench -j $(JOBS)
	./build-bench/bench/quillmarsh_bench

install: all
	cmake --install $(BUILD)

clean:
	rm -rf build build-asan build-clang build-bench build-fuzz
