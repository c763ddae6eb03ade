#!/usr/bin/env bash
# Every suite of `make test`: the whole test suite on each supported
# interpreter (tools/test_on.sh), once more on each interpreter that has
# the monitoring backend with the profile hook as what "auto" picks
# (VELK_BACKEND=profile: both backends pass every test that records), and
# once under the sanitizers (tools/sanitize.sh; these two leave out the
# suites of READERS_AND_STORES below, which record nothing), TEST_JOBS of them at a time (default 2: one per core
# of a small machine; a suite is a single pytest process). The longest,
# the sanitizer run, starts first. Each suite writes its own log,
# build/test-logs/NAME.log, and one line when it ends; every
# TEST_PROGRESS_SECONDS one line says where each running suite is (building
# velk, or how far pytest has got and how many tests failed so far); at the
# end come the full logs of the suites that failed, a table of every suite
# and a total. Exits 1 when any suite failed (a missing interpreter fails
# its suite).
#
# Usage: tools/test_all.sh
#   TEST_JOBS=N          suites at a time
#   TEST_PROGRESS_SECONDS=N
#                        seconds between two progress lines (default 30; 0: none)
#   TEST_PYTHONS="..."   the interpreters (default: 3.9 3.10 3.11 3.12 3.13)
#   TEST_SANITIZE=0      leave out the sanitizer run
#   TEST_PROFILE_BACKEND="3.12 3.13"
#                        the interpreters whose suite runs again with the
#                        profile hook (default: those of TEST_PYTHONS from 3.12 on)
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
at_once="${TEST_JOBS:-2}"
suites=()
if [ "${TEST_SANITIZE:-1}" != "0" ]; then suites+=(sanitize); fi
for version in ${TEST_PYTHONS:-3.9 3.10 3.11 3.12 3.13}; do suites+=("test-$version"); done
if [ -z "${TEST_PROFILE_BACKEND+set}" ]; then
  TEST_PROFILE_BACKEND=""
  for version in ${TEST_PYTHONS:-3.9 3.10 3.11 3.12 3.13}; do
    case "$version" in 3.9 | 3.1[01]) ;; *) TEST_PROFILE_BACKEND+=" $version" ;; esac
  done
fi
for version in $TEST_PROFILE_BACKEND; do suites+=("profile-$version"); done
logs="$here/build/test-logs"
rm -rf "$logs"
mkdir -p "$logs"

# The suites whose every test reads or writes stored traces, pages and
# command lines made without recording anything (or only Python code that
# no sanitizer looks into): what the profile hook or the sanitizers would
# run again unchanged. Every suite runs them once, on each interpreter.
READERS_AND_STORES=(
  test_cli_usage.py test_companion_version.py test_companion_git.py test_companion_db.py
  test_postgres_store.py test_stores.py test_storage_hostile.py test_storage_import.py test_storage_space.py
  test_readers_streaming.py test_viewer.py test_viewer_browser.py
)
leave_out() {
  local file
  for file in "${READERS_AND_STORES[@]}"; do printf ' --ignore=%s' "$here/tests/$file"; done
}

command_of() {
  case "$1" in
    sanitize) echo "$here/tools/sanitize.sh $here/tests$(leave_out)" ;;
    test-*) echo "$here/tools/test_on.sh ${1#test-}" ;;
    profile-*) echo "$here/tools/test_on.sh ${1#profile-} $here/tests$(leave_out)" ;;
  esac
}

# Each suite runs in a process group of its own (job control), so that an
# interrupted run can stop everything a suite started.
set -m
declare -A pid_of=()
stop_all() {
  for pid in "${pid_of[@]}"; do kill -TERM -- "-$pid" 2>/dev/null; done
  wait
}
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM

started=$(date +%s)
start_suite() {
  local name="$1"
  echo "== $name: started"
  (
    begun=$(date +%s)
    # What "auto" picks in every velk the suite starts, its subprocesses too.
    case "$name" in profile-*) export VELK_BACKEND=profile ;; *) unset VELK_BACKEND ;; esac
    # shellcheck disable=SC2046
    bash $(command_of "$name") >"$logs/$name.log" 2>&1
    status=$?
    echo "$status $(($(date +%s) - begun))" >"$logs/$name.status"
  ) &
  pid_of[$name]=$!
}

# Where a running suite is, from its log: velk's build, or pytest's
# progress ("[ 45%]" at the end of each line of results with -q) and the
# failures and errors among the results so far.
progress_of() {
  awk '
    /: building velk$/ { state = "building velk" }
    /^== CPython|: velk is already built/ { state = "starting pytest" }
    /^[.sxXFE]+ *(\[ *[0-9]+%\])?$/ {
      bad += gsub(/[FE]/, "&")
      if (match($0, /\[ *[0-9]+%\]/)) {
        state = substr($0, RSTART + 1, RLENGTH - 2)
        sub(/^ +/, "", state)
      } else if (state !~ /%$/) {
        state = "running pytest"
      }
    }
    END {
      if (state == "") state = "starting"
      if (bad) state = state ", " bad " failed"
      print state
    }' "$logs/$1.log" 2>/dev/null
}

report_progress() {
  local name line=""
  for name in "${!pid_of[@]}"; do
    line+="${line:+; }$name $(progress_of "$name")"
  done
  [ -n "$line" ] && echo "== $(( $(date +%s) - started ))s: $line"
}

# The last line pytest printed: "N passed, M skipped in Ts" and the like.
summary_of() {
  grep -E '^(=+ )?[0-9]+ (passed|failed|error)' "$logs/$1.log" | tail -n 1 | sed -E 's/^=+ //; s/ =+$//'
}

report_finished() {
  local name status seconds
  for name in "${!pid_of[@]}"; do
    [ -f "$logs/$name.status" ] || continue
    read -r status seconds <"$logs/$name.status"
    wait "${pid_of[$name]}" 2>/dev/null
    unset "pid_of[$name]"
    if [ "$status" -eq 0 ]; then
      echo "== $name: passed in ${seconds}s ($(summary_of "$name"))"
    else
      echo "== $name: FAILED (exit status $status) in ${seconds}s ($(summary_of "$name"); log: build/test-logs/$name.log)"
    fi
  done
}

every="${TEST_PROGRESS_SECONDS:-30}"
next=0
last_progress=$(date +%s)
while [ "$next" -lt "${#suites[@]}" ] || [ "${#pid_of[@]}" -gt 0 ]; do
  if [ "$next" -lt "${#suites[@]}" ] && [ "${#pid_of[@]}" -lt "$at_once" ]; then
    start_suite "${suites[$next]}"
    next=$((next + 1))
    continue
  fi
  # A suite is done when its status file is there (written as it exits).
  sleep 1
  report_finished
  if [ "$every" -gt 0 ] && [ $(( $(date +%s) - last_progress )) -ge "$every" ]; then
    report_progress
    last_progress=$(date +%s)
  fi
done

failed=()
passed=0 failures=0 skipped=0
for name in "${suites[@]}"; do
  read -r status _ <"$logs/$name.status"
  if [ "$status" -ne 0 ]; then failed+=("$name"); fi
  line="$(summary_of "$name")"
  for kind in passed failed skipped error errors; do
    count="$(grep -oE "[0-9]+ $kind\b" <<<"$line" | grep -oE '^[0-9]+' || true)"
    case "$kind" in
      passed) passed=$((passed + ${count:-0})) ;;
      failed | error | errors) failures=$((failures + ${count:-0})) ;;
      skipped) skipped=$((skipped + ${count:-0})) ;;
    esac
  done
done

for name in "${failed[@]}"; do
  echo
  echo "================ log of $name (build/test-logs/$name.log)"
  cat "$logs/$name.log"
done

echo
echo "suite              status   seconds  pytest"
for name in "${suites[@]}"; do
  read -r status seconds <"$logs/$name.status"
  printf '%-18s %-8s %7s  %s\n' "$name" "$([ "$status" -eq 0 ] && echo passed || echo FAILED)" "$seconds" \
    "$(summary_of "$name")"
done
echo "all suites: $(($(date +%s) - started))s with $at_once at a time"
if [ "${#failed[@]}" -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
fi
echo "total: $passed passed, $failures failed, $skipped skipped"
[ "${#failed[@]}" -eq 0 ]
