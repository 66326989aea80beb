# The README's commands. Every target runs `install` first; all are idempotent.
PYTHON ?= python3
JOBS ?= 2
CPP_BUILD := build/cpp
APT_PACKAGES := libarmadillo-dev libgtest-dev g++ make
PIP_TOOLS := scikit-build-core pybind11 cmake ninja "numpy>=2" pytest "scikit-learn>=1.6" pandas matplotlib "dask[dataframe]" distributed pyarrow skops
SOURCES := $(shell find src python -type f) CMakeLists.txt pyproject.toml
STAMP := build/.installed-$(shell $(PYTHON) -c 'import sys; print(sys.executable.replace("/", "_"))')

.PHONY: install demo test test-cpp test-python bench bench-cart system-packages python-packages clean

install: system-packages python-packages $(STAMP)

system-packages:
	@missing=""; for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing system packages:$$missing"; \
	  SUDO=$$( [ "$$(id -u)" -eq 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq --no-install-recommends $$missing >/dev/null; \
	fi

python-packages:
	@$(PYTHON) tools/missing_python_packages.py $(PIP_TOOLS) | xargs -r $(PYTHON) -m pip install --quiet --disable-pip-version-check --root-user-action=ignore

$(STAMP): $(SOURCES)
	@echo "Building and installing QuorvexTrees into $$($(PYTHON) -c 'import sys; print(sys.executable)')"
	@$(PYTHON) -m pip install --quiet --disable-pip-version-check --root-user-action=ignore --no-build-isolation --no-deps .
	@mkdir -p build && touch $@

demo: install
	@$(PYTHON) examples/demo.py

test: install test-cpp test-python

test-cpp: system-packages python-packages
	@cmake -S . -B $(CPP_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQVX_BUILD_MODULE=OFF -DQVX_BUILD_TESTS=ON >/dev/null
	@cmake --build $(CPP_BUILD) -j $(JOBS)
	@ctest --test-dir $(CPP_BUILD) --output-on-failure -j $(JOBS)

test-python: install
	@$(PYTHON) -m pytest -q tests/python

bench: install
	@$(PYTHON) benchmarks/run_all.py

# Only the comparison with scikit-learn's CART (about 20 minutes on 2 cores).
bench-cart: install
	@$(PYTHON) benchmarks/bench_vs_cart.py

clean:
	rm -rf build
