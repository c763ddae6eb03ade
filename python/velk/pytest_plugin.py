"""pytest plugin: ``pytest --velk`` saves one trace per test.

Installed through the ``pytest11`` entry point, so it is loaded in every
pytest run; without ``--velk`` it only adds its options and does nothing
else. With ``--velk`` the profiler is started when the session starts and
every test (its call phase and its teardown; for a setup that raised, from
the end of the setup) is saved as its own trace, named by the test's node
id, in ``--velk-db`` (default: ``.velk/db.sqlite3`` below the directory
pytest was started in). The trace's end record holds the test's outcome
("passed", "failed", "skipped", "xfailed", "xpassed", or "error" with the
phase, "setup" or "teardown", that raised) and, for a failure or an error,
the exception's type and message.

``--velk-keep=failed`` records every test but keeps only the traces of the
tests that failed or had an error: the others are never saved (see
``velk.plugins``), and the parts a long test had already saved are deleted
once it passed, their space given back to the file system.

Each test's trace is saved by velk's writer thread while the next tests run
(see ``velk.db``); the session's end waits until every one is written.

The database is checked when the session starts: one that cannot be
written is a usage error, like a bad option, before any test runs. A trace
that could not be saved later (a full disk, say) goes to a file of unsaved
records, and the terminal summary lists each one with its file.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Tuple

import pytest

from . import db as _db
from .plugins import FAILED_OUTCOMES, outcome_of_phases, phase_outcome
from .profiler import BACKENDS, DEFAULT_MAX_RECORDS, DEFAULT_MAX_TRACE_BYTES, KEEP_TESTS, Profiler
from .utils import escape
from .storage import shown as _shown

__all__ = [
    "pytest_addoption",
    "pytest_sessionstart",
    "pytest_runtest_setup",
    "pytest_runtest_teardown",
    "pytest_runtest_makereport",
    "pytest_sessionfinish",
    "pytest_terminal_summary",
    "PROFILER_KEY",
    "VelkHookReplacedWarning",
    "VelkKeptTraceWarning",
]

PROFILER_KEY = pytest.StashKey[Optional[Profiler]]()
_REPLACED_HOOK_SEEN_KEY = pytest.StashKey[bool]()
# The database of the session and how many unsaved traces this process had
# noted before the session started.
_SESSION_KEY = pytest.StashKey[Any]()
# The ids of the traces of tests that did not fail, with --velk-keep=failed.
_DROPPED_KEY = pytest.StashKey[List[str]]()
# What the profiler left out, read at the end of the session.
_LEFT_OUT_KEY = pytest.StashKey[Dict[str, int]]()
# The outcome of each phase of a test run so far, with --velk-keep=failed.
_PHASES_KEY = pytest.StashKey[Dict[str, Optional[str]]]()


class VelkHookReplacedWarning(pytest.PytestWarning):
    """Another tool replaced velk's profile hook during the run."""


class VelkKeptTraceWarning(pytest.PytestWarning):
    """A trace that --velk-keep=failed leaves out could not be deleted."""


def pytest_addoption(parser: Any) -> None:
    group = parser.getgroup("velk", "call recording")
    group.addoption(
        "--velk",
        action="store_true",
        default=False,
        help="record the calls of every test and save one velk trace per test",
    )
    group.addoption(
        "--velk-db",
        metavar="PATH",
        default=None,
        help="database for the traces (default: .velk/db.sqlite3 in the current directory)",
    )
    group.addoption(
        "--velk-include",
        metavar="FRAGMENT",
        action="append",
        default=[],
        help="with --velk, also record code whose file name contains FRAGMENT "
        "(for example an installed package's site-packages/NAME/); repeatable",
    )
    group.addoption(
        "--velk-threading",
        action="store_true",
        default=False,
        help="with --velk, also record threads that the tests start",
    )
    group.addoption(
        "--velk-keep",
        choices=KEEP_TESTS,
        default="all",
        help="with --velk, keep the traces of all tests (default) or only of those that failed",
    )
    group.addoption(
        "--velk-redact",
        metavar="PART",
        action="append",
        default=[],
        help="with --velk, also redact the values of names that contain PART; repeatable",
    )
    group.addoption(
        "--velk-no-redact",
        action="store_true",
        default=False,
        help="with --velk, record every value, secrets included",
    )
    group.addoption(
        "--velk-backend",
        choices=BACKENDS,
        default="auto",
        help="with --velk, how calls are heard of: monitoring (Python 3.12+), profile, or auto (default)",
    )
    group.addoption(
        "--velk-part-size",
        metavar="BYTES",
        type=int,
        default=None,
        help="with --velk, save a test's records as a part of its trace after this many bytes (0: at its end)",
    )
    group.addoption(
        "--velk-max-value-length",
        metavar="N",
        type=int,
        default=None,
        help="with --velk, cut texts and bytes longer than N (marked with their size)",
    )
    group.addoption(
        "--velk-max-items",
        metavar="N",
        type=int,
        default=None,
        help="with --velk, cut containers of more than N items (marked with their size)",
    )
    group.addoption(
        "--velk-lightweight-repr",
        action="store_true",
        default=False,
        help="with --velk, record values cheaply (type names, lengths, short texts)",
    )
    group.addoption(
        "--velk-call-repr",
        action="store_true",
        default=False,
        help="with --velk, record objects by the program's own repr(), which then runs inside the tests",
    )
    group.addoption(
        "--velk-max-records",
        metavar="N",
        type=int,
        default=DEFAULT_MAX_RECORDS,
        help="with --velk, a test's trace takes at most N records; later calls are counted, not recorded "
        "(default: {:,}; 0: no bound)".format(DEFAULT_MAX_RECORDS),
    )
    group.addoption(
        "--velk-max-trace-bytes",
        metavar="BYTES",
        type=int,
        default=DEFAULT_MAX_TRACE_BYTES,
        help="with --velk, a test's trace takes at most BYTES of records (default: {} MiB; 0: no bound)".format(
            DEFAULT_MAX_TRACE_BYTES >> 20
        ),
    )
    group.addoption(
        "--velk-keep-last",
        action="store_true",
        default=False,
        help="with --velk, past a test's budget keep its last records and drop the oldest",
    )
    group.addoption(
        "--velk-keep-outside-tests",
        action="store_true",
        default=False,
        help="with --velk, also save what runs outside any test (collection, between tests) as a trace of its own",
    )


def _redaction(config: Any) -> Any:
    extra = list(config.getoption("velk_redact", default=[]) or [])
    if config.getoption("velk_no_redact", default=False):
        if extra:
            raise pytest.UsageError("--velk-redact and --velk-no-redact cannot be given together")
        return False
    return extra if extra else True


def _profiler(config: Any) -> Profiler:
    options = {}
    part_size = config.getoption("velk_part_size", default=None)
    if part_size is not None:
        options["part_size"] = part_size
    try:
        return Profiler(
            config.getoption("velk_db", default=None),
            source="pytest",
            one_trace_per_test=True,
            keep_tests=config.getoption("velk_keep", default="all"),
            threading=bool(config.getoption("velk_threading", default=False)),
            include_frames=list(config.getoption("velk_include", default=[]) or []),
            max_value_length=config.getoption("velk_max_value_length", default=None),
            max_items=config.getoption("velk_max_items", default=None),
            lightweight_repr=bool(config.getoption("velk_lightweight_repr", default=False)),
            call_repr=bool(config.getoption("velk_call_repr", default=False)),
            max_records=config.getoption("velk_max_records", default=DEFAULT_MAX_RECORDS),
            max_trace_bytes=config.getoption("velk_max_trace_bytes", default=DEFAULT_MAX_TRACE_BYTES),
            keep="last" if config.getoption("velk_keep_last", default=False) else "first",
            keep_outside_tests=bool(config.getoption("velk_keep_outside_tests", default=False)),
            redact=_redaction(config),
            backend=config.getoption("velk_backend", default="auto"),
            **options,
        )
    except (TypeError, ValueError) as error:
        raise pytest.UsageError("--velk: {}".format(error)) from None


def pytest_sessionstart(session: Any) -> None:
    config = session.config
    if not config.getoption("velk", default=False):
        return
    profiler = _profiler(config)
    try:
        _db.check_database(profiler.db_path, profiler.config["sqlite_busy_timeout"])
    except _db.VelkDatabaseError as error:
        raise pytest.UsageError("--velk: {}".format(error.args[0] if error.args else error)) from None
    config.stash[_SESSION_KEY] = (profiler.db_path, len(_db.unsaved_traces()), len(_db.lost_traces()))
    config.stash[_DROPPED_KEY] = []
    profiler.start()
    config.stash[PROFILER_KEY] = profiler


def _ensure_hook(item: Any) -> None:
    config = item.config
    profiler = config.stash.get(PROFILER_KEY, None)
    if profiler is None or profiler.ensure_installed():
        return
    if not config.stash.get(_REPLACED_HOOK_SEEN_KEY, False):
        config.stash[_REPLACED_HOOK_SEEN_KEY] = True
        item.warn(
            VelkHookReplacedWarning(
                "another tool replaced velk's profile hook before this test; velk put its hook "
                "back for this test and every later one"
            )
        )


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_setup(item: Any) -> Any:
    """Makes sure the hook is in place when the test starts.

    A test (or a fixture) that runs another profiler, cProfile for example,
    replaces the profile function and, when it is done, leaves none: every
    later test would go unrecorded. The hook is put back once the test's
    setup is done, before pytest starts its call phase (whose start is the
    start of the test's trace; for a setup that raised, the trace starts
    right after this), and the first time that was needed a warning says so.
    """
    yield
    _ensure_hook(item)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item: Any) -> Any:
    """Puts the hook back once the teardown is done, so that the end of the
    test's trace, right after it, is seen."""
    yield
    _ensure_hook(item)


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_makereport(item: Any, call: Any) -> Any:
    """With ``--velk-keep=failed``: notes the trace of a test that neither
    failed nor had an error once its teardown is reported, and deletes what
    earlier such tests had saved already (parts saved while they ran; the
    rest of their records is never saved).

    The outermost wrapper, so that the report it reads is final (an
    expected failure is no failure)."""
    made = yield
    config = item.config
    profiler = config.stash.get(PROFILER_KEY, None)
    if profiler is None or profiler.config.get("keep_tests") != "failed":
        return
    when = getattr(call, "when", None)
    try:
        outcome = phase_outcome(made.get_result())
    except BaseException:
        outcome = "failed"
    phases = item.stash.setdefault(_PHASES_KEY, {})
    phases[when] = outcome
    if when != "teardown":
        return
    dropped = config.stash[_DROPPED_KEY]
    # This test's trace is the newest: the earlier ones are complete.
    _delete_stored(profiler, dropped)
    if "call" not in phases and phases.get("setup") != "failed":
        return  # never started (skipped in its setup): no trace of its own
    verdict, _ = outcome_of_phases(phases.get("setup"), phases.get("call"), outcome)
    if verdict not in FAILED_OUTCOMES:
        dropped.append(profiler.current_trace_id)


@pytest.hookimpl(hookwrapper=True)
def pytest_pyfunc_call(pyfuncitem: Any) -> Any:
    """Puts the hook back as soon as the test function returns, so that the
    end of a test that ran another profiler is seen and its trace saved."""
    yield
    _ensure_hook(pyfuncitem)


def pytest_sessionfinish(session: Any, exitstatus: Any) -> None:
    config = session.config
    profiler = config.stash.get(PROFILER_KEY, None)
    if profiler is None:
        return
    config.stash[PROFILER_KEY] = None
    # Each test's trace was queued as the test ended, and stop() returns
    # once the queue is written; what ran outside the tests is dropped,
    # unless it was asked for.
    profiler.stop()
    if profiler.config.get("keep_outside_tests"):
        profiler.save()
    config.stash[_LEFT_OUT_KEY] = dict(getattr(profiler.native_profiler, "left_out", {}) or {})
    _delete_stored(profiler, config.stash.get(_DROPPED_KEY, []))


def _delete_stored(profiler: Profiler, trace_ids: List[str]) -> None:
    while trace_ids:
        trace_id = trace_ids.pop()
        try:
            _delete_trace(profiler.db_path, trace_id, profiler.config["sqlite_busy_timeout"])
        except Exception as error:
            import warnings

            warnings.warn(
                VelkKeptTraceWarning(
                    escape(
                        "the parts already saved of the passed test's trace {} could not be deleted from {}: {}".format(
                            trace_id, _shown(profiler.db_path), error
                        )
                    )
                )
            )


def _delete_trace(location: str, trace_id: str, timeout: float) -> None:
    """Deletes a trace, whatever of it is stored (nothing, usually), and
    gives its space back."""
    _db.delete_trace(location, trace_id, timeout)


def _unsaved_in_session(config: Any) -> Tuple[List[_db.UnsavedTrace], List[_db.LostTrace]]:
    session = config.stash.get(_SESSION_KEY, None)
    if session is None:
        return [], []
    database, unsaved_before, lost_before = session
    return (
        [entry for entry in _db.unsaved_traces()[unsaved_before:] if entry.database == database],
        [entry for entry in _db.lost_traces()[lost_before:] if entry.database == database],
    )


def _left_out_lines(config: Any) -> List[str]:
    left_out = config.stash.get(_LEFT_OUT_KEY, None) or {}
    lines = []
    if left_out.get("traces_cut"):
        lines.append(
            "{:,} test trace(s) reached their budget and were cut (--velk-max-records, --velk-max-trace-bytes)".format(
                left_out["traces_cut"]
            )
        )
    if left_out.get("outside_tests"):
        lines.append(
            "{:,} records made outside any test (collection, between tests) were not saved "
            "(--velk-keep-outside-tests saves them)".format(left_out["outside_tests"])
        )
    if left_out.get("leaked_thread_records"):
        lines.append(
            "{:,} records of threads that outlived their test were not saved".format(left_out["leaked_thread_records"])
        )
    return lines


def pytest_terminal_summary(terminalreporter: Any, exitstatus: Any, config: Any) -> None:
    lines = _left_out_lines(config)
    if lines:
        terminalreporter.section("velk", sep="-")
        for line in lines:
            terminalreporter.write_line(line)
    # The save's own line went to the test's captured output, which pytest
    # shows only for failing tests: the summary is where it is seen.
    unsaved, lost = _unsaved_in_session(config)
    if not unsaved and not lost:
        return
    terminalreporter.section("velk: traces not saved in the database", sep="-", red=True, bold=True)
    for entry in unsaved:
        terminalreporter.write_line(
            escape(
                "{} could not be saved in {} ({}); its records are in {}".format(
                    entry.trace_id, _shown(entry.database), entry.reason, _shown(entry.file)
                )
            )
        )
    for lost_entry in lost:
        terminalreporter.write_line(
            "{} could not be saved in {} and no file could be written for its records ({}): they are lost".format(
                lost_entry.trace_id, _shown(lost_entry.database), lost_entry.reason
            )
        )
    if unsaved:
        terminalreporter.write_line("load them with: python -m velk import FILE")
