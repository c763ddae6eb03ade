"""pytest plugin: ``pytest --velk`` saves one trace per test.

Installed through the ``pytest11`` entry point, so it is loaded in every
pytest run; without ``--velk`` it only adds its options and does nothing
else. With ``--velk`` the profiler is started when the session starts and
every test (the call phase, between setup and teardown) is saved as its own
trace, named by the test's node id, in ``--velk-db`` (default:
``.velk/db.sqlite3`` below the directory pytest was started in).
"""

from __future__ import annotations

from typing import Any, Optional

import pytest

from .profiler import Profiler

__all__ = ["pytest_addoption", "pytest_sessionstart", "pytest_sessionfinish", "PROFILER_KEY"]

PROFILER_KEY = pytest.StashKey[Optional[Profiler]]()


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
    profiler.start()
    config.stash[PROFILER_KEY] = profiler


def pytest_sessionfinish(session: Any, exitstatus: Any) -> None:
    config = session.config
    profiler = config.stash.get(PROFILER_KEY, None)
    if profiler is None:
        return
    config.stash[PROFILER_KEY] = None
    # Each test's trace was saved as the test ended; what is left (session
    # teardown) belongs to no test and is dropped.
    profiler.stop()
