# Front door: each target installs what it needs, configures and builds.
PRESET ?= ci
JOBS ?= $(shell nproc)
BUILD := build/$(PRESET)

.PHONY: all deps build test demo clean

all: build

deps:
	@scripts/install-deps.sh build test

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	@ctest --preset $(PRESET) -j $(JOBS)

clean:
	rm -rf build
