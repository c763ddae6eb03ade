"""pytest plugin: ``pytest --velk`` saves one trace per test.

Installed through the ``pytest11`` entry point, so it is loaded in every
pytest run; without ``--velk`` it only adds its options and does nothing
else. With ``--velk`` the profiler is started when the session starts and
every test (the call phase, between setup and teardown) is saved as its own
trace, named by the test's node id, in ``--velk-db`` (default:
``.velk/db.sqlite3`` below the directory pytest was started in).

The database is checked when the session starts: one that cannot be
written is a usage error, like a bad option, before any test runs. A trace
that could not be saved later (a full disk, say) goes to a file of unsaved
records, and the terminal summary lists each one with its file.
"""

from __future__ import annotations

from typing import Any, List, Optional

import pytest

from . import db as _db
from .profiler import Profiler

__all__ = [
    "pytest_addoption",
    "pytest_sessionstart",
    "pytest_runtest_call",
    "pytest_sessionfinish",
    "pytest_terminal_summary",
    "PROFILER_KEY",
    "VelkHookReplacedWarning",
]

PROFILER_KEY = pytest.StashKey[Optional[Profiler]]()
_REPLACED_HOOK_SEEN_KEY = pytest.StashKey[bool]()
# The database of the session and how many unsaved traces this process had
# noted before the session started.
_SESSION_KEY = pytest.StashKey[Any]()


class VelkHookReplacedWarning(pytest.PytestWarning):
    """Another tool replaced velk's profile hook during the run."""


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


def pytest_sessionstart(session: Any) -> None:
    config = session.config
    if not config.getoption("velk", default=False):
        return
    profiler = Profiler(
        config.getoption("velk_db", default=None),
        source="pytest",
        one_trace_per_test=True,
        threading=bool(config.getoption("velk_threading", default=False)),
        include_frames=list(config.getoption("velk_include", default=[]) or []),
    )
    try:
        _db.check_database(profiler.db_path, profiler.config["sqlite_busy_timeout"])
    except _db.VelkDatabaseError as error:
        raise pytest.UsageError("--velk: {}".format(error.args[0] if error.args else error)) from None
    config.stash[_SESSION_KEY] = (profiler.db_path, len(_db.unsaved_traces()))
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


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_call(item: Any) -> None:
    """Makes sure the hook is in place when the test starts.

    A test (or a fixture) that runs another profiler, cProfile for example,
    replaces the profile function and, when it is done, leaves none: every
    later test would go unrecorded. The hook is put back before each test's
    call, and the first time that was needed a warning says so.
    """
    _ensure_hook(item)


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
    # Each test's trace was saved as the test ended; what is left (session
    # teardown) belongs to no test and is dropped.
    profiler.stop()


def _unsaved_in_session(config: Any) -> List[_db.UnsavedTrace]:
    session = config.stash.get(_SESSION_KEY, None)
    if session is None:
        return []
    database, known_before = session
    return [entry for entry in _db.unsaved_traces()[known_before:] if entry.database == database]


def pytest_terminal_summary(terminalreporter: Any, exitstatus: Any, config: Any) -> None:
    # The save's own line went to the test's captured output, which pytest
    # shows only for failing tests: the summary is where it is seen.
    unsaved = _unsaved_in_session(config)
    if not unsaved:
        return
    terminalreporter.section("velk: traces not saved in the database", sep="-", red=True, bold=True)
    for entry in unsaved:
        terminalreporter.write_line(
            "{} could not be saved in {} ({}); its records are in {}".format(
                entry.trace_id, entry.database, entry.reason, entry.file
            )
        )
    terminalreporter.write_line("load them with: python -m velk import FILE")
