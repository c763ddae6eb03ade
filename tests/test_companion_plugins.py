"""Plugin descriptions handed to the native core."""

from __future__ import annotations

import inspect
import os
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
    "chosen, expected_types",
    [
        (None, [("start_test", "end_test"), ("start_request", "end_request")]),
        (["pytest"], [("start_test", "end_test")]),
        (["wsgi"], [("start_request", "end_request")]),
        (("wsgi", "pytest"), [("start_test", "end_test"), ("start_request", "end_request")]),
        ([], []),
    ],
    ids=["absent", "pytest", "wsgi", "both-any-order", "none"],
)
def test_config_selects_plugins(chosen, expected_types):
    config = {} if chosen is None else {"plugins": chosen}
    loaded = plugins.load_plugin_data(config)
    assert [(d["call_type"], d["return_type"]) for d in loaded] == expected_types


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


@pytest.mark.parametrize(
    "event, report, call, expected",
    [
        ("call", None, None, {"test_name": "t.py::a[2]", "trace_source": "t.py::a[2]"}),
        ("return", Report("passed"), None, {"test_name": "t.py::a[2]", "outcome": "passed"}),
        ("return", Report("skipped"), None, {"test_name": "t.py::a[2]", "outcome": "skipped"}),
        ("return", Report("skipped", "known bug"), None, {"test_name": "t.py::a[2]", "outcome": "xfailed"}),
        ("return", Report("passed", ""), None, {"test_name": "t.py::a[2]", "outcome": "xpassed"}),
        ("return", Report("failed"), CallInfo(Refused("no\nstock")),
         {"test_name": "t.py::a[2]", "outcome": "failed",
          "exception": {"type": "test_companion_plugins.Refused", "message": "no\nstock"}}),
        ("return", Report("failed"), CallInfo(AssertionError("x" * 2000)),
         {"test_name": "t.py::a[2]", "outcome": "failed",
          "exception": {"type": "AssertionError", "message": "x" * 497 + "..."}}),
        ("return", Report("failed"), None, {"test_name": "t.py::a[2]", "outcome": "failed"}),
        ("return", None, None, {"test_name": "t.py::a[2]"}),  # interrupted: no report
    ],
    ids=["start", "passed", "skipped", "xfailed", "xpassed", "failed", "failed-long-message", "failed-no-callinfo",
         "no-report"],
)
def test_boundary_process_names_the_test_and_its_outcome(event, report, call, expected):
    process = plugins.pytest_test_boundary_plugin()["process"]
    frame = FakeFrame({"item": Item("t.py::a[2]"), "when": "call", "call": call})
    assert process(frame, event, report, {"keep": "all"}) == expected


@pytest.mark.parametrize(
    "when, event, report, keep, matches",
    [
        ("call", "call", None, "all", True),
        ("setup", "call", None, "all", False),
        ("teardown", "return", Report("passed"), "all", False),
        ("call", "return", Report("passed"), "all", True),
        ("call", "call", None, "failed", True),
        ("call", "return", Report("passed"), "failed", False),
        ("call", "return", Report("skipped", "bug"), "failed", False),
        ("call", "return", Report("failed"), "failed", True),
    ],
)
def test_boundary_matches_the_call_phase_and_keeps_what_is_asked(when, event, report, keep, matches):
    description = plugins.pytest_test_boundary_plugin()
    context = description["build_context"]({"keep_tests": keep})
    frame = FakeFrame({"item": Item("t.py::a"), "when": when})
    assert description["call"](frame, event, report, context) is matches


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
    process = plugins.pytest_test_boundary_plugin()["process"]
    assert process(frame, "call", None, {}) == {}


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
