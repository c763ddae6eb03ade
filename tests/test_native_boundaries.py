"""One trace per test: "start_test" and "end_test" frames of interest cut the recording.

Plugins on the code names "begin" and "finish" make the boundary frames of
interest; a velk.db double records every save (trace id and decoded document).
"""
from __future__ import annotations

import functools
import threading

import msgpack
import pytest

from native_support import all_records, decode, report_place

TEST_FILE = "/srv/shop/tests/test_orders.py"
INITIAL_TRACE_ID = "trc_01J0000000000000000000TEST"


def plain_dump(value):
    return msgpack.packb(value, default=repr)


class SaveError(Exception):
    pass


class Saves:
    """A velk.db double: keeps (trace_id, document) per call, may fail on chosen calls."""

    def __init__(self, fail_on=()):
        self.calls = []
        self.fail_on = set(fail_on)

    def save_trace_in_sqlite(self, db_path, trace_id, timeout=None, msgpack=None, summary=None):
        self.calls.append((trace_id, decode(msgpack)))
        if len(self.calls) in self.fail_on:
            raise SaveError("database is locked")


@pytest.fixture(autouse=True)
def serializer_double(install_module):
    install_module("velk.serialize", dump_msgpack=plain_dump, dump_msgpack_lightweight_repr=plain_dump)


def functions():
    namespace = {"__name__": "m"}
    source = "".join("def {0}(x):\n    return x\n".format(name) for name in ("begin", "work", "finish", "boundary"))
    exec(compile(source, TEST_FILE, "exec"), namespace)
    return namespace


def boundary_plugin(name, call_type, **changes):
    data = {"co_names": [name], "path_fragment": "", "call_type": call_type,
            "return_type": call_type + "_return", "events": ["call"]}
    data.update(changes)
    return data


STANDARD_PLUGINS = [boundary_plugin("begin", "start_test"), boundary_plugin("finish", "end_test")]


def start(velk_native, companion, install_module, descriptions=STANDARD_PLUGINS, saves=None,
          one_trace_per_test=True, config=None):
    install_module("velk.plugins", load_plugin_data=lambda config: descriptions)
    if saves is not None:
        install_module("velk.db", save_trace_in_sqlite=saves.save_trace_in_sqlite)
    profiler = companion({} if config is None else config, one_trace_per_test=one_trace_per_test,
                         trace_id=INITIAL_TRACE_ID, db_path="traces.sqlite3")
    velk_native.register_profiler(profiler)
    return profiler


def stop_and_build(velk_native, profiler):
    velk_native.register_noop_profiler()
    return decode(profiler.native_profiler.build_trace())


FUNCTION_NAMES = ("begin", "work", "finish", "boundary")


def summary(records):
    """The frames of interest by type, and the frame records of the compiled
    functions as (co_name, event, x), in order; the test's own frames are left out."""
    result = []
    for r in records:
        if r["type"] != "frame":
            result.append((r["type"],))
        elif r["co_name"] in FUNCTION_NAMES:
            result.append(("frame", r["co_name"], r["event"], r["locals"]["x"]))
    return result


def is_fresh_trace_id(value):
    return isinstance(value, str) and value.startswith("trc_") and len(value) == 30 and value != INITIAL_TRACE_ID


def test_boundaries_are_ordinary_records_when_off(velk_native, companion, install_module):
    saves = Saves()
    fns = functions()
    profiler = start(velk_native, companion, install_module, saves=saves, one_trace_per_test=False)
    fns["work"](1)
    fns["begin"](2)
    fns["finish"](3)
    document = stop_and_build(velk_native, profiler)
    assert saves.calls == []
    assert document["trace_id"] == INITIAL_TRACE_ID
    assert summary(document["frames_of_interest"]) == [
        ("frame", "work", "call", 1), ("frame", "work", "return", 1),
        ("start_test",), ("frame", "begin", "call", 2), ("frame", "begin", "return", 2),
        ("end_test",), ("frame", "finish", "call", 3), ("frame", "finish", "return", 3),
    ]


@pytest.mark.parametrize(
    "descriptions, preceding",
    [
        ([boundary_plugin("begin", "marker"), boundary_plugin("begin", "start_test")], [("marker",)]),
        ([boundary_plugin("begin", "begun", return_type="start_test", events=["return"])],
         [("frame", "begin", "return", 2)]),
    ],
    ids=["foi-before-start-on-call", "frame-record-before-start-on-return"],
)
def test_start_test_opens_a_new_trace(velk_native, companion, install_module, descriptions, preceding):
    fns = functions()
    profiler = start(velk_native, companion, install_module, descriptions=descriptions)
    fns["work"](1)
    fns["begin"](2)
    fns["work"](3)
    document = stop_and_build(velk_native, profiler)
    assert is_fresh_trace_id(document["trace_id"])
    records = summary(document["frames_of_interest"])
    assert records[0] == ("start_test",)
    assert ("frame", "work", "call", 1) not in records
    for record_ in preceding:
        assert record_ not in records
    assert records[-2:] == [("frame", "work", "call", 3), ("frame", "work", "return", 3)]


def test_each_start_makes_another_trace_id(velk_native, companion, install_module):
    fns = functions()
    profiler = start(velk_native, companion, install_module)
    ids = []
    for x in range(3):
        fns["begin"](x)
        ids.append(decode(profiler.native_profiler.build_trace())["trace_id"])
    velk_native.register_noop_profiler()
    assert all(is_fresh_trace_id(i) for i in ids)
    assert len(set(ids)) == 3


def test_end_test_saves_the_test_trace(velk_native, companion, install_module):
    saves = Saves()
    fns = functions()
    profiler = start(velk_native, companion, install_module, saves=saves)
    fns["work"](1)
    fns["begin"](2)
    fns["work"](3)
    fns["finish"](4)
    fns["work"](5)
    document = stop_and_build(velk_native, profiler)

    assert len(saves.calls) == 1
    trace_id, saved = saves.calls[0]
    assert is_fresh_trace_id(trace_id)
    assert saved["trace_id"] == trace_id
    assert summary(saved["frames_of_interest"]) == [
        ("start_test",), ("frame", "begin", "call", 2), ("frame", "begin", "return", 2),
        ("frame", "work", "call", 3), ("frame", "work", "return", 3),
        ("end_test",),
    ]
    # What follows the boundary stays for whatever comes next, under the same id.
    assert document["trace_id"] == trace_id
    assert summary(document["frames_of_interest"])[:4] == [
        ("frame", "finish", "call", 4), ("frame", "finish", "return", 4),
        ("frame", "work", "call", 5), ("frame", "work", "return", 5),
    ]


def test_save_receives_path_and_timeout(velk_native, companion, install_module):
    received = []

    def save_trace_in_sqlite(db_path, trace_id, timeout=None, msgpack=None, summary=None):
        received.append((db_path, trace_id, timeout, type(msgpack)))

    install_module("velk.db", save_trace_in_sqlite=save_trace_in_sqlite)
    fns = functions()
    profiler = start(velk_native, companion, install_module, config={"sqlite_busy_timeout": 7})
    fns["begin"](1)
    fns["finish"](2)
    stop_and_build(velk_native, profiler)
    assert len(received) == 1
    db_path, trace_id, timeout, document_type = received[0]
    assert (db_path, timeout, document_type) == ("traces.sqlite3", 7, bytes)
    assert is_fresh_trace_id(trace_id)


def test_end_then_start_in_one_event(velk_native, companion, install_module):
    saves = Saves()
    descriptions = [
        boundary_plugin("begin", "start_test"),
        boundary_plugin("boundary", "first", process=lambda fr, ev, arg, ctx: {"type": "end_test"}),
        boundary_plugin("boundary", "second", process=lambda fr, ev, arg, ctx: {"type": "start_test", "n": 2}),
    ]
    fns = functions()
    profiler = start(velk_native, companion, install_module, descriptions=descriptions, saves=saves)
    fns["begin"](1)
    fns["work"](2)
    fns["boundary"](3)
    fns["work"](4)
    document = stop_and_build(velk_native, profiler)

    assert len(saves.calls) == 1
    old_id, saved = saves.calls[0]
    assert summary(saved["frames_of_interest"]) == [
        ("start_test",), ("frame", "begin", "call", 1), ("frame", "begin", "return", 1),
        ("frame", "work", "call", 2), ("frame", "work", "return", 2), ("end_test",),
    ]
    assert is_fresh_trace_id(document["trace_id"]) and document["trace_id"] != old_id
    records = document["frames_of_interest"]
    assert records[0]["type"] == "start_test" and records[0]["n"] == 2
    assert summary(records)[1:5] == [
        ("frame", "boundary", "call", 3), ("frame", "boundary", "return", 3),
        ("frame", "work", "call", 4), ("frame", "work", "return", 4),
    ]


def test_two_end_tests_in_one_event_save_twice(velk_native, companion, install_module):
    saves = Saves()
    descriptions = [
        boundary_plugin("begin", "start_test"),
        boundary_plugin("finish", "end_test", process=lambda fr, ev, arg, ctx: {"n": 1}),
        boundary_plugin("finish", "end_test", process=lambda fr, ev, arg, ctx: {"n": 2}),
    ]
    fns = functions()
    profiler = start(velk_native, companion, install_module, descriptions=descriptions, saves=saves)
    fns["begin"](1)
    fns["finish"](2)
    document = stop_and_build(velk_native, profiler)

    assert len(saves.calls) == 2
    (first_id, first), (second_id, second) = saves.calls
    assert first_id == second_id == first["trace_id"] == second["trace_id"]
    assert summary(first["frames_of_interest"]) == [
        ("start_test",), ("frame", "begin", "call", 1), ("frame", "begin", "return", 1), ("end_test",),
    ]
    assert first["frames_of_interest"][-1]["n"] == 1
    assert [(r["type"], r["n"]) for r in second["frames_of_interest"]] == [("end_test", 2)]
    assert second["frames"] == {}
    assert summary(document["frames_of_interest"])[:2] == [
        ("frame", "finish", "call", 2), ("frame", "finish", "return", 2),
    ]


@pytest.mark.parametrize("starting_thread", ["main", "worker"])
def test_start_test_on_one_thread_empties_every_thread(velk_native, companion, install_module, starting_thread):
    fns = functions()
    profiler = start(velk_native, companion, install_module, config={"threading": True})

    def in_thread(fn, x):
        thread = threading.Thread(target=functools.partial(fn, x))
        thread.start()
        thread.join()

    fns["work"](1)
    in_thread(fns["work"], 2)
    if starting_thread == "main":
        fns["begin"](3)
    else:
        in_thread(fns["begin"], 3)
    document = stop_and_build(velk_native, profiler)

    records = summary(all_records(document))
    assert ("frame", "work", "call", 1) not in records
    assert ("frame", "work", "call", 2) not in records
    assert records == [("start_test",), ("frame", "begin", "call", 3), ("frame", "begin", "return", 3)]
    start_list = document["frames_of_interest"] if starting_thread == "main" else next(
        lst for lst in document["frames"].values() if lst)
    assert start_list[0]["type"] == "start_test"


def test_failed_save_is_reported_once_and_recording_goes_on(velk_native, companion, install_module, velk_log):
    saves = Saves(fail_on={1})
    fns = functions()
    profiler = start(velk_native, companion, install_module, saves=saves)
    fns["begin"](1)
    fns["finish"](2)
    fns["work"](3)
    fns["begin"](4)
    fns["finish"](5)
    document = stop_and_build(velk_native, profiler)

    # One line that names the trace and says why, without a traceback.
    [warning] = velk_log()
    failed_trace = saves.calls[0][0]
    assert warning.exc_info is None
    assert warning.getMessage() == (
        "velk: trace {} could not be saved (SaveError: database is locked); its records stay in memory until "
        "the next test starts".format(failed_trace))

    assert len(saves.calls) == 2
    (failed_id, failed), (saved_id, saved) = saves.calls
    assert summary(failed["frames_of_interest"])[-1] == ("end_test",)
    # The second test's save holds only the second test.
    assert failed_id != saved_id
    assert summary(saved["frames_of_interest"]) == [
        ("start_test",), ("frame", "begin", "call", 4), ("frame", "begin", "return", 4), ("end_test",),
    ]
    assert summary(document["frames_of_interest"])[:2] == [
        ("frame", "finish", "call", 5), ("frame", "finish", "return", 5),
    ]


def test_records_of_a_failed_save_come_back_in_the_next_build(velk_native, companion, install_module):
    saves = Saves(fail_on={1})
    fns = functions()
    profiler = start(velk_native, companion, install_module, saves=saves)
    fns["begin"](1)
    fns["finish"](2)
    fns["work"](3)
    document = stop_and_build(velk_native, profiler)

    assert len(saves.calls) == 1
    records = summary(document["frames_of_interest"])
    # Drained for the failed save, then put back ahead of everything recorded later;
    # the record after the boundary in the failing event is dropped.
    assert records[:4] == [
        ("start_test",), ("frame", "begin", "call", 1), ("frame", "begin", "return", 1), ("end_test",),
    ]
    assert records[4:7] == [
        ("frame", "finish", "return", 2), ("frame", "work", "call", 3), ("frame", "work", "return", 3),
    ]
    assert ("frame", "finish", "call", 2) not in records


def source_plugins(source):
    return [
        boundary_plugin("begin", "start_test", process=lambda fr, ev, arg, ctx: {"trace_source": source}),
        boundary_plugin("finish", "end_test"),
    ]


@pytest.mark.parametrize(
    "named, stored",
    [
        ("tests/test_orders.py::test_reserve[3-\u00e9]", "tests/test_orders.py::test_reserve[3-\u00e9]"),
        ("t.py::" + "\u00e9" * 5000, "t.py::" + "\u00e9" * 2045),
        (42, "boundaries"),
        (None, "boundaries"),
    ],
    ids=["node-id", "long", "not-text", "none"],
)
def test_a_test_names_the_source_of_its_trace(velk_native, companion, install_module, named, stored):
    saves = Saves()
    fns = functions()
    install_module("velk.plugins", load_plugin_data=lambda config: source_plugins(named))
    install_module("velk.db", save_trace_in_sqlite=saves.save_trace_in_sqlite)
    profiler = companion({}, one_trace_per_test=True, trace_id=INITIAL_TRACE_ID, db_path="traces.sqlite3",
                         source="boundaries")
    velk_native.register_profiler(profiler)
    fns["work"](0)
    fns["begin"](1)
    fns["finish"](2)
    fns["work"](3)
    after = stop_and_build(velk_native, profiler)

    (_, saved), = saves.calls
    assert saved["meta"]["source"] == stored
    # What follows the test stays under that trace until the next one starts.
    assert after["trace_id"] == saved["trace_id"]


def test_sources_follow_each_test_and_go_back_to_the_configured_one(velk_native, companion, install_module):
    saves = Saves()
    fns = functions()
    names = iter(["t.py::test_one", None])
    install_module("velk.plugins", load_plugin_data=lambda config: [
        boundary_plugin("begin", "start_test", process=lambda fr, ev, arg, ctx: {"trace_source": next(names)}),
        boundary_plugin("finish", "end_test"),
    ])
    install_module("velk.db", save_trace_in_sqlite=saves.save_trace_in_sqlite)
    profiler = companion({}, one_trace_per_test=True, trace_id=INITIAL_TRACE_ID, db_path="traces.sqlite3",
                         source="pytest")
    velk_native.register_profiler(profiler)
    for n in range(2):
        fns["begin"](n)
        fns["finish"](n)
    stop_and_build(velk_native, profiler)
    assert [document["meta"]["source"] for _, document in saves.calls] == ["t.py::test_one", "pytest"]


def test_a_thread_leaked_by_a_test_records_nothing_into_later_tests(velk_native, companion, install_module):
    """A thread started inside a test that outlives it: its calls stay out of
    the next test's trace; a thread started outside any test (a session
    server) is recorded into whichever test is running."""
    saves = Saves()
    fns = functions()
    profiler = start(velk_native, companion, install_module, saves=saves, config={"threading": True})
    first_done, go, done = threading.Event(), threading.Event(), threading.Event()

    def leaked_worker():
        fns["work"](11)
        first_done.set()
        go.wait()
        fns["work"](22)
        done.set()

    session_go, session_done = threading.Event(), threading.Event()

    def session_worker():
        session_go.wait()
        fns["work"](100)
        session_done.set()

    session = threading.Thread(target=session_worker)
    session.start()

    fns["begin"](1)
    leaked = threading.Thread(target=leaked_worker)
    leaked.start()
    first_done.wait()
    fns["finish"](1)

    fns["begin"](2)
    go.set()
    done.wait()
    session_go.set()
    session_done.wait()
    fns["finish"](2)
    leaked.join()
    session.join()
    stop_and_build(velk_native, profiler)

    def work_calls(document):
        return sorted(r["locals"]["x"] for r in all_records(document)
                      if r["type"] == "frame" and r["co_name"] == "work" and r["event"] == "call")

    (_, first), (_, second) = saves.calls
    assert work_calls(first) == [11]
    assert work_calls(second) == [100]
