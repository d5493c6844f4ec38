# The README's two commands and their helpers. Build trees live under build/.
JOBS         ?= $(shell nproc)
FUZZ_SECONDS ?= 60
BENCH_FLAGS  ?=
LAUNCHER     := $(if $(shell command -v ccache 2>/dev/null),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache,)

.PHONY: all deps test demo demo-break bench fuzz build-release build-test build-test-optimised clean

all: build-release

deps:
	scripts/install-deps

# Sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer) and every test; a warning fails it.
build-test: deps
	cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DWARNINGS_AS_ERRORS=ON $(LAUNCHER)
	cmake --build build/test -j $(JOBS)

test: build-test
	cd build/test && ctest --output-on-failure -j $(JOBS) --timeout 600

# The tests compiled optimised, as a packager builds them, and nothing run: some warnings appear only at
# -O2, and here they fail the build as in build-test. CI builds it before `make test`.
build-test-optimised: deps
	cmake -S . -B build/test-optimised -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DWARNINGS_AS_ERRORS=ON $(LAUNCHER)
	cmake --build build/test-optimised -j $(JOBS)

# The programs and tools only: no test executables, fuzz replays or test fixtures (`make test` builds those).
build-release: deps
	cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF $(LAUNCHER)
	cmake --build build/release -j $(JOBS)

# The system's main job with every outside service stood in for, on loopback in a temporary directory;
# fails when a step fails, and when its campaign does not end with every package installed
# (DEMO_BREAK=dependency breaks it on purpose). An unknown DEMO_BREAK is refused before the build: the
# build is a step of the recipe, not a prerequisite that make -j would start beside the check.
demo: demo-break
	$(MAKE) build-release
	scripts/demo build/release

demo-break:
	@scripts/demo --check

bench: deps
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCH=ON -DBUILD_TESTING=OFF $(LAUNCHER)
	cmake --build build/bench -j $(JOBS)
	scripts/run-bench build/bench $(BENCH_FLAGS)

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_FUZZ=ON $(LAUNCHER)
	cmake --build build/fuzz -j $(JOBS)
	scripts/run-fuzz build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build
