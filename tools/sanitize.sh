#!/usr/bin/env bash
# Builds velk._velk with AddressSanitizer and UndefinedBehaviorSanitizer into
# a fresh virtual environment (.venvs/asan) and runs the whole test suite
# under it. Fails when the build is not instrumented, when a test fails, or
# when either sanitizer reports anything, in the test process or in any
# process the tests start (every report is written to a log file, which
# catches children whose stderr a test swallowed).
#
# Usage: tools/sanitize.sh [pytest args...]
#   VELK_SANITIZE_PYTHON  interpreter version to build for (default 3.11)
# The venv is made by tools/test_venv.sh, which keeps it while its build is
# current.
set -euo pipefail

version="${VELK_SANITIZE_PYTHON:-3.11}"
here="$(cd "$(dirname "$0")/.." && pwd)"
python="$("$here/tools/python_for.sh" "$version")"
venv="$here/.venvs/asan"
started=$(date +%s)

VELK_SANITIZE=1 "$here/tools/test_venv.sh" "$venv" "$python"

extension="$("$venv/bin/python" -c 'import importlib.util; print(importlib.util.find_spec("velk._velk").origin)')"
# (grep reads whole texts here: with pipefail, "ldd | grep -q" fails when
# grep stops early and ldd gets SIGPIPE.)
linked="$(ldd "$extension")"
symbols="$(nm -D "$extension")"
if ! grep -q 'libasan' <<<"$linked"; then
  echo "sanitize: $extension is not linked with AddressSanitizer" >&2
  exit 1
fi
if ! grep -q 'libubsan' <<<"$linked" && ! grep -q '__ubsan_handle' <<<"$symbols"; then
  echo "sanitize: $extension is not instrumented with UndefinedBehaviorSanitizer" >&2
  exit 1
fi

# The interpreter itself is not instrumented, so the ASan runtime must be
# loaded first. libstdc++ is preloaded with it: the interpreter is a C program
# that loads libstdc++ only with the extension, too late for ASan to find the
# real __cxa_throw, and the first C++ exception would then abort the run
# ("CHECK failed ... real___cxa_throw"). libubsan needs no preloading: it is a
# plain dependency of the extension and its handlers work when loaded late.
# PYTHONMALLOC=malloc sends the interpreter's allocations through ASan too.
# Leak detection is off: the interpreter keeps many allocations until exit.
# Stack frames live on ASan's heap-backed fake stacks
# (detect_stack_use_after_return=1): that also catches uses of a returned
# frame's locals, and it keeps the interpreter's way of ending daemon threads
# at exit (pthread_exit, whose unwinding ASan does not follow on the real
# stack) from leaving stale stack poison behind that ASan would then report
# against its own bookkeeping.
preload=""
for library in libasan.so libstdc++.so.6; do
  path="$(gcc -print-file-name="$library")"
  case "$path" in
    /*) preload="$preload${preload:+ }$path" ;;
    *) echo "sanitize: gcc knows no $library" >&2; exit 1 ;;
  esac
done
reports="$(mktemp -d "${TMPDIR:-/tmp}/velk-sanitize.XXXXXX")"
trap 'rm -rf "$reports"' EXIT

status=0
echo "== CPython $version under ASan and UBSan"
(
  cd "$here"
  env \
    LD_PRELOAD="$preload" \
    PYTHONMALLOC=malloc \
    VELK_SANITIZER=1 \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=1:log_path=$reports/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan" \
    "$venv/bin/python" -m pytest -p no:cacheprovider -q --rootdir "$here" "${@:-$here/tests}"
) || status=$?

found=0
for report in "$reports"/*; do
  [ -e "$report" ] || continue
  # A program that is not Python (a browser driver, say) inherits the
  # preload and ASan cannot start inside it: no finding about our code.
  if head -n 1 "$report" | grep -q 'Shadow memory range interleaves with an existing memory mapping'; then
    echo "sanitize: note: ASan could not start in $(grep -m 1 -oP '^\s*0x[0-9a-f]+-0x[0-9a-f]+\s+\K/\S+' "$report" || echo 'a child process') ($(basename "$report")), not counted" >&2
    continue
  fi
  found=1
  echo "== sanitizer report: $(basename "$report")" >&2
  cat "$report" >&2
done

elapsed=$(( $(date +%s) - started ))
echo "sanitize: CPython $version, ${elapsed}s, pytest exit status $status"
if [ "$found" -ne 0 ]; then
  echo "sanitize: the sanitizers reported errors (above)" >&2
  exit 1
fi
exit "$status"
