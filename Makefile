# The user's whole set-up: `make run` starts Vessaro, `make test` installs, builds and tests everything.
SHELL := /bin/bash
CMAKE ?= cmake
CTEST ?= ctest

.PHONY: all deps build test test-default test-asan test-tsan format-check ui-test fuzz run clean

all: build

deps:
	bash scripts/install-deps

build: deps
	$(CMAKE) --preset default
	$(CMAKE) --build --preset default

test: deps format-check test-default test-asan test-tsan fuzz ui-test

test-default:
	$(CMAKE) --preset default
	$(CMAKE) --build --preset default
	$(CTEST) --preset default

test-asan:
	$(CMAKE) --preset asan
	$(CMAKE) --build --preset asan
	$(CTEST) --preset asan

test-tsan:
	$(CMAKE) --preset tsan
	$(CMAKE) --build --preset tsan
	$(CTEST) --preset tsan

# Fails when clang-format would change any tracked C++ file.
format-check:
	git ls-files -z -- '*.cpp' '*.hpp' '*.h' '*.cc' | xargs -0 -r clang-format --dry-run --Werror

fuzz:
	@if [ -x scripts/run-fuzz ]; then scripts/run-fuzz; else echo "fuzz: no fuzz targets"; fi

ui-test:
	@if [ -f ui/package.json ]; then \
	  cd ui && npm run build && npm test && npm run e2e; \
	else echo "ui-test: no web UI yet"; fi

clean:
	rm -rf build
