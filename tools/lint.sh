#!/usr/bin/env bash
# The linters of `make lint`, all from PyPI into .venvs/lint (pinned in
# tools/lint-requirements.txt; the venv is made again when that file
# changes):
#   ruff (lint and format check) and mypy on python/velk, configured in
#   pyproject.toml;
#   clang-format (.clang-format) and clang-tidy (.clang-tidy) on src/.
# clang-tidy reads the compile commands of a CMake build tree configured
# here, build/lint-X.Y, against the headers of each interpreter in
# LINT_PYTHONS: the native core has code for particular versions.
# Every tool runs, also after one has failed; the exit status is 1 when any
# of them found something, and the last lines name which.
#
# Usage: tools/lint.sh              check everything
#        tools/lint.sh --fix        apply ruff's fixes and both formatters first
#   LINT_PYTHONS="3.9 3.13"         the interpreters whose headers clang-tidy
#                                   reads (default: every supported one)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
fix=0
if [ "${1:-}" = "--fix" ]; then fix=1; fi
pythons="${LINT_PYTHONS:-3.9 3.10 3.11 3.12 3.13}"
jobs="$(nproc)"

venv="$here/.venvs/lint"
"$here/tools/pinned_venv.sh" "$venv" 3.9 "$here/tools/lint-requirements.txt"
bin="$venv/bin"

failed=()
step() {  # step NAME COMMAND...: runs the command, remembers a failure
  local name="$1"
  shift
  echo "== $name"
  if ! "$@"; then failed+=("$name"); fi
}

mapfile -t cpp_files < <(git ls-files 'src/*.cpp' 'src/*.hpp')
mapfile -t cpp_units < <(git ls-files 'src/*.cpp')

if [ "$fix" -eq 1 ]; then
  "$bin/ruff" check --fix --quiet python/velk || true
  "$bin/ruff" format --quiet python/velk
  "$bin/clang-format" -i "${cpp_files[@]}"
fi

step "ruff check" "$bin/ruff" check python/velk
step "ruff format" "$bin/ruff" format --check --diff python/velk
step "mypy" "$bin/mypy"
step "clang-format" "$bin/clang-format" --dry-run --Werror "${cpp_files[@]}"

# References, saved errors and interpreter versions each have one home in
# src/utils/ (OwnedRef, SavedError, compat.hpp): elsewhere the raw calls
# and version tests are refused, so that no file goes round them.
vocabulary() {
  local raw='\b(Py_X?INCREF|Py_X?DECREF|Py_CLEAR|Py_X?SETREF|PyErr_Fetch|PyErr_Restore|PY_VERSION_HEX)\b'
  local found
  found="$(grep -rnE "$raw" src --include='*.cpp' --include='*.hpp' | grep -v '^src/utils/' || true)"
  [ -z "$found" ] && return 0
  echo "$found"
  echo "outside src/utils/: hold references in OwnedRef, a pending error in SavedError," \
    "and put interpreter differences in utils/compat.hpp" >&2
  return 1
}
step "references, errors and versions outside src/utils" vocabulary

tidy() {  # tidy X.Y: clang-tidy on every translation unit, for that interpreter
  local version="$1" python build
  python="$("$here/tools/python_for.sh" "$version")" || return 1
  build="$here/build/lint-$version"
  # Configuring is enough: it writes compile_commands.json.
  "$bin/cmake" -S "$here" -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$bin/ninja" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DPython_EXECUTABLE="$python" \
    >"$build.configure.log" 2>&1 || { cat "$build.configure.log" >&2; return 1; }
  # One unit per process, as many processes as cores; xargs fails when any
  # does. Only the count of the warnings left out (system headers) is dropped.
  printf '%s\n' "${cpp_units[@]}" | xargs -P "$jobs" -n 1 "$bin/clang-tidy" -p "$build" --quiet 2>&1 \
    | grep -v -E '^[0-9]+ warnings? generated\.$'
  return "${PIPESTATUS[1]}"
}
mkdir -p build
for version in $pythons; do
  step "clang-tidy (CPython $version headers)" tidy "$version"
done

if [ "${#failed[@]}" -ne 0 ]; then
  echo
  echo "lint: failed: $(IFS=,; echo "${failed[*]}" | sed 's/,/, /g')" >&2
  exit 1
fi
echo
echo "lint: ruff, mypy, clang-format and clang-tidy ($pythons) found nothing"
