# Front door. `make test` is what CI runs; `make run` starts the local demo.
SHELL := /bin/bash
PRESET ?= default
BUILD := build/$(PRESET)
# Warnings are errors in every build, so `make test` (in CI or not) and `make run`
# configure the tree alike and switching between them rebuilds nothing.
# `make run WERROR=OFF` gives a lenient build (a reconfigure, so a full rebuild).
WERROR ?= ON
JOBS ?= $(shell nproc)

.PHONY: deps configure build build-demo test test-asan test-tsan fuzz windows test-windows run package test-package bench clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake --preset $(PRESET) -DORLANK_WERROR=$(WERROR) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600
	@if [ -x scripts/test-frontend.sh ]; then bash scripts/test-frontend.sh $(BUILD); fi

# The whole suite under AddressSanitizer + UBSan, and the concurrency-heavy suites
# under ThreadSanitizer (CI runs both after `make test`). The sanitizer build is
# clang 19's, which also checks the thread-safety annotations (an error there).
TSAN_SUITES := core shell hub agent extractors_local
empty :=
space := $(empty) $(empty)
test-asan:
	@bash scripts/install-deps.sh --clang
	@cmake --preset asan -DORLANK_WERROR=$(WERROR) >/dev/null
	@cmake --build build/asan -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build/asan --output-on-failure -j $(JOBS) --timeout 900

# The libFuzzer targets (fuzz/), built in the sanitizer tree, each run for
# FUZZ_SECONDS from its kept corpus, FUZZ_JOBS at a time (scripts/fuzz.sh).
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 2
fuzz:
	@bash scripts/install-deps.sh --clang
	@cmake --preset asan -DORLANK_WERROR=$(WERROR) >/dev/null
	@cmake --build build/asan -j $(JOBS) --target $(patsubst fuzz/corpus/%,fuzz_%,$(wildcard fuzz/corpus/*))
	@bash scripts/fuzz.sh build/asan $(FUZZ_SECONDS) $(FUZZ_JOBS)

test-tsan: deps
	@cmake --preset tsan -DORLANK_WERROR=$(WERROR) >/dev/null
	@cmake --build build/tsan -j $(JOBS) --target $(addprefix test_,$(TSAN_SUITES))
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
	  ctest --test-dir build/tsan --output-on-failure -j $(JOBS) --timeout 900 \
	  -L '^($(subst $(space),|,$(TSAN_SUITES)))$$'

# The Windows executable, cross-built with MinGW-w64 (build/windows), and its
# Windows suites under Wine in a prefix of their own inside the build folder.
# Mono and Gecko are left out: a fresh prefix would try to download them.
WIN_BUILD := build/windows
WINE_ENV := WINEPREFIX=$(CURDIR)/$(WIN_BUILD)/wineprefix WINEDLLOVERRIDES="mscoree,mshtml=" WINEDEBUG=-all
windows:
	@bash scripts/install-deps.sh --windows
	@cmake --preset windows -DORLANK_WERROR=$(WERROR) >/dev/null
	@cmake --build $(WIN_BUILD) -j $(JOBS) --target orlank-file-migration-agent

# The browser test of the Windows executable runs against the Linux stand-in.
test-windows: windows configure
	@cmake --build $(BUILD) -j $(JOBS) --target orlank-devservice
	@cmake --build $(WIN_BUILD) -j $(JOBS)
	@# A fresh prefix goes on setting itself up after wineboot returns; a
	@# program started meanwhile can end at once. wineserver -w waits for it.
	@$(WINE_ENV) /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
	@$(WINE_ENV) /usr/lib/wine/wineserver -w
	@$(WINE_ENV) ctest --test-dir $(WIN_BUILD) --output-on-failure -j $(JOBS) --timeout 600

# Only what the demo runs: the agent and the stand-in service, not the test suites.
build-demo: configure
	@cmake --build $(BUILD) -j $(JOBS) --target orlank-file-migration-agent orlank-devservice

run: build-demo
	@bash scripts/run-demo.sh $(BUILD)

# The installable packages in $(BUILD)/package, laid out like the update site:
# the .deb of this build, and the Windows installer around the Windows build
# (`make windows`, run first).
WINDOWS_EXE := build/windows/orlank-file-migration-agent.exe
# (The packaging tools come first: configure looks for rsvg-convert, which
# makes the bitmap icons.)
package:
	@bash scripts/install-deps.sh --packaging
	@cmake --preset $(PRESET) -DORLANK_WERROR=$(WERROR) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target orlank-file-migration-agent orlank-devservice orlank_icons
	@$(MAKE) --no-print-directory windows
	@bash scripts/package.sh $(BUILD) $(WINDOWS_EXE)

# Installs, upgrades and removes the packages for real (the .deb with apt on
# this machine, the installer under Wine) and checks the update dialog's link.
test-package: package
	@bash tests/packaging/run.sh $(BUILD) $(WINDOWS_EXE)

bench: deps
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORLANK_BUILD_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@bash bench/run.sh build/bench

clean:
	rm -rf build
