# Front door: each target installs the Debian packages it needs, configures
# and builds, so it works on a fresh Debian 12 machine. The configure and
# build output goes to build/<preset>/{configure,build}.log and is shown only
# when that step fails; what remains is the tool's output or the test summary.
PRESET ?= ci
JOBS ?= $(shell nproc)
BUILD := build/$(PRESET)
TOOL := $(BUILD)/reelsift/cli/reelsift
SAMPLE := samples/sample.mp4

# No "Entering directory" lines from the makes that CMake runs.
MAKEFLAGS += --no-print-directory

.PHONY: all deps build test demo bench install check-install ffmpeg-matrix clean

all: build

deps:
	@scripts/install-deps.sh build test

build: deps
	@mkdir -p $(BUILD)
	@cmake --preset $(PRESET) >$(BUILD)/configure.log 2>&1 || { cat $(BUILD)/configure.log; exit 1; }
	@cmake --build --preset $(PRESET) -j $(JOBS) >$(BUILD)/build.log 2>&1 || \
	  { cat $(BUILD)/build.log; exit 1; }

# The summary; on failure also every line but those of passed tests, which
# holds the failed tests' output.
test: build
	@status=0; ctest --preset $(PRESET) -j $(JOBS) >$(BUILD)/test.log 2>&1 || status=$$?; \
	  if [ $$status -eq 0 ]; then sed -n '/tests passed/,$$p' $(BUILD)/test.log; \
	  else grep -v ' Passed \|^ *Start ' $(BUILD)/test.log; fi; \
	  echo "(every test: $(BUILD)/test.log)"; exit $$status

# The three reports, then a scan of the shipped samples: a record line per
# file and the summary. The sample's recipe script lies beside it and is not
# media, so its line shows a failure record and the scan's status is 1.
demo: build
	@$(TOOL) info $(SAMPLE)
	@$(TOOL) reader $(SAMPLE)
	@$(TOOL) copy $(SAMPLE) $(BUILD)/sample.payload
	@echo
	@status=0; $(TOOL) scan samples || status=$$?; [ $$status -le 1 ]

# Its own preset and build directory (build/bench), so the benchmark option
# never lands in the release build's cache.
bench:
	@scripts/install-deps.sh build bench
	@mkdir -p build/bench
	@cmake --preset bench >build/bench/configure.log 2>&1 || { cat build/bench/configure.log; exit 1; }
	@cmake --build --preset bench -j $(JOBS) >build/bench/build.log 2>&1 || \
	  { cat build/bench/build.log; exit 1; }
	@bench/run.sh build/bench

# Into CMAKE_INSTALL_PREFIX (/usr/local), or PREFIX=DIR.
install: build
	@cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

check-install: build
	@scripts/check-install.sh $(BUILD)

# The suite against each FFmpeg release tarball in FFMPEG_SOURCES (default
# ../shared/ffmpeg), each built from source into a cache outside the clone.
ffmpeg-matrix:
	@scripts/ffmpeg-matrix.sh

clean:
	rm -rf build
