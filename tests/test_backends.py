"""The two ways of recording (the profile hook and, from 3.12 on, the
interpreter's monitoring events) record the same thing.

Real programs and suites run once under each backend in fresh interpreters;
their records are compared thread by thread, in order, once what differs
from run to run is taken out (times, identifiers, native thread ids,
addresses in values). On 3.12 the profile hook cannot tell a return by
exception from one that returned None, and on 3.13 it is not told the
exception: the exception's details are compared where both backends have
them.
"""
from __future__ import annotations

import json
import os
import re
import subprocess
import textwrap
import sys
from pathlib import Path
from typing import Any, Dict, List, Tuple

import pytest

import velk
import velk.db
from native_support import all_records

pytestmark = pytest.mark.skipif(sys.version_info < (3, 12), reason="sys.monitoring needs Python 3.12")

CORPUS = Path(__file__).resolve().parent / "transparency_corpus"
PROGRAMS = sorted(path.name for path in CORPUS.glob("*.py"))
TIMEOUT = 600
# The same string hashes in both runs (values may be hashes).
SAME_HASHES = dict(os.environ, PYTHONHASHSEED="0")
# Texts that differ from one run to the next: addresses, thread idents in
# the repr of threads, and the random part of the temporary directory a
# corpus program makes (replaced first: a random part such as "k0xab1"
# holds what looks like an address).
RUN_SPECIFIC_TEXT = [
    (re.compile(r"velk-doomed-\w+"), "velk-doomed-?"),
    (re.compile(r"0x[0-9a-fA-F]+"), "0x?"),
    (re.compile(r"\b\d{10,}\b"), "?"),
]
# What a record holds that differs from one run to the next.
RUN_SPECIFIC = ("timestamp", "frame_id", "thread_native_id")


def _without_run_specifics(value: Any) -> Any:
    if isinstance(value, dict):
        return {key: _without_run_specifics(item) for key, item in value.items()
                if key not in RUN_SPECIFIC and key != "call_frame_id"}
    if isinstance(value, list):
        return [_without_run_specifics(item) for item in value]
    if isinstance(value, str):
        for pattern, replacement in RUN_SPECIFIC_TEXT:
            value = pattern.sub(replacement, value)
        return value
    return value


# Calls a dict or a set makes of its keys' methods: a hash that comes from an
# object's address places keys differently from run to run, so whether two
# keys meet (and __eq__ is called) and how often is chance, not the backend.
ADDRESS_DEPENDENT_CALLS = ("__hash__", "__eq__", "__ne__")


def comparable(documents: List[Dict[str, Any]]) -> Tuple[Dict[str, List[Any]], List[Any]]:
    """The records of a trace by thread name, in order, without what differs
    between runs; and, apart, the exception entries of the frame records."""
    by_thread: Dict[str, List[Any]] = {}
    exceptions = []
    skipped: Dict[str, int] = {}  # per thread, how deep inside a left-out call
    for document in documents:
        for record in all_records(document):
            record = _without_run_specifics(record)
            thread = record.get("thread", "?")
            if record.get("type") == "frame":
                # Such a call and every call it makes are left out.
                depth = skipped.get(thread, 0)
                if depth or record["co_name"] in ADDRESS_DEPENDENT_CALLS:
                    if record["event"] == "call":
                        skipped[thread] = depth + 1
                    elif record["event"] == "return":
                        skipped[thread] = max(depth - 1, 0)
                    continue
                exceptions.append((record["co_name"], record["event"], record.get("exception")))
                record.pop("exception", None)
            by_thread.setdefault(thread, []).append(record)
    return by_thread, exceptions


def assert_same_exceptions(profile: List[Any], monitoring: List[Any]) -> None:
    assert [entry[:2] for entry in profile] == [entry[:2] for entry in monitoring]
    for (name, event, told), (_, _, seen) in zip(profile, monitoring):
        if sys.version_info >= (3, 13) or told is not None:
            # Both know the function raised; the hook does not know what.
            assert (told is None) == (seen is None), (name, event, told, seen)
        if seen is not None and told is not None and told["type"] is not None:
            assert told == seen, (name, event)


def stored_documents(db_path: Path) -> Dict[str, List[Dict[str, Any]]]:
    """Each stored trace's documents, by the trace's source."""
    traces = {}
    for summary in velk.db.list_traces(str(db_path)):
        assert summary.source not in traces, summary.source
        traces[summary.source] = velk.db.load_trace(str(db_path), summary.trace_id)
    return traces


@pytest.mark.parametrize("threading", [False, True], ids=["main-thread", "threading"])
@pytest.mark.parametrize("program", PROGRAMS)
def test_programs_are_recorded_alike(tmp_path, program, threading):
    results = {}
    for backend in ("profile", "monitoring"):
        db_path = tmp_path / (backend + ".sqlite3")
        # The same directory for both runs: programs record where they run.
        workdir = tmp_path / "work"
        if workdir.exists():
            workdir.rename(tmp_path / "work-before")
        workdir.mkdir()
        options = ["--threading"] if threading else []
        completed = subprocess.run(
            [sys.executable, "-m", "velk", "run", "--db", str(db_path), "--backend", backend, *options,
             str(CORPUS / program)],
            cwd=workdir, capture_output=True, text=True, timeout=TIMEOUT, env=SAME_HASHES,
        )
        (documents,) = stored_documents(db_path).values()
        results[backend] = (completed.stdout, completed.returncode, comparable(documents))
    (profile_out, profile_status, (profile, profile_raised)) = results["profile"]
    (monitoring_out, monitoring_status, (monitoring, monitoring_raised)) = results["monitoring"]
    assert (monitoring_out, monitoring_status) == (profile_out, profile_status)
    assert sorted(monitoring) == sorted(profile)
    if program in SHARED_WORK:
        # Which thread takes which item is the scheduler's choice.
        assert as_multiset(monitoring, SHARED_WORK[program]) == as_multiset(profile, SHARED_WORK[program])
        assert sorted(map(repr, profile_raised)) == sorted(map(repr, monitoring_raised))
        return
    for thread in profile:
        assert monitoring[thread] == profile[thread], thread
    assert_same_exceptions(profile_raised, monitoring_raised)


# Programs whose threads share work from a queue: the records are compared
# as a whole, without the thread and the locals of the function that takes
# the items (the last item a thread took).
SHARED_WORK = {"threads_program.py": "consumer"}


def as_multiset(by_thread: Dict[str, List[Any]], taker: str) -> List[str]:
    def shared(record: Dict[str, Any]) -> Dict[str, Any]:
        left_out = ("thread", "locals") if record.get("co_name") == taker else ("thread",)
        return {key: value for key, value in record.items() if key not in left_out}

    return sorted(json.dumps(shared(record), sort_keys=True, default=repr)
                  for records in by_thread.values() for record in records)


BOUNDARY_SUITE = '''
import threading

import pytest


def double(n):
    return 2 * n


def numbers(limit):
    for n in range(limit):
        yield double(n)


def fail(message):
    raise ValueError(message)


@pytest.fixture
def helper_thread():
    seen = []
    thread = threading.Thread(target=lambda: seen.append(double(21)))
    thread.start()
    thread.join()
    return seen


def test_passes():
    assert list(numbers(3)) == [0, 2, 4]


def test_fails():
    assert double(2) == 5


def test_raises_inside():
    with pytest.raises(ValueError):
        fail("inside")


@pytest.mark.parametrize("n", [1, 2])
def test_parametrized(n):
    assert double(n) == 2 * n


def test_thread(helper_thread):
    worker = threading.Thread(target=double, args=(5,))
    worker.start()
    worker.join()
    assert helper_thread == [42]


@pytest.mark.skip(reason="not today")
def test_skipped():
    double(1)
'''


def run_pytest(workdir: Path, db_path: Path, backend: str, *arguments: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--velk", "--velk-db", str(db_path),
         "--velk-backend", backend, *arguments],
        cwd=workdir, capture_output=True, text=True, timeout=TIMEOUT, env=SAME_HASHES,
    )


@pytest.mark.parametrize("threading", [False, True], ids=["main-thread", "threading"])
def test_test_boundaries_are_recorded_alike(tmp_path, threading):
    (tmp_path / "test_boundaries.py").write_text(BOUNDARY_SUITE)
    options = ["--velk-threading"] if threading else []
    traces = {}
    for backend in ("profile", "monitoring"):
        completed = run_pytest(tmp_path, tmp_path / (backend + ".sqlite3"), backend, "test_boundaries.py", *options)
        assert completed.returncode == 1, completed.stdout + completed.stderr
        traces[backend] = stored_documents(tmp_path / (backend + ".sqlite3"))
    assert sorted(traces["monitoring"]) == sorted(traces["profile"])
    assert "test_boundaries.py::test_parametrized[2]" in traces["profile"]
    for source, documents in traces["profile"].items():
        profile, profile_raised = comparable(documents)
        monitoring, monitoring_raised = comparable(traces["monitoring"][source])
        assert monitoring == profile, source
        assert_same_exceptions(profile_raised, monitoring_raised)


def shapes(by_thread: Dict[str, List[Any]]) -> Dict[str, List[Any]]:
    """The records without their values: which function, which event, where
    it was called from, and the names of its locals. Values of a large
    suite hold what hashes by address (the order of a set of objects),
    which no two runs share."""
    def shape(record: Dict[str, Any]) -> Any:
        if record.get("type") != "frame":
            return record.get("type")
        local_names = sorted(record["locals"]) if isinstance(record.get("locals"), dict) else record.get("locals")
        return (record["path"], record["qualname"], record["event"], record.get("resumed"),
                record["user_code_call_site"], local_names)

    return {thread: [shape(record) for record in records] for thread, records in by_thread.items()}


def test_a_third_party_suite_is_recorded_alike(tmp_path):
    """A library's own suite, its code recorded, compared by the shape of
    its records (the programs above compare the values). Some of its tests
    record different calls from run to run (random draws): those are found
    by recording the suite twice with the same backend, and left out."""
    pytest.importorskip("toolz", reason="the test extras install toolz, whose wheel ships its tests")
    traces = {}
    for run in ("profile", "profile-again", "monitoring"):
        db_path = tmp_path / (run + ".sqlite3")
        backend = run.split("-")[0]
        completed = run_pytest(tmp_path, db_path, backend, "--pyargs", "toolz", "--velk-include", "site-packages/toolz/")
        assert completed.returncode == 0, completed.stdout[-3000:] + completed.stderr[-3000:]
        traces[run] = {}
        for source, documents in stored_documents(db_path).items():
            by_thread, raised = comparable(documents)
            traces[run][source] = (shapes(by_thread), raised)
    assert len(traces["profile"]) > 50
    assert sorted(traces["monitoring"]) == sorted(traces["profile"]) == sorted(traces["profile-again"])
    unstable = {source for source in traces["profile"] if traces["profile"][source] != traces["profile-again"][source]}
    assert len(unstable) < len(traces["profile"]) / 10, sorted(unstable)
    different = []
    for source, (profile, profile_raised) in traces["profile"].items():
        if source in unstable:
            continue
        monitoring, monitoring_raised = traces["monitoring"][source]
        assert_same_exceptions(profile_raised, monitoring_raised)
        if monitoring != profile:
            different.append((source, first_difference(profile, monitoring)))
    assert different == []


def first_difference(profile: Dict[str, List[Any]], monitoring: Dict[str, List[Any]]) -> Any:
    for thread in sorted(set(profile) | set(monitoring)):
        left, right = profile.get(thread, []), monitoring.get(thread, [])
        for index, (one, other) in enumerate(zip(left, right)):
            if one != other:
                return thread, index, one, other
        if len(left) != len(right):
            return thread, "lengths", len(left), len(right)
    return None


# ---------------------------------------------------------------- the tool id


def run_program(tmp_path: Path, source: str, *prefix: str, env=None) -> subprocess.CompletedProcess:
    script = tmp_path / "program.py"
    script.write_text(textwrap.dedent(source))
    return subprocess.run([sys.executable, *prefix, str(script)], cwd=tmp_path, capture_output=True, text=True,
                          timeout=TIMEOUT, env=env)


def test_a_tool_id_held_by_another_tool_is_refused_or_left_to_it(tmp_path):
    completed = run_program(tmp_path, """
        import sys, velk
        monitoring = sys.monitoring
        monitoring.use_tool_id(4, "someone else")
        def work():
            return 1
        try:
            with velk.trace("traces.sqlite3", backend="monitoring"):
                work()
        except RuntimeError as error:
            print("refused:", error)
        with velk.trace("traces.sqlite3") as profiler:   # auto
            work()
        print("auto chose", profiler.backend, "then held by", monitoring.get_tool(4))
    """)
    assert completed.returncode == 0, completed.stderr
    refusal, choice = completed.stdout.splitlines()
    assert refusal.startswith("refused: velk cannot record through sys.monitoring: its tool id 4 is held by "
                              "'someone else'")
    assert choice == "auto chose profile then held by someone else"


def test_stop_gives_the_tool_id_and_its_events_back(tmp_path):
    completed = run_program(tmp_path, """
        import sys, velk
        monitoring = sys.monitoring
        def work():
            return 1
        with velk.trace("outer.sqlite3", backend="monitoring"):
            print("recording:", monitoring.get_tool(4), monitoring.get_events(4) != 0)
            with velk.trace("inner.sqlite3", backend="monitoring"):
                work()
            print("inner stopped:", monitoring.get_tool(4))
            work()
        print("stopped:", monitoring.get_tool(4), monitoring.get_events(4))
        # The id is free again: another tool can take it.
        monitoring.use_tool_id(4, "next")
        print("taken by:", monitoring.get_tool(4))
    """)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.splitlines() == [
        "recording: velk True", "inner stopped: velk", "stopped: None 0", "taken by: next"]
    (outer,) = stored_documents(tmp_path / "outer.sqlite3").values()
    (inner,) = stored_documents(tmp_path / "inner.sqlite3").values()
    names = lambda documents: [r["co_name"] for d in documents for r in all_records(d) if r.get("type") == "frame"]
    # While the inner trace ran, it alone recorded, as a nested trace does
    # with the profile hook.
    assert names(inner) == ["work", "work"]
    assert names(outer).count("work") == 2


@pytest.mark.parametrize("core", ["sysmon", "ctrace"])
def test_cprofile_and_coverage_keep_working_beside_it(tmp_path, core):
    pytest.importorskip("coverage")
    completed = run_program(tmp_path, """
        import cProfile, pstats, io, velk
        def work(n):
            total = 0
            for i in range(n):
                if i % 2:
                    total += i
            return total
        with velk.trace("traces.sqlite3", backend="monitoring") as profiler:
            cprofile = cProfile.Profile()
            cprofile.enable()
            work(10)
            cprofile.disable()
            work(3)
        stats = pstats.Stats(cprofile, stream=io.StringIO())
        print("cprofile saw work:", any(name == "work" for (_, _, name) in stats.stats))
        print(profiler.backend)
    """, "-m", "coverage", "run", "--branch", env=dict(os.environ, COVERAGE_CORE=core))
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.splitlines() == ["cprofile saw work: True", "monitoring"]
    report = subprocess.run([sys.executable, "-m", "coverage", "json", "-o", "-"], cwd=tmp_path,
                            capture_output=True, text=True, timeout=TIMEOUT)
    covered = json.loads(report.stdout)["files"]["program.py"]
    # Every line of the program ran, both branches of the `if` included.
    assert covered["summary"]["missing_lines"] == 0
    assert covered["summary"]["missing_branches"] == 0
    (documents,) = stored_documents(tmp_path / "traces.sqlite3").values()
    calls = [r["locals"]["n"] for d in documents for r in all_records(d)
             if r.get("type") == "frame" and r["co_name"] == "work" and r["event"] == "call"]
    assert calls == [10, 3]
