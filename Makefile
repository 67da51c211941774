# The newcomer's commands: `make demo` and `make test`.
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build test demo asan tsan valgrind fuzz fuzz-build fuzz-ci clean format format-check windows windows-kit

all: build

# Every package list of tools/deps/: what `make test` and the other targets use.
deps:
	@tools/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Warnings are errors in the tests (and so in CI); `make build` and other builds keep them as
# warnings unless configured with -DQARVEX_WERROR=ON.
test: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQARVEX_WERROR=ON \
	    -DQARVEX_BUILD_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Installs the library (libqarvex.so.1), qarvex.h, the qarvex command line and its manual page,
# and the pkg-config and CMake files under PREFIX, below DESTDIR when it is given:
# `sudo make install`, `make install PREFIX=$$HOME/.local`, `make install DESTDIR=/tmp/stage`.
PREFIX ?= /usr/local
.PHONY: install package test-packages core
# The files are stripped of their debug information, as a distribution installs them.
install: core
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip

# The Debian packages libqarvex1, libqarvex-dev and qarvex, as Debian ships a library: built
# from debian/ by dpkg-buildpackage in a copy of the sources, into $(BUILD)/debian/.
package:
	@tools/install-deps.sh package
	tools/package/build-debs.sh $(BUILD)/debian

# The packages installed with dpkg -i into a fresh Debian 12 system (debootstrap, in
# build-fresh/) and into the Debian 13 system of test-openssl35: the C example built with
# pkg-config and with find_package, the command line and its manual page, and dpkg -r leaving
# nothing behind. Root and Debian's mirror; `make test` checks the packages' contents only.
# DEBS names a folder of packages already built from this tree (make test leaves them in
# $(BUILD)/tests/install/scratch/debian), which are then installed as they are.
DEBS ?=
test-packages: $(if $(DEBS),,package)
	tests/install/packages.sh $(or $(DEBS),$(BUILD)/debian)

# The Linux library, the command line, the C example and the files `make install` adds, with
# only the packages of tools/deps/demo.txt. A build folder configured here leaves the tests out
# (no GoogleTest, no Windows cross-compilers); `make test` adds them to the same folder.
core:
	@tools/install-deps.sh --no-recommends demo
	@[ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja \
	    -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQARVEX_BUILD_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target qarvex qarvex_cli qarvex_example_c \
	    qarvex_install_files

# A build folder that the targets below find as they need it: a new one is configured as core
# configures it (no tests, so no GoogleTest); one that another target made is kept as it is,
# since every folder has the Windows targets (cmake/windows.cmake).
configure_if_new = [ -f $(BUILD)/build.ninja ] || cmake -S . -B $(BUILD) -G Ninja \
    -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQARVEX_BUILD_TESTS=OFF $(CMAKE_FLAGS)

# qarvex.dll for 32- and 64-bit Windows (MinGW-w64): $(BUILD)/windows/{i686,x86_64}/qarvex.dll.
# `make build` and `make test` make them too. Both install only tools/deps/windows-kit.txt.
windows:
	@tools/install-deps.sh --no-recommends windows-kit
	@$(configure_if_new)
	cmake --build $(BUILD) -j $(JOBS) --target qarvex_windows_i686 qarvex_windows_x86_64

# The kit for Windows host authors: $(BUILD)/dist/qarvex-<version>-windows.zip (kit/windows/).
windows-kit:
	@tools/install-deps.sh --no-recommends windows-kit
	@$(configure_if_new)
	cmake --build $(BUILD) -j $(JOBS) --target windows_kit

# The 32-bit DLL run: the Wine tests against $(BUILD)/windows/i686/qarvex.dll under a 32-bit
# Wine that qemu's user-mode emulation runs (this kernel cannot execute 32-bit code), set up
# once in $(BUILD)/win32-emu (root, network). WIN32_TESTS names test groups; all when empty.
# The host programs are part of the tests, which the folder gets if it has not got them yet.
WIN32_TESTS ?=
.PHONY: test-win32
test-win32: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQARVEX_BUILD_TESTS=ON \
	    $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target qarvex_windows_host_i686 windows_kit
	tools/win32/run-tests.sh $(BUILD) $(WIN32_TESTS)

# The same tests with AddressSanitizer and UndefinedBehaviorSanitizer.
asan:
	$(MAKE) test BUILD=build-asan BUILD_TYPE=Debug \
	    CMAKE_FLAGS="-DQARVEX_SANITIZE=address,undefined $(CMAKE_FLAGS)"

# The thread, handle and same-paths tests and the API tests under ThreadSanitizer (the soak and
# file-fault tests, single-threaded, run in make test and make asan). g++ builds them:
# clang leaves its sanitizer runtime out of shared libraries, which -Wl,--no-undefined refuses.
# ThreadSanitizer cannot start threads in a child of a multi-threaded fork: the fork test of the
# result slots runs in make test and make asan only.
# -Wno-tsan: the registry's seqlock fence is one ThreadSanitizer does not model; every access
# around it is atomic, so it cannot hide a race from it.
TSAN_BUILD ?= build-tsan
tsan: deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DQARVEX_SANITIZE=thread -DCMAKE_CXX_FLAGS=-Wno-tsan -DQARVEX_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD) -j $(JOBS) --target qarvex_reliability_tests qarvex_api_tests
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_BUILD)/tests/reliability/qarvex_reliability_tests \
	    --gtest_filter='Threads.*:ThreadResults.*:Handles.*:Contention.*-ThreadResults.Fork*'
	TSAN_OPTIONS=halt_on_error=1 $(TSAN_BUILD)/tests/api/qarvex_api_tests

# The unit tests under valgrind's memcheck: no memory error, no definite or indirect leak.
valgrind: build
	valgrind --quiet --error-exitcode=1 --leak-check=full \
	    --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
	    --suppressions=tests/reliability/valgrind.supp $(BUILD)/tests/qarvex_unit_tests

# libFuzzer targets (clang, address and undefined-behaviour sanitizers): `make fuzz` runs each
# for FUZZ_SECONDS, FUZZ_PARALLEL at a time; `make fuzz-ci` is the bounded run of CI, two at a
# time for FUZZ_CI_SECONDS each (about 5 minutes on two cores with 30).
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 600
FUZZ_CI_SECONDS ?= 30
FUZZ_PARALLEL ?= $(JOBS)
FUZZ_TARGETS ?=

fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQARVEX_BUILD_TESTS=OFF \
	    -DQARVEX_BUILD_FUZZ=ON -DQARVEX_SANITIZE=address,undefined -DQARVEX_WERROR=ON
	cmake --build $(FUZZ_BUILD) --target fuzz_targets -j $(JOBS)

fuzz: fuzz-build
	fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_PARALLEL) $(FUZZ_TARGETS)

fuzz-ci:
	$(MAKE) fuzz FUZZ_SECONDS=$(FUZZ_CI_SECONDS) FUZZ_PARALLEL=2

# The tour: what it needs installed and built (see core), then examples/demo.sh.
demo: core
	@examples/demo.sh $(BUILD)

# Benchmarks beside raw OpenSSL, Python and Node. Reports only. The report (performance.md, its
# plot and the data of each run) goes to build-bench/report/, beside the published runs of
# docs/performance-data/ that this run does not replace; `make bench BENCH_DOCS=1` updates the
# published report in docs/ instead.
BENCH_DOCS ?=
BENCH_OUT = $(if $(BENCH_DOCS),docs,build-bench/report)
define bench_report
	mkdir -p $(BENCH_OUT)/performance-data
	$(if $(BENCH_DOCS),,for f in docs/performance-data/*.json docs/performance-data/windows.md; do \
	    [ -e $(BENCH_OUT)/performance-data/$${f##*/} ] || cp $$f $(BENCH_OUT)/performance-data/; \
	done)
	cp $(1) $(BENCH_OUT)/performance-data/
	/usr/bin/python3 tools/bench/report.py render --data $(BENCH_OUT)/performance-data \
	    --doc $(BENCH_OUT)/performance.md --plot $(BENCH_OUT)/performance.png \
	    --notes tools/bench/notes.md
	@echo "report: $(BENCH_OUT)/performance.md"
endef
.PHONY: bench bench-openssl35 bench-openssl40
bench:
	@tools/install-deps.sh core bench
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DQARVEX_BUILD_BENCH=ON \
	    -DQARVEX_BUILD_TESTS=OFF
	cmake --build build-bench -j $(JOBS) --target qarvex_bench
	tools/bench/run.sh build-bench openssl30
	$(call bench_report,build-bench/bench-results/openssl30.json)

# Debian systems made with debootstrap inside the build tree (root, network; about 1 GB each,
# made on first use): Debian 13 with OpenSSL 3.5 and g++ 14 in build-openssl35/trixie; Debian
# unstable with OpenSSL 4.0 from experimental and unstable's own g++ in build-openssl40/sid.
# Their glibc is newer than the host's, so qarvex is built and run inside them, where their
# OpenSSL is the system's libcrypto. $(1): the release, $(2): its folder.
debian_root = tools/debian-root.sh $(1) $(2)/$(1)

# The same benchmark run against OpenSSL 3.5 and 4.0. $(3): the name of the run.
define bench_debian
	@tools/install-deps.sh bench
	$(call debian_root,$(1),$(2))
	$(call debian_root,$(1),$(2)) run /bin/sh -c 'cd /src && \
	    cmake -S . -B $(2)/build -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	        -DQARVEX_BUILD_BENCH=ON -DQARVEX_BUILD_TESTS=OFF && \
	    cmake --build $(2)/build --target qarvex_bench && \
	    tools/bench/run.sh $(2)/build $(3)'
	$(call bench_report,$(2)/build/bench-results/$(3).json)
endef
# qarvex.dll against raw CryptoAPI under Wine (tools/bench/windows.sh); BENCH_WIN32=1 adds the
# 32-bit DLL under the emulated 32-bit Wine of test-win32. Prints the tables; changes nothing.
BENCH_WIN32 ?= 0
.PHONY: bench-windows
bench-windows: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target qarvex_windows_host \
	    $(if $(filter 1,$(BENCH_WIN32)),qarvex_windows_host_i686)
	QARVEX_BENCH_WIN32=$(BENCH_WIN32) tools/bench/windows.sh $(BUILD)
bench-openssl35:
	$(call bench_debian,trixie,build-openssl35,openssl35)
bench-openssl40:
	$(call bench_debian,sid,build-openssl40,openssl40)

# The whole CTest suite, warnings as errors, against OpenSSL 3.5 and 4.0, each built and run
# inside its Debian system with that system's compiler. The Windows DLL does not use libcrypto;
# its cross-builds and Wine tests run in `make test` only, as do the tests labelled "tooling"
# (the packaging tools and the Pascal, .NET and Node hosts, none of which meet libcrypto).
define test_debian
	$(call debian_root,$(1),$(2))
	$(call debian_root,$(1),$(2)) run /bin/sh -c 'cd /src && \
	    cmake -S . -B $(2)/test -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	        -DQARVEX_WERROR=ON -DQARVEX_WINDOWS=OFF $(CMAKE_FLAGS) && \
	    cmake --build $(2)/test -j $(JOBS) && \
	    ctest --test-dir $(2)/test --output-on-failure -j $(JOBS) -LE tooling'
endef
.PHONY: test-openssl35 test-openssl40 test-windows-trixie
test-openssl35:
	$(call test_debian,trixie,build-openssl35)

# The Windows side with Debian 13's own MinGW-w64 (g++ 14) and Wine 10, in the system of
# test-openssl35 (its packages of tools/deps/windows.txt added on first use): both DLLs, their
# command lines and host programs and the kit cross-built with warnings as errors in
# build-openssl35/windows, then the DLL inspections, the kit's tests and the 64-bit Wine tests.
test-windows-trixie:
	$(call debian_root,trixie,build-openssl35)
	$(call debian_root,trixie,build-openssl35) run /bin/sh -c 'cd /src && \
	    tools/install-deps.sh windows windows-link && \
	    cmake -S . -B build-openssl35/windows -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	        -DQARVEX_WERROR=ON $(CMAKE_FLAGS) && \
	    cmake --build build-openssl35/windows -j $(JOBS) --target qarvex_windows_host \
	        qarvex_windows_host_i686 windows_kit && \
	    ctest --test-dir build-openssl35/windows --output-on-failure -j $(JOBS) -R "^windows_"'
test-openssl40:
	$(call test_debian,sid,build-openssl40)

# The Debian packages built by Debian 13's own debhelper and checked by its lintian (the tests
# package_deb and package_lintian), in the system of test-openssl35 and its build folder.
.PHONY: test-package-trixie
test-package-trixie:
	$(call debian_root,trixie,build-openssl35)
	$(call debian_root,trixie,build-openssl35) run /bin/sh -c 'cd /src && \
	    tools/install-deps.sh package && \
	    cmake -S . -B build-openssl35/test -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	        -DQARVEX_WERROR=ON -DQARVEX_WINDOWS=OFF $(CMAKE_FLAGS) && \
	    ctest --test-dir build-openssl35/test --output-on-failure -R "^package_"'

# Every package named in tools/deps/ looked up in Debian 12 and in Debian 13 (the fresh Debian 12
# system of test-packages and the Debian 13 one above; root, Debian's mirror).
.PHONY: check-deps
check-deps:
	tools/check-deps.sh

# Makes the systems the runs above and `make test-win32` need, all three at once (separate
# folders; most of the time goes to the network and to emulation): CI starts it beside
# `make test`. Each system's output goes to a log beside its folder.
.PHONY: systems
systems:
	@tools/install-deps.sh bench win32
	tools/systems.sh $(BUILD)

# The same suite once more with the FIPS provider as libcrypto's only source of algorithms
# (tests/fips/openssl.cnf; the base provider for key encoders and decoders), in the Debian 13
# system of test-openssl35, whose build (build-openssl35/test) it reuses. Debian's
# openssl-provider-fips is installed there on first use and its module configuration written by
# `openssl fipsinstall`. QARVEX_EXPECT_FIPS tells the tests to expect the provider's refusals
# (src/common/test_fips.h; FIPS in tests/cli/test_cli.py); the peers they run (openssl,
# ssh-keygen, Python's cryptography) keep the system's own configuration.
.PHONY: test-fips
test-fips:
	$(call debian_root,trixie,build-openssl35)
	$(call debian_root,trixie,build-openssl35) run /bin/sh -c 'set -e; \
	    dpkg -s openssl-provider-fips >/dev/null 2>&1 || \
	        { apt-get update && apt-get install -y openssl-provider-fips; }; \
	    modules=$$(openssl version -m | sed "s/^[^\"]*\"//; s/\".*//"); \
	    openssl fipsinstall -module $$modules/fips.so -out /etc/ssl/fipsmodule.cnf 2>/dev/null; \
	    cd /src && \
	    cmake -S . -B build-openssl35/test -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) \
	        -DQARVEX_WERROR=ON -DQARVEX_WINDOWS=OFF $(CMAKE_FLAGS) && \
	    cmake --build build-openssl35/test -j $(JOBS) && \
	    OPENSSL_CONF=/src/tests/fips/openssl.cnf QARVEX_EXPECT_FIPS=1 \
	        ctest --test-dir build-openssl35/test --output-on-failure -j $(JOBS) -LE tooling'

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h' '*.c')

format-check:
	clang-format --dry-run --Werror $$(git ls-files '*.cpp' '*.h' '*.c')

clean:
	rm -rf build build-*
