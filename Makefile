# Two entry points do all the set-up on a fresh machine:
#   make run   builds everything and starts the application
#   make test  builds everything and runs every test
BUILD_DIR ?= build/cmake
JOBS ?= $(shell nproc)
# npm's cache and logs and the compiler cache stay under build/, so building
# and testing a clone writes nothing into the home of whoever runs it; name
# other folders (NPM_CACHE=..., CCACHE_DIR=...) to share one between clones.
NPM_CACHE ?= $(CURDIR)/build/npm-cache
export CCACHE_DIR ?= $(CURDIR)/build/ccache
# Every npm step runs with the project's own Node first on PATH: the install
# step puts one in build/node only when the system's is too old for the page.
NODE_ENV = PATH="$(CURDIR)/build/node/bin:$$PATH" npm_config_cache="$(NPM_CACHE)"

.PHONY: deps frontend configure build test test-cpp test-frontend format format-check run run-service clean

deps:
	npm_config_cache="$(NPM_CACHE)" bash scripts/install-deps.sh

# npm ci runs again only when the lockfile changed since the last install.
NPM_STAMP = frontend/node_modules/.installed-from-lockfile

$(NPM_STAMP): frontend/package-lock.json | deps
	cd frontend && $(NODE_ENV) npm ci --no-audit --no-fund
	touch $@

frontend: deps $(NPM_STAMP)
	cd frontend && $(NODE_ENV) npm run build

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DQUORVANE_OUTPUT_DIR=$(CURDIR)/build

build: frontend configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The per-test limit only ends a test that hangs: on a loaded machine (two
# busy cores in CI) a test can take many times as long as on a fast one.
test-cpp: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 1200

test-frontend: build
	@if [ -f frontend/package.json ]; then cd frontend && $(NODE_ENV) npm test; fi

# The C++ and the page keep one layout (.clang-format, frontend/.prettierrc.json):
# `make format` applies it, and the test run checks a change kept it.
format: $(NPM_STAMP)
	$(NODE_ENV) bash scripts/format.sh

format-check: $(NPM_STAMP)
	$(NODE_ENV) bash scripts/format.sh --check

test: format-check test-cpp test-frontend

run: build
	@if [ -x build/bin/quorvane-desktop ]; then build/bin/quorvane-desktop; \
	else QUORVANE_PROJECT_ROOT=$${QUORVANE_PROJECT_ROOT:-$$HOME/.local/share/quorvane} build/bin/quorvane_api; fi

run-service: build
	QUORVANE_PROJECT_ROOT=$${QUORVANE_PROJECT_ROOT:-$$HOME/.local/share/quorvane} build/bin/quorvane_api

clean:
	rm -rf build frontend/out
