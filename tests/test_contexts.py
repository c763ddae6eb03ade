"""A trace belongs to the context that starts it: two asyncio tasks of one
thread that each start a trace record into their own, a task that starts
none into none, a task spawned inside a traced one into its parent's unless
it starts its own; nested traces and threads started with threading keep
working; no hook is left behind whichever trace ends first."""

from __future__ import annotations

import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import velk.db
from native_support import BACKENDS, all_records

TAKING_TURNS = """
import asyncio, json, sys, threading
import velk

BACKEND, ROUNDS, FIRST_TO_END = sys.argv[1], int(sys.argv[2]), sys.argv[3]
traces = {}
children = []

def step(task, number):
    return (task, number)

async def pause(task, number):
    # A coroutine of its own that suspends: its resumption is its task's.
    await asyncio.sleep(0)
    return step(task, -number - 1)

async def take_turns(name, turns, rounds=ROUNDS):
    mine, theirs = turns[name], turns[NEXT[name]]
    for number in range(rounds):
        await mine.get()
        step(name, number)
        await pause(name, number)
        theirs.put_nowait(None)

async def traced(name, turns, body):
    with velk.trace("traces.sqlite3", backend=BACKEND) as profiler:
        traces[name] = profiler.trace_id
        await body
        if name != FIRST_TO_END:
            await ended[FIRST_TO_END].wait()
    ended[name].set()

async def spawns_child(turns):
    child = asyncio.create_task(take_turns("D", turns), name="D")
    await take_turns("A", turns)
    await child

async def spawns_traced_child(turns):
    # Not waited for here: it may end after B's trace.
    children.append(asyncio.create_task(traced("E", turns, take_turns("E", turns)), name="E"))
    await take_turns("B", turns)

NEXT = {"A": "B", "B": "C", "C": "D", "D": "E", "E": "A"}

async def main():
    global ended
    ended = {name: asyncio.Event() for name in "ABE"}
    turns = {name: asyncio.Queue() for name in NEXT}
    turns["A"].put_nowait(None)
    await asyncio.gather(
        traced("A", turns, spawns_child(turns)),
        traced("B", turns, spawns_traced_child(turns)),
        take_turns("C", turns),
    )
    await asyncio.gather(*children)

asyncio.run(main())
step("after", 0)  # one more event: a hook left in place gives itself back here
print(json.dumps({"traces": traces, "hook_left": sys.getprofile() is not None}))
"""


def run_program(tmp_path: Path, source: str, *args: str) -> dict:
    script = tmp_path / "program.py"
    script.write_text(textwrap.dedent(source))
    ran = subprocess.run([sys.executable, str(script), *args], cwd=tmp_path, capture_output=True, text=True,
                         timeout=120)
    assert ran.returncode == 0, ran.stderr
    return json.loads(ran.stdout.strip().splitlines()[-1])


def steps_of(db_path: Path, trace_id: str) -> list:
    """The (task, number) arguments of the trace's calls of step(), each
    checked to name the asyncio task it ran in when that is not the task
    that started the trace."""
    found = []
    for document in velk.db.load_trace(str(db_path), trace_id):
        for record in all_records(document):
            if record.get("type") == "frame" and record.get("co_name") == "step" and record["event"] == "call":
                task = record["locals"]["task"]
                assert record.get("task") == (task if task == "D" else None), record
                found.append((task, record["locals"]["number"]))
    return found


@pytest.mark.parametrize("first_to_end", ["A", "B", "E"])
@pytest.mark.parametrize("backend", BACKENDS)
def test_tasks_taking_turns_on_one_thread_each_record_into_their_own_trace(tmp_path, backend, first_to_end):
    rounds = 3
    result = run_program(tmp_path, TAKING_TURNS, backend, str(rounds), first_to_end)
    traces = result["traces"]
    assert sorted(traces) == ["A", "B", "E"]
    assert sorted(s.trace_id for s in velk.db.list_traces(str(tmp_path / "traces.sqlite3"))) == sorted(
        traces.values())

    def expected(*tasks):
        return sorted((task, n) for task in tasks for k in range(rounds) for n in (k, -k - 1))

    db_path = tmp_path / "traces.sqlite3"
    # A's trace holds A and the task A spawned; B's holds B alone, not the
    # task it spawned, which started a trace of its own; C, untraced, is in
    # none of them.
    assert sorted(steps_of(db_path, traces["A"])) == expected("A", "D")
    assert sorted(steps_of(db_path, traces["B"])) == expected("B")
    assert sorted(steps_of(db_path, traces["E"])) == expected("E")
    assert not result["hook_left"]


HANDED_TO_A_THREAD = """
import asyncio, json, sys
import velk

def in_the_worker(number):
    return number

def elsewhere(number):
    return number

async def main():
    with velk.trace("traces.sqlite3", backend=sys.argv[1], threading=sys.argv[2] == "threading") as profiler:
        # Run in a thread of the default executor, in a copy of this context.
        await asyncio.get_running_loop().run_in_executor(
            None, __import__("contextvars").copy_context().run, in_the_worker, 1)
        # The same thread again, in a context of its own.
        await asyncio.get_running_loop().run_in_executor(None, elsewhere, 2)
    return profiler.trace_id

print(json.dumps({"trace": asyncio.run(main())}))
"""


@pytest.mark.parametrize("threading", ["threading", "no-threading"])
@pytest.mark.parametrize("backend", BACKENDS)
def test_work_handed_to_a_thread_in_a_copy_of_the_context_belongs_to_the_trace(tmp_path, backend, threading):
    trace_id = run_program(tmp_path, HANDED_TO_A_THREAD, backend, threading)["trace"]
    called = [record["co_name"] for document in velk.db.load_trace(str(tmp_path / "traces.sqlite3"), trace_id)
              for record in all_records(document) if record.get("type") == "frame" and record["event"] == "call"]
    # The monitoring events reach velk from every thread; the profile hook
    # only from threads it was installed in (with threading, those started
    # after the trace).
    assert ("in_the_worker" in called) == (backend == "monitoring" or threading == "threading")
    # Outside the trace's context, a thread the trace admitted is recorded.
    assert ("elsewhere" in called) == (threading == "threading")


SPAWNING = """
import asyncio, sys
import velk

def work(number):
    return number

async def helper():
    work(2)

async def main():
    with velk.trace("traces.sqlite3", backend=sys.argv[1]) as profiler:
        work(1)
        await asyncio.create_task(helper(), name="helper-task")
    print(profiler.trace_id)

asyncio.run(main())
"""


@pytest.mark.parametrize("backend", BACKENDS)
def test_show_export_and_the_page_name_the_task_of_a_call_made_in_another_task(tmp_path, backend):
    from velk.page import page_data

    script = tmp_path / "program.py"
    script.write_text(SPAWNING)
    ran = subprocess.run([sys.executable, str(script), backend], cwd=tmp_path, capture_output=True, text=True,
                         timeout=120)
    assert ran.returncode == 0, ran.stderr
    trace_id = ran.stdout.strip()
    db = str(tmp_path / "traces.sqlite3")
    show = subprocess.run([sys.executable, "-m", "velk", "show", "--db", db, trace_id], capture_output=True,
                          text=True, timeout=120).stdout
    lines = {line.split("number=")[1]: line for line in show.splitlines() if "work (" in line}
    assert "[task helper-task]" in lines["2 -> 2"] and "[task" not in lines["1 -> 1"]
    export = json.loads(subprocess.run([sys.executable, "-m", "velk", "export", "--db", db, "-o", "-", trace_id],
                                       capture_output=True, text=True, timeout=120).stdout)
    begins = {event["args"]["arguments"]["number"]: event["args"] for event in export["traceEvents"]
              if event.get("ph") == "B" and event["name"].endswith("work")}
    assert begins[2]["task"] == "helper-task" and "task" not in begins[1]
    data = page_data(velk.db.load_trace(db, trace_id))
    [thread] = data["threads"]
    tasks = {values[0]["number"]: values[6] for node, values in zip(thread["nodes"], thread["values"])
             if data["names"][node[2]].endswith("work")}
    assert tasks == {1: None, 2: "helper-task"}
