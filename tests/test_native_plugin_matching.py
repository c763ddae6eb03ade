"""Plugin matching: frames of interest made for frames that a plugin recognises.

Functions are compiled under chosen file names and code names; a double of
velk.plugins hands the profiler the descriptions of each case, and a plain
MessagePack serializer double encodes the frames of interest, so that their
keys, order and values can be read back from the trace.
"""
from __future__ import annotations

import collections.abc
import functools
import json
import subprocess
import sys
import textwrap
import threading
import time

import msgpack
import pytest

from native_support import REPORT_FILENAME, all_records, decode, interest, record, report_place

SHOP_FILE = "/srv/shop/orders/views.py"
LIBRARY_FILE = "/env/lib/site-packages/shoplib/handlers.py"

FOI_KEYS = ["frame_id", "timestamp", "thread", "thread_native_id", "user_code_call_site", "type"]


def plain_dump(value):
    return msgpack.packb(value, default=repr)


@pytest.fixture(autouse=True)
def serializer_double(install_module):
    return install_module("velk.serialize", dump_msgpack=plain_dump, dump_msgpack_lightweight_repr=plain_dump)


def compile_function(name="f", filename=SHOP_FILE, source=None):
    namespace = {"__name__": "m"}
    if source is None:
        source = "def {}(x):\n    return x\n".format(name)
    exec(compile(source, filename, "exec"), namespace)
    return namespace[name]


def plugin(**changes):
    data = {"co_names": ["f"], "path_fragment": "shop", "call_type": "shop_call", "return_type": "shop_return"}
    data.update(changes)
    return data


def record_with(velk_native, companion, install_module, descriptions, action, config=None):
    """The records of ``action`` under a new profiler that loads ``descriptions``."""
    install_module("velk.plugins", load_plugin_data=lambda config: descriptions)
    return record(velk_native, companion({} if config is None else config), action)


def frames(records, co_name="f"):
    return [r for r in records if r.get("type") == "frame" and r["co_name"] == co_name]


@pytest.mark.parametrize(
    "fragment, filename, name, matched",
    [
        ("", SHOP_FILE, "f", True),
        ("", "<frozen importlib._bootstrap>", "f", True),
        ("", "", "f", True),
        ("shop", SHOP_FILE, "f", True),
        ("shop/orders/", SHOP_FILE, "f", True),
        (SHOP_FILE, SHOP_FILE, "f", True),
        (SHOP_FILE + "c", SHOP_FILE, "f", False),
        ("Shop", SHOP_FILE, "f", False),
        ("shop\\orders", SHOP_FILE, "f", False),
        ("billing", SHOP_FILE, "f", False),
        ("shop", SHOP_FILE, "ff", False),
        ("shop", SHOP_FILE, "F", False),
        ("shop", SHOP_FILE, "f_", False),
        ("site-packages/shoplib/", LIBRARY_FILE, "f", True),
    ],
)
def test_fragment_and_code_name_decide_the_match(
    velk_native, companion, install_module, fragment, filename, name, matched
):
    fn = compile_function(name, filename)
    records = record_with(velk_native, companion, install_module, [plugin(path_fragment=fragment)], lambda: fn(1))
    expected = ["shop_call", "shop_return"] if matched else []
    assert [r["type"] for r in interest(records)] == expected


def test_call_and_return_frames_of_interest(velk_native, companion, install_module):
    f = compile_function()
    before = time.time()
    # Called through a C-level partial: no recorded Python caller, so no call site.
    records = record_with(velk_native, companion, install_module, [plugin()], functools.partial(f, 1))
    after = time.time()
    f_records = [r for r in records if r.get("co_name", "f") == "f"]
    assert [r["type"] for r in f_records] == ["shop_call", "frame", "frame", "shop_return"]
    call_foi, call_frame, return_frame, return_foi = f_records
    assert [r["event"] for r in (call_frame, return_frame)] == ["call", "return"]
    assert call_foi["frame_id"] == return_foi["frame_id"]
    assert call_foi["frame_id"].startswith("frm_") and len(call_foi["frame_id"]) == 30
    assert call_foi["frame_id"] != call_frame["frame_id"]
    current = threading.current_thread()
    for foi in (call_foi, return_foi):
        assert list(foi) == FOI_KEYS
        assert foi["thread"] == current.name
        assert foi["thread_native_id"] == current.native_id
        assert isinstance(foi["timestamp"], float)
        assert before <= foi["timestamp"] <= after
    assert call_foi["timestamp"] <= return_foi["timestamp"]
    # The plugin pass runs before the pipeline pushes (on a call) or pops (on
    # a return) the frame's own entry: the call has no recorded caller, and
    # the return names the returning frame itself, at its return line.
    assert call_foi["user_code_call_site"] is None
    assert return_foi["user_code_call_site"] == {"call_frame_id": call_frame["frame_id"], "line_number": 2}


def test_two_records_on_one_code_name(velk_native, companion, install_module):
    descriptions = [plugin(call_type="a_call", return_type="a_return"),
                    plugin(call_type="b_call", return_type="b_return", path_fragment="")]
    f = compile_function()
    records = record_with(velk_native, companion, install_module, descriptions, lambda: f(1))
    assert [r["type"] for r in records if r.get("co_name", "f") == "f"] == [
        "a_call", "b_call", "frame", "frame", "b_return", "a_return",
    ]
    by_type = {r["type"]: r["frame_id"] for r in interest(records)}
    assert by_type["a_call"] == by_type["a_return"]
    assert by_type["b_call"] == by_type["b_return"]
    assert by_type["a_call"] != by_type["b_call"]
    assert not {r["frame_id"] for r in frames(records)} & set(by_type.values())


def test_each_call_gets_a_new_identifier(velk_native, companion, install_module):
    f = compile_function()
    records = record_with(velk_native, companion, install_module, [plugin()], lambda: (f(1), f(2)))
    ids = [(r["type"], r["frame_id"]) for r in interest(records)]
    assert [t for t, _ in ids] == ["shop_call", "shop_return", "shop_call", "shop_return"]
    assert ids[0][1] == ids[1][1] and ids[2][1] == ids[3][1]
    assert ids[0][1] != ids[2][1]


def test_return_only_plugin_gives_each_return_a_fresh_identifier(velk_native, companion, install_module):
    f = compile_function()
    records = record_with(velk_native, companion, install_module, [plugin(events=["return"])],
                          lambda: (f(1), f(2), f(3)))
    found = interest(records)
    assert [r["type"] for r in found] == ["shop_return"] * 3
    ids = [r["frame_id"] for r in found]
    assert all(i.startswith("frm_") and len(i) == 30 for i in ids)
    assert len(set(ids)) == 3
    assert not set(ids) & {r["frame_id"] for r in frames(records)}


def test_return_without_seen_call_gets_a_fresh_identifier(velk_native, companion, install_module):
    install_module("velk.plugins", load_plugin_data=lambda config: [plugin()])
    profiler = companion({})
    f = compile_function("f", source="def f(register):\n    register()\n    return 1\n")
    # The first invocation registers the profiler: only its return is seen.
    f(functools.partial(velk_native.register_profiler, profiler))
    f(int)
    velk_native.register_noop_profiler()
    records = all_records(decode(profiler.native_profiler.build_trace()))
    found = [(r["type"], r["frame_id"]) for r in interest(records)]
    assert [t for t, _ in found] == ["shop_return", "shop_call", "shop_return"]
    assert found[0][1].startswith("frm_") and len(found[0][1]) == 30
    assert found[0][1] != found[1][1]
    assert found[1][1] == found[2][1]
    assert frames(records)[0]["frame_id"] is None


@pytest.mark.parametrize(
    "changes, expected_keys, expected_values",
    [
        ({}, FOI_KEYS, {"type": "shop_call"}),
        ({"subtype": "orders"}, FOI_KEYS + ["subtype"], {"subtype": "orders"}),
        ({"subtype": "orders", "process": lambda fr, ev, arg, ctx: {"zeta": 1, "alpha": 2}},
         FOI_KEYS + ["subtype", "zeta", "alpha"], {"zeta": 1, "alpha": 2, "type": "shop_call"}),
        ({"process": lambda fr, ev, arg, ctx: {"type": "start_test", "view": "orders"}},
         FOI_KEYS + ["view"], {"type": "start_test", "view": "orders"}),
        ({"subtype": "orders", "process": lambda fr, ev, arg, ctx: {"subtype": "x", "frame_id": None}},
         FOI_KEYS + ["subtype"], {"subtype": "x", "frame_id": None}),
        ({"process": lambda fr, ev, arg, ctx: {}}, FOI_KEYS, {"type": "shop_call"}),
    ],
    ids=["plain", "subtype", "process-keys-last", "process-overrides-type", "process-overrides-in-place",
         "process-empty"],
)
def test_frame_of_interest_keys(velk_native, companion, install_module, changes, expected_keys, expected_values):
    f = compile_function()
    records = record_with(velk_native, companion, install_module, [plugin(events=["call"], **changes)], lambda: f(1))
    (foi,) = interest(records)
    assert list(foi) == expected_keys
    for key, value in expected_values.items():
        assert foi[key] == value


class ReadOnlyMapping(collections.abc.Mapping):
    def __init__(self, **items):
        self._items = dict(items)

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


class ExtraDict(dict):
    pass


class ProcessError(Exception):
    pass


def raise_process_error(*args):
    raise ProcessError("process failed")


@pytest.mark.parametrize(
    "process, extra",
    [
        (lambda fr, ev, arg, ctx: ReadOnlyMapping(route="orders"), {"route": "orders"}),
        (lambda fr, ev, arg, ctx: ExtraDict(route="orders"), {"route": "orders"}),
        (lambda fr, ev, arg, ctx: {"route": ev}, {"route": "call"}),
    ],
    ids=["abstract-mapping", "dict-subclass", "dict"],
)
def test_process_results_that_are_mappings(velk_native, companion, install_module, velk_log, process, extra):
    f = compile_function()
    records = record_with(velk_native, companion, install_module, [plugin(events=["call"], process=process)],
                          lambda: f(1))
    (foi,) = interest(records)
    assert {key: foi[key] for key in extra} == extra
    assert velk_log() == []


@pytest.mark.parametrize(
    "process, error_type, message",
    [
        (lambda fr, ev, arg, ctx: None, TypeError, "'NoneType' object cannot be converted to 'Mapping'"),
        (lambda fr, ev, arg, ctx: [("route", "orders")], TypeError, "'list' object cannot be converted to 'Mapping'"),
        (lambda fr, ev, arg, ctx: {"type": 3}, TypeError, "'int' object cannot be converted to 'str'"),
        (lambda fr, ev, arg, ctx: {"type": None}, TypeError, "'NoneType' object cannot be converted to 'str'"),
        (raise_process_error, ProcessError, "process failed"),
        (lambda fr, ev: {}, TypeError, None),
    ],
    ids=["none", "list-of-pairs", "type-int", "type-none", "raises", "wrong-signature"],
)
def test_failing_process_is_reported_and_makes_nothing(
    velk_native, companion, install_module, velk_log, process, error_type, message
):
    f = compile_function()
    records = record_with(velk_native, companion, install_module, [plugin(process=process)], lambda: f(1))
    assert interest(records) == []
    assert [r["event"] for r in frames(records)] == ["call", "return"]
    warnings = velk_log()
    assert len(warnings) == 2
    for warning, event in zip(warnings, ["call", "return"]):
        error = warning.exc_info[1]
        assert type(error) is error_type
        if message is not None:
            assert str(error) == message
        assert (warning.args[REPORT_FILENAME],) + report_place(warning) == (SHOP_FILE, "f", event)


@pytest.mark.parametrize(
    "call, matched, warning_error",
    [
        (lambda fr, ev, arg, ctx: True, True, None),
        (lambda fr, ev, arg, ctx: False, False, None),
        (lambda fr, ev, arg, ctx: ev == "return", "return-only", None),
        (lambda fr, ev, arg, ctx: 1, False, "'int' object cannot be converted to 'bool'"),
        (lambda fr, ev, arg, ctx: None, False, "'NoneType' object cannot be converted to 'bool'"),
        (lambda fr, ev, arg, ctx: "yes", False, "'str' object cannot be converted to 'bool'"),
        (raise_process_error, False, "process failed"),
    ],
    ids=["true", "false", "by-event", "int-one", "none", "str", "raises"],
)
def test_call_predicate(velk_native, companion, install_module, velk_log, call, matched, warning_error):
    f = compile_function()
    records = record_with(velk_native, companion, install_module, [plugin(call=call)], lambda: f(1))
    expected = {True: ["shop_call", "shop_return"], False: [], "return-only": ["shop_return"]}[matched]
    assert [r["type"] for r in interest(records)] == expected
    warnings = velk_log()
    if warning_error is None:
        assert warnings == []
    else:
        assert [str(w.exc_info[1]) for w in warnings] == [warning_error, warning_error]


def test_call_predicate_runs_only_after_the_fragment_matched(velk_native, companion, install_module):
    seen = []

    def call(frame, event, arg, context):
        seen.append(frame.f_code.co_filename)
        return True

    inside, outside = compile_function("f", SHOP_FILE), compile_function("f", "/srv/billing/views.py")
    record_with(velk_native, companion, install_module, [plugin(call=call)], lambda: (inside(1), outside(2)))
    assert seen == [SHOP_FILE, SHOP_FILE]


def test_callables_receive_frame_event_arg_and_context(velk_native, companion, install_module):
    seen = []
    context = {"name": "shop"}

    def call(frame, event, arg, ctx):
        seen.append(("call", frame.f_code.co_name, dict(frame.f_locals), event, arg, ctx))
        return True

    def process(frame, event, arg, ctx):
        seen.append(("process", frame.f_code.co_name, dict(frame.f_locals), event, arg, ctx))
        return {}

    descriptions = [plugin(call=call, process=process, build_context=lambda config: context),
                    plugin(process=process)]
    f = compile_function("f", source="def f(x):\n    return x * 2\n")
    record_with(velk_native, companion, install_module, descriptions, lambda: f(21))
    assert [entry[:5] for entry in seen] == [
        ("call", "f", {"x": 21}, "call", None),
        ("process", "f", {"x": 21}, "call", None),
        ("process", "f", {"x": 21}, "call", None),
        ("call", "f", {"x": 21}, "return", 42),
        ("process", "f", {"x": 21}, "return", 42),
        ("process", "f", {"x": 21}, "return", 42),
    ]
    contexts = [entry[5] for entry in seen]
    assert all(ctx is context for ctx in contexts[:2] + contexts[3:5])
    assert contexts[2] == {} and contexts[5] is contexts[2] and contexts[2] is not context


def test_return_by_exception_passes_none_as_arg(velk_native, companion, install_module):
    seen = []

    def process(frame, event, arg, ctx):
        seen.append((event, arg))
        return {}

    f = compile_function("f", source="def f(x):\n    raise ValueError(x)\n")

    def run():
        with pytest.raises(ValueError):
            f(1)

    records = record_with(velk_native, companion, install_module, [plugin(process=process)], run)
    assert seen == [("call", None), ("return", None)]
    assert [r["type"] for r in interest(records)] == ["shop_call", "shop_return"]


def test_failing_first_record_does_not_stop_the_second(velk_native, companion, install_module, velk_log):
    descriptions = [plugin(call=raise_process_error, call_type="a_call"),
                    plugin(process=lambda fr, ev, arg, ctx: None, call_type="b_call"),
                    plugin(call_type="c_call", return_type="c_return")]
    f = compile_function()
    records = record_with(velk_native, companion, install_module, descriptions, lambda: f(1))
    assert [r["type"] for r in interest(records)] == ["c_call", "c_return"]
    assert [type(w.exc_info[1]) for w in velk_log()] == [ProcessError, TypeError] * 2


# ---------------------------------------------------------------------------
# Call site and library frames

CALLER_SOURCE = """\
def g(fn, x):
    y = fn(x)
    return fn(y)
"""
LIBRARY_SOURCE = """\
def h(fn, x):
    return fn(x)
"""


def test_library_frames_make_frames_of_interest_without_frame_records(velk_native, companion, install_module):
    f = compile_function("f", LIBRARY_FILE)
    h = compile_function("h", LIBRARY_FILE, LIBRARY_SOURCE)
    records = record_with(velk_native, companion, install_module, [plugin(path_fragment="shoplib/")],
                          lambda: h(f, 1))
    assert [r["type"] for r in records if r.get("co_name", "f") in ("f", "h")] == ["shop_call", "shop_return"]
    assert frames(records, "f") == [] and frames(records, "h") == []


def test_call_site_names_the_newest_recorded_call_and_its_line(velk_native, companion, install_module):
    f = compile_function("f", LIBRARY_FILE)
    h = compile_function("h", LIBRARY_FILE, LIBRARY_SOURCE)
    g = compile_function("g", SHOP_FILE, CALLER_SOURCE)
    records = record_with(velk_native, companion, install_module, [plugin(path_fragment="shoplib/")],
                          functools.partial(g, functools.partial(h, f), 1))
    (g_call,) = [r for r in frames(records, "g") if r["event"] == "call"]
    sites = [(r["type"], r["user_code_call_site"]) for r in interest(records)]
    assert sites == [
        ("shop_call", {"call_frame_id": g_call["frame_id"], "line_number": 2}),
        ("shop_return", {"call_frame_id": g_call["frame_id"], "line_number": 2}),
        ("shop_call", {"call_frame_id": g_call["frame_id"], "line_number": 3}),
        ("shop_return", {"call_frame_id": g_call["frame_id"], "line_number": 3}),
    ]
    assert all(list(site) == ["call_frame_id", "line_number"] for _, site in sites)


def test_call_site_is_none_without_a_recorded_caller(velk_native, companion, install_module):
    f = compile_function("f", LIBRARY_FILE)
    g = compile_function("g", SHOP_FILE, CALLER_SOURCE)
    # The driver lives in library code: its frame is never on the recorded call stack.
    driver = compile_function("drive", LIBRARY_FILE, "def drive(f, g):\n    f(1)\n    g(f, 2)\n    f(3)\n")
    records = record_with(velk_native, companion, install_module, [plugin(path_fragment="shoplib/")],
                          functools.partial(driver, f, g))
    sites = [r["user_code_call_site"] for r in interest(records)]
    assert len(sites) == 8
    assert sites[:2] == [None, None] and sites[-2:] == [None, None]
    assert all(site is not None for site in sites[2:6])


def test_thread_name_is_read_for_each_frame_of_interest(velk_native, companion, install_module):
    current = threading.current_thread()
    original = current.name
    f = compile_function()

    def run():
        f(1)
        current.name = "renamed-worker"
        try:
            f(2)
        finally:
            current.name = original

    records = record_with(velk_native, companion, install_module, [plugin(events=["call"])], run)
    assert [r["thread"] for r in interest(records)] == [original, "renamed-worker"]
    assert {r["thread"] for r in frames(records)} == {original}


@pytest.mark.parametrize("lightweight", [False, True])
def test_serializer_follows_lightweight_repr(velk_native, companion, install_module, lightweight):
    def tagged(tag):
        def dump(value):
            if isinstance(value, dict) and "frame_id" in value:
                value = dict(value, serializer=tag)
            return msgpack.packb(value, default=repr)
        return dump

    install_module("velk.serialize", dump_msgpack=tagged("full"), dump_msgpack_lightweight_repr=tagged("light"))
    f = compile_function()
    records = record_with(velk_native, companion, install_module, [plugin()], lambda: f(1),
                          config={"lightweight_repr": lightweight})
    assert [r["serializer"] for r in interest(records)] == ["light" if lightweight else "full"] * 2


class SerializerError(Exception):
    pass


def failing_foi_dump(result):
    def dump(value):
        if isinstance(value, dict) and "user_code_call_site" in value:
            if isinstance(result, Exception):
                raise result
            return result
        return msgpack.packb(value, default=repr)
    return dump


@pytest.mark.parametrize(
    "result, error_type",
    [(SerializerError("cannot encode"), SerializerError), ("\x81\xa1a\x01", TypeError), (None, TypeError),
     ([1, 256], Exception)],
    ids=["raises", "str", "none", "out-of-range"],
)
def test_failing_serializer_drops_the_frame_of_interest(
    velk_native, companion, install_module, velk_log, result, error_type
):
    install_module("velk.serialize", dump_msgpack=failing_foi_dump(result),
                   dump_msgpack_lightweight_repr=failing_foi_dump(result))
    f = compile_function()
    records = record_with(velk_native, companion, install_module, [plugin()], lambda: f(1))
    assert interest(records) == []
    assert [r["event"] for r in frames(records)] == ["call", "return"]
    warnings = velk_log()
    assert len(warnings) == 2
    assert all(isinstance(w.exc_info[1], error_type) for w in warnings)


# ---------------------------------------------------------------------------
# A plugin callable that lets other threads run

DEADLOCK_SCRIPT = textwrap.dedent(
    """
    import json, sys, threading, time, types
    import msgpack
    import velk
    import velk._velk as native

    def dump(value):
        return msgpack.packb(value, default=repr)

    serialize = types.ModuleType("velk.serialize")
    serialize.dump_msgpack = serialize.dump_msgpack_lightweight_repr = dump
    sys.modules["velk.serialize"] = velk.serialize = serialize

    def call(frame, event, arg, context):
        time.sleep(0.001)
        return True

    def process(frame, event, arg, context):
        time.sleep(0.001)
        return {"n": frame.f_locals["x"]}

    plugins = types.ModuleType("velk.plugins")
    plugins.load_plugin_data = lambda config: [{
        "co_names": ["f"], "path_fragment": "shop/", "call_type": "shop_call",
        "return_type": "shop_return", "call": call, "process": process,
    }]
    sys.modules["velk.plugins"] = velk.plugins = plugins

    namespace = {"__name__": "m"}
    exec(compile("def f(x):\\n    return x\\n", "/srv/shop/worker.py", "exec"), namespace)
    f = namespace["f"]

    class Companion:
        config = {"threading": True}
        db_path = "unused.sqlite3"
        one_trace_per_test = False
        trace_id = "trc_01J0000000000000000000TEST"
        source = "tests"
        def __call__(self, *args):
            return None

    companion = Companion()
    native.register_profiler(companion)
    start = threading.Barrier(5)

    def work(k):
        start.wait()
        for i in range(25):
            f(k * 100 + i)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(1, 5)]
    for thread in threads:
        thread.start()
    work(0)
    for thread in threads:
        thread.join()
    native.register_noop_profiler()
    threading.setprofile(None)
    document = msgpack.unpackb(companion.native_profiler.build_trace(), raw=False, strict_map_key=False)
    records = list(document["frames_of_interest"])
    for thread_records in document["frames"].values():
        records.extend(thread_records)
    print(json.dumps(sorted([r["n"], r["type"]] for r in records if r["type"] != "frame")))
    """
)


def test_plugin_releasing_the_interpreter_lock_does_not_deadlock_threads():
    try:
        completed = subprocess.run(
            [sys.executable, "-c", DEADLOCK_SCRIPT], capture_output=True, text=True, timeout=60
        )
    except subprocess.TimeoutExpired:
        pytest.fail("the profiled threads did not finish within 60 seconds (deadlock)")
    assert completed.returncode == 0, completed.stderr
    found = json.loads(completed.stdout)
    expected = sorted([k * 100 + i, kind] for k in range(5) for i in range(25)
                      for kind in ("shop_call", "shop_return"))
    assert found == expected
