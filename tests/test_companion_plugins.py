"""Plugin descriptions handed to the native core."""

from __future__ import annotations

import inspect
import os
import types
from collections.abc import Iterable

import _pytest.runner
import pytest

from velk import plugins

REQUIRED_STR_KEYS = ("path_fragment", "call_type", "return_type")


class FakeFrame:
    def __init__(self, f_locals):
        self.f_locals = f_locals


class RaisingLocals:
    def __getitem__(self, key):
        raise RuntimeError("locals cannot be read")


class Item:
    def __init__(self, nodeid):
        self.nodeid = nodeid


class RaisingItem:
    @property
    def nodeid(self):
        raise RuntimeError("no node id")


def check_description(description):
    assert isinstance(description, dict)
    assert isinstance(description["co_names"], Iterable)
    assert not isinstance(description["co_names"], str)
    assert description["co_names"] and all(isinstance(name, str) for name in description["co_names"])
    for key in REQUIRED_STR_KEYS:
        assert isinstance(description[key], str), key
    if "subtype" in description:
        assert isinstance(description["subtype"], str)
    if "events" in description:
        assert isinstance(description["events"], list)
        assert set(description["events"]) <= {"call", "return"}
    for key in ("call", "process", "build_context"):
        if key in description:
            assert callable(description[key]), key


def test_default_descriptions_are_well_formed():
    loaded = plugins.load_plugin_data({})
    assert isinstance(loaded, list)
    assert len(loaded) == len(plugins.PLUGIN_NAMES)
    for description in loaded:
        check_description(description)


def test_each_load_gives_fresh_descriptions():
    first = plugins.load_plugin_data({})
    first[0]["co_names"].append("changed")
    assert "changed" not in plugins.load_plugin_data({})[0]["co_names"]


@pytest.mark.parametrize(
    "chosen, expected",
    [
        (None, ["pytest", "wsgi", "asgi"]),
        (["pytest"], ["pytest"]),
        (["wsgi"], ["wsgi"]),
        (("asgi", "wsgi", "pytest"), ["pytest", "wsgi", "asgi"]),
        ([], []),
    ],
    ids=["absent", "pytest", "wsgi", "all-any-order", "none"],
)
def test_config_selects_plugins(chosen, expected):
    config = {} if chosen is None else {"plugins": chosen}
    loaded = plugins.load_plugin_data(config)
    assert [d["subtype"] for d in loaded] == expected


@pytest.mark.parametrize(
    "chosen, error",
    [(["pytest", "nope"], ValueError), ("pytest", TypeError), (5, TypeError)],
    ids=["unknown-name", "single-string", "not-a-list"],
)
def test_bad_plugin_selection(chosen, error):
    with pytest.raises(error):
        plugins.load_plugin_data({"plugins": chosen})


# ---------------------------------------------------------- test boundary


def test_boundary_plugin_watches_the_function_that_runs_each_phase():
    description = plugins.pytest_test_boundary_plugin()
    assert description["co_names"] == ["call_and_report"]
    assert (description["call_type"], description["return_type"]) == ("start_test", "end_test")
    # The installed pytest really runs each phase through that function, in
    # that file, with the item and the phase as locals.
    function = _pytest.runner.call_and_report
    assert function.__code__.co_name == "call_and_report"
    assert {"item", "when"} <= set(inspect.signature(function).parameters)
    assert "call" in function.__code__.co_varnames  # the CallInfo read for a failure's exception
    filename = function.__code__.co_filename.replace(os.sep, "/")
    assert description["path_fragment"] in filename


class Report:
    def __init__(self, outcome, wasxfail=None):
        self.outcome = outcome
        if wasxfail is not None:
            self.wasxfail = wasxfail


class CallInfo:
    def __init__(self, error):
        self.excinfo = type("ExcInfo", (), {"value": error})()


class Refused(Exception):
    pass


def frames_of_interest(phases, keep="all"):
    """Drives the boundary plugin as pytest's ``call_and_report`` does for
    one test, a call and a return per phase (``(when, report, error)``, the
    report None for a phase that pytest's interruption cut short), and
    returns the frames of interest made: ``(type, data)``."""
    description = plugins.pytest_test_boundary_plugin()
    context = description["build_context"]({"keep_tests": keep})
    made = []
    for when, report, error in phases:
        frame = FakeFrame({"item": Item("t.py::a[2]"), "when": when, "call": CallInfo(error) if error else None})
        for event, arg in (("call", None), ("return", report)):
            if description["call"](frame, event, arg, context):
                data = dict(description["process"](frame, event, arg, context))
                default = description["call_type"] if event == "call" else description["return_type"]
                made.append((data.pop("type", default), data))
    return made


START = ("start_test", {"test_name": "t.py::a[2]", "trace_source": "t.py::a[2]"})
SETUP = ("setup", Report("passed"), None)
TEARDOWN = ("teardown", Report("passed"), None)


def end(**data):
    return ("end_test", dict({"test_name": "t.py::a[2]"}, **data))


def raised(kind, message):
    return {"type": kind, "message": message}


@pytest.mark.parametrize(
    "phases, keep, expected",
    [
        ([SETUP, ("call", Report("passed"), None), TEARDOWN], "all", [START, end(outcome="passed")]),
        ([SETUP, ("call", Report("passed"), None), TEARDOWN], "failed", [START]),
        ([SETUP, ("call", Report("skipped"), None), TEARDOWN], "all", [START, end(outcome="skipped")]),
        ([SETUP, ("call", Report("skipped", "bug"), None), TEARDOWN], "failed", [START]),
        ([SETUP, ("call", Report("passed", ""), None), TEARDOWN], "all", [START, end(outcome="xpassed")]),
        ([SETUP, ("call", Report("failed"), Refused("no\nstock")), TEARDOWN], "failed",
         [START, end(outcome="failed", exception=raised("test_companion_plugins.Refused", "no\nstock"))]),
        ([SETUP, ("call", Report("failed"), AssertionError("x" * 2000)), TEARDOWN], "all",
         [START, end(outcome="failed", exception=raised("AssertionError", "x" * 497 + "..."))]),
        ([SETUP, ("call", Report("failed"), None), TEARDOWN], "all", [START, end(outcome="failed")]),
        # A setup that raised: no call phase; the trace starts as the setup ends.
        ([("setup", Report("failed"), Refused("db down")), TEARDOWN], "failed",
         [START, end(outcome="error", phase="setup", exception=raised("test_companion_plugins.Refused", "db down"))]),
        # Skipped by a marker (or xfail(run=False)) in its setup: a trace all the same.
        ([("setup", Report("skipped"), None), TEARDOWN], "all", [START, end(outcome="skipped")]),
        ([("setup", Report("skipped", "bug"), None), TEARDOWN], "all", [START, end(outcome="xfailed")]),
        ([("setup", Report("skipped"), None), TEARDOWN], "failed", [START]),
        # A teardown that raised after the test passed is an error, never a pass.
        ([SETUP, ("call", Report("passed"), None), ("teardown", Report("failed"), KeyError("gone"))], "failed",
         [START, end(outcome="error", phase="teardown", exception=raised("KeyError", "'gone'"))]),
        ([SETUP, ("call", Report("skipped"), None), ("teardown", Report("failed"), KeyError("gone"))], "all",
         [START, end(outcome="error", phase="teardown", exception=raised("KeyError", "'gone'"))]),
        # A failure stays the outcome when the teardown raises as well.
        ([SETUP, ("call", Report("failed"), Refused("no")), ("teardown", Report("failed"), KeyError("gone"))],
         "all", [START, end(outcome="failed", exception=raised("test_companion_plugins.Refused", "no"))]),
        # Interrupted in the call phase: no teardown comes, the trace ends there.
        ([SETUP, ("call", None, None)], "all", [START, end()]),
        ([SETUP, ("call", None, None)], "failed", [START]),
    ],
    ids=["passed", "passed-keep-failed", "skipped", "xfailed-keep-failed", "xpassed", "failed-keep-failed",
         "failed-long-message", "failed-no-callinfo", "setup-error", "setup-skipped", "setup-xfailed",
         "setup-skipped-keep-failed", "teardown-error", "skipped-then-teardown-error", "failed-and-teardown-error", "interrupted",
         "interrupted-keep-failed"],
)
def test_boundaries_of_a_test_and_its_outcome(phases, keep, expected):
    assert frames_of_interest(phases, keep) == expected


def test_tests_that_follow_each_other_have_a_trace_each():
    failing = [("setup", Report("failed"), Refused("db down")), TEARDOWN]
    passing = [SETUP, ("call", Report("passed"), None), TEARDOWN]
    assert frames_of_interest(failing + passing + failing) == [
        START, end(outcome="error", phase="setup", exception=raised("test_companion_plugins.Refused", "db down")),
        START, end(outcome="passed"),
        START, end(outcome="error", phase="setup", exception=raised("test_companion_plugins.Refused", "db down")),
    ]


@pytest.mark.parametrize(
    "frame",
    [
        FakeFrame({}),
        FakeFrame({"item": None}),
        FakeFrame({"item": Item(42)}),
        FakeFrame({"item": RaisingItem()}),
        FakeFrame(RaisingLocals()),
        object(),
    ],
    ids=["no-item", "item-none", "nodeid-not-str", "nodeid-raises", "locals-raise", "no-f_locals"],
)
def test_boundary_process_never_raises(frame):
    description = plugins.pytest_test_boundary_plugin()
    assert description["process"](frame, "call", None, {}) == {}
    for event in ("call", "return"):
        assert description["call"](frame, event, Report("failed"), {"keep": "failed"}) is False


def test_boundary_process_on_a_real_frame():
    import sys

    def call_and_report(item, when):
        return plugins.pytest_test_boundary_plugin()["process"](sys._getframe(), "call", None, {})

    assert call_and_report(Item("t.py::a"), "call") == {"test_name": "t.py::a", "trace_source": "t.py::a"}


# ---------------------------------------------------------------- request


def test_request_plugin_description():
    description = plugins.wsgi_request_plugin()
    assert description["co_names"] == ["_traced_request"]
    assert description["path_fragment"] == "velk/middleware.py"
    assert (description["call_type"], description["return_type"]) == ("start_request", "end_request")


@pytest.mark.parametrize(
    "event, f_locals, expected",
    [
        (
            "call",
            {"environ": {"REQUEST_METHOD": "POST", "PATH_INFO": "/cart", "QUERY_STRING": "token=secret"}},
            {"method": "POST", "path": "/cart"},
        ),
        (
            "call",
            {"environ": {"REQUEST_METHOD": "GET", "SCRIPT_NAME": "/shop", "PATH_INFO": "/cart"}},
            {"method": "GET", "path": "/shop/cart"},
        ),
        ("call", {"environ": {"REQUEST_METHOD": "GET"}}, {"method": "GET"}),
        ("call", {"environ": {"PATH_INFO": 3}}, {}),
        ("call", {"environ": "not a dict"}, {}),
        ("call", {}, {}),
        ("return", {"environ": {"REQUEST_METHOD": "GET"}}, {}),
    ],
    ids=["query-left-out", "script-name", "partial", "non-str-value", "environ-not-dict", "no-environ", "return"],
)
def test_request_process(event, f_locals, expected):
    process = plugins.wsgi_request_plugin()["process"]
    assert process(FakeFrame(f_locals), event, None, {}) == expected


class BoundaryFrame(FakeFrame):
    """The frame of one of the ASGI middleware's boundary methods."""

    def __init__(self, co_name, f_locals):
        super().__init__(f_locals)
        self.f_code = types.SimpleNamespace(co_name=co_name)


@pytest.mark.parametrize(
    "co_name, f_locals, expected",
    [
        (
            "_request_started",
            {"boundary": {"scope_type": "http", "method": "GET", "path": "/cart", "query_string": b"token=x"}},
            {"scope_type": "http", "method": "GET", "path": "/cart"},
        ),
        (
            "_request_ended",
            {"boundary": {"status": 503, "duration_ms": 1.5, "disconnected": True, "close_code": 1000,
                          "exception": {"type": "ValueError", "message": "bad"}}},
            {"type": "end_request", "status": 503, "duration_ms": 1.5, "disconnected": True, "close_code": 1000,
             "exception": {"type": "ValueError", "message": "bad"}},
        ),
        # Values of the wrong type are left out; a bool is no status.
        ("_request_ended", {"boundary": {"status": True, "disconnected": 1, "method": 3}}, {"type": "end_request"}),
        ("_request_started", {"boundary": "not a dict"}, {}),
        ("_request_ended", RaisingLocals(), {"type": "end_request"}),
    ],
    ids=["start", "end", "wrong-types", "boundary-not-dict", "locals-raise"],
)
def test_asgi_boundary_process(co_name, f_locals, expected):
    description = plugins.asgi_request_plugin()
    assert description["co_names"] == ["_request_started", "_request_ended"]
    assert description["events"] == ["call"]
    assert description["process"](BoundaryFrame(co_name, f_locals), "call", None, {}) == expected
