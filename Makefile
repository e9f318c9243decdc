# Front door. `make test` is what CI runs; `make run` starts the local demo.
SHELL := /bin/bash
PRESET ?= default
BUILD := build/$(PRESET)
WERROR := $(if $(CI),ON,OFF)
JOBS ?= $(shell nproc)

.PHONY: deps configure build test run bench clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake --preset $(PRESET) -DORLANK_WERROR=$(WERROR) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600
	@if [ -x scripts/test-frontend.sh ]; then bash scripts/test-frontend.sh $(BUILD); fi

run: build
	@bash scripts/run-demo.sh $(BUILD)

bench: deps
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORLANK_BUILD_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)
	@bash bench/run.sh build/bench

clean:
	rm -rf build
