# Quick start: `make demo` and `make test`. Each first makes sure that what
# the build needs is there. On Debian that is every package in PACKAGES (the
# missing ones are installed as root, else named); elsewhere the programs in
# NEEDED_PROGRAMS on PATH and the libraries in NEEDED_MODULES through
# pkg-config, and whatever is missing is named. A new dependency goes in both.

PACKAGES := cmake make g++ clang libclang-rt-14-dev pkg-config libsqlite3-dev sqlite3 \
            libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev \
            libsimdjson-dev libspdlog-dev clang-format qt6-base-dev fonts-dejavu-core xvfb xauth \
            locales postgresql libpq-dev libcpp-httplib-dev libssl-dev curl openssl chromium \
            pgbouncer
NEEDED_PROGRAMS := cmake make g++ clang clang-format pkg-config sqlite3 Xvfb localedef initdb pg_ctl \
                   curl openssl chromium pgbouncer
NEEDED_MODULES := sqlite3 gtest gmock benchmark CLI11 nlohmann_json simdjson spdlog Qt6Widgets \
                  libpq cpp-httplib openssl
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo
CMAKE_FLAGS ?=

.PHONY: all deps build test fuzz-build demo bench stress test-asan test-tsan format install clean

all: build

deps:
	@if ! command -v dpkg-query >/dev/null 2>&1; then \
	  absent=""; \
	  for p in $(NEEDED_PROGRAMS); do command -v $$p >/dev/null 2>&1 || absent="$$absent $$p"; done; \
	  if command -v pkg-config >/dev/null 2>&1; then \
	    for m in $(NEEDED_MODULES); do pkg-config --exists $$m || absent="$$absent $$m"; done; \
	  fi; \
	  if command -v clang >/dev/null 2>&1; then \
	    test -f "$$(clang -print-file-name=libclang_rt.fuzzer-$$(uname -m).a)" || absent="$$absent libFuzzer"; \
	  fi; \
	  [ -z "$$absent" ] || { echo "not found:$$absent"; exit 1; }; \
	  exit 0; \
	fi; \
	missing=""; \
	for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" -eq 0 ]; then \
	    echo "installing:$$missing"; \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	  else \
	    echo "missing Debian packages:$$missing"; \
	    echo "run: sudo apt-get install$$missing"; \
	    exit 1; \
	  fi; \
	fi

build: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

test: build fuzz-build
	ctest --test-dir build --output-on-failure -j $(JOBS)
	ctest --test-dir build-fuzz --output-on-failure -j $(JOBS)

# The libFuzzer targets, with clang, the library instrumented for coverage and
# checked by AddressSanitizer and UndefinedBehaviorSanitizer. `make test` runs
# each for a few seconds, `make stress` for STRESS_FUZZ_SECONDS.
fuzz-build: deps
	cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DTAVLEK_BUILD_TESTS=OFF -DTAVLEK_BUILD_FUZZ=ON \
	  -DTAVLEK_SANITIZE=fuzzer-no-link,address,undefined
	cmake --build build-fuzz -j $(JOBS) --target fuzzers

STRESS_FUZZ_SECONDS ?= 60
STRESS_KILLS ?= 300
stress: build fuzz-build
	TAVLEK_CRASH_KILLS=$(STRESS_KILLS) ctest --test-dir build --output-on-failure -L reliability
	TAVLEK_FAULT_FULL=1 ctest --test-dir build --output-on-failure -L fault -j $(JOBS)
	TAVLEK_FUZZ_SECONDS=$(STRESS_FUZZ_SECONDS) ctest --test-dir build-fuzz --output-on-failure -j $(JOBS)

# The whole suite under the sanitizers, each in its own build directory.
SANITIZER_ENV := UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
                 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTAVLEK_SANITIZE=address,undefined $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir build-asan --output-on-failure -j $(JOBS)

test-tsan: deps
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTAVLEK_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS)
	$(SANITIZER_ENV) ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -LE no-tsan

demo: build
	@rm -rf build/demo-db
	build/tavlek create build/demo-db
	build/tavlek import build/demo-db examples/batch.json
	build/tavlek dump build/demo-db

# The benchmarks (not part of `make test`): every figure against its baseline
# in one run; prints the table and writes build/bench.json, keeping the
# prefilled databases in build/bench-cache. Built in a directory of its own,
# so that the main build's cache keeps TAVLEK_BUILD_BENCH off.
bench: deps
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTAVLEK_BUILD_TESTS=OFF \
	  -DTAVLEK_BUILD_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS) --target tavlek_bench
	mkdir -p build
	build-bench/bench/tavlek_bench --json=build/bench.json --data=build/bench-data \
	  --cache=build/bench-cache

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

install: build
	cmake --install build $(if $(PREFIX),--prefix $(PREFIX))

clean:
	rm -rf build build-*
