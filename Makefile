# Zeilgrad: build, run, test. See README.md.
JOBS ?= $(shell nproc)
BUILD ?= build
# The installed build (settings in the user's folder, the distribution's hardening) for
# make install and make deb; $(BUILD) is the checkout's own, whose settings stay beside it.
INSTALLED_BUILD ?= $(BUILD)-installed

.PHONY: build run test bench fuzz clean install uninstall deb

# Where `make install` puts the program; DESTDIR stages it elsewhere (for packaging).
PREFIX ?= /usr/local
DESTDIR ?=

build:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Starts the program on FILE, or on a freshly generated sample scan when none is named.
run:
	@scripts/install-deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target zeilgrad make_sample
	@scripts/run "$(FILE)"

test:
	@scripts/test

bench:
	@scripts/bench

fuzz:
	@scripts/fuzz $(FUZZ_SECONDS)

# The program, its desktop entry, icons and manual page under $(DESTDIR)$(PREFIX).
install:
	@scripts/build-installed $(INSTALLED_BUILD)
	@scripts/install $(INSTALLED_BUILD) "$(DESTDIR)" "$(PREFIX)"

# Takes away what make install put there, and the caches and folders it made.
uninstall:
	@scripts/uninstall "$(DESTDIR)" "$(PREFIX)"

# A Debian package in $(BUILD)/, checked by lintian.
deb:
	@scripts/install-deps --package
	@scripts/deb $(BUILD)

clean:
	rm -rf build build-asan build-fuzz build-bench build-installed
