# The newcomer's commands: `make demo` and `make test`.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build test demo asan fuzz fuzz-build fuzz-ci clean format format-check windows

all: build

deps:
	@tools/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# qarvex.dll for 32- and 64-bit Windows (MinGW-w64): $(BUILD)/windows/{i686,x86_64}/qarvex.dll.
# `make build` and `make test` make them too.
windows: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target qarvex_windows_i686 qarvex_windows_x86_64

# The same tests with AddressSanitizer and UndefinedBehaviorSanitizer.
asan:
	$(MAKE) test BUILD=build-asan BUILD_TYPE=Debug \
	    CMAKE_FLAGS="-DQARVEX_SANITIZE=address,undefined $(CMAKE_FLAGS)"

# libFuzzer targets (clang, address and undefined-behaviour sanitizers): `make fuzz` runs each
# for FUZZ_SECONDS, FUZZ_PARALLEL at a time; `make fuzz-ci` is the bounded run of CI.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 600
FUZZ_PARALLEL ?= $(JOBS)
FUZZ_TARGETS ?=

fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQARVEX_BUILD_TESTS=OFF \
	    -DQARVEX_BUILD_FUZZ=ON -DQARVEX_SANITIZE=address,undefined
	cmake --build $(FUZZ_BUILD) --target fuzz_targets -j $(JOBS)

fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_PARALLEL) $(FUZZ_TARGETS)

fuzz-ci:
	$(MAKE) fuzz FUZZ_SECONDS=60 FUZZ_PARALLEL=2

demo: build
	@examples/demo.sh $(BUILD)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h' '*.c')

format-check:
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h' '*.c')

clean:
	rm -rf build build-*
