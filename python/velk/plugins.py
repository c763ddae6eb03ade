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
recording into one trace per test when the profiler asks for it.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, List

__all__ = [
    "PLUGIN_NAMES",
    "load_plugin_data",
    "selected_plugin_names",
    "pytest_test_boundary_plugin",
    "wsgi_request_plugin",
]

PluginDescription = Dict[str, Any]


def _frame_local(frame: Any, name: str) -> Any:
    """The local ``name`` of ``frame``, or None when it cannot be read."""
    try:
        return frame.f_locals[name]
    except Exception:
        return None


def _pytest_item_name(frame: Any, event: str, arg: Any, context: Dict[str, Any]) -> Dict[str, Any]:
    """Adds the test's node id (``path::name[params]``) as "test_name"."""
    item = _frame_local(frame, "item")
    try:
        nodeid = getattr(item, "nodeid", None)
    except Exception:
        nodeid = None
    if isinstance(nodeid, str):
        return {"test_name": nodeid}
    return {}


def pytest_test_boundary_plugin() -> PluginDescription:
    """Start and end of each test that pytest runs.

    pytest runs the body of every test inside ``pytest_runtest_call(item)``
    of ``_pytest/runner.py`` (setup and teardown happen in their own hooks),
    so the call of that function starts the test and its return ends it.
    """
    return {
        "co_names": ["pytest_runtest_call"],
        "path_fragment": "_pytest/runner.py",
        "call_type": "start_test",
        "return_type": "end_test",
        "subtype": "pytest",
        "events": ["call", "return"],
        "process": _pytest_item_name,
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


_PLUGINS: Dict[str, Callable[[], PluginDescription]] = {
    "pytest": pytest_test_boundary_plugin,
    "wsgi": wsgi_request_plugin,
}

PLUGIN_NAMES = tuple(_PLUGINS)


def selected_plugin_names(config: Dict[str, Any]) -> List[str]:
    """The names of the plugins that ``config`` enables, in registry order."""
    chosen = config.get("plugins")
    if chosen is None:
        return list(PLUGIN_NAMES)
    if isinstance(chosen, (str, bytes)) or not isinstance(chosen, (list, tuple)):
        raise TypeError(
            "config['plugins'] must be a list of plugin names, not {}".format(type(chosen).__name__)
        )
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
