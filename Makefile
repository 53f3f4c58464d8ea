# Entry points for a fresh machine:
#   make demo   install dependencies, build, compile the bundled example model
#   make test   install dependencies, build with sanitizers, run every test
#   make build  release build into build/
#   make bench  release build, then compile time, memory and the floor per
#               graph family and size (QUARLIX_BENCH_FAMILIES, _SIZES, _REPS,
#               _LIMIT pick what runs; see bench/pipeline/pipeline_bench.cpp)

BUILD      ?= build
TEST_BUILD ?= build-test
JOBS       ?= $(shell nproc)

.PHONY: deps build test demo bench clean

deps:
	./scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DQUARLIX_BUILD_TESTS=OFF
	cmake --build $(BUILD) -j$(JOBS)

test: deps
	cmake -S . -B $(TEST_BUILD) -DCMAKE_BUILD_TYPE=Debug -DQUARLIX_SANITIZE=ON
	cmake --build $(TEST_BUILD) -j$(JOBS)
	cd $(TEST_BUILD) && ctest --output-on-failure -j$(JOBS)

demo: build
	./examples/run-demo $(BUILD)

bench: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD) -j$(JOBS) --target bench_pipeline
	$(BUILD)/bench/bin/bench_pipeline

clean:
	rm -rf $(BUILD) $(TEST_BUILD)
