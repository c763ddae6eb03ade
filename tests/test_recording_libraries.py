"""Recording library code as it is: velk never runs the program's own code
to record a value, generated code is recorded or left out without a
failure, every trace has a budget, and a large value is written once.

Each program runs in a subprocess, traced and untraced, and must behave
the same."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import msgpack
import pytest

import velk.db
from velk.db import load_trace as load

MONITORING = sys.version_info >= (3, 12)
BACKENDS = ["profile", "monitoring"] if MONITORING else ["profile"]


def run_python(tmp_path, source, *arguments, env=None):
    script = tmp_path / "program.py"
    script.write_text(textwrap.dedent(source))
    environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    environment.pop("VELK_BACKEND", None)
    environment.update(env or {})
    return subprocess.run(
        [sys.executable, *arguments, str(script)],
        cwd=tmp_path, capture_output=True, text=True, timeout=300, env=environment,
    )


def traced_and_plain(tmp_path, source, backend, *options):
    """(plain result, traced result, the traced trace's records) of a
    program whose recorded part is the function main()."""
    body = textwrap.dedent(source) + textwrap.dedent(
        """
        import sys
        if sys.argv[1:] == ["trace"]:
            import velk
            with velk.trace("traces.sqlite3", backend={backend!r}{options}) as profiler:
                main()
            print("trace", profiler.trace_id)
        else:
            main()
        """
    ).format(backend=backend, options="".join(", " + option for option in options))
    script = tmp_path / "program.py"
    script.write_text(body)
    environment = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    environment.pop("VELK_BACKEND", None)
    results = [
        subprocess.run([sys.executable, "-W", "error", str(script), *mode], cwd=tmp_path, capture_output=True,
                       text=True, timeout=300, env=environment)
        for mode in ([], ["trace"])
    ]
    plain, traced = results
    assert traced.returncode == 0, traced.stderr[-3000:]
    trace_id = traced.stdout.strip().splitlines()[-1].split()[-1]
    traced_output = "\n".join(traced.stdout.strip().splitlines()[:-1])
    records = [record for document in load(str(tmp_path / "traces.sqlite3"), trace_id)
               for record in document["frames_of_interest"]]
    return plain, traced, traced_output, records


COUNTING = """
calls = {"__repr__": 0, "__str__": 0, "prop": 0, "__eq__": 0, "__hash__": 0, "__len__": 0, "__iter__": 0,
         "__getattr__": 0, "__getattribute__": 0}

class Counted:
    def __init__(self, name):
        self.name = name
    def __repr__(self):
        calls["__repr__"] += 1
        return "Counted(%r)" % self.name
    def __str__(self):
        calls["__str__"] += 1
        return self.name
    @property
    def prop(self):
        calls["prop"] += 1
        return 1
    def __eq__(self, other):
        calls["__eq__"] += 1
        return self is other
    def __hash__(self):
        calls["__hash__"] += 1
        return 7
    def __len__(self):
        calls["__len__"] += 1
        return 1
    def __iter__(self):
        calls["__iter__"] += 1
        return iter(())
    def __getattr__(self, name):
        calls["__getattr__"] += 1
        raise AttributeError(name)

class Failure(Exception):
    def __str__(self):
        calls["__str__"] += 1
        return "failure"

class Spy:
    def __getattribute__(self, name):
        calls["__getattribute__"] += 1
        return object.__getattribute__(self, name)

def take(value, *more, **named):
    return value

def called(value):
    return value

alias = called

def look_up(value):
    # A local named as the function it calls (through another name): what
    # naming the called function may look at, without asking the object.
    called = Spy()
    called.seen = value
    return alias(value), called

def fail(value):
    raise Failure(value)

def main():
    one = Counted("one")
    keyed = {one: "as a key", "value": one}
    sets = ({one}, frozenset([one]))
    before = dict(calls)
    take(one, [one, (one,)], keyed, *sets, named=one)
    look_up(one)
    try:
        fail(one)
    except Failure:
        pass
    print(sorted(calls.items()), before == calls)
"""


@pytest.mark.parametrize("backend", BACKENDS)
def test_objects_are_recorded_without_running_their_code(tmp_path, backend):
    plain, _, traced_output, records = traced_and_plain(tmp_path, COUNTING, backend)
    assert traced_output == plain.stdout.strip()
    assert traced_output.endswith("True")
    calls = [record for record in records if record.get("co_name") == "take" and record["event"] == "call"]
    # The object is recorded all the same: its type and its attributes.
    assert calls[0]["locals"]["value"] == {"__type__": "__main__.Counted", "attributes": {"name": "one"}}
    raised = [record for record in records if record.get("co_name") == "fail" and record["event"] == "return"]
    exception = raised[0].get("exception")
    if exception is not None and exception["type"] is not None:
        # Its message would be str() of its argument, the program's code:
        # not read, the type is still told.
        assert exception == {"type": "__main__.Failure", "message": None}


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_loop_iterator_is_not_consumed_and_an_async_property_makes_no_coroutine(tmp_path, backend):
    # A loop context whose repr asks for its length, which consumes the
    # loop's iterator; and one whose repr asks an async property, which
    # makes a coroutine nobody awaits (-W error turns its warning into a
    # failure).
    source = """
    import asyncio

    class Loop:
        def __init__(self, iterable):
            self._iterator = iter(iterable)
            self._length = None
        @property
        def length(self):
            if self._length is None:
                rest = list(self._iterator)
                self._length = len(rest)
            return self._length
        def __repr__(self):
            return "<Loop %s>" % self.length

    class AsyncLoop:
        async def _count(self):
            return 3
        @property
        def length(self):
            return self._count()
        def __repr__(self):
            return "<AsyncLoop %r>" % (self.length,)

    def step(loop):
        return next(loop._iterator)

    async def render(loop):
        await asyncio.sleep(0)
        return [loop]

    def drive(coroutine):
        # As an event loop would, without one (whose own reprs of its tasks
        # would show the results).
        try:
            while True:
                coroutine.send(None)
        except StopIteration as stop:
            return stop.value

    def main():
        loop = Loop(range(5))
        print([step(loop) for _ in range(3)])
        print(drive(render(AsyncLoop())) and "rendered")
    """
    plain, traced, traced_output, records = traced_and_plain(tmp_path, source, backend)
    assert plain.stdout.strip() == "[0, 1, 2]\nrendered"
    assert traced_output == plain.stdout.strip()
    assert "never awaited" not in traced.stderr, traced.stderr
    assert plain.stderr == ""
    steps = [record for record in records if record.get("co_name") == "step"]
    assert steps and steps[0]["locals"]["loop"]["__type__"] == "__main__.Loop"


TEMPLATE_PROGRAM = """
# A template engine's way: code compiled from a text, run with globals of
# its own (no __name__).
source = "def render(name):\\n    return 'Hello ' + name\\n"
namespace = {}
exec(compile(source, "<template>", "exec"), namespace)
print(namespace["render"]("world"))
"""


@pytest.mark.parametrize("include", [False, True])
def test_generated_code_is_never_a_failure(tmp_path, include):
    db = tmp_path / "traces.sqlite3"
    options = ["--include", "<template>"] if include else []
    result = run_python(tmp_path, TEMPLATE_PROGRAM, "-m", "velk", "run", "--db", str(db), *options)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "Hello world\n"
    assert "unexpected exception" not in result.stderr and "Traceback" not in result.stderr, result.stderr
    [summary] = velk.db.list_traces(str(db))
    records = [record for document in load(str(db), summary.trace_id) for record in document["frames_of_interest"]]
    rendered = [record for record in records if record.get("co_name") == "render"]
    if include:
        assert [(record["event"], record["qualname"]) for record in rendered] == [("call", None), ("return", None)]
        assert rendered[1]["arg"] == "Hello world"
    else:
        assert rendered == []


RUNAWAY_SUITE = """
def count(n):
    return n + 1

def test_runaway():
    total = 0
    for i in range(20000):
        total = count(total)
    assert total == 20000

def test_runaway_failing():
    for i in range(20000):
        count(i)
    raise AssertionError("the end")

def test_small():
    assert count(1) == 2
"""


@pytest.mark.parametrize("keep", ["first", "last"])
def test_a_runaway_test_is_cut_at_its_budget_with_its_outcome_kept(tmp_path, keep):
    (tmp_path / "test_runaway.py").write_text(textwrap.dedent(RUNAWAY_SUITE))
    db = tmp_path / "traces.sqlite3"
    options = ["--velk-keep-last"] if keep == "last" else []
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--velk", "--velk-db", str(db),
         "--velk-max-records", "1000", *options, "test_runaway.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=300,
    )
    assert "1 failed, 2 passed" in result.stdout, result.stdout + result.stderr
    assert "velk: 3 test traces saved in traces.sqlite3 (2 cut at the budget)" in result.stdout
    by_test = {}
    for summary in velk.db.list_traces(str(db)):
        records = [record for document in load(str(db), summary.trace_id)
                   for record in document["frames_of_interest"]]
        by_test[records[-1]["test_name"].split("::")[-1]] = records
    small = by_test["test_small"]
    assert [record["type"] for record in small if record["type"] == "trace_cut"] == []
    for name, outcome in (("test_runaway", "passed"), ("test_runaway_failing", "failed")):
        records = by_test[name]
        end, cut = records[-1], records[-2]
        assert (end["type"], end["outcome"]) == ("end_test", outcome)
        assert cut["type"] == "trace_cut" and cut["kept"] == keep and cut["limit"] == 1000
        frames = [record for record in records if record["type"] == "frame"]
        # 40,000 calls and returns of count() were made; a ring drops whole
        # blocks of records (at most 1 MiB each), so it may keep more.
        assert len(frames) <= (1000 if keep == "first" else 1000 + 1024 * 1024 // 300)
        assert cut["records_left_out"] + len(frames) >= 40000
        if keep == "first":
            assert (frames[0]["co_name"], frames[0]["event"]) == (name, "call")
            assert cut["calls_left_out"] >= 19000
        else:
            # The newest records are the ones kept: the loop's last calls.
            assert frames[-1]["event"] == "return"
    assert by_test["test_runaway_failing"][-1]["exception"]["message"] == "the end"
    show = subprocess.run([sys.executable, "-m", "velk", "show", "--db", str(db), "--depth", "1",
                           [s.trace_id for s in velk.db.list_traces(str(db))][0]],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert "cut at 1,000 records" in show.stdout, show.stdout + show.stderr


def test_a_generator_over_a_large_value_writes_it_once(tmp_path):
    # At every resumption a generator's locals are recorded again: the
    # large text among them is written in full once, then referred to.
    source = """
    def lines(text):
        for line in text.splitlines():
            yield line

    def main():
        text = "\\n".join("line %05d " % i + "x" * 60 for i in range(400))
        print(sum(len(line) for line in lines(text)))
    """
    plain, _, traced_output, records = traced_and_plain(tmp_path, source, BACKENDS[-1])
    assert traced_output == plain.stdout.strip()
    resumes = [record for record in records if record.get("co_name") == "lines" and record["event"] == "call"]
    assert len(resumes) == 401
    text = "\n".join("line %05d " % i + "x" * 60 for i in range(400))
    assert all(record["locals"]["text"] == text for record in resumes)
    [summary] = velk.db.list_traces(str(tmp_path / "traces.sqlite3"))
    documents = velk.db.load_trace_documents(str(tmp_path / "traces.sqlite3"), summary.trace_id)
    # Written whole at every resumption (twice: at the resumption and at the
    # yield) the text alone would take 802 times its size.
    assert sum(len(document) for document in documents) < 802 * len(text) / 10
    shown = subprocess.run([sys.executable, "-m", "velk", "show", "--db", "traces.sqlite3", summary.trace_id],
                           cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert shown.returncode == 0 and "text='line 00000" in shown.stdout, shown.stdout[-2000:] + shown.stderr


def test_value_references_resolve_across_the_parts_of_a_trace(tmp_path):
    # A part saved between a value's definition and a later reference to it.
    source = """
    def use(text, n):
        return len(text) + n

    def main():
        text = "y" * 5000
        print(sum(use(text, n) for n in range(3000)))
    """
    plain, _, traced_output, records = traced_and_plain(tmp_path, source, BACKENDS[-1], "part_size=65536")
    assert traced_output == plain.stdout.strip()
    uses = [record for record in records if record.get("co_name") == "use" and record["event"] == "call"]
    assert len(uses) == 3000 and all(record["locals"]["text"] == "y" * 5000 for record in uses)
    [summary] = velk.db.list_traces(str(tmp_path / "traces.sqlite3"))
    documents = velk.db.load_trace_documents(str(tmp_path / "traces.sqlite3"), summary.trace_id)
    assert len(documents) > 1
    # Each document on its own decodes (a reference it cannot resolve is a
    # short text, never an error).
    for document in documents:
        msgpack.unpackb(document, raw=False, strict_map_key=False)


# A library (a file under site-packages, left out by the filters) that hands
# control back to the program in every way it can while it runs.
CALLING_BACK_LIBRARY = """
import sys


def apply(function, value):
    return function(value)


def sort_by(items, key):
    return sorted(items, key=key)


def produce(function, count):
    for number in range(count):
        yield function(number)


def total(values):
    return sum(values)


def through(function, value):
    try:
        return function(value)
    finally:
        pass


def bounce(function, depth):
    return function(depth - 1) if depth > 0 else depth


def without_profiler(function, value):
    previous = sys.getprofile()
    sys.setprofile(None)
    try:
        function(value)
    finally:
        sys.setprofile(previous)
    return function(value + 1)


def under_tracer(function, value):
    previous = sys.gettrace()
    sys.settrace(lambda *event: None)
    try:
        return function(value)
    finally:
        sys.settrace(previous)


def in_a_loop(coroutine):
    import asyncio
    return asyncio.run(coroutine)
"""

CALLING_BACK_PROGRAM = """
import asyncio
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "site-packages"))
import callinglib


def square(value):
    return value * value


def key(value):
    return -value


def numbers(count):
    for number in range(count):
        yield number


class Refused(Exception):
    pass


def refuse(value):
    raise Refused(value)


def down(depth):
    return callinglib.bounce(down, depth)


async def leaf(value):
    await asyncio.sleep(0)
    return value


async def branch(count):
    results = []
    for number in range(count):
        results.append(await leaf(number))
    return sum(results)


def main():
    callinglib.apply(square, 3)
    callinglib.sort_by([3, 1, 2], key)
    for value in callinglib.produce(square, 3):
        square(value)
    callinglib.total(numbers(4))
    try:
        callinglib.through(refuse, 5)
    except Refused:
        pass
    down(12)
    callinglib.without_profiler(square, 6)
    callinglib.under_tracer(square, 7)
    callinglib.in_a_loop(branch(3))
"""

# What a profile function written in Python sees of the program's own frames
# in the same program, untraced: what velk must record.
PYTHON_PROFILER_RUN = """
import json
import sys
import callers

seen = []
mine = callers.__file__


def watch(frame, event, arg):
    if event in ("call", "return") and frame.f_code.co_filename == mine:
        seen.append((event, frame.f_code.co_name))


sys.setprofile(watch)
callers.main()
sys.setprofile(None)
print(json.dumps(seen))
"""

VELK_RUN = """
import velk
import callers

with velk.trace("traces.sqlite3", backend="profile") as profiler:
    callers.main()
print(profiler.trace_id)
"""


def test_code_the_library_calls_back_is_recorded_as_a_profile_function_sees_it(tmp_path):
    """Up to 3.11 the frames of left-out code run with the thread's profile
    events off; every frame of the program they call, resume or unwind
    through must still be recorded, whatever the library does with the
    profile and trace functions meanwhile."""
    (tmp_path / "site-packages").mkdir()
    (tmp_path / "site-packages" / "callinglib.py").write_text(CALLING_BACK_LIBRARY)
    (tmp_path / "callers.py").write_text(CALLING_BACK_PROGRAM)
    expected = run_python(tmp_path, PYTHON_PROFILER_RUN)
    traced = run_python(tmp_path, VELK_RUN)
    assert expected.returncode == 0, expected.stderr[-3000:]
    assert traced.returncode == 0, traced.stderr[-3000:]
    seen = [tuple(pair) for pair in json.loads(expected.stdout.strip().splitlines()[-1])]
    records = [record for document in load(str(tmp_path / "traces.sqlite3"), traced.stdout.split()[-1])
               for record in document["frames_of_interest"] if record.get("type") == "frame"]
    recorded = [(record["event"], record["co_name"]) for record in records]
    # velk's trace may end before main's return is seen.
    assert recorded[0] == ("call", "main")
    assert recorded == seen[: len(recorded)] and len(recorded) >= len(seen) - 1
    for name in ("square", "key", "numbers", "refuse", "down", "branch", "leaf"):
        assert ("call", name) in recorded, name
    raised = [record for record in records if record["co_name"] == "refuse" and record["event"] == "return"]
    assert raised
    if not MONITORING:  # from 3.12 on the profile hook is not told which exception ended a frame
        assert raised[0]["exception"]["type"] == "callers.Refused"
