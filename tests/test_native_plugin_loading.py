"""Plugin loading: the descriptions returned by velk.plugins.load_plugin_data.

Descriptions are read once, when the profiler is registered. Malformed ones
fail the registration; accepted ones are observed through the frames of
interest they make for a function compiled under a matching file name.
"""
from __future__ import annotations

import sys

import msgpack
import pytest

from native_support import interest, run_and_build

SHOP_FILE = "/srv/shop/orders/views.py"


@pytest.fixture(autouse=True)
def serializer_double(install_module):
    install_module(
        "velk.serialize",
        dump_msgpack=lambda value: msgpack.packb(value, default=repr),
        dump_msgpack_lightweight_repr=lambda value: msgpack.packb(value, default=repr),
    )


def compile_function(name, filename=SHOP_FILE):
    namespace = {"__name__": "m"}
    source = "def {}(x):\n    return x\n".format(name)
    exec(compile(source, filename, "exec"), namespace)
    return namespace[name]


def description(**changes):
    """A valid description for the code name "f"; None removes a key."""
    data = {"co_names": ["f"], "path_fragment": "shop/", "call_type": "shop_call", "return_type": "shop_return"}
    for key, value in changes.items():
        if value is None:
            data.pop(key, None)
        else:
            data[key] = value
    return data


def register(velk_native, companion, install_module, descriptions, config=None):
    install_module("velk.plugins", load_plugin_data=lambda config: descriptions)
    profiler = companion({} if config is None else config)
    velk_native.register_profiler(profiler)
    return profiler


class ContextError(Exception):
    pass


def raising_context(config):
    raise ContextError("no context today")


def failing_names():
    yield "f"
    raise ContextError("names ran out")


class StrictKey(str):
    """A key equal by hash to "build_context" whose comparison raises."""

    def __hash__(self):
        return hash("build_context")

    def __eq__(self, other):
        raise ContextError("cannot compare")


@pytest.mark.parametrize(
    "descriptions, error_type, message",
    [
        ([5], TypeError, "'int' object cannot be converted to 'dict'"),
        ([[("co_names", ["f"])]], TypeError, "'list' object cannot be converted to 'dict'"),
        ([description(), "f"], TypeError, "'str' object cannot be converted to 'dict'"),
        ([description(co_names=None)], KeyError, "'co_names'"),
        ([description(path_fragment=None)], KeyError, "'path_fragment'"),
        ([description(call_type=None)], KeyError, "'call_type'"),
        ([description(return_type=None)], KeyError, "'return_type'"),
        ([description(path_fragment=None, call_type=None)], KeyError, "'path_fragment'"),
        ([description(call_type=None, return_type=None)], KeyError, "'call_type'"),
        ([description(co_names=[3])], TypeError, "'int' object cannot be converted to 'str'"),
        ([description(co_names=["f", b"g"])], TypeError, "'bytes' object cannot be converted to 'str'"),
        ([description(path_fragment=3)], TypeError, "'int' object cannot be converted to 'str'"),
        ([description(path_fragment=b"shop/")], TypeError, "'bytes' object cannot be converted to 'str'"),
        ([dict(description(), call_type=None)], TypeError, "'NoneType' object cannot be converted to 'str'"),
        ([dict(description(), return_type=1.5)], TypeError, "'float' object cannot be converted to 'str'"),
        ([dict(description(), subtype=None)], TypeError, "'NoneType' object cannot be converted to 'str'"),
        ([description(subtype=7)], TypeError, "'int' object cannot be converted to 'str'"),
        ([description(events="call")], TypeError, "expected a list of strings, got a single 'str'"),
        ([description(events=5)], TypeError, "'int' object cannot be converted to 'Sequence'"),
        ([description(events={"call"})], TypeError, "'set' object cannot be converted to 'Sequence'"),
        ([description(events=["call", 1])], TypeError, "'int' object cannot be converted to 'str'"),
        ([description(build_context=lambda config: [])], TypeError, "'list' object cannot be converted to 'dict'"),
        ([description(build_context=lambda config: None)], TypeError,
         "'NoneType' object cannot be converted to 'dict'"),
        ([dict(description(), co_names=None)], TypeError, "'NoneType' object is not iterable"),
        ([description(co_names=5)], TypeError, "'int' object is not iterable"),
        ([description(), description(path_fragment=None)], KeyError, "'path_fragment'"),
    ],
    ids=[
        "element-int",
        "element-list-of-pairs",
        "second-element-str",
        "missing-co_names",
        "missing-path_fragment",
        "missing-call_type",
        "missing-return_type",
        "path_fragment-read-before-call_type",
        "call_type-read-before-return_type",
        "code-name-int",
        "code-name-bytes",
        "path_fragment-int",
        "path_fragment-bytes",
        "call_type-none",
        "return_type-float",
        "subtype-none",
        "subtype-int",
        "events-str",
        "events-int",
        "events-set",
        "events-element-int",
        "context-list",
        "context-none",
        "co_names-none",
        "co_names-int",
        "second-description-fails",
    ],
)
def test_malformed_descriptions_fail_registration(
    velk_native, companion, install_module, descriptions, error_type, message
):
    install_module("velk.plugins", load_plugin_data=lambda config: descriptions)
    profiler = companion({})
    with pytest.raises(error_type) as raised:
        velk_native.register_profiler(profiler)
    assert type(raised.value) is error_type
    assert str(raised.value) == message
    assert not hasattr(profiler, "native_profiler")


@pytest.mark.parametrize(
    "make_changes, message",
    [
        (lambda: {"build_context": raising_context}, "no context today"),
        (lambda: {"co_names": failing_names()}, "names ran out"),
    ],
    ids=["build_context-raises", "co_names-iteration-raises"],
)
def test_exceptions_of_companion_code_pass_unchanged(
    velk_native, companion, install_module, make_changes, message
):
    install_module("velk.plugins", load_plugin_data=lambda config: [description(**make_changes())])
    with pytest.raises(ContextError) as raised:
        velk_native.register_profiler(companion({}))
    assert type(raised.value) is ContextError
    assert raised.value.args == (message,)


def test_build_context_exception_is_the_same_object(velk_native, companion, install_module):
    error = ContextError("the one")

    def build_context(config):
        raise error

    install_module("velk.plugins", load_plugin_data=lambda config: [description(build_context=build_context)])
    with pytest.raises(ContextError) as raised:
        velk_native.register_profiler(companion({}))
    assert raised.value is error


def missing_function_module(install_module, monkeypatch):
    install_module("velk.plugins")


def raising_function_module(install_module, monkeypatch):
    def load_plugin_data(config):
        raise ValueError("unknown plugin name")

    install_module("velk.plugins", load_plugin_data=load_plugin_data)


def tuple_result_module(install_module, monkeypatch):
    install_module("velk.plugins", load_plugin_data=lambda config: (description(),))


def not_importable_module(install_module, monkeypatch):
    monkeypatch.setitem(sys.modules, "velk.plugins", None)


def descriptions_with_raising_key(install_module, monkeypatch):
    data = description()
    data[StrictKey("build_context")] = None
    install_module("velk.plugins", load_plugin_data=lambda config: [data])


@pytest.mark.parametrize(
    "prepare, message",
    [
        (not_importable_module, "velk.plugins should always be importable"),
        (missing_function_module, "load_plugin_data should exist"),
        (raising_function_module, "load_plugin_data should be callable"),
        (tuple_result_module, "load_plugin_data should return a list"),
        (descriptions_with_raising_key, "a string is always a valid dict key"),
    ],
    ids=["not-importable", "no-function", "function-raises", "tuple-result", "key-lookup-raises"],
)
def test_broken_companion_is_an_internal_error(
    velk_native, companion, install_module, monkeypatch, prepare, message
):
    prepare(install_module, monkeypatch)
    profiler = companion({})
    with pytest.raises(BaseException) as raised:
        velk_native.register_profiler(profiler)
    error_type = type(raised.value)
    assert error_type.__name__ == "VelkInternalError"
    assert error_type.__bases__ == (BaseException,)
    assert not isinstance(raised.value, Exception)
    assert str(raised.value).startswith(message)
    assert not hasattr(profiler, "native_profiler")


# ---------------------------------------------------------------------------
# Accepted descriptions


def test_load_plugin_data_receives_the_config_object(velk_native, companion, install_module):
    seen = []
    config = {"plugins": ["tests"], "threading": False}
    install_module("velk.plugins", load_plugin_data=lambda given: seen.append(given) or [])
    velk_native.register_profiler(companion(config))
    velk_native.register_noop_profiler()
    assert len(seen) == 1
    assert seen[0] is config


@pytest.mark.parametrize("result", [[], type("PluginList", (list,), {})()], ids=["list", "list-subclass"])
def test_empty_registry_records_frames_only(velk_native, companion, install_module, result):
    profiler = register(velk_native, companion, install_module, result)
    f = compile_function("f")
    records = run_and_build(velk_native, profiler, lambda: f(1))
    assert interest(records) == []
    assert [r["event"] for r in records if r["co_name"] == "f"] == ["call", "return"]


def test_descriptions_without_code_names_are_not_checked(velk_native, companion, install_module):
    built = []

    def build_context(config):
        built.append(config)
        return {}

    descriptions = [
        {"co_names": [], "build_context": build_context},
        {"co_names": (), "path_fragment": 3, "subtype": None, "events": "call"},
        description(),
    ]
    config = {}
    profiler = register(velk_native, companion, install_module, descriptions, config)
    f = compile_function("f")
    records = run_and_build(velk_native, profiler, lambda: f(1))
    assert built == [config]
    assert built[0] is config
    assert [r["type"] for r in interest(records)] == ["shop_call", "shop_return"]


def test_build_context_runs_before_code_names_are_iterated(velk_native, companion, install_module):
    log = []

    def build_context(config):
        log.append("build_context")
        return {}

    def names():
        log.append("iterate")
        yield "f"

    register(velk_native, companion, install_module, [description(co_names=names(), build_context=build_context)])
    velk_native.register_noop_profiler()
    assert log == ["build_context", "iterate"]


def test_build_context_runs_even_when_code_names_are_invalid(velk_native, companion, install_module):
    log = []

    def build_context(config):
        log.append(config)
        return {}

    install_module(
        "velk.plugins", load_plugin_data=lambda config: [description(co_names=5, build_context=build_context)]
    )
    with pytest.raises(TypeError):
        velk_native.register_profiler(companion({}))
    assert len(log) == 1


@pytest.mark.parametrize(
    "make_names",
    [
        lambda: ["f", "g"],
        lambda: ("f", "g"),
        lambda: {"f", "g"},
        lambda: (name for name in ["f", "g"]),
        lambda: iter(["f", "g"]),
        lambda: dict.fromkeys(["f", "g"]),
        lambda: "fg",
    ],
    ids=["list", "tuple", "set", "generator", "iterator", "dict-keys", "str-per-character"],
)
def test_any_iterable_of_code_names(velk_native, companion, install_module, make_names):
    seen = []

    def process(frame, event, arg, context):
        seen.append(frame.f_code.co_name)
        return {}

    profiler = register(velk_native, companion, install_module,
                        [description(co_names=make_names(), events=["call"], process=process)])
    functions = [compile_function(name) for name in ("f", "g", "fg", "h")]
    records = run_and_build(velk_native, profiler, lambda: [fn(1) for fn in functions])
    assert seen == ["f", "g"]
    assert [r["type"] for r in interest(records)] == ["shop_call", "shop_call"]


def test_str_code_names_do_not_match_the_whole_text(velk_native, companion, install_module):
    seen = []

    def process(frame, event, arg, context):
        seen.append(frame.f_code.co_name)
        return {}

    profiler = register(velk_native, companion, install_module,
                        [description(co_names="fg", events=["call"], process=process)])
    functions = [compile_function(name) for name in ("fg", "g", "f", "gf")]
    run_and_build(velk_native, profiler, lambda: [fn(1) for fn in functions])
    assert seen == ["g", "f"]


@pytest.mark.parametrize(
    "events, expected",
    [
        (None, ["shop_call", "shop_return"]),
        (["call"], ["shop_call"]),
        (("return",), ["shop_return"]),
        (["call", "return"], ["shop_call", "shop_return"]),
        ([], []),
    ],
    ids=["none", "call", "return-tuple", "both", "empty"],
)
def test_events_setting(velk_native, companion, install_module, events, expected):
    data = description()
    data["events"] = events
    profiler = register(velk_native, companion, install_module, [data])
    f = compile_function("f")
    records = run_and_build(velk_native, profiler, lambda: f(1))
    assert [r["type"] for r in interest(records)] == expected


def test_uncallable_call_loads_and_fails_per_event(velk_native, companion, install_module, velk_log):
    profiler = register(velk_native, companion, install_module, [description(call=5)])
    f = compile_function("f")
    records = run_and_build(velk_native, profiler, lambda: f(1))
    assert interest(records) == []
    assert [r["event"] for r in records if r["co_name"] == "f"] == ["call", "return"]
    warnings = velk_log()
    assert len(warnings) == 2
    assert all(isinstance(r.exc_info[1], TypeError) for r in warnings)


def test_one_context_per_description_shared_by_its_records(velk_native, companion, install_module):
    class Context(dict):
        pass

    contexts = []
    received = []

    def build_context(config):
        contexts.append(Context(calls=0))
        return contexts[-1]

    def process(frame, event, arg, context):
        received.append((frame.f_code.co_name, event, context))
        context["calls"] += 1
        return {"calls": context["calls"]}

    descriptions = [
        description(co_names=["f", "g"], build_context=build_context, process=process),
        description(co_names=["g"], build_context=build_context, process=process, call_type="other"),
    ]
    profiler = register(velk_native, companion, install_module, descriptions)
    f, g = compile_function("f"), compile_function("g")
    records = run_and_build(velk_native, profiler, lambda: (f(1), g(2)))

    assert len(contexts) == 2
    first, second = contexts
    assert [(name, event) for name, event, _ in received] == [
        ("f", "call"), ("f", "return"), ("g", "call"), ("g", "call"), ("g", "return"), ("g", "return"),
    ]
    owners = [context is first for _, _, context in received]
    assert owners == [True, True, True, False, True, False]
    assert all(context is second for _, _, context in received if context is not first)
    assert first["calls"] == 4 and second["calls"] == 2
    # Each frame of interest carries the count its shared context had reached.
    by_type = [(r["type"], r["calls"]) for r in interest(records)]
    assert by_type == [
        ("shop_call", 1), ("shop_return", 2),
        ("shop_call", 3), ("other", 1),
        ("shop_return", 2), ("shop_return", 4),
    ]


def test_same_code_name_twice_in_one_description(velk_native, companion, install_module):
    profiler = register(velk_native, companion, install_module, [description(co_names=["f", "f"])])
    f = compile_function("f")
    records = run_and_build(velk_native, profiler, lambda: f(1))
    found = interest(records)
    assert [r["type"] for r in found] == ["shop_call", "shop_call", "shop_return", "shop_return"]
    assert found[0]["frame_id"] != found[1]["frame_id"]


def test_registry_is_fixed_at_registration(velk_native, companion, install_module):
    descriptions = [description()]
    profiler = register(velk_native, companion, install_module, descriptions)
    descriptions.append(description(co_names=["g"]))
    descriptions[0]["co_names"] = ["h"]
    f, g = compile_function("f"), compile_function("g")
    records = run_and_build(velk_native, profiler, lambda: (f(1), g(2)))
    assert [r["type"] for r in interest(records)] == ["shop_call", "shop_return"]
