# The two commands of the README, and a few helpers for developers.
#   make demo   installs what building and running need, builds, runs `corvath demo`
#   make test   installs what building and the tests need, builds with ASan+UBSan, runs every test
#   make bench  builds and runs the benchmarks (not part of CI)
#   make fuzz   builds the fuzz targets with clang and runs one for FUZZ_SECONDS
#   make load   10,000 simulated agents against a Release controller for 10 minutes (LOAD_ARGS)
#   make soak   kills a loaded controller three times and checks that nothing was lost (not CI)
#   make hostile-ab A=path/to/corvath B=path/to/corvath   the hostile benches on two builds, interleaved

JOBS        ?= $(shell nproc)
RELEASE_DIR ?= build/release
TEST_DIR    ?= build/test
BENCH_DIR   ?= build/bench
FUZZ_DIR    ?= build/fuzz
FUZZ_SECONDS ?= 600
FUZZ_TARGET ?= fuzz_decode_message
SOAK_ARGS   ?=

.PHONY: deps test-deps bench-deps fuzz-deps nginx demo test build-release build-test bench fuzz load soak hostile-ab clean

# What building and running need; the test, bench and fuzz targets add their own packages, so
# that `make demo` installs nothing that only the tests use (nor reaches the npm registry).
deps:
	@bash scripts/install-deps.sh

test-deps:
	@bash scripts/install-deps.sh --for test

bench-deps:
	@bash scripts/install-deps.sh --for bench

fuzz-deps:
	@bash scripts/install-deps.sh --for fuzz

build-release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVATH_BUILD_TESTS=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target corvath

demo: build-release
	./$(RELEASE_DIR)/app/corvath demo

build-test: test-deps
	cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVATH_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1"
	cmake --build $(TEST_DIR) -j $(JOBS)

test: build-test
	ctest --test-dir $(TEST_DIR) --output-on-failure -j $(JOBS)

# The controller's load bench compares with nginx; only `make bench` installs it.
nginx: bench-deps
	@command -v nginx >/dev/null 2>&1 || { SUDO=""; [ "$$(id -u)" -eq 0 ] || SUDO=sudo; \
	  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y --no-install-recommends nginx-light; }

bench: nginx
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVATH_BUILD_TESTS=OFF \
	  -DCORVATH_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@for b in $(BENCH_DIR)/bench/*_bench; do echo "== $$b"; $$b; done

fuzz: fuzz-deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCORVATH_BUILD_TESTS=OFF -DCORVATH_BUILD_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(FUZZ_TARGET)
	mkdir -p $(FUZZ_DIR)/corpus/$(FUZZ_TARGET)
	./$(FUZZ_DIR)/fuzz/$(FUZZ_TARGET) -max_total_time=$(FUZZ_SECONDS) $(FUZZ_DIR)/corpus/$(FUZZ_TARGET) fuzz/corpus/$(FUZZ_TARGET)

# The fleet-scale run, not part of CI or `make test`. A shorter trial, for example:
#   make load LOAD_ARGS="--agents 1000 --duration-seconds 60"
# Set CORVATH_BENCH_DIR to put the controller's files on the disk to be measured.
LOAD_ARGS ?=
load: bench-deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVATH_BUILD_TESTS=OFF \
	  -DCORVATH_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS) --target corvath fleet_load
	./$(BENCH_DIR)/bench/fleet_load --corvath $(BENCH_DIR)/app/corvath $(LOAD_ARGS)

# The crash-restart soak: a real controller under 200 simulated agents and a steady stream of
# jobs, killed with SIGKILL at seeded random moments and restarted on the same database. The
# seed is printed; SOAK_ARGS="--seed N" repeats a run (see bench/soak for the other options).
soak: bench-deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVATH_BUILD_TESTS=OFF \
	  -DCORVATH_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS) --target corvath crash_restart_soak
	./$(BENCH_DIR)/bench/crash_restart_soak ./$(BENCH_DIR)/app/corvath $(SOAK_ARGS)

# The hostile scenarios (each 2 minutes beside a genuine load, the controller at 1,024 open files)
# and the 10,000-agent burst, run on build A and then build B in turn; see
# bench/controller/hostile_ab.sh for the settings (SECONDS_EACH, SCENARIOS, BURST_AGENTS, OUT).
A ?=
B ?=
hostile-ab: bench-deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVATH_BUILD_TESTS=OFF \
	  -DCORVATH_BUILD_BENCH=ON
	cmake --build $(BENCH_DIR) -j $(JOBS) --target hostile_hold_bench fleet_load
	BENCH_BIN=$(BENCH_DIR)/bench bash bench/controller/hostile_ab.sh $(A) $(B)

clean:
	rm -rf build
