"""The event pipeline: call-site links, generators, module code, locals, threads.

Programs are compiled under chosen file names: plain ones are recorded,
ones under "/site-packages/", "lib/python" or "<frozen " are dropped.
"""
import builtins
import collections.abc
import threading
import types

import pytest

from native_support import all_records, decode, install_companion_doubles, load, trace


@pytest.fixture
def doubles(install_module):
    install_companion_doubles(install_module)


def build(profiler):
    return decode(profiler.native_profiler.build_trace())


def only(records, *co_names):
    return [record for record in records if record["co_name"] in co_names]


def summary(records):
    return [(record["co_name"], record["event"]) for record in records]


def site(record, caller_record, line):
    return record["user_code_call_site"] == {"call_frame_id": caller_record["frame_id"], "line_number": line}


CHAIN = """\
def leaf():
    return "leaf"

def middle():
    value = leaf()
    return value

def top():
    first = middle()
    second = leaf()
    return first + second
"""


def test_direct_calls_link_to_the_calling_frame(velk_native, companion, doubles):
    shop = load(CHAIN, "/tmp/app/shop.py")
    profiler = companion({})
    assert trace(velk_native, profiler, shop["top"]) == "leafleaf"

    records = only(build(profiler)["frames_of_interest"], "top", "middle", "leaf")
    assert summary(records) == [
        ("top", "call"),
        ("middle", "call"),
        ("leaf", "call"),
        ("leaf", "return"),
        ("middle", "return"),
        ("leaf", "call"),
        ("leaf", "return"),
        ("top", "return"),
    ]
    top_call, middle_call, leaf1_call, leaf1_ret, middle_ret, leaf2_call, leaf2_ret, top_ret = records
    # The outermost recorded call has no call site, on both events.
    assert top_call["user_code_call_site"] is None and top_ret["user_code_call_site"] is None
    assert top_ret["frame_id"] == top_call["frame_id"]
    assert site(middle_call, top_call, 9) and site(middle_ret, top_call, 9)
    assert site(leaf1_call, middle_call, 5) and site(leaf1_ret, middle_call, 5)
    assert site(leaf2_call, top_call, 10) and site(leaf2_ret, top_call, 10)
    assert leaf1_ret["frame_id"] == leaf1_call["frame_id"] != leaf2_call["frame_id"] == leaf2_ret["frame_id"]


RELAY = """\
def relay(function):
    return forward(function)

def forward(function):
    return function()
"""


@pytest.mark.parametrize(
    "library_file",
    [
        "/opt/env/lib/site-packages/relay/core.py",
        "/usr/lib/python3.9/relay.py",
        "<frozen relay>",
    ],
)
def test_call_through_dropped_frames_names_the_nearest_recorded_caller(
    velk_native, companion, doubles, library_file
):
    library = load(RELAY, library_file, module_name="relay")
    shop = load(
        "def callee():\n"
        "    return 7\n"
        "\n"
        "def caller():\n"
        "    result = relay(callee)\n"
        "    return result\n",
        "/tmp/app/shop.py",
        namespace={"relay": library["relay"]},
    )
    profiler = companion({})
    assert trace(velk_native, profiler, shop["caller"]) == 7

    records = build(profiler)["frames_of_interest"]
    assert not only(records, "relay", "forward")
    caller_call, callee_call, callee_ret, caller_ret = only(records, "caller", "callee")
    assert summary([caller_call, callee_call, callee_ret, caller_ret]) == [
        ("caller", "call"),
        ("callee", "call"),
        ("callee", "return"),
        ("caller", "return"),
    ]
    assert site(callee_call, caller_call, 5) and site(callee_ret, caller_call, 5)
    assert caller_ret["frame_id"] == caller_call["frame_id"]


def test_recursive_calls_link_each_level_to_the_one_above(velk_native, companion, doubles):
    shop = load(
        "def countdown(n):\n"
        "    if n == 0:\n"
        "        return 0\n"
        "    return countdown(n - 1) + 1\n",
        "/tmp/app/shop.py",
    )
    profiler = companion({})
    assert trace(velk_native, profiler, shop["countdown"], 3) == 3

    records = only(build(profiler)["frames_of_interest"], "countdown")
    calls = [record for record in records if record["event"] == "call"]
    returns = [record for record in records if record["event"] == "return"]
    assert [record["locals"]["n"] for record in calls] == [3, 2, 1, 0]
    assert calls[0]["user_code_call_site"] is None
    for upper, lower in zip(calls, calls[1:]):
        assert site(lower, upper, 4)
    # Returns come innermost first and carry the identifiers of their calls.
    assert [record["frame_id"] for record in returns] == [record["frame_id"] for record in reversed(calls)]
    assert [record["arg"] for record in returns] == [0, 1, 2, 3]


GENERATOR = """\
def numbers():
    yield 1
    yield 2
    yield 3

def consumer():
    produced = numbers()
    first = next(produced)
    second = next(produced)
    third = next(produced)
    return produced
"""


def test_generator_resumptions_get_their_own_identifiers(velk_native, companion, doubles):
    shop = load(GENERATOR, "/tmp/app/gen.py")
    profiler = companion({})
    # The generator is returned unfinished so that it is closed only after
    # the hook is gone.
    produced = trace(velk_native, profiler, shop["consumer"])
    assert list(produced) == []

    records = only(build(profiler)["frames_of_interest"], "numbers", "consumer")
    consumer_call = records[0]
    assert summary(records) == [("consumer", "call")] + [("numbers", "call"), ("numbers", "return")] * 3 + [
        ("consumer", "return")
    ]
    resumptions = records[1:7]
    calls, returns = resumptions[0::2], resumptions[1::2]
    assert len({record["frame_id"] for record in calls}) == 3
    for call, ret, line, yielded in zip(calls, returns, (8, 9, 10), (1, 2, 3)):
        assert ret["frame_id"] == call["frame_id"]
        assert site(call, consumer_call, line) and site(ret, consumer_call, line)
        assert ret["arg"] == yielded


def test_module_code_records_locals_without_builtins(velk_native, companion, doubles):
    code = compile("price = 12\nlabel = 'total'\n", "/tmp/x/mod.py", "exec")
    namespace = {"__name__": "mod", "__builtins__": builtins}
    profiler = companion({})
    trace(velk_native, profiler, exec, code, namespace)

    records = only(build(profiler)["frames_of_interest"], "<module>")
    assert summary(records) == [("<module>", "call"), ("<module>", "return")]
    call, ret = records
    assert call["qualname"] == ret["qualname"] == "mod.<module>"
    # The line of a module's "call" depends on the interpreter (1, or 0 on 3.11+).
    assert call["path"].startswith("/tmp/x/mod.py:")
    assert ret["path"] == "/tmp/x/mod.py:2"
    assert "__builtins__" not in call["locals"] and "__builtins__" not in ret["locals"]
    assert call["locals"]["__name__"] == "mod"
    assert ret["locals"]["price"] == 12 and ret["locals"]["label"] == "total"
    # The module's own namespace is not touched.
    assert namespace["__builtins__"] is builtins
    assert namespace["price"] == 12


class Namespace(collections.abc.MutableMapping):
    """A locals mapping that is not a dict."""

    def __init__(self, **items):
        self.items_ = dict(items)

    def __getitem__(self, key):
        return self.items_[key]

    def __setitem__(self, key, value):
        self.items_[key] = value

    def __delitem__(self, key):
        del self.items_[key]

    def __iter__(self):
        return iter(self.items_)

    def __len__(self):
        return len(self.items_)


def test_locals_that_are_not_a_dict_are_copied_without_builtins(velk_native, companion, doubles):
    code = compile("width = 3\narea = width * width\n", "/tmp/x/sheet.py", "exec")
    global_namespace = {"__name__": "sheet", "__builtins__": builtins}
    local_namespace = Namespace(__builtins__=builtins, unit="cm")
    profiler = companion({})
    trace(velk_native, profiler, exec, code, global_namespace, local_namespace)

    records = only(build(profiler)["frames_of_interest"], "<module>")
    assert summary(records) == [("<module>", "call"), ("<module>", "return")]
    call, ret = records
    assert call["locals"] == {"unit": "cm"}
    assert ret["locals"] == {"unit": "cm", "width": 3, "area": 9}
    assert local_namespace["__builtins__"] is builtins
    assert dict(local_namespace) == {"__builtins__": builtins, "unit": "cm", "width": 3, "area": 9}


def test_function_locals_are_recorded_on_both_events(velk_native, companion, doubles):
    shop = load(
        "def discount(price, rate=0.5):\n"
        "    reduced = price * rate\n"
        "    return reduced\n",
        "/tmp/app/shop.py",
    )
    profiler = companion({})
    assert trace(velk_native, profiler, shop["discount"], 10) == 5.0

    call, ret = only(build(profiler)["frames_of_interest"], "discount")
    assert call["locals"] == {"price": 10, "rate": 0.5}
    assert ret["locals"] == {"price": 10, "rate": 0.5, "reduced": 5.0}


def test_return_by_exception_records_none_and_the_exception_goes_on(velk_native, companion, doubles):
    shop = load(
        "def fail(code):\n"
        "    raise LookupError(code)\n",
        "/tmp/app/shop.py",
    )
    profiler = companion({})
    with pytest.raises(LookupError, match="E42"):
        trace(velk_native, profiler, shop["fail"], "E42")

    records = only(build(profiler)["frames_of_interest"], "fail")
    assert summary(records) == [("fail", "call"), ("fail", "return")]
    assert records[1]["arg"] is None
    assert records[1]["frame_id"] == records[0]["frame_id"]


WORKER = """\
def leaf():
    return 1

def job(install):
    install()
    leaf()
    return leaf()
"""


def run_in_thread(name, target, *args):
    thread = threading.Thread(target=target, args=args, name=name, daemon=True)
    thread.start()
    thread.join()
    return thread


@pytest.mark.parametrize("threading_on", [True, False], ids=["threading-on", "threading-off"])
def test_records_of_other_threads_go_per_thread_only_with_threading(
    velk_native, companion, doubles, threading_on
):
    program = load(WORKER, "/tmp/app/work.py")
    profiler = companion({"threading": threading_on})
    native_ids = []

    def install():
        # With threading off nothing hooks the new thread, so it installs
        # the hook itself.
        if not threading_on:
            profiler.native_profiler.register_threading_profiler(None, None, None)
        native_ids.append(threading.get_native_id())

    def main_side():
        program["leaf"]()
        run_in_thread("worker-7", program["job"], install)
        return program["leaf"]()

    trace(velk_native, profiler, main_side)

    document = build(profiler)
    main_records = only(document["frames_of_interest"], "leaf", "job")
    main_id = threading.main_thread().native_id
    worker_id = native_ids[0]
    assert document["main_thread_id"] == main_id
    if threading_on:
        assert list(document["frames"]) == [worker_id]
        worker_records = only(document["frames"][worker_id], "leaf", "job")
        assert summary(main_records) == [("leaf", "call"), ("leaf", "return")] * 2
        assert all(record["thread_native_id"] == main_id for record in main_records)
    else:
        assert document["frames"] == {}
        worker_records = [record for record in main_records if record["thread"] == "worker-7"]
        assert summary([r for r in main_records if r["thread"] != "worker-7"]) == [
            ("leaf", "call"),
            ("leaf", "return"),
        ] * 2
        # In event order: main's first leaf, the worker, main's last leaf.
        assert [record["thread"] for record in main_records][2:-2] == ["worker-7"] * len(worker_records)
    # The worker's records: job is recorded from its return on when the
    # hook was installed by job itself, from its call on otherwise.
    expected = [("leaf", "call"), ("leaf", "return")] * 2 + [("job", "return")]
    if threading_on:
        expected = [("job", "call")] + expected
    assert summary(worker_records) == expected
    assert all(record["thread"] == "worker-7" for record in worker_records)
    assert all(record["thread_native_id"] == worker_id for record in worker_records)


def test_thread_without_native_id_goes_to_frames_of_interest(velk_native, companion, doubles, monkeypatch):
    program = load(WORKER, "/tmp/app/work.py")
    real_current_thread = threading.current_thread

    def current_thread():
        thread = real_current_thread()
        if thread.name == "anonymous":
            return types.SimpleNamespace(name="anonymous", native_id=None)
        return thread

    monkeypatch.setattr(threading, "current_thread", current_thread)
    profiler = companion({"threading": True})
    trace(velk_native, profiler, run_in_thread, "anonymous", program["job"], lambda: None)

    document = build(profiler)
    assert document["frames"] == {}
    worker_records = only(document["frames_of_interest"], "leaf", "job")
    assert summary(worker_records) == [("job", "call")] + [("leaf", "call"), ("leaf", "return")] * 2 + [
        ("job", "return")
    ]
    assert all(record["thread"] == "anonymous" for record in worker_records)
    assert all(record["thread_native_id"] is None for record in worker_records)


def test_renamed_thread_keeps_its_first_name(velk_native, companion, doubles):
    program = load(
        "import threading\n"
        "def step():\n"
        "    return threading.current_thread().name\n"
        "def job():\n"
        "    step()\n"
        "    threading.current_thread().name = 'renamed'\n"
        "    return step()\n",
        "/tmp/app/rename.py",
    )
    profiler = companion({"threading": True})
    thread = trace(velk_native, profiler, run_in_thread, "first-name", program["job"])
    assert thread.name == "renamed"

    document = build(profiler)
    (worker_records,) = document["frames"].values()
    records = only(worker_records, "step", "job")
    assert summary(records) == [("job", "call")] + [("step", "call"), ("step", "return")] * 2 + [("job", "return")]
    assert records[-2]["arg"] == "renamed"
    assert all(record["thread"] == "first-name" for record in records)


def test_main_thread_records_go_to_frames_when_its_id_is_unknown(velk_native, companion, doubles, monkeypatch):
    monkeypatch.setattr(threading, "main_thread", lambda: types.SimpleNamespace(name="MainThread"))
    shop = load(CHAIN, "/tmp/app/shop.py")
    profiler = companion({"threading": True})
    trace(velk_native, profiler, shop["leaf"])

    document = build(profiler)
    assert document["main_thread_id"] is None
    own_id = threading.get_native_id()
    assert only(document["frames_of_interest"], "leaf") == []
    assert summary(only(document["frames"][own_id], "leaf")) == [("leaf", "call"), ("leaf", "return")]
    assert len(only(all_records(document), "leaf")) == 2
