"""Signals that end ``velk run``: the trace is saved, then the process ends
as the signal would have ended it without velk.

Every child prints a line when it is ready for the signal; the test reads
that line before it sends anything, so no signal can arrive early.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys

import pytest

from storage_support import TIMEOUT, child_env, default_signals, lines, write_script
from test_storage_run import hold_lock, release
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


def test_signals_during_the_save_end_the_process_after_one_save(tmp_path, program):
    path = str(tmp_path / "traces.sqlite3")
    db.check_database(path)
    traced = start([sys.executable, "-m", "velk", "run", "--db", path, program()], str(tmp_path))
    holder = hold_lock(path)
    try:
        # The script ends and velk's save waits for the lock; the signals come
        # during that wait (or, on a slow machine, just before it), and each
        # must lead to the same single save.
        traced.stdin.write("go on\n")
        traced.stdin.flush()
        traced.send_signal(signal.SIGTERM)
        traced.send_signal(signal.SIGTERM)
    finally:
        release(holder)
    status, err = finish(traced)
    assert status == -signal.SIGTERM
    _, calls, documents = calls_in(path)
    assert documents == 1
    assert calls[:4] == ["<module>", "work", "work", "wait_for_parent"]
    assert "Traceback" not in err
    assert os.path.exists(path)
