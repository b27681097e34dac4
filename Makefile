# Two entry points on a fresh Debian 12 machine:
#   make run   - installs what is needed, builds, starts the application
#   make test  - installs what is needed, builds, runs every test
PRESET ?= release
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
# Compiler cache entries that do not depend on where the checkout lives, so
# a fresh clone reuses what an earlier one compiled.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

.PHONY: setup build run test test-asan test-windows package test-package fuzz bench clean

setup:
	$(SUDO) bash scripts/setup.sh

build: setup
	if [ -f frontend/package.json ]; then cd frontend && npm run --silent build; fi
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET)

run: build
	./build/$(PRESET)/dovrelinth $(ARGS)

test: build
	bash scripts/test.sh $(PRESET)

test-asan:
	$(MAKE) test PRESET=asan

# The Windows build: dovrelinth.exe and the platform layer's tests, under Wine.
test-windows:
	$(SUDO) env DOVRELINTH_WINDOWS=1 bash scripts/setup.sh
	$(SUDO) bash scripts/build-windows-deps.sh
	bash scripts/test-windows.sh

# The release: dist/ with the .deb, the win64 zip and the update manifest
# (scripts/package.sh says what each file is).
package:
	$(SUDO) env DOVRELINTH_WINDOWS=1 bash scripts/setup.sh
	$(SUDO) bash scripts/build-windows-deps.sh >/dev/null
	bash scripts/package.sh

# The proof of a release made by `make package`: the .deb installed on this
# machine (root) and removed again, an earlier build updating itself to it,
# and the win64 files checked against the update manifest.
test-package:
	bash scripts/test-package.sh

# Every fuzz target of fuzz/ built with clang and run FUZZ_SECONDS each from
# its kept corpus.
FUZZ_SECONDS ?= 30
fuzz: setup
	bash scripts/fuzz.sh $(FUZZ_SECONDS)

bench: build
	bash scripts/bench.sh $(PRESET)

clean:
	rm -rf build dist
