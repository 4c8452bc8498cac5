# Entry points: `make test` and `make demo` install what is missing, build and run.
# Developers may use CMake directly (see README.md).

PACKAGES_BUILD := g++ cmake ninja-build libgtest-dev libgmock-dev libbenchmark-dev clang \
                  libclang-rt-14-dev zlib1g-dev libmatio-dev pkg-config \
                  pybind11-dev python3-dev python3-setuptools python3-wheel python3-pip
PACKAGES_PYTHON := python3-pandas python3-numpy python3-distributed
PACKAGES_BENCH := python3 valgrind
PACKAGES_TEST  := octave liboctave-dev chromium gtkwave iverilog python3-pytest \
                  $(PACKAGES_PYTHON) $(PACKAGES_BENCH)
JOBS ?= $(shell nproc)

BUILD      := build
BUILD_ASAN := build-asan

.PHONY: all deps deps-build build build-asan test test-normal test-asan demo bench format clean \
        python

all: build

# Install missing Debian packages when we may (root, or passwordless sudo);
# otherwise print the exact command and stop.
define install_missing
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then SUDO=""; \
	  elif sudo -n true 2>/dev/null; then SUDO="sudo"; \
	  else echo "Missing packages:$$missing"; \
	       echo "Install them with: sudo apt-get update && sudo apt-get install -y$$missing"; exit 1; fi; \
	  echo "Installing:$$missing"; \
	  $$SUDO apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq --no-install-recommends $$missing; \
	fi
endef

deps-build:
	$(call install_missing,$(PACKAGES_BUILD))

deps: deps-build
	$(call install_missing,$(PACKAGES_TEST))

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(BUILD_ASAN)/build.ninja:
	cmake -S . -B $(BUILD_ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELIDOR_SANITIZE=ON \
	      -DPELIDOR_BENCH=OFF

build: deps-build $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

build-asan: deps-build $(BUILD_ASAN)/build.ninja
	cmake --build $(BUILD_ASAN) -j $(JOBS)

test-normal: build
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS)

test-asan: build-asan
	cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure --no-tests=error -j $(JOBS)

# Every test, in the normal build and in the sanitizer build.
test: deps
	$(MAKE) test-normal
	$(MAKE) test-asan

# The tram example through the pelidor program; builds only what the demo runs.
demo: deps-build $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target pelidor PELIDOR
	@examples/run-demo.sh $(BUILD)

# The Python package for Debian's interpreter, from this checkout, with Debian packages only.
# Debian's pip installs outside a virtual environment only when told to; it then writes under
# /usr/local, which holds no file of a Debian package. In a venv, PIP_FLAGS= drops the flag.
PYTHON    ?= /usr/bin/python3
PIP_FLAGS ?= --break-system-packages
python: deps-build
	$(call install_missing,$(PACKAGES_PYTHON))
	$(PYTHON) -m pip install --no-build-isolation --no-deps $(PIP_FLAGS) .

# The micro-benchmarks, then the shared benchmark properties through the pelidor program
# (BENCH_SHARED: the shared bench folder; default ../shared/bench next to the repository).
bench: build
	$(call install_missing,$(PACKAGES_BENCH))
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done
	@echo "== bench/peers/peers.py"
	@python3 bench/peers/peers.py --build $(BUILD) $(if $(BENCH_SHARED),--shared $(BENCH_SHARED))

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp' '*.h' '*.c')

clean:
	rm -rf $(BUILD) $(BUILD_ASAN)
