"""What a trace says of a function that raised, and of a generator or
coroutine that was resumed rather than called afresh.

Each program runs in a fresh interpreter under ``velk.trace`` and its frame
records are read back from the database.
"""
from __future__ import annotations

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import velk.db
from native_support import BACKENDS, all_records


# The backend that tells every detail of a return by exception here.
TELLING_BACKEND = "monitoring" if sys.version_info >= (3, 12) else "profile"


def record(tmp_path: Path, body: str, *, options: str = "") -> list:
    """Runs ``body`` (which defines ``main()``) under velk.trace (with the
    telling backend unless ``options`` names one); returns the frame records
    of the one trace, and checks the program's own output."""
    db_path = tmp_path / "traces.sqlite3"
    if "backend=" not in options:
        options += f", backend={TELLING_BACKEND!r}"
    script = tmp_path / "program.py"
    script.write_text(textwrap.dedent(body) + textwrap.dedent(f"""
        import velk
        with velk.trace(db_path={str(db_path)!r}{options}):
            outcome = main()
        print("outcome", outcome)
    """))
    done = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    (trace,) = velk.db.list_traces(str(db_path))
    records = []
    for document in velk.db.load_trace(str(db_path), trace.trace_id):
        records.extend(r for r in all_records(document) if r.get("type") == "frame")
    records.sort(key=lambda r: r["timestamp"])
    records.append({"outcome": done.stdout.split("outcome ", 1)[1].strip()})
    return records


def returns(records, co_name):
    return [r for r in records if r.get("co_name") == co_name and r["event"] == "return"]


def calls(records, co_name):
    return [r for r in records if r.get("co_name") == co_name and r["event"] == "call"]


# ---------------------------------------------------------------- exceptions

RAISING = """
class Rejected(Exception):
    pass

class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")

def check(n):
    if n > 2:
        raise Rejected(f"quantity {n} exceeds stock")
    return n

def reserve(n):
    return check(n) * 2

def order(n):
    try:
        return reserve(n)
    except Rejected:
        return -1

def unprintable():
    raise Unprintable()

def lookup(table, key):
    return table[key]

def fallback(table, key):
    try:
        return lookup(table, key)
    except KeyError:
        return None

def items():
    yield 1
    raise ValueError("generator broke")

def consume():
    try:
        return list(items())
    except ValueError:
        return []

def main():
    results = [order(1), order(5), fallback({}, "missing"), consume()]
    try:
        unprintable()
    except Unprintable:
        pass
    return results
"""


def test_a_return_by_exception_names_the_exception_in_every_frame_it_left(tmp_path):
    records = record(tmp_path, RAISING)
    assert records[-1]["outcome"] == "[2, -1, None, []]"

    expected = {"type": "__main__.Rejected", "message": "quantity 5 exceeds stock"}
    # check(1) returned; check(5) raised, and the exception left reserve too;
    # order caught it and returned normally.
    assert [r.get("exception") for r in returns(records, "check")] == [None, expected]
    assert [r.get("exception") for r in returns(records, "reserve")] == [None, expected]
    assert [r.get("exception") for r in returns(records, "order")] == [None, None]
    assert returns(records, "check")[1]["arg"] is None

    assert [r["exception"] for r in returns(records, "lookup")] == [{"type": "KeyError", "message": "'missing'"}]
    assert "exception" not in returns(records, "fallback")[0]
    # A generator that raises after yielding: the yield is a plain return.
    generator_returns = returns(records, "items")
    assert [r.get("exception") for r in generator_returns] == [
        None, {"type": "ValueError", "message": "generator broke"}]
    # Its own __str__ is the program's code, which velk does not run: the
    # message is the text of its arguments (none here), the type is told.
    assert returns(records, "unprintable")[0]["exception"] == {"type": "__main__.Unprintable", "message": ""}


def test_a_long_exception_message_is_cut(tmp_path):
    body = """
    def fail():
        raise ValueError("x" * 10_000)

    def main():
        try:
            fail()
        except ValueError as error:
            return len(str(error))
    """
    records = record(tmp_path, body, options=", max_value_length=100")
    assert records[-1]["outcome"] == "10000"
    (returned,) = returns(records, "fail")
    assert returned["exception"] == {"type": "ValueError", "message": "x" * 100 + "..."}


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("error", ["ValueError('message %d' % i)", "KeyError(i)"])
def test_each_exception_of_a_loop_is_its_own(tmp_path, backend, error):
    # A new exception is often made where the one before was freed: each
    # return still tells its own exception, not the one before.
    body = f"""
    def f(i):
        raise {error}

    def main():
        for i in range(4):
            try:
                f(i)
            except (ValueError, KeyError):
                pass
    """
    messages = [r.get("exception", {}).get("message") for r in returns(record(tmp_path, body,
                options=f", backend={backend!r}"), "f")]
    if all(message is None for message in messages):
        pytest.skip("this backend does not tell what a function raised here")
    expected = ["message %d" % i for i in range(4)] if error.startswith("Value") else [str(i) for i in range(4)]
    assert messages == expected


def test_recording_the_exception_leaves_it_as_it_was(tmp_path):
    """The program sees the same exception object, traceback, context and
    handling as without velk, and its __str__ (the program's code) never
    runs: the message recorded is the text of the exception's arguments."""
    body = """
    import sys, traceback

    class Counted(Exception):
        strs = 0
        def __str__(self):
            Counted.strs += 1
            return "counted"

    def inner():
        try:
            {}["k"]
        except KeyError:
            raise Counted("boom")

    def middle():
        inner()

    def outer():
        middle()

    def main():
        try:
            outer()
        except Counted as error:
            tb = traceback.extract_tb(error.__traceback__)
            return ([f.name for f in tb], type(error.__context__).__name__, error.__suppress_context__,
                    sys.exc_info()[1] is error, Counted.strs)
    """
    records = record(tmp_path, body)
    names, context, suppressed, same, strs = eval(records[-1]["outcome"])
    assert names == ["main", "outer", "middle", "inner"]
    assert (context, suppressed, same) == ("KeyError", False, True)
    assert strs == 0
    for name in ("inner", "middle", "outer"):
        assert returns(records, name)[0]["exception"] == {"type": "__main__.Counted", "message": "boom"}


def test_an_exception_in_a_thread_is_recorded_in_that_thread(tmp_path):
    body = """
    import threading

    def work():
        raise LookupError("not here")

    def runner(seen):
        try:
            work()
        except LookupError as error:
            seen.append(str(error))

    def main():
        seen = []
        thread = threading.Thread(target=runner, args=(seen,))
        thread.start()
        thread.join()
        return seen
    """
    records = record(tmp_path, body, options=", threading=True")
    assert records[-1]["outcome"] == "['not here']"
    (returned,) = returns(records, "work")
    assert returned["exception"] == {"type": "LookupError", "message": "not here"}
    assert returned["thread"] != "MainThread"


# ---------------------------------------------------------------- resumptions

RESUMING = """
import asyncio

def numbers(limit):
    total = 0
    for n in range(limit):
        total += yield n
    return total

def counter():
    step = 2           # a cell: the frame starts with extra set-up instructions
    def bump():
        return step
    value = 0
    try:               # so that close() runs the frame (it skips frames with nothing to clean up)
        while True:
            value += bump()
            yield value
    finally:
        value = 0

def pair():
    yield 0
    yield 1

def delegate():
    result = yield from pair()
    return result

async def pause(n):
    await asyncio.sleep(0)
    return n

async def ticks():
    for n in range(2):
        await asyncio.sleep(0)
        yield n

async def gather():
    first = await pause(1)
    collected = [n async for n in ticks()]
    return first, collected

def plain(n):
    return n

def main():
    gen = numbers(3)
    next(gen)
    gen.send(1)
    gen.send(2)
    try:
        gen.send(3)
    except StopIteration as stop:
        total = stop.value
    counting = counter()
    bumps = [next(counting), next(counting)]
    counting.close()
    delegated = list(delegate())
    thrown = numbers(5)
    next(thrown)
    try:
        thrown.throw(KeyError("stop"))
    except KeyError:
        pass
    return total, bumps, delegated, asyncio.run(gather()), plain(1)
"""


def resumed_flags(records, co_name):
    return [r.get("resumed", False) for r in calls(records, co_name)]


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_resumed_generator_or_coroutine_is_marked_as_a_resumption(tmp_path, backend):
    records = record(tmp_path, RESUMING, options=f", backend={backend!r}")
    assert records[-1]["outcome"] == "(6, [2, 4], [0, 1], (1, [0, 1]), 1)"

    # numbers(3): started, resumed by three sends; numbers(5): started,
    # resumed by the throw. The generator under yield from: started,
    # resumed after each of its two values.
    assert resumed_flags(records, "numbers") == [False, True, True, True, False, True]
    assert resumed_flags(records, "pair") == [False, True, True]
    assert resumed_flags(records, "counter") == [False, True, True]
    assert resumed_flags(records, "delegate")[0] is False
    assert all(resumed_flags(records, "delegate")[1:])
    assert resumed_flags(records, "pause") == [False, True]
    assert resumed_flags(records, "ticks")[0] is False and all(resumed_flags(records, "ticks")[1:])
    assert resumed_flags(records, "plain") == [False]
    assert all(r["resumed"] is True for r in records if "resumed" in r)
    if PROFILE_HOOK_TELLS_EXCEPTIONS[backend]:
        # The throw into numbers(5) left it by that exception.
        assert returns(records, "numbers")[-1]["exception"] == {"type": "KeyError", "message": "'stop'"}
        # close() ends counter() by GeneratorExit.
        assert returns(records, "counter")[-1]["exception"]["type"] == "GeneratorExit"


@pytest.mark.parametrize("backend", BACKENDS)
def test_an_asynchronous_generator_yields_its_own_values(tmp_path, backend):
    # The interpreter hands the hook each yielded value wrapped in an object
    # of its own: the record holds the value.
    body = """
    import asyncio

    async def produce():
        yield 1
        yield "two"
        yield {"three": 3}

    async def consume():
        return [value async for value in produce()]

    def main():
        return asyncio.run(consume())
    """
    records = record(tmp_path, body, options=f", backend={backend!r}")
    assert records[-1]["outcome"] == "[1, 'two', {'three': 3}]"
    assert [r["arg"] for r in returns(records, "produce")] == [1, "two", {"three": 3}, None]


# What the profile hook is told of a return by exception: up to 3.11 velk
# finds the exception as the frame's evaluation ends; 3.12 passes the hook
# None, as for a function that returned None; 3.13 passes nothing, so that
# velk knows that the function raised but not what.
PROFILE_HOOK_TELLS_EXCEPTIONS = {"monitoring": True, "profile": sys.version_info < (3, 12)}


def test_what_the_profile_hook_tells_of_a_return_by_exception(tmp_path):
    records = record(tmp_path, RAISING, options=", backend='profile'")
    told = [r.get("exception") for r in returns(records, "check")]
    if sys.version_info < (3, 12):
        assert told == [None, {"type": "__main__.Rejected", "message": "quantity 5 exceeds stock"}]
    elif sys.version_info < (3, 13):
        assert told == [None, None]
    else:
        assert told == [None, {"type": None, "message": None}]
