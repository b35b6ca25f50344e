# uisvr: `make run` starts an emulated phone, `make test` runs every suite.

BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1

SOAK_SECONDS ?= 600
CROSS_BUILD ?= build-armhf
# Debian packages: DEB_DIR/<arch>/ the trees, DEB_DIR/*.deb the packages.
DEB_DIR ?= build-deb
HOST_ARCH := $(shell dpkg --print-architecture 2>/dev/null || echo amd64)
CROSS_ARCH ?= armhf
# Under qemu-user: the unit and system tests of the server (the emulator's
# own tests, the soak and the browser test are desktop matters).
ARMHF_EXCLUDE ?= ^(Emulator|soak|browser)

.PHONY: all build deps deps-test deps-deb run install docs test test-asan test-fuzz test-deb test-fresh fuzz soak bench cross test-armhf deb clean

all: build

# What building and running need; the tests add theirs. debian/control
# names them all (its build profiles say which is for what).
deps:
	@scripts/install-deps

deps-test:
	@scripts/install-deps --test

deps-deb:
	@scripts/install-deps --deb

$(BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# make run PORT=8161 BIND=0.0.0.0 ROOT=dir: where the phone is served and
# lives; APP='CMD': the application to run on it instead of the demo.
PORT ?= 8160
BIND ?= 127.0.0.1
run: build
	PORT=$(PORT) BIND=$(BIND) $(if $(ROOT),ROOT=$(ROOT)) $(if $(APP),APP='$(subst ','\'',$(APP))') scripts/run-phone $(BUILD)

# make install [DESTDIR=dir] [CMAKE_INSTALL_PREFIX=/usr]: the prefix is a
# configuration of the build tree, so a given one configures it first.
install: deps
	$(if $(CMAKE_INSTALL_PREFIX),cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) -DCMAKE_INSTALL_PREFIX=$(CMAKE_INSTALL_PREFIX))
	$(MAKE) --no-print-directory build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD)

# The pictures of the documentation, made again: those of docs/PROTOCOL.md,
# drawn by the server as it is now, and the README's of the demo,
# docs/demo.yaml run on an emulated phone of its own and recorded.
DOCS_PORT ?= 8169
docs: build
	$(BUILD)/uisvr-docpictures docs
	rm -rf $(BUILD)/docs-phone
	$(BUILD)/uisvr-emu --root $(BUILD)/docs-phone --port $(DOCS_PORT) --app $(BUILD)/uisvr-demo \
	  --scenario docs/demo.yaml --record docs/demo.webp
	@ls -l docs/demo.webp

test: deps-test build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	@ls /usr/src/linux-source-*.tar.xz >/dev/null 2>&1 || echo "make test: Fonts.GeneratedTablesMatchTheKernelSources" \
	  "was skipped: the kernel font sources are missing; apt-get install linux-source to run it"
	$(MAKE) --no-print-directory test-fuzz
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory test-deb

# This machine's Debian packages (debian/rules, by dpkg-buildpackage):
# built, then their contents, lintian, the maintainer scripts and the
# unpacked programs checked.
test-deb: deps-test
	JOBS=$(JOBS) scripts/build-deb $(HOST_ARCH) $(DEB_DIR)
	tests/package/check-deb $(HOST_ARCH) $(DEB_DIR)

# The packages for this machine and for the phone.
deb: deps-deb
	JOBS=$(JOBS) scripts/build-deb $(HOST_ARCH) $(DEB_DIR)
	@scripts/install-deps --cross
	JOBS=$(JOBS) scripts/build-deb $(CROSS_ARCH) $(DEB_DIR)
	@ls -1 $(DEB_DIR)/*.deb

# The README's commands on a minimal Debian root that has only git and make,
# made by mmdebstrap outside the source tree: DIST=bookworm (Debian 12) or
# trixie (Debian 13), AS=root or user (one with passwordless sudo, who runs
# the line install-deps prints). Run as root; FRESH_KEEP=1 keeps the root,
# FRESH_DIR=dir says where (see scripts/test-fresh).
DIST ?= bookworm
AS ?= root
test-fresh:
	@scripts/install-deps --fresh
	scripts/test-fresh $(DIST) $(AS)

# The unit and system tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
$(ASAN_BUILD)/build.ninja: CMakeLists.txt
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DUISVR_SANITIZE=ON

test-asan: deps-test $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		ctest --output-on-failure -j $(JOBS) -L 'unit|system'

# libFuzzer targets (clang, with ASan and UBSan): a brief run of each in
# `make test`; `make fuzz` runs each for FUZZ_SECONDS with FUZZ_JOBS workers.
$(FUZZ_BUILD)/build.ninja: CMakeLists.txt
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUISVR_FUZZ=ON

test-fuzz: deps-test $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	cd $(FUZZ_BUILD) && ctest --output-on-failure -j $(JOBS)

fuzz: deps-test $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	@for t in fuzz_client:8192 fuzz_markup:2048 fuzz_bmp:8192 fuzz_registry:65536 fuzz_keys:64 fuzz_emu_api:16384; do \
	  len=$${t#*:}; t=$${t%%:*}; \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t $(FUZZ_BUILD)/findings; \
	  echo "== $$t for $(FUZZ_SECONDS) s, $(FUZZ_JOBS) worker(s); log in $(FUZZ_BUILD)/findings/$$t.log"; \
	  (cd $(FUZZ_BUILD)/findings && ../$$t -max_total_time=$(FUZZ_SECONDS) -max_len=$$len -close_fd_mask=3 \
	    -rss_limit_mb=2048 -fork=$(FUZZ_JOBS) -ignore_crashes=0 \
	    ../corpus/$$t ../../tests/fuzz/corpus/$$t > $$t.log 2>&1) || { tail -30 $(FUZZ_BUILD)/findings/$$t.log; exit 1; }; \
	  grep -a 'exec/s' $(FUZZ_BUILD)/findings/$$t.log | tail -1; \
	done

# The phone's processor: 32-bit ARM hard-float, Debian's cross toolchain,
# tests under qemu-user.
$(CROSS_BUILD)/build.ninja: CMakeLists.txt cmake/armhf.cmake
	cmake -S . -B $(CROSS_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo

cross:
	@scripts/install-deps --cross
	$(MAKE) --no-print-directory $(CROSS_BUILD)/build.ninja
	cmake --build $(CROSS_BUILD) -j $(JOBS)

test-armhf: deps-test cross
	cd $(CROSS_BUILD) && ctest --output-on-failure -j $(JOBS) -L 'unit|system' -E '$(ARMHF_EXCLUDE)'
	JOBS=$(JOBS) scripts/build-deb $(CROSS_ARCH) $(DEB_DIR)
	tests/package/check-deb $(CROSS_ARCH) $(DEB_DIR)

# With LCDd (lcdproc) beside the server, and the phone's instruction counts
# from the armhf build under qemu-user when its toolchain can be had.
bench: build
	@scripts/install-deps --bench
	@{ scripts/install-deps --cross && $(MAKE) --no-print-directory $(CROSS_BUILD)/build.ninja && \
	  cmake --build $(CROSS_BUILD) -j $(JOBS) --target uisvr-bench-refresh; } || echo "bench: no armhf build"
	bench/run $(BUILD) $(CROSS_BUILD)

soak: build
	$(BUILD)/uisvr-soak --seconds $(SOAK_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(CROSS_BUILD) $(DEB_DIR)
