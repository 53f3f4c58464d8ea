# Entry points for a fresh machine:
#   make demo   install dependencies, build, compile the bundled example model
#   make test   install dependencies, build with sanitizers, run every test,
#               then build the release program and check that it writes what
#               the sanitizer build writes (tools/compare-outputs)
#   make build  release build into build/
#   make bench  release build and the benchmark programs (no other target
#               builds them), then compile time, memory and the fair floors
#               per graph family and size, each run a fresh process
#               (QUARLIX_BENCH_FAMILIES, _SIZES, _MB, _REPS, _LIMIT pick what
#               runs, QUARLIX_BENCH_QUICK=1 a quick look; see
#               bench/pipeline/pipeline_bench.cpp)
#   make fuzz   build the fuzz targets (clang) and run each for FUZZ_TIME seconds

BUILD      ?= build
TEST_BUILD ?= build-test
FUZZ_BUILD ?= build-fuzz
FUZZ_TIME  ?= 300
JOBS       ?= $(shell nproc)
# Real TensorFlow models for the tests (SOURCES.md there); "none" skips the
# tests that need them.
QUARLIX_TESTDATA_DIR ?= $(abspath $(CURDIR)/../shared/testdata)

.PHONY: deps build test fuzz demo bench clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DQUARLIX_BUILD_TESTS=OFF
	cmake --build $(BUILD) -j$(JOBS)

# The sanitizer build runs the suite. Under the sanitizers ops get one
# allocation each and the heap is left alone, so the release program, whose
# block storage and prepared heap every user runs, compiles every end-to-end
# fixture and real model too, and must write byte for byte what the
# sanitizer build writes; tests/release/run checks what only it can show.
test: deps
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUARLIX_SANITIZE=ON \
	  -DQUARLIX_TESTDATA_DIR=$(QUARLIX_TESTDATA_DIR)
	cmake --build $(TEST_BUILD) -j$(JOBS)
	cd $(TEST_BUILD) && QUARLIX_TESTDATA_DIR=$(QUARLIX_TESTDATA_DIR) ctest --output-on-failure -j$(JOBS)
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DQUARLIX_BUILD_TESTS=OFF
	cmake --build $(BUILD) -j$(JOBS) --target quarlix quarlix_cmdlib pbtxt2pb
	./tools/compare-outputs $(TEST_BUILD) $(BUILD) $(QUARLIX_TESTDATA_DIR)
	./tests/release/run $(BUILD)

fuzz: deps
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUARLIX_SANITIZE=ON
	cmake --build $(TEST_BUILD) -j$(JOBS) --target quarlix compile_fuzz pbtxt2pb qxrun quarlix_pyproto
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DQUARLIX_FUZZ=ON -DQUARLIX_BUILD_TESTS=OFF -DQUARLIX_BUILD_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzz_targets
	./scripts/run-fuzz $(FUZZ_BUILD) $(TEST_BUILD) $(FUZZ_TIME) 2

demo: build
	./examples/run-demo $(BUILD)

bench: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j$(JOBS) --target benchmarks quarlix quarlix_cmdlib squeezer
	$(BUILD)/bench/bin/bench_pipeline

clean:
	rm -rf $(BUILD) $(TEST_BUILD) $(FUZZ_BUILD)
