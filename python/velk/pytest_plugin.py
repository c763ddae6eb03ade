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

__all__ = [
    "pytest_addoption",
    "pytest_sessionstart",
    "pytest_runtest_call",
    "pytest_sessionfinish",
    "PROFILER_KEY",
    "VelkHookReplacedWarning",
]

PROFILER_KEY = pytest.StashKey[Optional[Profiler]]()
_REPLACED_HOOK_SEEN_KEY = pytest.StashKey[bool]()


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
