# `make test` installs what is missing, builds, and runs every test.
# Benchmarks are not part of it: `make bench` turns them on in the same build tree ($(BUILD))
# and builds them as $(BUILD)/bench/bench_*; a later `make build` or `make test` turns them off
# again (the binaries stay). `make configure BENCH=ON` keeps them on for hand-run ninja builds.
SHELL := /bin/bash
BUILD ?= build
BENCH ?= OFF
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc)
VENV := $(CURDIR)/.venv
PY := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
CONFIGURE = $(CMAKE) -S . -G Ninja -DCMAKE_MAKE_PROGRAM=$(VENV)/bin/ninja -DPython3_EXECUTABLE=$(PY)
# CI (CI set) compiles each C++ test source once: the tests of the areas marked SANITIZE are built
# and run in $(ASAN_BUILD) only, $(BUILD) holds the rest, the libraries and the extension module.
# Its debug information is line tables only (enough for backtraces and sanitizer reports, a
# quarter less compile time). Outside CI `make test` builds and runs every test in $(BUILD).
CI_SKIP_SANITIZE_TESTS = -DMOLVEX_SKIP_SANITIZE_TESTS=$(if $(CI),ON,OFF)
RELEASE_FLAGS = -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $(if $(CI),-g1,-g) -DNDEBUG"

.PHONY: all setup configure build test test-cpp test-asan test-python run fuzz bench clean

all: build

setup:
	@bash tools/setup.sh

configure: setup
	@$(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(RELEASE_FLAGS) $(CI_SKIP_SANITIZE_TESTS) \
	    -DMOLVEX_BUILD_BENCH=$(BENCH) -DMOLVEX_TEST_HOOKS=ON > $(BUILD).configure.log 2>&1 || { cat $(BUILD).configure.log; exit 1; }

build: configure
	@$(CMAKE) --build $(BUILD) -j $(JOBS)
	@# The venv imports molvex from this build tree.
	@echo "$(CURDIR)/$(BUILD)/python" > "$$($(PY) -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')/molvex-build.pth"

test-cpp: build
	@$(VENV)/bin/ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure --timeout 300

# Under AddressSanitizer and UndefinedBehaviorSanitizer, the C++ tests of the areas marked
# SANITIZE in their CMakeLists.txt (see cmake/molvex.cmake): only those and what they link
# are built in $(ASAN_BUILD), with clang (tools/find-clang.sh), which compiles these
# coroutine- and Asio-heavy files at -O0 with sanitizers in about 60% of g++'s time.
test-asan: setup
	@cxx=$$(bash tools/find-clang.sh) && cc=$${cxx/clang++/clang} && \
	  $(CONFIGURE) -B $(ASAN_BUILD) -DCMAKE_C_COMPILER=$$cc -DCMAKE_CXX_COMPILER=$$cxx \
	    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$(if $(CI),-g1,-g)" -DMOLVEX_SANITIZE=address,undefined \
	    -DMOLVEX_BUILD_PYTHON=OFF -DMOLVEX_BUILD_BENCH=OFF > $(ASAN_BUILD).configure.log 2>&1 || { cat $(ASAN_BUILD).configure.log; exit 1; }
	@$(CMAKE) --build $(ASAN_BUILD) -j $(JOBS) --target sanitize_tests
	@# A fresh tree has no record of how long each test ran, so ctest would start them in order
	@# and the longest, late in the list, would run on alone at the end: seed it with the times
	@# of a past run (tools/sanitize-test-costs.txt, in ctest's own format) so they start first.
	@mkdir -p $(ASAN_BUILD)/Testing/Temporary && { [ -f $(ASAN_BUILD)/Testing/Temporary/CTestCostData.txt ] || \
	  cp tools/sanitize-test-costs.txt $(ASAN_BUILD)/Testing/Temporary/CTestCostData.txt; }
	@# Reports name source lines through the llvm-symbolizer of the clang that built the tree.
	@cxx=$$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' $(ASAN_BUILD)/CMakeCache.txt) && \
	  ASAN_SYMBOLIZER_PATH=$$(dirname "$$(readlink -f "$$cxx")")/llvm-symbolizer \
	  ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp UBSAN_OPTIONS=print_stacktrace=1 \
	    $(VENV)/bin/ctest --test-dir $(ASAN_BUILD) -L '^sanitize$$' -j $(JOBS) --output-on-failure --timeout 600

# The Python tests run in one process per core: most of their time is clusters starting,
# handing messages and shutting down, which leaves a core idle between its bursts.
test-python: build
	@PYTHONPATH=$(CURDIR)/$(BUILD)/python $(VENV)/bin/pytest -q -p no:cacheprovider -n $(JOBS) python/tests

test: test-cpp $(if $(CI),test-asan) test-python

# A small real computation on an in-process cluster (python/molvex/demo.py): installs and
# builds what is missing first, as `make test` does.
run: build
	@PYTHONPATH=$(CURDIR)/$(BUILD)/python $(PY) -m molvex.demo $(ARGS)

# libFuzzer targets (clang): make fuzz, then tools/run-fuzz.sh <name> [libFuzzer options], which
# applies the leak suppressions of test-asan and keeps new inputs out of the source tree.
fuzz: setup
	@cxx=$$(bash tools/find-clang.sh) && cc=$${cxx/clang++/clang} && \
	  CC=$$cc CXX=$$cxx $(CONFIGURE) -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMOLVEX_FUZZ=ON \
	    -DMOLVEX_BUILD_TESTS=OFF -DMOLVEX_BUILD_PYTHON=OFF -DMOLVEX_BUILD_BENCH=OFF > build-fuzz.configure.log 2>&1 \
	  || { cat build-fuzz.configure.log; exit 1; }
	@# Only the fuzz binaries and what they link.
	@$(CMAKE) --build build-fuzz -j $(JOBS) --target $$($(VENV)/bin/ninja -C build-fuzz -t targets all | grep -o '^fuzz_[A-Za-z0-9_]*' | sort -u)
	@echo "run one: tools/run-fuzz.sh <name> -max_total_time=300   (sets LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp)"

bench:
	@$(MAKE) --no-print-directory build BENCH=ON
	@echo "benchmark binaries: $(BUILD)/bench/bench_*; scripts: bench/*.py"

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) build-fuzz
