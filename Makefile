# One entry point for a newcomer: `make test` sets everything up and runs every test.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Tests run side by side in three times as many slots as there are cores: most of their time
# goes on waiting for containers, child processes and timers, not on the CPU.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 3 )))
PACKAGES := $(shell grep -v '^\#' deps/debian-packages.txt | tr '\n' ' ')
CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
export CCACHE_DIR ?= $(CURDIR)/.cache/ccache
# The test programs share one precompiled header; ccache caches them only with these.
export CCACHE_SLOPPINESS ?= pch_defines,time_macros,include_file_mtime,include_file_ctime
# Each long step prints its wall and CPU time when it ends (scripts/phase.sh).
PHASE := $(CURDIR)/scripts/phase.sh

.PHONY: deps testbed build test test-asan test-tsan kube-schema bench fuzz demo format clean

deps:
	@missing=$$(for p in $(PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -z "$$missing" ]; then exit 0; fi; \
	if [ "$$(id -u)" = 0 ]; then \
	  echo "installing:" $$missing; \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing; \
	else \
	  echo "missing packages; run as root:"; echo "  apt-get install -y" $$missing; exit 1; \
	fi

# The Docker Engine and the images the container tests use (scripts/testbed.sh).
testbed: deps
	$(PHASE) "engine and images" scripts/testbed.sh

# The runner and the development coordinator only; the test programs are built by `make test`.
build: deps
	cmake -S . -B build $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS) --target brelmoth-code-runner dev-coordinator

test: deps testbed test-asan test-tsan

# The OpenAPI schema check of Kubernetes objects in tests (npm package kubernetes-models).
kube-schema:
	cd internal/testing/kube_schema && $(PHASE) "schema packages" \
	  npm ci --no-audit --no-fund --loglevel=error

test-asan: testbed kube-schema
	$(PHASE) "sanitizer build" sh -c 'cmake -S . -B build-asan $(CMAKE_COMMON) \
	  -DCMAKE_BUILD_TYPE=Debug -DBRELMOTH_SANITIZE=address && cmake --build build-asan -j $(JOBS)'
	cd build-asan && $(PHASE) "sanitizer tests" ctest --output-on-failure -j $(TEST_JOBS) --timeout 600

# The modules that run threads (the concurrency runtime, the daemon, the executors and their
# Engine and cluster clients) run again under ThreadSanitizer: those whose CMakeLists.txt says TSAN.
test-tsan: testbed kube-schema
	$(PHASE) "threadsanitizer build" sh -c 'cmake -S . -B build-tsan $(CMAKE_COMMON) \
	  -DCMAKE_BUILD_TYPE=Debug -DBRELMOTH_SANITIZE=thread && \
	  cmake --build build-tsan -j $(JOBS) --target brelmoth_tsan_tests'
	cd build-tsan && $(PHASE) "threadsanitizer tests" \
	  ctest --output-on-failure -j $(TEST_JOBS) --timeout 600 -L tsan

bench: deps testbed
	cmake -S . -B build-bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DBRELMOTH_BENCH=ON
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/*_bench; do [ -x "$$b" ] && "$$b"; done; true

# The fuzz programs of fuzz/, built with clang in build-fuzz, each run FUZZ_SECONDS (default 30)
# over its seeds, FUZZ_JOBS of them side by side (scripts/fuzz.sh). `make test` replays only the seeds and the regressions.
fuzz:
	$(PHASE) "fuzzing" scripts/fuzz.sh

# One sample job end to end: a development coordinator on 127.0.0.1, a runner in a temporary
# folder, the job log as the coordinator received it; everything started is stopped again.
demo: build
	BUILD=build scripts/demo.sh

format:
	find cmd internal bench fuzz -name '*.h' -o -name '*.cpp' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
