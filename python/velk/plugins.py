"""Plugin descriptions: how velk recognises the frames of particular libraries.

The native core calls ``load_plugin_data(config)`` once per registered
profiler and compiles the returned descriptions. A description is a dict:

``"co_names"`` (iterable of str)
    the code names (``co_name``) of the functions the plugin watches;
``"path_fragment"`` (str)
    text that the function's file name must contain;
``"call_type"`` / ``"return_type"`` (str)
    the ``"type"`` of the frame of interest made when such a function is
    called / returns;
``"subtype"`` (str, optional)
    copied into every frame of interest of the plugin;
``"call"`` (optional)
    ``call(frame, event, arg, context) -> bool``, an extra match test;
``"process"`` (optional)
    ``process(frame, event, arg, context) -> dict``, extra keys merged into
    the frame of interest;
``"events"`` (list of str, optional)
    the events (``"call"``, ``"return"``) for which frames of interest are
    made; every event when absent;
``"build_context"`` (optional)
    ``build_context(config) -> dict``, called once at registration; the dict
    is passed to ``call`` and ``process`` as ``context``.

The callables run inside the profile hook, where a raised exception only
costs the frame of interest; still, the ones here never raise.

Configuration: ``config.get("plugins")`` picks the plugins by name (see
``PLUGIN_NAMES``). Absent or None enables every plugin; a list (or tuple)
of names enables those, in the order of ``PLUGIN_NAMES``; an empty list
enables none. A name that is not known raises ``ValueError``.

Frames of interest of the type ``"start_test"`` and ``"end_test"`` cut the
recording into one trace per test when the profiler asks for it (a
``process`` may set the ``"type"`` of a record: the test boundary starts a
trace at a return, that of a setup that ended the test). With
``config["keep_tests"] == "failed"`` only a test that failed or had an
error gets its ``"end_test"``: the records of any other test are dropped by
the native core when the next test starts, and never saved.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, List, Optional, Tuple

__all__ = [
    "PLUGIN_NAMES",
    "TEST_OUTCOMES",
    "FAILED_OUTCOMES",
    "SETUP_OUTCOMES",
    "has_trace",
    "phase_outcome",
    "outcome_of_phases",
    "load_plugin_data",
    "selected_plugin_names",
    "pytest_test_boundary_plugin",
    "wsgi_request_plugin",
    "asgi_request_plugin",
]

PluginDescription = Dict[str, Any]


def _frame_local(frame: Any, name: str) -> Any:
    """The local ``name`` of ``frame``, or None when it cannot be read."""
    try:
        return frame.f_locals[name]
    except Exception:
        return None


# The message of a failed test's exception is cut to this many characters.
TEST_MESSAGE_LIMIT = 500


def phase_outcome(report: Any) -> Optional[str]:
    """ "passed", "failed", "skipped", "xfailed" or "xpassed" for the report
    of a phase, None when there is none (pytest was interrupted)."""
    try:
        outcome = getattr(report, "outcome", None)
        if not isinstance(outcome, str):
            return None
        if hasattr(report, "wasxfail"):
            if outcome == "skipped":
                return "xfailed"
            if outcome == "passed":
                return "xpassed"
        return outcome
    except Exception:
        return None


#: What the pytest plugin stores as the "outcome" of a test's end record.
TEST_OUTCOMES = ("passed", "failed", "skipped", "xfailed", "xpassed", "error")

#: The outcomes of a test that ``keep_tests="failed"`` keeps.
FAILED_OUTCOMES = ("failed", "error")


def outcome_of_phases(
    setup: Optional[str], call: Optional[str], teardown: Optional[str]
) -> Tuple[Optional[str], Optional[str]]:
    """The outcome of a test from those of its phases (None for a phase that
    did not run or has no report), and the phase that made it an "error":
    a setup or a teardown that raised, unless the test itself failed."""
    if setup == "failed":
        return "error", "setup"
    if call == "failed":
        return "failed", None
    if teardown == "failed":
        return "error", "teardown"
    if call is None and setup in SETUP_OUTCOMES:
        return setup, None  # skipped (or an expected failure not run) by a marker, in its setup
    return call, None


#: The outcomes of a setup that ends a test there, with a trace of its own:
#: a fixture that raised ("failed", the test is an error), a skip marker or
#: ``pytest.skip`` in a fixture ("skipped"), ``xfail(run=False)`` ("xfailed").
SETUP_OUTCOMES = ("failed", "skipped", "xfailed")


def has_trace(setup: Optional[str], ran: bool) -> bool:
    """Whether a test whose setup had the outcome ``setup`` has a trace of
    its own: one that ran (``ran``: its call phase started), or whose setup
    ended it."""
    return ran or setup in SETUP_OUTCOMES


def _test_exception(frame: Any) -> Optional[Dict[str, Optional[str]]]:
    """The type and message of the exception that failed a phase, read
    from the ``call`` (pytest's CallInfo) of the frame."""
    try:
        excinfo = getattr(_frame_local(frame, "call"), "excinfo", None)
        error = getattr(excinfo, "value", None)
        if not isinstance(error, BaseException):
            return None
        from .serialize import type_name

        try:
            message: Optional[str] = str(error)
        except Exception:
            message = None
        if message is not None and len(message) > TEST_MESSAGE_LIMIT:
            message = message[: TEST_MESSAGE_LIMIT - 3] + "..."
        return {"type": type_name(error), "message": message}
    except Exception:
        return None


def _is_test_boundary(frame: Any, event: str, arg: Any, context: Dict[str, Any]) -> bool:
    """Whether this call or return of ``call_and_report`` starts or ends a
    test's trace; notes each phase's outcome in ``context`` meanwhile.

    A test's trace starts where its call phase starts, or, when its setup
    ended it (a fixture raised, a marker skipped it: there is no call
    phase), where the setup ends; it ends
    where its teardown ends, so that a teardown that raises is part of its
    outcome. With ``keep == "failed"`` in the context, only a test that
    failed or had an error ends as one (the others are dropped). A call
    phase that pytest's interruption cut short ends the trace at once."""
    try:
        when = _frame_local(frame, "when")
        if event == "call":
            if when == "setup":
                context["test"] = {}
            elif when == "call":
                context.setdefault("test", {})["started"] = True
            return bool(when == "call")
        test = context.setdefault("test", {})
        outcome = phase_outcome(arg)
        if when in ("setup", "call"):
            test[when] = outcome
            if outcome == "failed":
                test[when + "_exception"] = _test_exception(frame)
            if when == "setup":
                test["started"] = has_trace(outcome, False)
                return bool(test["started"])
            if outcome is not None:
                return False
            test["started"] = False  # interrupted: the teardown will not come
            return bool(context.get("keep") != "failed")
        if when != "teardown" or not test.get("started"):
            return False
        verdict, phase = outcome_of_phases(test.get("setup"), test.get("call"), outcome)
        exception = test.get("call_exception") if verdict == "failed" else None
        if phase is not None:
            exception = test.get("setup_exception") if phase == "setup" else _test_exception(frame)
        test.update(verdict=verdict, phase=phase, exception=exception, started=False)
        return bool(context.get("keep") != "failed" or verdict in FAILED_OUTCOMES)
    except Exception:
        return False


def _pytest_test_data(frame: Any, event: str, arg: Any, context: Dict[str, Any]) -> Dict[str, Any]:
    """The start record gets the test's node id (``path::name[params]``) as
    "test_name" and as "trace_source" (the source of the trace the native
    core starts); the end record gets "test_name", the test's "outcome",
    for a failure or an error the "exception" (type and message), and for an
    error the "phase" ("setup" or "teardown") that raised."""
    item = _frame_local(frame, "item")
    try:
        nodeid = getattr(item, "nodeid", None)
    except Exception:
        nodeid = None
    data: Dict[str, Any] = {}
    if isinstance(nodeid, str):
        data["test_name"] = nodeid
    when = _frame_local(frame, "when")
    if event == "call" or when == "setup":
        if event != "call":
            data["type"] = "start_test"  # a setup that ended the test: its trace starts as it ends
        if isinstance(nodeid, str):
            data["trace_source"] = nodeid
        return data
    test = context.get("test", {}) if when == "teardown" else {}
    outcome = test.get("verdict")
    if outcome is not None:
        data["outcome"] = outcome
    if test.get("phase") is not None:
        data["phase"] = test["phase"]
    if outcome in FAILED_OUTCOMES and test.get("exception") is not None:
        data["exception"] = test["exception"]
    return data


def _pytest_context(config: Dict[str, Any]) -> Dict[str, Any]:
    return {"keep": config.get("keep_tests", "all")}


def pytest_test_boundary_plugin() -> PluginDescription:
    """Start and end of each test that pytest runs.

    pytest runs each phase of a test (setup, call, teardown) through
    ``call_and_report(item, when, ...)`` of ``_pytest/runner.py``, which
    returns the phase's report. The call of that function for the call
    phase starts the test's trace (the return of a setup that ended the test starts
    it when there is no call phase), and the return for the teardown ends
    it, with the test's outcome.
    """
    return {
        "co_names": ["call_and_report"],
        "path_fragment": "_pytest/runner.py",
        "call_type": "start_test",
        "return_type": "end_test",
        "subtype": "pytest",
        "events": ["call", "return"],
        "call": _is_test_boundary,
        "process": _pytest_test_data,
        "build_context": _pytest_context,
    }


def _wsgi_request_data(frame: Any, event: str, arg: Any, context: Dict[str, Any]) -> Dict[str, Any]:
    """Adds the method and path of the request on its start.

    The query string and the headers are left out: they may carry tokens
    and cookies, which a trace must not store.
    """
    if event != "call":
        return {}
    environ = _frame_local(frame, "environ")
    if not isinstance(environ, dict):
        return {}
    data: Dict[str, Any] = {}
    method = environ.get("REQUEST_METHOD")
    if isinstance(method, str):
        data["method"] = method
    script_name = environ.get("SCRIPT_NAME", "")
    path_info = environ.get("PATH_INFO", "")
    if isinstance(script_name, str) and isinstance(path_info, str) and (script_name or path_info):
        data["path"] = script_name + path_info
    return data


def wsgi_request_plugin() -> PluginDescription:
    """Start and end of each request seen by velk's WSGI middleware.

    The middleware handles every request in its method
    ``_traced_request(self, environ, start_response)``.
    """
    return {
        "co_names": ["_traced_request"],
        "path_fragment": "velk/middleware.py",
        "call_type": "start_request",
        "return_type": "end_request",
        "subtype": "wsgi",
        "events": ["call", "return"],
        "process": _wsgi_request_data,
    }


# What the ASGI middleware's boundaries may put into a record, by type.
_ASGI_BOUNDARY_KEYS: Dict[str, Tuple[type, ...]] = {
    "scope_type": (str,),
    "method": (str,),
    "path": (str,),
    "status": (int,),
    "duration_ms": (float, int),
    "disconnected": (bool,),
    "close_code": (int,),
    "exception": (dict,),
}


def _asgi_request_data(frame: Any, event: str, arg: Any, context: Dict[str, Any]) -> Dict[str, Any]:
    """The record of a boundary of an ASGI request, from the ``boundary``
    dict the middleware passes to it: on the start, the scope's type
    ("http" or "websocket"), the method and the path (never the query
    string or a header); on the end, the response's status, the duration
    in milliseconds, whether the client went away before the response was
    complete, a WebSocket's close code and the exception that the
    application raised."""
    boundary = _frame_local(frame, "boundary")
    data: Dict[str, Any] = {}
    try:
        if getattr(frame.f_code, "co_name", None) == "_request_ended":
            data["type"] = "end_request"
        if isinstance(boundary, dict):
            for key, kinds in _ASGI_BOUNDARY_KEYS.items():
                value = boundary.get(key)
                if isinstance(value, kinds) and (key == "disconnected" or not isinstance(value, bool)):
                    data[key] = value
    except Exception:
        return data
    return data


def asgi_request_plugin() -> PluginDescription:
    """Start and end of each request (or WebSocket connection) seen by
    velk's ASGI middleware.

    The middleware calls ``_request_started(self, boundary)`` once it
    records the request and ``_request_ended(self, boundary)`` before it
    stops: plain functions, because a coroutine's frame would be "called"
    again at every resumption.
    """
    return {
        "co_names": ["_request_started", "_request_ended"],
        "path_fragment": "velk/asgi.py",
        "call_type": "start_request",
        "return_type": "end_request",
        "subtype": "asgi",
        "events": ["call"],
        "process": _asgi_request_data,
    }


_PLUGINS: Dict[str, Callable[[], PluginDescription]] = {
    "pytest": pytest_test_boundary_plugin,
    "wsgi": wsgi_request_plugin,
    "asgi": asgi_request_plugin,
}

PLUGIN_NAMES = tuple(_PLUGINS)


def selected_plugin_names(config: Dict[str, Any]) -> List[str]:
    """The names of the plugins that ``config`` enables, in registry order."""
    chosen = config.get("plugins")
    if chosen is None:
        return list(PLUGIN_NAMES)
    if isinstance(chosen, (str, bytes)) or not isinstance(chosen, (list, tuple)):
        raise TypeError("config['plugins'] must be a list of plugin names, not {}".format(type(chosen).__name__))
    unknown = [name for name in chosen if name not in _PLUGINS]
    if unknown:
        raise ValueError(
            "unknown velk plugin(s) {}; known plugins: {}".format(
                ", ".join(repr(name) for name in unknown), ", ".join(PLUGIN_NAMES)
            )
        )
    return [name for name in PLUGIN_NAMES if name in chosen]


def load_plugin_data(config: Dict[str, Any]) -> List[PluginDescription]:
    """Fresh plugin descriptions for the plugins that ``config`` enables."""
    return [_PLUGINS[name]() for name in selected_plugin_names(config)]
