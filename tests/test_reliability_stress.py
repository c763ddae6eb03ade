"""Stress tests of the native core under threads.

Each scenario runs in its own interpreter (a hang or a crash fails the test
instead of blocking the run) with the companion modules replaced by small
doubles, a tiny switch interval so that threads interleave inside the hook
as often as possible, and prints its counts as JSON for the checks here.

VELK_STRESS_SCALE (default 1) multiplies the amount of work.
"""
from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

SCALE = max(1.0, float(os.environ.get("VELK_STRESS_SCALE", "1")))
# Sanitized builds run several times slower; the timeout only guards hangs.
TIMEOUT = 240 if os.environ.get("VELK_SANITIZER") == "1" else 120


def scaled(amount: int) -> int:
    return int(amount * SCALE)


# Shared by every scenario script: companion module doubles, a companion
# object and a decoder. The serializer double does a little Python work, so
# the interpreter may switch threads while the hook runs.
PRELUDE = textwrap.dedent(
    '''
    import json, sys, threading, time, types
    import msgpack
    import velk

    sys.setswitchinterval(1e-6)

    def install(name, **attributes):
        module = types.ModuleType(name)
        module.__dict__.update(attributes)
        sys.modules[name] = module
        setattr(sys.modules["velk"], name.rpartition(".")[2], module)
        return module

    def serialize(value):
        return msgpack.packb(value, default=repr, unicode_errors="backslashreplace")

    install("velk.serialize", dump_msgpack=serialize, dump_msgpack_lightweight_repr=serialize)
    install("velk.version", __version__="0.0-stress")
    install("velk.git", COMMIT_SHA=None)
    PLUGINS = []
    install("velk.plugins", load_plugin_data=lambda config: PLUGINS)
    SAVES = []
    install("velk.db", save_trace_in_sqlite=lambda db_path, trace_id, timeout, msgpack, summary=None: SAVES.append((trace_id, msgpack)))

    import velk._velk as native

    class Companion:
        def __init__(self, config, one_trace_per_test=False):
            self.config = config
            self.db_path = "unused.sqlite3"
            self.one_trace_per_test = one_trace_per_test
            self.trace_id = "trc_01J0000000000000000000STRS"
            self.source = "stress"

        def __call__(self, *args):
            return None

    def decode(document):
        return msgpack.unpackb(document, raw=False, strict_map_key=False)

    def records_by_thread(document):
        """(list key, record) pairs: None for frames_of_interest, else the native id."""
        pairs = [(None, record) for record in document["frames_of_interest"]]
        for native_id, records in document["frames"].items():
            pairs.extend((native_id, record) for record in records)
        return pairs
    '''
)


def run_scenario(tmp_path: Path, body: str, name: str) -> dict:
    script = tmp_path / "{}.py".format(name)
    script.write_text(PRELUDE + textwrap.dedent(body))
    completed = subprocess.run(
        [sys.executable, str(script)],
        cwd=str(tmp_path),
        capture_output=True,
        text=True,
        timeout=TIMEOUT,
    )
    assert completed.returncode == 0, "scenario failed ({}):\n{}\n{}".format(
        completed.returncode, completed.stdout[-4000:], completed.stderr[-4000:]
    )
    return json.loads(completed.stdout.strip().splitlines()[-1])


def assert_pairs(result: dict) -> None:
    """Every recorded frame of the worker function: one call, one return."""
    assert result["bad_pairs"] == [], result["bad_pairs"][:10]
    assert result["duplicates"] == [], result["duplicates"][:10]


THREADS_AND_BUILDS = '''
THREADS = {threads}
CALLS = {calls}

def work(thread_number, call_number):
    return thread_number * 100000 + call_number

HALF = CALLS // 2
halfway = threading.Event()
resume = threading.Event()
# The last worker to arrive halfway tells the main thread.
arrived = threading.Barrier(THREADS, action=halfway.set)

def worker(thread_number, ready):
    ready.wait()
    for call_number in range(CALLS):
        if call_number == HALF:
            arrived.wait()
            resume.wait()
        work(thread_number, call_number)

companion = Companion({{"threading": True, "lightweight_repr": {lightweight}}})
native.register_profiler(companion)
profiler = companion.native_profiler
ready = threading.Barrier(THREADS + 1)
threads = [threading.Thread(target=worker, args=(n, ready), name="worker-%d" % n) for n in range(THREADS)]
for thread in threads:
    thread.start()
ready.wait()
documents = []
# Builds race the first halves of the workers' calls; then one build is
# made while every worker waits halfway, between two calls, with its own
# frame still open: what the builds so far hold is exactly the first halves.
while not halfway.is_set():
    documents.append(profiler.build_trace())
documents.append(profiler.build_trace())
builds_by_halfway = len(documents)
resume.set()
while any(thread.is_alive() for thread in threads):
    documents.append(profiler.build_trace())
for thread in threads:
    thread.join()
native.register_noop_profiler()
threading.setprofile(None)
documents.append(profiler.build_trace())

seen = {{}}
duplicates = []
per_thread = {{}}
wrong_list = []
# Events of work() in the builds up to the one made halfway, and after it.
halves = [{{"call": 0, "return": 0}}, {{"call": 0, "return": 0}}]
for number, document in enumerate(map(decode, documents)):
    for native_id, record in records_by_thread(document):
        if record.get("co_name") != "work":
            continue
        if native_id is not None and record["thread_native_id"] != native_id:
            wrong_list.append(record["frame_id"])
        key = (record["frame_id"], record["event"])
        if key in seen:
            duplicates.append(key)
        seen[key] = record
        halves[number >= builds_by_halfway][record["event"]] += 1
        if record["event"] == "call":
            per_thread[record["thread"]] = per_thread.get(record["thread"], 0) + 1
frame_ids = {{frame_id for frame_id, _ in seen}}
bad_pairs = sorted(
    frame_id for frame_id in frame_ids
    if (frame_id, "call") not in seen or (frame_id, "return") not in seen
)
print(json.dumps({{
    "halves": halves,
    "calls": len(frame_ids),
    "events": len(seen),
    "per_thread": per_thread,
    "bad_pairs": bad_pairs,
    "duplicates": [list(key) for key in duplicates],
    "wrong_list": wrong_list,
}}))
'''


@pytest.mark.parametrize("lightweight", [False, True], ids=["full-repr", "lightweight-repr"])
def test_threads_record_while_main_thread_builds(tmp_path, lightweight):
    threads, calls = 8, scaled(1500)
    result = run_scenario(
        tmp_path,
        THREADS_AND_BUILDS.format(threads=threads, calls=calls, lightweight=lightweight),
        "threads_and_builds",
    )
    assert_pairs(result)
    assert result["wrong_list"] == []
    # Nothing lost: every call of every worker is there, with its return.
    assert result["calls"] == threads * calls
    assert result["per_thread"] == {"worker-%d" % n: calls for n in range(threads)}
    # The build made while every worker waited halfway split the trace
    # exactly there: each event is in one build, the first halves before.
    first, second = calls // 2, calls - calls // 2
    assert result["halves"] == [
        {"call": threads * first, "return": threads * first},
        {"call": threads * second, "return": threads * second},
    ]


SLEEPING_PLUGINS = '''
THREADS = {threads}
CALLS = {calls}

def sleeping_match(frame, event, arg, context):
    time.sleep(0.001)  # lets go of the interpreter lock while the plugin lock is held
    return True

def sleeping_process(frame, event, arg, context):
    time.sleep(0.001)
    with context["lock"]:
        context["calls"] += 1
    return {{"call_number": frame.f_locals["call_number"], "thread_number": frame.f_locals["thread_number"]}}

PLUGINS.append({{
    "co_names": ["observed"],
    "path_fragment": "",
    "call_type": "observed_call",
    "return_type": "observed_return",
    "call": sleeping_match,
    "process": sleeping_process,
    "build_context": lambda config: {{"calls": 0, "lock": threading.Lock()}},
}})

def observed(thread_number, call_number):
    return call_number

def worker(thread_number):
    for call_number in range(CALLS):
        observed(thread_number, call_number)

companion = Companion({{"threading": True}})
native.register_profiler(companion)
profiler = companion.native_profiler
threads = [threading.Thread(target=worker, args=(n,), name="sleeper-%d" % n) for n in range(THREADS)]
for thread in threads:
    thread.start()
documents = []
while any(thread.is_alive() for thread in threads):
    documents.append(profiler.build_trace())
    time.sleep(0.005)
for thread in threads:
    thread.join()
native.register_noop_profiler()
threading.setprofile(None)
documents.append(profiler.build_trace())

interest = {{}}
frames = {{}}
duplicates = []
for document in map(decode, documents):
    for native_id, record in records_by_thread(document):
        if record.get("type") in ("observed_call", "observed_return"):
            key = (record["thread_number"], record["call_number"], record["type"])
            if key in interest:
                duplicates.append(list(key))
            interest[key] = record
        elif record.get("type") == "frame" and record["co_name"] == "observed":
            key = (record["frame_id"], record["event"])
            if key in frames:
                duplicates.append(list(key))
            frames[key] = record
bad_pairs = []
for thread_number in range(THREADS):
    for call_number in range(CALLS):
        call = interest.get((thread_number, call_number, "observed_call"))
        ret = interest.get((thread_number, call_number, "observed_return"))
        if call is None or ret is None or call["frame_id"] != ret["frame_id"]:
            bad_pairs.append([thread_number, call_number])
        elif call["thread"] != "sleeper-%d" % thread_number:
            bad_pairs.append([thread_number, call_number, call["thread"]])
frame_ids = {{frame_id for frame_id, _ in frames}}
bad_pairs.extend(
    frame_id for frame_id in frame_ids
    if (frame_id, "call") not in frames or (frame_id, "return") not in frames
)
print(json.dumps({{
    "builds": len(documents),
    "frames_of_interest": len(interest),
    "frame_records": len(frames),
    "bad_pairs": bad_pairs,
    "duplicates": duplicates,
}}))
'''


def test_sleeping_plugin_callables_do_not_deadlock_recording_threads(tmp_path):
    threads, calls = 4, scaled(60)
    result = run_scenario(
        tmp_path, SLEEPING_PLUGINS.format(threads=threads, calls=calls), "sleeping_plugins"
    )
    assert_pairs(result)
    # Every frame of interest is there: one on the call and one on the
    # return of every invocation, and the frame records too.
    assert result["frames_of_interest"] == 2 * threads * calls
    assert result["frame_records"] == 2 * threads * calls


TEST_BOUNDARIES = '''
THREADS = {threads}
TESTS_PER_THREAD = {tests}
CALLS_PER_TEST = {calls}

PLUGINS.extend([
    {{"co_names": ["begin_test"], "path_fragment": "", "call_type": "start_test",
      "return_type": "unused", "events": ["call"]}},
    {{"co_names": ["finish_test"], "path_fragment": "", "call_type": "unused",
      "return_type": "end_test", "events": ["return"]}},
])

def begin_test(test_number):
    return test_number

def finish_test(test_number):
    return test_number

def in_test(test_number, call_number):
    return call_number

def between_tests(thread_number, call_number):
    return call_number

# Tests never overlap (one trace is being recorded at a time), but start and
# end on many threads while the other threads go on recording outside them.
test_lock = threading.Lock()
test_numbers = iter(range(THREADS * TESTS_PER_THREAD))

def worker(thread_number):
    for round_number in range(TESTS_PER_THREAD):
        with test_lock:
            test_number = next(test_numbers)
            begin_test(test_number)
            for call_number in range(CALLS_PER_TEST):
                in_test(test_number, call_number)
            finish_test(test_number)
        for call_number in range(CALLS_PER_TEST):
            between_tests(thread_number, round_number * 1000 + call_number)

companion = Companion({{"threading": True}}, one_trace_per_test=True)
native.register_profiler(companion)
profiler = companion.native_profiler
threads = [threading.Thread(target=worker, args=(n,)) for n in range(THREADS)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
native.register_noop_profiler()
threading.setprofile(None)
final = profiler.build_trace()

places = {{}}  # (frame_id, event) of a frame record -> where it landed
duplicates = []
problems = []
tests_in_save = []
for save_number, (trace_id, document) in enumerate(SAVES):
    decoded = decode(document)
    if decoded["trace_id"] != trace_id:
        problems.append(["trace id differs", save_number])
    tests_here = set()
    for native_id, record in records_by_thread(decoded):
        if record.get("type") == "frame":
            key = (record["frame_id"], record["event"])
            if key in places:
                duplicates.append(list(key))
            places[key] = save_number
            if record["co_name"] == "in_test":
                tests_here.add(record["locals"]["test_number"])
    # The end of the test is the last record of its thread's list.
    ends = [(key, records) for key, records in
            [(None, decoded["frames_of_interest"])] + list(decoded["frames"].items())
            if any(r.get("type") == "end_test" for r in records)]
    if len(ends) != 1 or ends[0][1][-1].get("type") != "end_test":
        problems.append(["end_test is not last", save_number])
    tests_in_save.append(sorted(tests_here))
for native_id, record in records_by_thread(decode(final)):
    if record.get("type") == "frame":
        key = (record["frame_id"], record["event"])
        if key in places:
            duplicates.append(list(key))
        places[key] = "final"

# Calls made inside a test: all in the one save of that test, nowhere else.
in_test_calls = {{}}
for save_number, (trace_id, document) in enumerate(SAVES):
    for native_id, record in records_by_thread(decode(document)):
        if record.get("co_name") == "in_test":
            key = (record["locals"]["test_number"], record["event"])
            in_test_calls.setdefault(key, []).append(save_number)
for test_number in range(THREADS * TESTS_PER_THREAD):
    for event in ("call", "return"):
        landed = in_test_calls.get((test_number, event), [])
        if len(landed) != CALLS_PER_TEST or len(set(landed)) != 1:
            problems.append(["in-test records misplaced", test_number, event, landed])
print(json.dumps({{
    "saves": len(SAVES),
    "trace_ids": len({{trace_id for trace_id, _ in SAVES}}),
    "tests_in_save": tests_in_save,
    "records_placed": len(places),
    "duplicates": duplicates,
    "problems": problems,
    "bad_pairs": [],
}}))
'''


def test_one_trace_per_test_with_boundaries_from_several_threads(tmp_path):
    threads, tests, calls = 6, scaled(25), 20
    result = run_scenario(
        tmp_path,
        TEST_BOUNDARIES.format(threads=threads, tests=tests, calls=calls),
        "test_boundaries",
    )
    assert_pairs(result)
    assert result["problems"] == []
    total_tests = threads * tests
    # One save per test, each under its own new trace identifier, holding
    # the calls of exactly that test.
    assert result["saves"] == total_tests
    assert result["trace_ids"] == total_tests
    assert sorted(t for save in result["tests_in_save"] for t in save) == list(range(total_tests))
    assert all(len(save) == 1 for save in result["tests_in_save"])
