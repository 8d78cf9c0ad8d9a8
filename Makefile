# Entry points: `make run` starts the engine, `make test` runs the whole test suite.
# Both install missing Debian packages first, then configure and build.

JOBS ?= $(shell nproc)
# The end-to-end tests run real agent programs and engine processes under the sanitizers; more
# than four at once starves their time limits.
TEST_JOBS ?= 4
BUILD_DIR ?= build/debug
RELEASE_DIR ?= build/release

.PHONY: deps configure build run test bench clean

deps:
	@scripts/install-deps.sh

# The test build runs under the address and undefined-behaviour sanitizers.
configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DROVEDIZI_SANITIZE=ON >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DROVEDIZI_SANITIZE=OFF >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS) --target rovedizi-engine
	$(RELEASE_DIR)/app/rovedizi-engine

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

bench: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DROVEDIZI_BENCH=ON -DROVEDIZI_SANITIZE=OFF >/dev/null
	@cmake --build $(RELEASE_DIR) -j $(JOBS)
	@for b in $(RELEASE_DIR)/bench/rovedizi_bench_*; do $$b; done

clean:
	rm -rf build
