# Zeilgrad: build, run, test. See README.md.
JOBS ?= $(shell nproc)
BUILD ?= build

.PHONY: build run test bench fuzz clean

build:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Starts the program on FILE, or on a freshly generated sample scan when none is named.
run:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target zeilgrad make_sample
	@scripts/run "$(FILE)"

test:
	@scripts/test

bench:
	@scripts/bench

fuzz:
	@scripts/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-fuzz build-bench
