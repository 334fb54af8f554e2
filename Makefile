# Front door: each target installs the Debian packages it needs, configures
# and builds, so it works on a fresh Debian 12 machine.
PRESET ?= ci
JOBS ?= $(shell nproc)
BUILD := build/$(PRESET)
TOOL := $(BUILD)/reelsift/cli/reelsift
SAMPLE := samples/sample.mp4

.PHONY: all deps build test demo bench check-install clean

all: build

deps:
	@scripts/install-deps.sh build test

build: deps
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	@ctest --preset $(PRESET) -j $(JOBS)

demo: build
	$(TOOL) info $(SAMPLE)
	$(TOOL) reader $(SAMPLE)
	$(TOOL) copy $(SAMPLE) $(BUILD)/sample.payload
	@echo

bench:
	@scripts/install-deps.sh build bench
	@cmake --preset release -DREELSIFT_BUILD_BENCH=ON >/dev/null
	@cmake --build --preset release -j $(JOBS)
	@bench/run.sh build/release

check-install: build
	@scripts/check-install.sh $(BUILD)

clean:
	rm -rf build
