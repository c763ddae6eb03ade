PYTHON_VERSIONS := 3.9 3.10 3.11 3.12 3.13
DEMO_PYTHON_VERSION ?= 3.11
DEMO_VENV := .venvs/demo

.PHONY: test browser sanitize $(addprefix test-,$(PYTHON_VERSIONS)) lint format demo dev bench sdist wheel dist-check clean

# The whole suite on every supported interpreter, each in a virtual
# environment of its own (.venvs/pyX.Y, built again only when the sources
# changed), again on 3.12 and 3.13 with the profile hook as the default
# backend (VELK_BACKEND=profile), and once more against a build with
# AddressSanitizer and UndefinedBehaviorSanitizer; two suites at a time (TEST_JOBS), each with a
# log in build/test-logs/ (tools/test_all.sh). Fails when an interpreter is
# missing, any suite fails or a sanitizer reports anything, and says which.
# One throwaway PostgreSQL cluster serves every suite of the run
# (tools/postgres.sh installs PostgreSQL when missing, and stops the cluster
# when the suites are done or have failed); each test makes a database of
# its own on it.
test: browser
	bash tools/postgres.sh with env TEST_PYTHONS="$(PYTHON_VERSIONS)" bash tools/test_all.sh

# Chromium for the viewer's browser test; the test skips, saying why, when
# it cannot be installed.
browser:
	-bash tools/install_browser.sh

$(addprefix test-,$(PYTHON_VERSIONS)): test-%: browser
	bash tools/test_on.sh $*

sanitize:
	bash tools/sanitize.sh

# ruff and mypy on python/velk, clang-format and clang-tidy on src/, each
# linter pinned and installed from PyPI into .venvs/lint (tools/lint.sh).
lint:
	bash tools/lint.sh

# Applies ruff's fixes and both formatters, then checks as lint does.
format:
	bash tools/lint.sh --fix

# Traces the example program into the default database and prints its call tree.
demo:
	bash tools/demo.sh $(DEMO_PYTHON_VERSION)

# An editable install for development, in .venvs/dev.
dev:
	"$$(bash tools/python_for.sh $(DEMO_PYTHON_VERSION))" -m venv .venvs/dev
	.venvs/dev/bin/python -m pip install --quiet --upgrade pip
	.venvs/dev/bin/python -m pip install --quiet -e ".[test]"

bench:
	bash tools/bench.sh

# The source distribution in dist/, checked to hold exactly the files git
# tracks whatever else the clone holds (tools/dist.sh).
sdist:
	bash tools/dist.sh sdist

# The sdist, then from it a manylinux wheel (auditwheel) per supported
# interpreter, in dist/.
wheel:
	bash tools/dist.sh wheels $(PYTHON_VERSIONS)

# What CI checks after the tests: the sdist, a wheel from it for CPython
# 3.13, installed into a fresh virtual environment without a compiler, where
# velk run must record a program.
dist-check:
	bash tools/dist.sh check 3.13

# Everything the targets above leave behind: builds, distributions and
# environments, the demo's database, the browser test's screenshots,
# hypothesis's examples and the interpreters' caches.
clean:
	rm -rf build dist .venvs .velk artifacts .hypothesis .mypy_cache .ruff_cache
	find python tests examples benchmarks tools -name __pycache__ -type d -prune -exec rm -rf {} +
