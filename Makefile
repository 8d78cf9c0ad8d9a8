# Entry points: `make run` starts the engine, `make test` runs the whole test suite.
# Both install missing Debian packages first, then configure and build.

# The CPUs this build may use: a container's CPU limit counts, not only the host's CPUs.
JOBS ?= $(shell scripts/cpu-count.sh)
# Three tests per CPU, from 4 to 12 at once: most tests wait on agent programs, engine processes
# and sockets much of their time, so on two CPUs six at once keep both busy where four left them
# idle part of the time.
TEST_JOBS ?= $(shell n=$$(( 3 * $(JOBS) )); [ $$n -lt 4 ] && n=4; [ $$n -gt 12 ] && n=12; echo $$n)
BUILD_DIR ?= build/debug
# Each build type has its own folder, so switching between `make test`, `make run` and
# `make bench` rebuilds nothing.
RELEASE_DIR ?= build/release
BENCH_DIR ?= build/bench

# ccache keys on paths relative to the clone and ignores the build folder's own path, so a
# fresh clone anywhere on the machine reuses what an earlier build compiled. The sloppiness
# lets it cache the translation units that use a precompiled header.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: deps layers configure build run test bench clean

deps:
	@scripts/install-deps.sh

# The test build runs under the address and undefined-behaviour sanitizers. Both it and the
# engine `make run` starts compile each module's sources in batches of thirty-two: the end-to-end
# tests' first two batches of sixteen compiled as one took 17 % less CPU (UNITY=OFF
# compiles every file alone, and a smaller UNITY_BATCH compiles fewer files again after a
# one-file edit).
UNITY ?= ON
UNITY_BATCH ?= 32
configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DROVEDIZI_SANITIZE=ON \
	  -DROVEDIZI_UNITY=$(UNITY) -DROVEDIZI_UNITY_BATCH=$(UNITY_BATCH) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# The engine `make run` starts is for trying the engine out: optimised at -Og, with line tables
# for its stack traces, and no tests. Its batches are the test build's, so a file-local name
# that two sources of a module share fails the suite's build first.
run: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROVEDIZI_SANITIZE=OFF \
	  -DROVEDIZI_UNITY=$(UNITY) -DROVEDIZI_UNITY_BATCH=$(UNITY_BATCH) -DROVEDIZI_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS) --target rovedizi-engine
	$(RELEASE_DIR)/app/rovedizi-engine

# The module floors (README.md) and the engine's layer rule (engine/README.md) over the include
# lines, checked before the build.
layers: deps
	@python3 scripts/check-layers.py

test: layers build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

# The benchmarks need no test targets, so their build has none.
bench: deps
	@ROVEDIZI_BENCH_DEPS=1 scripts/install-deps.sh
	@cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DROVEDIZI_BENCH=ON -DROVEDIZI_SANITIZE=OFF \
	  -DROVEDIZI_TESTS=OFF >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS)
	@for b in $(BENCH_DIR)/bench/rovedizi_bench_*; do $$b; done

clean:
	rm -rf build
