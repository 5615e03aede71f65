# The user's whole set-up: `make run` starts Vessaro, `make test` installs, builds and tests everything.
SHELL := /bin/bash
CMAKE ?= cmake
CTEST ?= ctest

.PHONY: all deps ui-build build test test-default test-asan test-tsan format-check ui-test fuzz run clean bench

all: build

deps:
	bash scripts/install-deps

# The program embeds the web UI's build output, so the UI is built before any C++ build.
ui-build: deps
	@if [ -f ui/package.json ]; then cd ui && npm run build; else echo "ui-build: no web UI yet"; fi

build: deps ui-build
	$(CMAKE) --preset default
	$(CMAKE) --build --preset default

run: build
	./build/default/vessaro

test: deps format-check ui-build test-default test-asan test-tsan fuzz ui-test

test-default: ui-build
	$(CMAKE) --preset default
	$(CMAKE) --build --preset default
	$(CTEST) --preset default

test-asan: ui-build
	$(CMAKE) --preset asan
	$(CMAKE) --build --preset asan
	$(CTEST) --preset asan

test-tsan: ui-build
	$(CMAKE) --preset tsan
	$(CMAKE) --build --preset tsan
	$(CTEST) --preset tsan

# Fails when clang-format would change any tracked C++ file.
format-check:
	git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.cc' | xargs -0 -r clang-format --dry-run --Werror

fuzz:
	@if [ -x scripts/run-fuzz ]; then scripts/run-fuzz; else echo "fuzz: no fuzz targets"; fi

ui-test: ui-build
	@if [ -f ui/package.json ]; then \
	  cd ui && npm test && npm run e2e; \
	else echo "ui-test: no web UI yet"; fi

# Load benchmark beside nginx and a Node receiver (bench/README.md). Not part of `make test`.
bench: deps
	bench/run-bench $(BENCH_ARGS)

clean:
	rm -rf build
