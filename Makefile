# Two commands matter: `make test` (install, build both configurations, run
# every test) and, once the simulator runs images, `make demo`.
.PHONY: all setup host target images test test-host test-target bench demo clean

all: host target

setup:
	@tools/setup.sh

host: setup
	cmake --preset host
	cmake --build --preset host

target images: setup
	cmake --preset target -DLINK_RUNTIME_DIR="$$(tools/build-runtime.sh --dir)"
	cmake --build --preset target

test-host: host
	ctest --preset host -j4

test-target: target
	ctest --preset target -j4

test: host target
	ctest --preset host -j4
	ctest --preset target -j4

# The telemetry link, live: Veltrane (telemetry build) flying a short balloon
# flight with the built-in GPS receiver and the altimeter following it, and
# Corvel, whose console is shown here as a terminal on the board would show
# it, paced to real time. Ctrl-C ends it with a one-line summary.
demo: setup target
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench --target linksim
	@echo "Corvel's console (Ctrl-C to stop):"
	@build/bench/bin/linksim run scenarios/demo.toml --summary

# Speed figures of the simulator (optimised build, no sanitizers).
bench: setup target
	cmake --preset bench
	cmake --build --preset bench
	tools/benchmark.sh

clean:
	rm -rf build
