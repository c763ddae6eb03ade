"""Helpers for the storage tests that run velk the way the world does: the
command line in a subprocess, or in a forked child that has dropped root."""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import traceback
from typing import Callable, Dict, List, NamedTuple, Optional, Sequence

import pytest

from companion_support import frame_id, frame_record, interest_record, trace_document
from velk import db

NOBODY = 65534
TIMEOUT = 120  # seconds, for every child process


class Result(NamedTuple):
    status: int
    out: str
    err: str


def child_env(temp: Optional[str] = None, **extra: str) -> Dict[str, str]:
    env = dict(os.environ)
    env.pop("PYTHONSTARTUP", None)
    if temp is not None:
        env["TMPDIR"] = temp
    env.update(extra)
    return env


# The signals a test sends or a child is ended by. A child inherits what
# the test run was started with: nohup ignores SIGHUP, a shell's background
# job ignores SIGINT and SIGQUIT (and Python then installs no Ctrl-C handler
# at all), a runner may block signals. A test that depends on them sets them.
SIGNALS_OF_THE_TESTS = (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM)


def default_signals(then: Optional[Callable[[], None]] = None) -> Callable[[], None]:
    """A ``preexec_fn`` that gives the child the default action of every
    signal the tests use, none of them blocked, as in an interactive shell;
    then calls ``then`` (which may change one of them again, as nohup does)."""

    def preexec() -> None:
        signal.pthread_sigmask(signal.SIG_UNBLOCK, SIGNALS_OF_THE_TESTS)
        for number in SIGNALS_OF_THE_TESTS:
            signal.signal(number, signal.SIG_DFL)
        if then is not None:
            then()

    return preexec


def velk(*args: str, cwd: str, temp: Optional[str] = None, preexec: Optional[Callable[[], None]] = None,
         prefix: Sequence[str] = (), env: Optional[Dict[str, str]] = None) -> Result:
    """``python -m velk ARGS`` in a subprocess; ``prefix`` runs it through another program first."""
    completed = subprocess.run(
        list(prefix) + [sys.executable, "-m", "velk", *args],
        cwd=cwd,
        env=env if env is not None else child_env(temp),
        preexec_fn=default_signals(preexec),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        errors="backslashreplace",
        timeout=TIMEOUT,
    )
    return Result(completed.returncode, completed.stdout, completed.stderr)


def write_script(directory: str, body: str, name: str = "prog.py") -> str:
    path = os.path.join(directory, name)
    with open(path, "w") as handle:
        handle.write(textwrap.dedent(body))
    return path


def preload_velk() -> None:
    """Imports what a velk run needs, so that a child that dropped root does
    not have to read the interpreter's or velk's files again."""
    import importlib.machinery  # noqa: F401
    import importlib.util  # noqa: F401
    import pkgutil  # noqa: F401
    import runpy  # noqa: F401

    import velk._velk  # noqa: F401
    import velk.__main__  # noqa: F401
    import velk.db  # noqa: F401
    import velk.git  # noqa: F401
    import velk.plugins  # noqa: F401
    import velk.profiler  # noqa: F401
    import velk.serialize  # noqa: F401
    import velk.version  # noqa: F401


def as_user(uid: int, function: Callable[[], int], temp: str) -> Result:
    """Runs ``function`` in a forked child that has become ``uid`` (its
    group too) and returns its exit status (``function``'s result) and
    what it wrote on stdout and stderr."""
    preload_velk()
    out = tempfile.TemporaryFile()
    err = tempfile.TemporaryFile()
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        status = 99
        try:
            os.dup2(out.fileno(), 1)
            os.dup2(err.fileno(), 2)
            sys.stdout = open(1, "w", closefd=False, buffering=1)
            sys.stderr = open(2, "w", closefd=False, buffering=1)
            os.setgroups([])
            os.setgid(uid)
            os.setuid(uid)
            tempfile.tempdir = temp
            status = function()
        except BaseException:
            traceback.print_exc()
        finally:
            try:
                sys.stdout.flush()
                sys.stderr.flush()
            finally:
                os._exit(status)
    _, wait_status = os.waitpid(pid, 0)
    out.seek(0)
    err.seek(0)
    return Result(
        os.waitstatus_to_exitcode(wait_status) if hasattr(os, "waitstatus_to_exitcode") else wait_status >> 8,
        out.read().decode("utf-8", "backslashreplace"),
        err.read().decode("utf-8", "backslashreplace"),
    )


class SharedDir:
    """A directory outside pytest's (root-only) temporary tree that another
    user can reach; removed afterwards."""

    def __init__(self) -> None:
        self.path = tempfile.mkdtemp(prefix="velk-test-")
        os.chmod(self.path, 0o711)

    def make(self, name: str, owner: int, mode: int = 0o755) -> str:
        path = os.path.join(self.path, name)
        os.makedirs(path, exist_ok=True)
        os.chown(path, owner, owner)
        os.chmod(path, mode)
        return path

    def remove(self) -> None:
        for root, directories, _ in os.walk(self.path):
            for directory in directories:
                os.chmod(os.path.join(root, directory), 0o755)
        shutil.rmtree(self.path, ignore_errors=True)


def lines(text: str) -> List[str]:
    return [line for line in text.splitlines() if line.strip()]


def unsaved_file_named_in(line: str) -> str:
    """The file of unsaved records that a save's failure line names."""
    marker = "python -m velk import "
    assert marker in line, line
    return line.split(marker, 1)[1].strip()


def have_root() -> bool:
    return os.geteuid() == 0


def can_mount_private_tmpfs() -> bool:
    """True when ``unshare -Urm`` can mount a tmpfs in a new user and mount
    namespace (no privilege needed where the kernel allows it)."""
    if shutil.which("unshare") is None:
        return False
    probe = tempfile.mkdtemp(prefix="velk-probe-")
    try:
        completed = subprocess.run(
            ["unshare", "-Urm", "sh", "-c", 'mount -t tmpfs -o size=64k tmpfs "$1"', "sh", probe],
            capture_output=True, timeout=TIMEOUT,
        )
        return completed.returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False
    finally:
        shutil.rmtree(probe, ignore_errors=True)


# ------------------------------------------------------ stores

def records_of_a_test(name, outcome, exception=None, cut=False):
    records = [interest_record("start_test", "pytest", test_name=name, trace_source=name),
               frame_record("call", "t.work", "frm_1"), frame_record("return", "t.work", "frm_1")]
    if cut:
        records.append(interest_record("trace_cut", calls_left_out=9, records_left_out=18, reason="records", limit=10))
    end = interest_record("end_test", "pytest", test_name=name, outcome=outcome)
    if exception is not None:
        end["exception"] = {"type": exception, "message": "no"}
    return records + [end]


SUITE = [
    ("trc_run", "run app.py", None, None, False),
    ("trc_pass", "tests/t.py::test_pass", "passed", None, False),
    ("trc_fail", "tests/t.py::test_fail", "failed", "shop.OutOfStock", True),
    ("trc_100%", "tests/u.py::test_skip", "skipped", None, False),
]


def save_suite(location):
    """SUITE's traces, one after the other; the run in two documents."""
    documents = {}
    for trace_id, source, outcome, exception, cut in SUITE:
        records = records_of_a_test(source, outcome, exception, cut) if outcome else [frame_record("call", "a.f", "f1")]
        documents[trace_id] = [trace_document(trace_id, records, source=source)]
        if outcome is None:
            documents[trace_id].append(trace_document(trace_id, [frame_record("return", "a.f", "f1")], source=source))
        for document in documents[trace_id]:
            db.save_trace_in_sqlite(location, trace_id, msgpack=document)
    return documents


def large_document(trace_id, calls=2000):
    records = []
    for number in range(calls):
        call = frame_id()
        records.append(frame_record("call", "shop.handle", call, locals={"item": number}))
        records.append(frame_record("return", "shop.handle", call, arg=number * 2))
    return trace_document(trace_id, records)


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    """Unsaved records of a server's trace go below the current directory."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))
    os.makedirs(str(tmp_path / "tmp"))
    monkeypatch.setattr(tempfile, "tempdir", None)
    return tmp_path


def unsaved_for(location):
    return [entry for entry in db.unsaved_traces() if entry.database == location]
