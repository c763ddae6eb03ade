"""Failures inside the hook and failed saves.

A failing step of an event is logged once on the "velk" logger and the event
is lost, while the traced program and the profiler's view of the call stack
go on unharmed. A KeyboardInterrupt is never swallowed. A save that fails
after the build drained the buffers puts the records back in front.
"""
import builtins
import collections.abc
import logging
import sys
import threading

import pytest

from native_support import decode, load, pack, report_place, trace

DETAIL_FORMAT = "\n    co_filename: %s\n    co_name: %s\n    line: %s\n    event: %s\n    occurrences: %s\n"


class Serializer:
    """``dump_msgpack`` that misbehaves for any mapping holding ``explode=True``."""

    def __init__(self, misbehave):
        self.misbehave = misbehave
        self.raised = []

    def __call__(self, value):
        if isinstance(value, collections.abc.Mapping) and value.get("explode") is True:
            return self.misbehave(self)
        return pack(value)


def raise_runtime_error(serializer):
    error = RuntimeError("serializer broke")
    serializer.raised.append(error)
    raise error


def raise_keyboard_interrupt(serializer):
    error = KeyboardInterrupt()
    serializer.raised.append(error)
    raise error


@pytest.fixture
def install_serializer(install_module):
    install_module("velk.plugins", load_plugin_data=lambda config: [])
    install_module("velk.version", __version__="4.5.6")
    install_module("velk.git", COMMIT_SHA=None)

    def install(misbehave=raise_runtime_error):
        serializer = Serializer(misbehave)
        install_module("velk.serialize", dump_msgpack=serializer, dump_msgpack_lightweight_repr=serializer)
        return serializer

    return install



def events(profiler, *co_names):
    document = decode(profiler.native_profiler.build_trace())
    return [record for record in document["frames_of_interest"] if record["co_name"] in co_names]


def summary(records):
    return [(record["co_name"], record["event"]) for record in records]


FRAGILE = """\
def fails_on_call(explode):
    explode = False
    return "value"

def fails_on_return():
    explode = True
    return "value"

def after():
    return "after"

def outer(target, *args):
    result = target(*args)
    after()
    return result
"""
FRAGILE_FILE = "/tmp/app/fragile.py"

FAILING_EVENTS = [
    ("fails_on_call", (True,), "call", 1),
    ("fails_on_return", (), "return", 7),
]


@pytest.mark.parametrize("target, args, failing_event, line", FAILING_EVENTS)
def test_serializer_error_is_logged_once_and_the_event_is_lost(
    velk_native, companion, install_serializer, velk_log, target, args, failing_event, line
):
    serializer = install_serializer()
    program = load(FRAGILE, FRAGILE_FILE)
    profiler = companion({})
    assert trace(velk_native, profiler, program["outer"], program[target], *args) == "value"

    (warning,) = velk_log()
    assert warning.levelno == logging.WARNING
    (error,) = serializer.raised
    assert warning.exc_info[0] is RuntimeError
    assert warning.exc_info[1] is error
    assert warning.exc_info[2] is not None
    assert warning.msg.endswith(DETAIL_FORMAT)
    assert warning.msg.count("%s") == 5
    assert warning.msg.split("\n")[0].strip()
    assert warning.args == (FRAGILE_FILE, target, line, failing_event, 1)
    # Where it happened, never the values: logs reach other people than
    # traces do.
    assert warning.message.endswith(
        "\n    co_filename: {}\n    co_name: {}\n    line: {}\n    event: {}\n    occurrences: 1\n".format(
            FRAGILE_FILE, target, line, failing_event
        )
    )

    records = events(profiler, "outer", target, "after")
    target_events = [record["event"] for record in records if record["co_name"] == target]
    assert failing_event not in target_events
    assert len(target_events) == 1
    outer_call = records[0]
    assert summary(records[-3:]) == [("after", "call"), ("after", "return"), ("outer", "return")]
    after_call, after_return, outer_return = records[-3:]
    # The failed event left no finished frame behind posing as the caller.
    expected_site = {"call_frame_id": outer_call["frame_id"], "line_number": 14}
    assert after_call["user_code_call_site"] == expected_site
    assert after_return["user_code_call_site"] == expected_site
    assert outer_return["frame_id"] == outer_call["frame_id"]
    assert outer_return["arg"] == "value"


@pytest.mark.parametrize(
    "misbehave, error_types",
    [
        (lambda serializer: "\x92\x01\x02", (TypeError,)),
        (lambda serializer: [0x92, 0x01, 256], (ValueError, OverflowError, TypeError)),
        (lambda serializer: [0x92, -1, 2], (ValueError, OverflowError, TypeError)),
        (lambda serializer: None, (TypeError,)),
        (lambda serializer: 7, (TypeError,)),
    ],
    ids=["str", "above-255", "negative", "none", "int"],
)
def test_serializer_result_that_is_not_bytes_is_reported(
    velk_native, companion, install_serializer, velk_log, misbehave, error_types
):
    install_serializer(misbehave)
    program = load(FRAGILE, FRAGILE_FILE)
    profiler = companion({})
    assert trace(velk_native, profiler, program["outer"], program["fails_on_call"], True) == "value"

    (warning,) = velk_log()
    assert isinstance(warning.exc_info[1], error_types)
    records = events(profiler, "fails_on_call", "after")
    assert summary(records) == [("fails_on_call", "return"), ("after", "call"), ("after", "return")]


@pytest.mark.parametrize("target, args, failing_event, reported_locals", FAILING_EVENTS)
def test_keyboard_interrupt_from_the_serializer_reaches_the_program(
    velk_native, companion, install_serializer, velk_log, target, args, failing_event, reported_locals
):
    serializer = install_serializer(raise_keyboard_interrupt)
    program = load(FRAGILE, FRAGILE_FILE)
    profiler = companion({})
    with pytest.raises(KeyboardInterrupt) as raised:
        trace(velk_native, profiler, program["outer"], program[target], *args)

    # An interrupted "call" unwinds the frame, whose "return" meets the
    # serializer again: the program sees one of the interrupts raised.
    assert any(raised.value is error for error in serializer.raised)
    assert velk_log() == []
    records = events(profiler, "outer", target, "after")
    assert (target, failing_event) not in summary(records)
    assert ("after", "call") not in summary(records)


def test_nothing_is_logged_when_the_logger_is_above_warning(
    velk_native, companion, install_serializer, caplog
):
    install_serializer()
    caplog.set_level(logging.ERROR, logger="velk")
    program = load(FRAGILE, FRAGILE_FILE)
    profiler = companion({})
    assert trace(velk_native, profiler, program["outer"], program["fails_on_call"], True) == "value"

    assert [record for record in caplog.records if record.name == "velk"] == []
    assert ("after", "call") in summary(events(profiler, "after"))


def test_report_of_module_code_names_the_module_not_its_namespace(
    velk_native, companion, install_serializer, velk_log
):
    install_serializer()
    code = compile("explode = True\ntoken = 'tok-4f9c2'\n", "/tmp/x/mod.py", "exec")
    namespace = {"__name__": "mod", "__builtins__": builtins}
    profiler = companion({})
    trace(velk_native, profiler, exec, code, namespace)

    (warning,) = velk_log()
    assert warning.args == ("/tmp/x/mod.py", "<module>", 2, "return", 1)
    assert "tok-4f9c2" not in warning.getMessage()
    assert summary(events(profiler, "<module>")) == [("<module>", "call")]


def test_thread_details_that_cannot_be_read_are_reported_and_read_again(
    velk_native, companion, install_serializer, velk_log, monkeypatch
):
    install_serializer()
    real_current_thread = threading.current_thread
    failures = []

    def current_thread():
        if not failures:
            failures.append(LookupError("no thread yet"))
            raise failures[0]
        return real_current_thread()

    monkeypatch.setattr(threading, "current_thread", current_thread)
    program = load(FRAGILE, FRAGILE_FILE)
    profiler = companion({})
    assert trace(velk_native, profiler, program["after"]) == "after"

    (warning,) = velk_log()
    assert warning.exc_info[1] is failures[0]
    assert report_place(warning) == ("after", "call")
    (ret,) = events(profiler, "after")
    assert ret["event"] == "return"
    assert ret["thread"] == real_current_thread().name


def test_module_code_with_globals_without_a_name_is_recorded_without_a_qualified_name(
    velk_native, companion, install_serializer, velk_log
):
    # Generated code (a compiled template) often runs with globals of its
    # own: that is no failure.
    install_serializer()
    code = compile("size = 1\n", "/tmp/x/anonymous.py", "exec")
    profiler = companion({})
    trace(velk_native, profiler, exec, code, {"__builtins__": builtins})

    assert velk_log() == []
    assert [record["event"] for record in events(profiler, "<module>")] == ["call", "return"]


BATCHES = """\
def first():
    return 1

def during():
    return 2

def later():
    return 3

def worker():
    return first()
"""


def failing_save_modules(install_module, monkeypatch, kind, on_save):
    """Installs a velk.db that fails in the way ``kind`` names; returns the expected error."""
    if kind == "module-missing":
        monkeypatch.setitem(sys.modules, "velk.db", None)
        return ImportError
    if kind == "function-missing":
        install_module("velk.db")
        return AttributeError

    def save_trace_in_sqlite(db_path, trace_id, timeout, msgpack, summary=None):
        on_save()
        raise OSError("disk full")

    install_module("velk.db", save_trace_in_sqlite=save_trace_in_sqlite)
    return OSError


@pytest.mark.parametrize("kind", ["module-missing", "function-missing", "function-raises"])
def test_failed_save_puts_the_drained_records_back_in_front(
    velk_native, companion, install_serializer, install_module, monkeypatch, kind
):
    install_serializer()
    program = load(BATCHES, "/tmp/app/batches.py")
    profiler = companion({"threading": True})
    worker_ids = []

    def first_batch():
        program["first"]()
        thread = threading.Thread(target=program["worker"], name="saver-worker", daemon=True)
        thread.start()
        thread.join()
        worker_ids.append(thread.native_id)

    trace(velk_native, profiler, first_batch)
    native = profiler.native_profiler

    def on_save():
        # Records made while the storage function runs belong to the buffers
        # the build just emptied.
        native.register_threading_profiler(None, None, None)
        try:
            program["during"]()
        finally:
            velk_native.register_noop_profiler()

    expected_error = failing_save_modules(install_module, monkeypatch, kind, on_save)
    with pytest.raises(expected_error):
        native.save_request_in_db()

    native.register_threading_profiler(None, None, None)
    try:
        program["later"]()
    finally:
        velk_native.register_noop_profiler()

    document = decode(native.build_trace())
    main_records = [
        record for record in document["frames_of_interest"] if record["co_name"] in ("first", "during", "later")
    ]
    expected = ["first", "first"] + (["during", "during"] if kind == "function-raises" else []) + ["later", "later"]
    assert [record["co_name"] for record in main_records] == expected
    (worker_id,) = worker_ids
    assert list(document["frames"]) == [worker_id]
    worker_records = [record for record in document["frames"][worker_id] if record["co_name"] in ("worker", "first")]
    assert summary(worker_records) == [
        ("worker", "call"),
        ("first", "call"),
        ("first", "return"),
        ("worker", "return"),
    ]
    # Everything came back exactly once.
    assert decode(native.build_trace())["frames_of_interest"] == []
