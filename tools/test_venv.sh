#!/usr/bin/env bash
# Makes VENV: a virtual environment of the interpreter PYTHON holding velk,
# built from this tree as `pip install ".[test]"` builds it, with its test
# dependencies. A VENV that already holds that very build is kept: it
# carries a stamp of the interpreter, the sources the build reads (src/,
# python/, CMakeLists.txt, pyproject.toml), VELK_SANITIZE and this script,
# so velk is built once per change rather than once per run.
#
# Usage: tools/test_venv.sh VENV PYTHON
#   VELK_SANITIZE=1   build with AddressSanitizer and UndefinedBehaviorSanitizer
set -euo pipefail
venv="$1"
python="$2"
here="$(cd "$(dirname "$0")/.." && pwd)"

stamp="$(
  {
    "$python" -VV
    echo "VELK_SANITIZE=${VELK_SANITIZE:-}"
    sha256sum "$here/tools/test_venv.sh" | cut -d' ' -f1
    cd "$here" && find src python CMakeLists.txt pyproject.toml -type f ! -name '*.pyc' -print0 \
      | sort -z | xargs -0 sha256sum
  } | sha256sum | cut -c1-16
)"
# The stamp is written only once the install has succeeded.
if [ -x "$venv/bin/python" ] && [ "$(cat "$venv/.velk-test-stamp" 2>/dev/null)" = "$stamp" ]; then
  echo "== $(basename "$venv"): velk is already built from these sources"
  exit 0
fi
echo "== $(basename "$venv"): building velk"
rm -rf "$venv"
"$python" -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --upgrade pip
# The pyproject maps the VELK_SANITIZE environment variable to the CMake
# option of the same name; the compiler gets every core.
CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
  "$venv/bin/python" -m pip install --quiet "$here[test]"
echo "$stamp" >"$venv/.velk-test-stamp"
