#!/usr/bin/env bash
# Builds velk (release build, as `pip install .` makes it) into one virtual
# environment per interpreter, .venvs/bench-X.Y, and runs the benchmark
# suite there; prints one table per interpreter.
#
# Usage: tools/bench.sh [run_all.py options...]
#   BENCH_PYTHONS="3.9 3.10 3.11 3.12 3.13"
#                             the interpreters (default: 3.11 3.12 3.13; a missing
#                             one is skipped with a warning)
#   BENCH_JSON_DIR=DIR        also write the raw results as DIR/bench-X.Y.json
#   VELK_SOURCES=DIR          build velk from DIR instead of this tree
#   BENCH_REAL_SUITES=0       leave out the real projects' test suites
#                             (benchmarks/bench_real_suites.py, run on the
#                             first interpreter; several minutes)
#
# Each venv also holds VizTracer (from PyPI), the peer the tables compare
# velk with, pytest (the runner of the generated suite) and selenium (which
# opens a trace's page in Chromium, when tools/install_browser.sh put it there). A venv is rebuilt only when the sources changed since it was
# built (a checksum of src/, python/, CMakeLists.txt, pyproject.toml and
# README.md is kept in it). All builds happen before the first benchmark, so
# that no compiler runs beside a measurement.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
# VELK_SOURCES=DIR builds another tree (e.g. a `git worktree` of an older
# commit) with this tree's benchmarks: before/after comparisons.
sources="$(cd "${VELK_SOURCES:-$here}" && pwd)"
versions="${BENCH_PYTHONS:-3.11 3.12 3.13}"
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

# The build reads a snapshot of the sources taken now, so that files edited
# meanwhile cannot mix into a build, and the checksum names what was built.
. "$here/tools/snapshot_sources.sh"
# The peer velk is measured against, and the tools of the saving
# benchmark, from PyPI, in every venv beside velk.
peers="viztracer pytest selenium"
ready=()
for version in $versions; do
  if ! python="$("$here/tools/python_for.sh" "$version" 2>/dev/null)"; then
    echo "warning: no CPython $version found; skipped" >&2
    continue
  fi
  venv="$here/.venvs/bench-$version"
  if [ -f "$venv/.velk-source-stamp" ] && [ "$(cat "$venv/.velk-source-stamp")" = "$stamp" ] \
     && "$venv/bin/python" -c 'import velk._velk, msgpack, viztracer, pytest, selenium' 2>/dev/null; then
    echo "== CPython $version: .venvs/bench-$version is up to date"
  else
    echo "== CPython $version: building velk into .venvs/bench-$version"
    rm -rf "$venv"
    "$python" -m venv "$venv"
    "$venv/bin/python" -m pip install --quiet --upgrade pip 2>/dev/null
    "$venv/bin/python" -m pip install --quiet "$snapshot" msgpack $peers
    echo "$stamp" > "$venv/.velk-source-stamp"
  fi
  ready+=("$version")
done

if [ "${#ready[@]}" -eq 0 ]; then
  echo "no interpreter to benchmark" >&2
  exit 1
fi

json_dir=""
if [ -n "${BENCH_JSON_DIR:-}" ]; then
  mkdir -p "$BENCH_JSON_DIR"
  json_dir="$(cd "$BENCH_JSON_DIR" && pwd)"
fi
# Run from a neutral directory: the installed package is the one measured.
workdir="$(mktemp -d)"
trap 'rm -rf "$snapshot" "$workdir"' EXIT
cd "$workdir"
for version in "${ready[@]}"; do
  echo
  json_args=()
  if [ -n "$json_dir" ]; then json_args=(--json "$json_dir/bench-$version.json"); fi
  "$here/.venvs/bench-$version/bin/python" "$here/benchmarks/run_all.py" "${json_args[@]}" "$@"
done
if [ "${BENCH_REAL_SUITES:-1}" != "0" ]; then
  echo
  version="${ready[0]}"
  json_args=()
  if [ -n "$json_dir" ]; then json_args=(--json "$json_dir/real-suites-$version.json"); fi
  "$here/.venvs/bench-$version/bin/python" "$here/benchmarks/bench_real_suites.py" "${json_args[@]}"
fi
