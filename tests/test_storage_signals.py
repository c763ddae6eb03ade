"""Signals that end ``velk run``, and programs that replace their process
image: the trace is saved, then the process ends (or goes on as the new
program) as it would have without velk.

Every child prints a line when it is ready for the signal; the test reads
that line before it sends anything, so no signal can arrive early.
"""

from __future__ import annotations

import os
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

from postgres_support import fresh_database, query  # noqa: F401 (fixture)
from storage_support import TIMEOUT, child_env, default_signals, lines, unsaved_file_named_in, write_script
from test_storage_run import hold_lock, imported_calls, release, wait_until_open
from velk import db

SCRIPT = """\
import signal, sys

def work(n):
    return n * 2

def wait_for_parent():
    print("ready", flush=True)
    return sys.stdin.readline()

{setup}
work(1)
work(2)
wait_for_parent()
"""


def start(args, cwd, preexec=None):
    # The signals' default actions, whatever the test run inherited (nohup
    # ignores SIGHUP); ``preexec`` may then change them as a parent would.
    child = subprocess.Popen(
        args, cwd=cwd, env=child_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True, preexec_fn=default_signals(preexec),
    )
    assert child.stdout.readline() == "ready\n"
    return child


def finish(child):
    out, err = child.communicate(timeout=TIMEOUT)
    return child.returncode, err


def calls_in(path):
    [summary] = db.list_traces(path)
    names = []
    documents = db.load_trace(path, summary.trace_id)
    for document in documents:
        for record in document["frames_of_interest"] + [r for rs in document["frames"].values() for r in rs]:
            if record.get("event") == "call":
                names.append(record["co_name"])
    return summary, names, len(documents)


@pytest.fixture
def program(tmp_path):
    def make(setup=""):
        return write_script(str(tmp_path), SCRIPT.format(setup=setup))

    return make


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_signal_saves_the_trace_and_ends_as_without_velk(tmp_path, program, number):
    script = program()
    path = str(tmp_path / "traces.sqlite3")

    plain = start([sys.executable, script], str(tmp_path))
    plain.send_signal(number)
    untraced_status, _ = finish(plain)

    traced = start([sys.executable, "-m", "velk", "run", "--db", path, script], str(tmp_path))
    traced.send_signal(number)
    status, err = finish(traced)

    assert status == untraced_status == -number
    summary, calls, documents = calls_in(path)
    assert calls == ["<module>", "work", "work", "wait_for_parent"]
    assert documents == 1
    assert lines(err) == ["velk: saved trace {} to {}".format(summary.trace_id, path)]


def test_sigint_still_ends_with_130_and_saves(tmp_path, program):
    path = str(tmp_path / "traces.sqlite3")
    traced = start([sys.executable, "-m", "velk", "run", "--db", path, program()], str(tmp_path))
    traced.send_signal(signal.SIGINT)
    status, err = finish(traced)
    assert status == 130
    assert "KeyboardInterrupt" in err
    _, calls, _ = calls_in(path)
    assert calls == ["<module>", "work", "work", "wait_for_parent"]


def test_handler_of_the_script_wins(tmp_path, program):
    path = str(tmp_path / "traces.sqlite3")
    script = program("signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(7))")
    traced = start([sys.executable, "-m", "velk", "run", "--db", path, script], str(tmp_path))
    traced.send_signal(signal.SIGTERM)
    status, _ = finish(traced)
    assert status == 7
    _, calls, _ = calls_in(path)
    assert calls[:4] == ["<module>", "work", "work", "wait_for_parent"]


@pytest.mark.parametrize("where", ["script", "parent"])
def test_ignored_sighup_stays_ignored(tmp_path, program, where):
    path = str(tmp_path / "traces.sqlite3")
    setup = "signal.signal(signal.SIGHUP, signal.SIG_IGN)" if where == "script" else ""

    def ignore_hangups():  # what nohup does before it starts the program
        signal.signal(signal.SIGHUP, signal.SIG_IGN)

    traced = start([sys.executable, "-m", "velk", "run", "--db", path, program(setup)], str(tmp_path),
                   preexec=ignore_hangups if where == "parent" else None)
    # An ignored signal is discarded when it is sent: after kill() returns,
    # it can no longer end the process.
    traced.send_signal(signal.SIGHUP)
    traced.stdin.write("go on\n")
    traced.stdin.flush()
    status, _ = finish(traced)
    assert status == 0
    _, calls, _ = calls_in(path)
    assert calls == ["<module>", "work", "work", "wait_for_parent"]


def run_whose_save_waits_for_a_lock(tmp_path, program, meanwhile):
    """``velk run`` of ``program`` whose save at the end finds the database
    locked; ``meanwhile(child, path)`` runs before the lock is released.
    Returns the database's path and the child's status and stderr."""
    path = str(tmp_path / "traces.sqlite3")
    db.check_database(path)
    traced = start([sys.executable, "-m", "velk", "run", "--db", path, program], str(tmp_path))
    holder = hold_lock(path)
    try:
        traced.stdin.write("go on\n")
        traced.stdin.flush()
        meanwhile(traced, path)
    finally:
        release(holder)
    return (path,) + finish(traced)


def test_signals_during_the_save_end_the_process_after_one_save(tmp_path, program):
    def two_sigterms(traced, path):
        # The script ends and velk's save waits for the lock; the signals come
        # during that wait (or, on a slow machine, just before it), and each
        # must lead to the same single save.
        traced.send_signal(signal.SIGTERM)
        traced.send_signal(signal.SIGTERM)

    path, status, err = run_whose_save_waits_for_a_lock(tmp_path, program(), two_sigterms)
    assert status == -signal.SIGTERM
    _, calls, documents = calls_in(path)
    assert documents == 1
    assert calls[:4] == ["<module>", "work", "work", "wait_for_parent"]
    assert "Traceback" not in err
    assert os.path.exists(path)


# ------------------------------------------------------------- Ctrl-C during the save

HELD = ("velk: saving the trace first; press Ctrl-C again to stop waiting for the database"
        " and keep the records in a file")


class ErrLines:
    """The child's stderr, line by line as it comes, read by a thread."""

    def __init__(self, child):
        self.child = child
        self.seen = []
        self._lines = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.child.stderr:
            self._lines.put(line.rstrip("\n"))
        self._lines.put(None)

    def wait_for(self, wanted):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            line = self._lines.get(timeout=TIMEOUT)
            if line is None:
                raise AssertionError("stderr ended before {!r}: {}".format(wanted, self.seen))
            self.seen.append(line)
            if line == wanted:
                return
        raise AssertionError("no {!r} on stderr: {}".format(wanted, self.seen))

    def finish(self):
        self.child.stdout.read()
        self.child.wait(TIMEOUT)
        self._reader.join(TIMEOUT)
        while True:
            line = self._lines.get_nowait()
            if line is None:
                return self.child.returncode, self.seen
            self.seen.append(line)


def test_ctrl_c_during_the_save_waits_for_the_save(tmp_path, program):
    def ctrl_c(traced, path):
        # The program is over and the save waits for the lock: Ctrl-C now.
        wait_until_open(traced.pid, path)
        traced.send_signal(signal.SIGINT)

    path, status, err = run_whose_save_waits_for_a_lock(tmp_path, program(), ctrl_c)
    summary, calls, documents = calls_in(path)
    assert (status, lines(err)) == (130, [HELD, "velk: saved trace {} to {}".format(summary.trace_id, path)])
    assert calls == ["<module>", "work", "work", "wait_for_parent"] and documents == 1


def waiting_for_a_lock(url):
    """True once a connection of velk's to this database waits for a lock
    (the server may serve other suites' databases meanwhile)."""
    return query(url, "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'velk'"
                      " AND datname = current_database() AND wait_event_type = 'Lock'")[0][0] > 0


def test_second_ctrl_c_during_the_save_keeps_the_records_in_a_file(fresh_database, tmp_path, program):
    import psycopg

    db.check_database(fresh_database)
    traced = subprocess.Popen(
        [sys.executable, "-m", "velk", "run", "--db", fresh_database, program()], cwd=str(tmp_path),
        env=child_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        preexec_fn=default_signals(),
    )
    err = ErrLines(traced)
    assert traced.stdout.readline() == "ready\n"
    holder = psycopg.connect(fresh_database)
    try:
        holder.execute("LOCK TABLE velk.traces IN ACCESS EXCLUSIVE MODE")
        traced.stdin.write("go on\n")
        traced.stdin.flush()
        deadline = time.monotonic() + TIMEOUT
        while not waiting_for_a_lock(fresh_database):
            assert time.monotonic() < deadline, "the save never waited for the lock"
            time.sleep(0.05)
        traced.send_signal(signal.SIGINT)
        err.wait_for(HELD)
        traced.send_signal(signal.SIGINT)
        status, seen = err.finish()
    finally:
        holder.close()
    assert status == 130, seen
    assert len(seen) == 2 and seen[0] == HELD, seen
    assert "(the save was interrupted); its records were written to" in seen[1]
    # Nothing reached the server; the file holds the whole trace.
    assert db.list_traces(fresh_database) == []
    _, calls = imported_calls(unsaved_file_named_in(seen[1]), str(tmp_path / "later.sqlite3"))
    assert calls == ["<module>", "work", "work", "wait_for_parent"]


# ------------------------------------------------------------- os.exec*

EXEC_SCRIPT = """\
import os, sys

def work(n):
    return n * 2

def replace():
    {call}

work(1)
work(2)
try:
    replace()
except OSError:
    work(3)
"""

REPLACEMENT = "import sys; print('replaced'); sys.exit(5)"

EXEC_CALLS = {
    "execv": "os.execv(sys.executable, [sys.executable, '-c', {!r}])".format(REPLACEMENT),
    "execle": "os.execle(sys.executable, sys.executable, '-c', {!r}, dict(os.environ))".format(REPLACEMENT),
    "execlp": "os.execlp(os.path.basename(sys.executable), sys.executable, '-c', {!r})".format(REPLACEMENT),
}


def exec_calls(path):
    summary, names, documents = calls_in(path)
    return summary, [name for name in names if name != "<module>"], documents


@pytest.mark.parametrize("backend", ["auto", "profile"])
@pytest.mark.parametrize("call", sorted(EXEC_CALLS))
def test_trace_is_saved_before_the_process_image_is_replaced(tmp_path, call, backend):
    path = str(tmp_path / "traces.sqlite3")
    script = write_script(str(tmp_path), EXEC_SCRIPT.format(call=EXEC_CALLS[call]))
    env = child_env(PATH=os.path.dirname(sys.executable) + os.pathsep + os.environ.get("PATH", ""))
    traced = subprocess.run([sys.executable, "-m", "velk", "run", "--db", path, "--backend", backend, script],
                            cwd=str(tmp_path), env=env, capture_output=True, text=True, timeout=TIMEOUT)
    assert (traced.returncode, traced.stdout) == (5, "replaced\n"), traced.stderr
    summary, calls, documents = exec_calls(path)
    assert (calls, documents) == (["work", "work", "replace"], 1)
    assert lines(traced.stderr) == ["velk: saved trace {} to {}".format(summary.trace_id, path)]


def test_records_go_to_a_file_before_the_image_is_replaced_when_the_database_is_locked(tmp_path):
    path = str(tmp_path / "traces.sqlite3")
    script = write_script(str(tmp_path), EXEC_SCRIPT.format(
        call="print('ready', flush=True); sys.stdin.readline(); " + EXEC_CALLS["execv"]))
    traced = start([sys.executable, "-m", "velk", "run", "--db", path, "--busy-timeout", "0", script], str(tmp_path))
    holder = hold_lock(path)
    try:
        traced.stdin.write("go on\n")
        traced.stdin.flush()
        out, err = traced.communicate(timeout=TIMEOUT)
    finally:
        release(holder)
    assert (traced.returncode, out) == (5, "replaced\n"), err
    [line] = lines(err)
    assert "could not be saved in {} (locked by another process".format(path) in line, line
    _, calls = imported_calls(unsaved_file_named_in(line), str(tmp_path / "later.sqlite3"))
    assert calls == ["<module>", "work", "work", "replace"]


def test_an_exec_that_fails_leaves_the_program_and_its_recording_going(tmp_path):
    path = str(tmp_path / "traces.sqlite3")
    script = write_script(str(tmp_path), EXEC_SCRIPT.format(call="os.execv('/nonexistent/program', ['program'])"))
    traced = subprocess.run([sys.executable, "-m", "velk", "run", "--db", path, script],
                            cwd=str(tmp_path), env=child_env(), capture_output=True, text=True, timeout=TIMEOUT)
    assert traced.returncode == 0, traced.stderr
    summary, calls, documents = exec_calls(path)
    # Saved once before the attempt, and the rest at the end.
    assert (calls, documents) == (["work", "work", "replace", "work"], 2)
    assert lines(traced.stderr) == ["velk: saved trace {} to {}".format(summary.trace_id, path)] * 2


def test_forked_child_that_replaces_its_image_keeps_its_own_trace(tmp_path):
    path = str(tmp_path / "traces.sqlite3")
    script = write_script(str(tmp_path), """\
        import os, sys

        def work(n):
            return n * 2

        work(1)
        child = os.fork()
        if child == 0:
            work(3)
            os.execv(sys.executable, [sys.executable, "-c", "print('child replaced')"])
        os.waitpid(child, 0)
        work(2)
    """)
    traced = subprocess.run([sys.executable, "-m", "velk", "run", "--db", path, script],
                            cwd=str(tmp_path), env=child_env(), capture_output=True, text=True, timeout=TIMEOUT)
    assert (traced.returncode, traced.stdout) == (0, "child replaced\n"), traced.stderr
    traces = {summary.source: summary for summary in db.list_traces(path)}
    [parent] = [summary for source, summary in traces.items() if "fork of" not in source]
    [child] = [summary for source, summary in traces.items() if "fork of {}".format(parent.trace_id) in source]
    assert sorted(lines(traced.stderr)) == sorted(
        "velk: saved trace {} to {}".format(summary.trace_id, path) for summary in (parent, child))
    # The child's trace holds what it did before it became another program.
    child_records = [record for document in db.load_trace(path, child.trace_id)
                     for record in document["frames_of_interest"] if record.get("co_name") == "work"]
    assert [(record["event"], record["arg"]) for record in child_records] == [("call", None), ("return", 6)]


def test_sigterm_during_a_save_before_exec_in_another_thread_ends_the_process_after_it(tmp_path):
    path = str(tmp_path / "traces.sqlite3")
    script = write_script(str(tmp_path), """\
        import os, sys, threading

        def work(n):
            return n * 2

        def replace():
            print("ready", flush=True)
            sys.stdin.readline()
            os.execv(sys.executable, [sys.executable, "-c", "print('replaced')"])

        work(1)
        worker = threading.Thread(target=replace)
        worker.start()
        worker.join()
    """)
    traced = start([sys.executable, "-m", "velk", "run", "--db", path, script], str(tmp_path))
    holder = hold_lock(path)
    try:
        traced.stdin.write("go on\n")
        traced.stdin.flush()
        wait_until_open(traced.pid, path)  # the worker's save waits for the lock
        traced.send_signal(signal.SIGTERM)
    finally:
        release(holder)
    out, err = traced.communicate(timeout=TIMEOUT)
    assert (traced.returncode, out) == (128 + signal.SIGTERM, ""), err
    summary, calls, _ = calls_in(path)
    assert calls[:2] == ["<module>", "work"]
    assert lines(err) == ["velk: saved trace {} to {}".format(summary.trace_id, path)]
