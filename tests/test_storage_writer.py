"""The saves a recording makes from its hook
(parts of a long trace, a test's end) go to velk's writer thread, and the
program goes on while they wait for the database.

Each case runs a real program in a subprocess while the test holds the
database's write lock, so that what the program does while its saves wait
is seen, then lets go of the lock and checks that every document arrived:
at the profiler's stop, at exit, at a fork, on SIGTERM under ``velk run``.
No case depends on timing: each waits for lines the program prints.
"""

from __future__ import annotations

import os
import selectors
import signal
import sqlite3
import subprocess
import sys
import textwrap
import time
from typing import List

import pytest

import velk
from native_support import all_records, decode
from storage_support import TIMEOUT, child_env, lines
from velk import db

STEPS = """\
def step(i):
    label = "step-%d" % i
    return i * 2
"""


def with_steps(body: str) -> str:
    return STEPS + textwrap.dedent(body)


class Program:
    """A Python program in a subprocess whose lines are read as they come."""

    def __init__(self, body: str, *args: str, cwd: str, command=None) -> None:
        path = os.path.join(cwd, "prog.py")
        with open(path, "w") as handle:
            handle.write(textwrap.dedent(body))
        self.process = subprocess.Popen(
            (command or [sys.executable, path]) + list(args),
            cwd=cwd,
            env=child_env(),
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        self._selector = selectors.DefaultSelector()
        self._selector.register(self.process.stdout, selectors.EVENT_READ)
        self._pending = b""

    def line(self, timeout: float = 60) -> str:
        """The next line the program prints; fails when none comes in time."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self._pending:
            left = deadline - time.monotonic()
            if left <= 0 or not self._selector.select(left):
                self.process.kill()
                raise AssertionError("no line from the program in {} s; stderr: {}".format(
                    timeout, self.process.stderr.read().decode(errors="replace")[-2000:]))
            chunk = os.read(self.process.stdout.fileno(), 4096)
            if not chunk:
                raise AssertionError("the program ended early ({}): {}".format(
                    self.process.wait(), self.process.stderr.read().decode(errors="replace")[-2000:]))
            self._pending += chunk
        line, self._pending = self._pending.split(b"\n", 1)
        return line.decode()

    def send(self, text: str) -> None:
        self.process.stdin.write(text.encode() + b"\n")
        self.process.stdin.flush()

    def finish(self) -> subprocess.CompletedProcess:
        out, err = self.process.communicate(timeout=TIMEOUT)
        return subprocess.CompletedProcess(self.process.args, self.process.returncode,
                                           (self._pending + out).decode(), err.decode())


class HeldLock:
    """The database's write lock, held by another connection until released."""

    def __init__(self, path: str) -> None:
        db.check_database(path)  # the tables, in the mode velk writes them
        self.connection = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        self.connection.execute("BEGIN IMMEDIATE")

    def release(self) -> None:
        if self.connection is not None:
            self.connection.execute("ROLLBACK")
            self.connection.close()
            self.connection = None


@pytest.fixture
def held(tmp_path):
    path = str(tmp_path / "traces.sqlite3")
    lock = HeldLock(path)
    yield path, lock
    lock.release()


def step_calls(path: str, trace_id: str) -> List[int]:
    calls = []
    for document in db.load_trace_documents(path, trace_id):
        for record in all_records(decode(document)):
            if record.get("co_name") == "step" and record.get("event") == "call":
                calls.append(record["locals"]["i"])
    return calls


def test_the_program_goes_on_while_its_parts_wait_for_the_database(tmp_path, held):
    path, lock = held
    program = Program(with_steps("""
        import sys, velk
        profiler = velk.Profiler(sys.argv[1], part_size=4096, sqlite_busy_timeout=120)
        profiler.start()
        for i in range(3000):
            step(i)
        print("worked", flush=True)
        sys.stdin.readline()
        profiler.stop()
        profiler.save()
        print(profiler.trace_id, flush=True)
        """), path, cwd=str(tmp_path))
    # Every part so far waits for the lock, and the program is done with its work.
    assert program.line() == "worked"
    lock.release()
    program.send("go")
    trace_id = program.line(timeout=TIMEOUT)
    assert program.finish().returncode == 0
    assert step_calls(path, trace_id) == list(range(3000))
    [summary] = db.list_traces(path)
    assert summary.documents > 20


def test_a_stop_and_a_save_that_do_not_wait_leave_the_documents_to_the_writer(tmp_path, held):
    """What a server's event loop does (velk.asgi): stop(flush=False) and
    save(wait=False) return while the database is locked; flush() waits
    until every part and every last document is stored, in order."""
    path, lock = held
    program = Program(with_steps("""
        import sys, velk
        from velk import db
        traces = []
        for n in range(3):
            profiler = velk.Profiler(sys.argv[1], part_size=4096, sqlite_busy_timeout=120)
            profiler.start()
            for i in range(n * 1000, n * 1000 + 1000):
                step(i)
            profiler.stop(flush=False)
            profiler.save(wait=False)
            traces.append(profiler.trace_id)
        print(" ".join(traces), flush=True)
        sys.stdin.readline()
        db.flush(sys.argv[1])
        print("flushed", flush=True)
        """), path, cwd=str(tmp_path))
    # Printed while the lock is held: nothing waited for the database.
    trace_ids = program.line().split()
    lock.release()
    program.send("go")
    assert program.line(timeout=TIMEOUT) == "flushed"
    assert program.finish().returncode == 0
    for n, trace_id in enumerate(trace_ids):
        assert step_calls(path, trace_id) == list(range(n * 1000, n * 1000 + 1000))
    summaries = db.list_traces(path)
    assert sorted(summary.trace_id for summary in summaries) == sorted(trace_ids)
    assert all(summary.documents > 1 for summary in summaries)


def test_queued_parts_the_database_refuses_go_to_the_file_of_unsaved_records(tmp_path, held):
    path, lock = held
    # The lock is held from before the first part to after the last save.
    program = Program(with_steps("""
        import sys, velk
        profiler = velk.Profiler(sys.argv[1], part_size=4096, sqlite_busy_timeout=0)
        profiler.start()
        for i in range(300):
            step(i)
        profiler.stop()
        profiler.save()
        print(profiler.trace_id, flush=True)
        """), path, cwd=str(tmp_path))
    trace_id = program.line(timeout=TIMEOUT)
    result = program.finish()
    lock.release()
    assert result.returncode == 0, result.stderr
    # One line says where the parts went; the file holds them all, in order.
    [line] = lines(result.stderr)
    assert line.startswith("velk: trace {} could not be saved".format(trace_id)) and "locked" in line
    imported = db.import_unsaved(line.rsplit("python -m velk import ", 1)[1], path)
    assert imported.added > 10
    assert step_calls(path, trace_id) == list(range(300))


@pytest.mark.parametrize("backend", ["profile", "monitoring"])
def test_the_writer_thread_is_never_recorded(tmp_path, backend):
    if backend == "monitoring" and sys.version_info < (3, 12):
        pytest.skip("the monitoring backend needs Python 3.12")
    path = str(tmp_path / "traces.sqlite3")
    velk_dir = os.path.dirname(os.path.abspath(velk.__file__))
    program = Program("""
        import sys, threading, velk, velk.db
        def work(n):
            # velk's own code, recorded here because the profiler includes it
            return [velk.db.normalize_location("x%d" % i) for i in range(n)]
        profiler = velk.Profiler(sys.argv[1], part_size=2048, threading=True, include_frames=[sys.argv[2]],
                                 backend=sys.argv[3])
        profiler.start()
        worker = threading.Thread(target=work, args=(300,), name="worker")
        worker.start()
        work(300)
        worker.join()
        profiler.stop()
        profiler.save()
        print(profiler.trace_id, flush=True)
        """, path, velk_dir + os.sep, backend, cwd=str(tmp_path))
    trace_id = program.line(timeout=TIMEOUT)
    result = program.finish()
    assert result.returncode == 0, result.stderr
    records = [r for d in db.load_trace_documents(path, trace_id) for r in all_records(decode(d))]
    threads = {r.get("thread") for r in records}
    assert threads == {"MainThread", "worker"}, threads
    # velk's own code was recorded where the program ran it (so a writer
    # thread carrying the hook would show), in parts saved while recording.
    normalized = {r["thread"] for r in records if r.get("co_name") == "normalize_location"}
    assert normalized == {"MainThread", "worker"}
    assert len(db.load_trace_documents(path, trace_id)) > 10


def test_what_is_queued_at_exit_is_written(tmp_path, held):
    path, lock = held
    program = Program(with_steps("""
        import sys, velk
        profiler = velk.Profiler(sys.argv[1], part_size=4096, sqlite_busy_timeout=120)
        profiler.start()
        for i in range(3000):
            step(i)
        profiler.native_profiler.stop()  # recording ends; nothing waits for the parts
        print(profiler.trace_id, flush=True)
        """), path, cwd=str(tmp_path))
    trace_id = program.line()
    lock.release()
    result = program.finish()
    assert result.returncode == 0, result.stderr
    calls = step_calls(path, trace_id)
    # Every part (all but the records after the last one, never saved).
    assert calls == list(range(len(calls))) and len(calls) > 2900


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_a_fork_waits_for_the_queue_and_the_child_writes_only_its_own(tmp_path, held):
    path, lock = held
    program = Program(with_steps("""
        import os, sys, velk
        profiler = velk.Profiler(sys.argv[1], part_size=4096, sqlite_busy_timeout=120, source="forking")
        profiler.start()
        for i in range(2000):
            step(i)
        print("forking", flush=True)
        pid = os.fork()
        if pid == 0:
            for i in range(1, 11):
                step(-i)
            profiler.stop()
            profiler.save()
            print("child", profiler.current_trace_id, flush=True)
            os._exit(0)
        os.waitpid(pid, 0)
        profiler.stop()
        profiler.save()
        print("parent", profiler.trace_id, flush=True)
        """), path, cwd=str(tmp_path))
    assert program.line() == "forking"
    lock.release()
    child = program.line(timeout=TIMEOUT).split()
    parent = program.line(timeout=TIMEOUT).split()
    assert program.finish().returncode == 0
    assert (child[0], parent[0]) == ("child", "parent")
    assert step_calls(path, parent[1]) == list(range(2000))
    assert step_calls(path, child[1]) == [-i for i in range(1, 11)]
    assert {s.trace_id for s in db.list_traces(path)} == {child[1], parent[1]}


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_a_fork_right_after_a_save_finds_no_thread_of_velk(tmp_path):
    # 3.12 and later warn at a fork when the process has other threads: the
    # writer thread must be gone whole, not only told to end.
    path = str(tmp_path / "traces.sqlite3")
    program = Program("""
        import os, sys, velk.db
        seen = []
        for number in range(20):
            velk.db.save_trace_in_sqlite(sys.argv[1], "trc_%d" % number, msgpack=b"a document")
            pid = os.fork()
            if pid == 0:
                os._exit(len(os.listdir("/proc/self/task")))
            seen.append(len(os.listdir("/proc/self/task")))
            _, status = os.waitpid(pid, 0)
            seen.append(os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") else status >> 8)
        print(sorted(set(seen)), flush=True)
        """, path, cwd=str(tmp_path), command=[sys.executable, "-W", "error::DeprecationWarning",
                                               str(tmp_path / "prog.py")])
    assert program.line(timeout=TIMEOUT) == "[1]"
    result = program.finish()
    assert result.returncode == 0 and "Warning" not in result.stderr, result.stderr
    assert len(db.list_traces(path)) == 20


def test_sigterm_under_velk_run_writes_the_queue_then_ends_as_the_signal_would(tmp_path):
    path = str(tmp_path / "traces.sqlite3")
    program = Program(with_steps("""
        import sys, time
        print("ready", flush=True)
        sys.stdin.readline()
        for i in range(3000):
            step(i)
        print("worked", flush=True)
        time.sleep(600)
        """), cwd=str(tmp_path),
        command=[sys.executable, "-m", "velk", "run", "--db", path, "--part-size", "4096", "--busy-timeout", "120",
                 os.path.join(str(tmp_path), "prog.py")])
    # velk run checks that it can write before the program starts: the lock
    # is taken once the program runs.
    assert program.line() == "ready"
    lock = HeldLock(path)
    try:
        program.send("go")
        assert program.line() == "worked"
        program.process.send_signal(signal.SIGTERM)
    finally:
        lock.release()
    result = program.finish()
    assert result.returncode == -signal.SIGTERM, result.stderr
    [summary] = db.list_traces(path)
    assert step_calls(path, summary.trace_id) == list(range(3000))


def test_the_writer_thread_ends_once_idle(tmp_path):
    path = str(tmp_path / "traces.sqlite3")
    program = Program("""
        import os, sys, time, velk.db
        from velk.db import IDLE_SECONDS
        def threads():
            return len(os.listdir("/proc/self/task"))
        before = threads()
        velk.db.queued_saves(sys.argv[1], True)
        velk.db.save_trace_in_sqlite(sys.argv[1], "trc_A", msgpack=b"a document")
        print("during", threads() - before, flush=True)
        deadline = time.monotonic() + 60 + IDLE_SECONDS
        while threads() > before and time.monotonic() < deadline:
            time.sleep(0.05)
        print("after", threads() - before, flush=True)
        """, path, cwd=str(tmp_path))
    assert program.line() == "during 1"
    assert program.line(timeout=TIMEOUT) == "after 0"
    assert program.finish().returncode == 0
    assert db.load_trace_documents(path, "trc_A") == [b"a document"]
