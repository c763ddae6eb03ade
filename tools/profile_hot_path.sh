#!/usr/bin/env bash
# Per-stage instruction profile of the hook's hot path, with callgrind.
#
# Usage: tools/profile_hot_path.sh [X.Y] [CALLS]   (default 3.11, 20000 calls)
#   PROFILE_OUT=DIR   where the callgrind files and summaries go
#                     (default build/callgrind-X.Y)
#   VELK_SOURCES=DIR  profile velk built from DIR instead of this tree
#
# velk is built into .venvs/profile-X.Y exactly as `pip install .` builds it
# (Release, -O3), plus debug information and without stripping, so that
# callgrind can name the native functions; the code itself is the same.
#
# Two kinds of runs of benchmarks/hot_path.py:
#  * whole-process runs of each mode (bare, noop, dropped, ...): the
#    difference of two totals over the events is the instructions one event
#    costs beyond the other mode (e.g. velk's dropped path beyond the noop
#    hook);
#  * runs that collect only inside velk::process_event (--toggle-collect),
#    for the per-function breakdown of the recorded and the dropped path.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
# VELK_SOURCES=DIR builds another tree (e.g. a `git worktree` of an older
# commit) with this tree's benchmarks: before/after comparisons.
sources="$(cd "${VELK_SOURCES:-$here}" && pwd)"
version="${1:-3.11}"
calls="${2:-20000}"
out="${PROFILE_OUT:-$here/build/callgrind-$version}"
venv="$here/.venvs/profile-$version"
events=$((2 * (calls + 1)))

command -v valgrind >/dev/null || { echo "valgrind is needed (apt-get install valgrind)" >&2; exit 1; }

# Built from a snapshot of the sources taken now (see tools/bench.sh).
. "$here/tools/snapshot_sources.sh"
if [ ! -f "$venv/.velk-source-stamp" ] || [ "$(cat "$venv/.velk-source-stamp")" != "$stamp" ]; then
  echo "== building velk with symbols into .venvs/profile-$version"
  python="$("$here/tools/python_for.sh" "$version")"
  rm -rf "$venv"
  "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet --upgrade pip 2>/dev/null
  CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
    "$venv/bin/python" -m pip install --quiet \
    -C install.strip=false -C cmake.define.CMAKE_CXX_FLAGS=-g "$snapshot" msgpack
  echo "$stamp" > "$venv/.velk-source-stamp"
fi
mkdir -p "$out"
py="$venv/bin/python"
driver="$here/benchmarks/hot_path.py"

total_ir() {  # the "totals:" line of a callgrind output file
  awk '/^totals:/ {print $2}' "$1"
}

cd "$out"
echo "== whole-process instruction counts, $calls calls ($events events)"
for mode in bare noop cprofile dropped-bare dropped-noop dropped-cprofile dropped recorded recorded-serializer; do
  valgrind --tool=callgrind --callgrind-out-file="$out/whole-$mode.out" "$py" "$driver" "$mode" "$calls" \
    >/dev/null 2>"$out/whole-$mode.log"
  printf '%-20s %14s Ir\n' "$mode" "$(total_ir "$out/whole-$mode.out")"
done
per_event() {  # instructions per event of mode $1 beyond mode $2
  echo $(( ($(total_ir "$out/whole-$1.out") - $(total_ir "$out/whole-$2.out")) / events ))
}
{
  echo "instructions per event (call or return), $calls calls:"
  echo "  noop hook beyond no hook (recorded workload):       $(per_event noop bare)"
  echo "  noop hook beyond no hook (dropped workload):        $(per_event dropped-noop dropped-bare)"
  echo "  cProfile beyond no hook (dropped workload):         $(per_event dropped-cprofile dropped-bare)"
  echo "  velk dropped path beyond no hook:                   $(per_event dropped dropped-bare)"
  echo "  velk dropped path beyond the noop hook:             $(per_event dropped dropped-noop)"
  echo "  cProfile beyond no hook (recorded workload):        $(per_event cprofile bare)"
  echo "  velk recorded, constant serializer, beyond no hook: $(per_event recorded bare)"
  echo "  velk recorded, constant serializer, beyond noop:    $(per_event recorded noop)"
  echo "  velk recorded, companion serializer, beyond noop:   $(per_event recorded-serializer noop)"
} | tee "$out/per-event.txt"

echo
echo "== inside velk::process_event only"
for mode in recorded dropped recorded-serializer; do
  valgrind --tool=callgrind --toggle-collect='velk::process_event*' \
    --callgrind-out-file="$out/hook-$mode.out" "$py" "$driver" "$mode" "$calls" >/dev/null 2>"$out/hook-$mode.log"
  callgrind_annotate --inclusive=yes --threshold=99.5 2>/dev/null "$out/hook-$mode.out" > "$out/hook-$mode.inclusive.txt"
  callgrind_annotate --inclusive=no --threshold=99.5 2>/dev/null "$out/hook-$mode.out" > "$out/hook-$mode.exclusive.txt"
  callgrind_annotate --inclusive=yes --tree=calling --threshold=99.5 2>/dev/null "$out/hook-$mode.out" > "$out/hook-$mode.tree.txt"
  echo "$mode: $(( $(total_ir "$out/hook-$mode.out") / events )) instructions per event inside the hook"
done
echo
for mode in recorded recorded-serializer dropped; do
  echo
  echo "stages of the $mode path (instructions inside the hook):"
  "$py" "$here/benchmarks/callgrind_stages.py" "$out/hook-$mode.inclusive.txt" "$events" | tee "$out/stages-$mode.md"
done
echo
echo "summaries in $out: per-event.txt, stages-MODE.md, hook-MODE.{inclusive,exclusive,tree}.txt"
echo "(callgrind_annotate --inclusive=yes $out/hook-recorded.out | less)"
