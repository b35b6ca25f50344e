# uisvr: `make run` starts an emulated phone, `make test` runs every suite.
#
# The build trees are CMake presets (CMakePresets.json), so that `cmake
# --preset NAME`, `cmake --build --preset NAME`, `ctest --preset NAME` and
# the IDEs know them as this file does: default (build/), asan
# (build-asan/), fuzz (build-fuzz/) and armhf (build-armhf/); bench and
# bench-armhf build what bench/run runs. The targets here are short for
# those commands, each after the dependency step it needs.

# BUILD=dir: the default tree elsewhere, configured by its preset into dir
# and then built and tested there by name. CMAKE_FLAGS: CMake options over
# the preset's (-DCMAKE_BUILD_TYPE=Debug, -DUISVR_SANITIZE=ON), taken when
# the tree is configured.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
moved := $(filter-out build,$(BUILD))
configure = cmake --preset default $(if $(moved),-B $(BUILD)) $(CMAKE_FLAGS)

# The other trees, where their presets put them.
ASAN_BUILD := build-asan
FUZZ_BUILD := build-fuzz
CROSS_BUILD := build-armhf

FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
SOAK_SECONDS ?= 600
# Debian packages: DEB_DIR/<arch>/ the trees, DEB_DIR/*.deb the packages.
DEB_DIR ?= build-deb
HOST_ARCH := $(shell dpkg --print-architecture 2>/dev/null || echo amd64)
CROSS_ARCH ?= armhf

.PHONY: all build deps deps-test deps-deb run install docs test test-asan test-fuzz test-deb test-fresh fuzz soak bench cross test-armhf deb clean

all: build

# What building and running need; the tests add theirs. debian/control
# names them all (its build profiles say which is for what). The step is
# skipped when nothing it reads has changed since it last passed for the
# same use: it keeps its records in the default tree.
install_deps = scripts/install-deps --stamps $(BUILD)
deps:
	@$(install_deps)

deps-test:
	@$(install_deps) --test

deps-deb:
	@$(install_deps) --deb

# CMake leaves build.ninja as it was when it would write the same: the
# touch says that the tree is configured as the files now ask.
$(BUILD)/build.ninja: CMakeLists.txt CMakePresets.json
	$(configure)
	@touch $@

build: deps $(BUILD)/build.ninja
	cmake --build $(if $(moved),$(BUILD),--preset default) -j $(JOBS)

# make run PORT=8161 BIND=0.0.0.0 ROOT=dir: where the phone is served and
# lives; APP='CMD': the application to run on it instead of the demo.
PORT ?= 8160
BIND ?= 127.0.0.1
run: build
	PORT=$(PORT) BIND=$(BIND) $(if $(ROOT),ROOT=$(ROOT)) $(if $(APP),APP='$(subst ','\'',$(APP))') scripts/run-phone $(BUILD)

# make install [DESTDIR=dir] [CMAKE_INSTALL_PREFIX=/usr]: the prefix is a
# configuration of the build tree, so a given one configures it first.
install: deps
	$(if $(CMAKE_INSTALL_PREFIX),$(configure) -DCMAKE_INSTALL_PREFIX=$(CMAKE_INSTALL_PREFIX))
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
	$(if $(moved),cd $(BUILD) && ctest --output-on-failure,ctest --preset default) -j $(JOBS)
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
	@$(install_deps) --cross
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
	@$(install_deps) --fresh
	scripts/test-fresh $(DIST) $(AS)

# The trees of the other presets: build-NAME is preset NAME's.
build-%/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset $*
	@touch $@
$(CROSS_BUILD)/build.ninja: cmake/armhf.cmake

# The unit and system tests again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: deps-test $(ASAN_BUILD)/build.ninja
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

# libFuzzer targets (clang, with ASan and UBSan): a brief run of each in
# `make test`; `make fuzz` runs each for FUZZ_SECONDS with FUZZ_JOBS workers.
test-fuzz: deps-test $(FUZZ_BUILD)/build.ninja
	cmake --build --preset fuzz -j $(JOBS)
	ctest --preset fuzz -j $(JOBS)

fuzz: deps-test $(FUZZ_BUILD)/build.ninja
	cmake --build --preset fuzz -j $(JOBS)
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
cross:
	@$(install_deps) --cross
	$(MAKE) --no-print-directory $(CROSS_BUILD)/build.ninja
	cmake --build --preset armhf -j $(JOBS)

test-armhf: deps-test cross
	ctest --preset armhf -j $(JOBS)
	JOBS=$(JOBS) scripts/build-deb $(CROSS_ARCH) $(DEB_DIR)
	tests/package/check-deb $(CROSS_ARCH) $(DEB_DIR)

# With LCDd (lcdproc) beside the server, and the phone's instruction counts
# from the armhf build under qemu-user when its toolchain can be had.
bench: build
	@$(install_deps) --bench
	@{ $(install_deps) --cross && $(MAKE) --no-print-directory $(CROSS_BUILD)/build.ninja && \
	  cmake --build --preset bench-armhf -j $(JOBS); } || echo "bench: no armhf build"
	bench/run $(BUILD) $(CROSS_BUILD)

soak: build
	$(BUILD)/uisvr-soak --seconds $(SOAK_SECONDS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(CROSS_BUILD) $(DEB_DIR)
