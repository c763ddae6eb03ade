"""The profiler across a process's life: a fork that records in the child,
and daemon threads still recording when the interpreter shuts down.
"""
from __future__ import annotations

import os

import pytest

import velk
import velk.db

from lifecycle_support import run_python, frame_records, called


# ---------------------------------------------------------------- fork


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_forked_child_records_a_trace_of_its_own(tmp_path):
    result = run_python(
        """
        import os, velk
        def before_fork():
            return 1
        def in_child():
            return 2
        def in_parent():
            return 3
        profiler = velk.Profiler("traces.sqlite3", source="forking")
        profiler.start()
        before_fork()
        pid = os.fork()
        if pid == 0:
            in_child()
            profiler.stop()
            profiler.save()
            print("child", os.getpid(), profiler.current_trace_id, flush=True)
            os._exit(0)
        os.waitpid(pid, 0)
        in_parent()
        profiler.stop()
        profiler.save()
        print("parent", os.getpid(), profiler.current_trace_id, flush=True)
        """,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    lines = dict((line.split()[0], line.split()[1:]) for line in result.stdout.splitlines())
    child_pid, child_trace = int(lines["child"][0]), lines["child"][1]
    parent_pid, parent_trace = int(lines["parent"][0]), lines["parent"][1]
    assert child_trace != parent_trace
    db_path = tmp_path / "traces.sqlite3"
    sources = {s.trace_id: s.source for s in velk.db.list_traces(str(db_path))}
    assert sources[parent_trace] == "forking"
    assert parent_trace in sources[child_trace]
    child_records = frame_records(db_path, child_trace)
    assert called(child_records) == ["in_child"]
    assert {r["thread_native_id"] for r in child_records} == {child_pid}
    [child_document] = velk.db.load_trace(str(db_path), child_trace)
    assert child_document["main_thread_id"] == child_pid
    parent_names = called(frame_records(db_path, parent_trace))
    assert "before_fork" in parent_names and "in_parent" in parent_names
    assert "in_child" not in parent_names
    assert {r["thread_native_id"] for r in frame_records(db_path, parent_trace)} == {parent_pid}


# ---------------------------------------------------------------- shutdown


def test_daemon_threads_recording_at_exit(tmp_path):
    # The interpreter ends daemon threads that are inside the hook at exit;
    # part of the sanitizer run, where any undefined behaviour is reported.
    result = run_python(
        """
        import threading, time, velk
        def work(values):
            return [v * 2 for v in values]
        def loop():
            while True:
                work(list(range(20)))
        profiler = velk.Profiler("traces.sqlite3", threading=True)
        profiler.start()
        for _ in range(4):
            threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.2)
        print("leaving", flush=True)
        """,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.strip() == "leaving"
    assert "runtime error" not in result.stderr and "Sanitizer" not in result.stderr, result.stderr[-3000:]
