# Two commands matter: `make test` (install, build the three configurations,
# run every test) and `make demo`.
#
#   host    optimised, no sanitizers: the simulator users run, build/bin/linksim
#   asan    AddressSanitizer + UBSan: the host tests and the linksim they run,
#           in build/asan (build/asan/bin)
#   target  the firmware images, build/images
.PHONY: all setup host asan target images test test-host test-target bench soak demo fuzz fuzz-build clean

# How many jobs the builds (ninja), ctest, `linksim test` and the check
# scripts run at once: `make test JOBS=4`, or `make -j4 test` (the targets
# themselves run one after the other whatever -j says; the number goes to the
# tools). Default: every core this process may use (nproc).
JOBS ?= $(or $(patsubst -j%,%,$(filter -j%,$(MAKEFLAGS))),$(shell nproc))
export JOBS
.NOTPARALLEL:

all: host asan target

setup:
	@tools/setup.sh

host: setup
	cmake --preset host
	cmake --build --preset host -j $(JOBS)

asan: setup
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

target images: setup
	cmake --preset target -DLINK_RUNTIME_DIR="$$(tools/build-runtime.sh --dir)"
	cmake --build --preset target -j $(JOBS)

# The host tests need the images: the scenario tests run them.
test-host: asan target
	ctest --preset asan -j$(JOBS)

test-target: target
	ctest --preset target -j$(JOBS)

# Every host test under the sanitizers, the image checks, the optimised
# build/bin/linksim the README's commands use, checked against the tested one,
# the example scenarios run as tests by it (their [[expect]] entries; the
# JUnit report in build/scenarios-junit.xml), and the fuzz targets (clang,
# libFuzzer) each run once over its saved corpus, so a target that no longer
# builds or an input that fails again fails here. tools/test.sh runs the
# four builds side by side, JOBS compiles at once between them (their output
# in build/logs/), then the tests, and prints each step's time.
test:
	@tools/test.sh

# The telemetry link, live: Veltrane (telemetry build) flying a short balloon
# flight with the built-in GPS receiver and the altimeter following it, and
# Corvel, whose console is shown here as a terminal on the board would show
# it, paced to real time, and fed to the ground station, whose page's address
# is printed first (DEMO_PORT=N: another port than 8080). Ctrl-C ends both,
# with linksim's summary.
demo: setup target
	@cmake --preset host >/dev/null
	@cmake --build --preset host --target linksim groundstation
	@tools/demo.sh

# Speed figures of the simulator (the optimised build).
bench: host target
	tools/benchmark.sh

# Memory of long runs: peak RSS of build/bin/linksim after 1 simulated minute,
# 1 hour and 24 hours, for four sets of boards (a few wall minutes each, the
# sets in parallel). SOAK_DURATIONS="1m 1h 6h" picks other lengths.
soak: host target
	tools/soak.sh

# Each parser's fuzz target, FUZZ_SECONDS (default 60) each, starting from its
# saved corpus (tests/fuzz/corpus/NAME; what libFuzzer finds new goes to
# build/fuzz/corpus/NAME; tools/fuzz.sh --merge keeps what reaches new code).
# A crash stops with the input saved as crash-*.
FUZZ_SECONDS ?= 60
fuzz: fuzz-build
	tools/fuzz.sh $(FUZZ_SECONDS)

fuzz-build: setup
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)

clean:
	rm -rf build
