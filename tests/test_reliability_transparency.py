"""A traced program behaves exactly as it does untraced.

Every program of transparency_corpus/ runs plainly and under
``python -m velk run``: stdout and the exit status must be the same, and the
saved trace must decode, with every "return" that carries a frame identifier
matching an earlier "call" of that identifier on the same thread.
"""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import msgpack
import pytest

CORPUS = Path(__file__).resolve().parent / "transparency_corpus"
PROGRAMS = sorted(path.name for path in CORPUS.glob("*.py"))
TIMEOUT = 180 if os.environ.get("VELK_SANITIZER") == "1" else 60
MODES = {
    "plain-hook": [],
    "threading": ["--threading"],
    "lightweight": ["--threading", "--lightweight-repr"],
    # The default is the monitoring events where the interpreter has them.
    "profile-backend": ["--threading", "--backend", "profile"],
}


def run(arguments, cwd):
    completed = subprocess.run(
        [sys.executable] + arguments, cwd=str(cwd), capture_output=True, text=True,
        timeout=TIMEOUT,
    )
    return completed


@pytest.fixture(scope="module")
def plain_runs(tmp_path_factory):
    """Each program's untraced stdout and exit status, run once per module."""
    cache = {}

    def plain(program):
        if program not in cache:
            completed = run([str(CORPUS / program)], tmp_path_factory.mktemp("plain"))
            cache[program] = (completed.stdout, completed.returncode, completed.stderr)
        return cache[program]

    return plain


def documents_of(db_path: Path):
    from velk import db

    traces = db.list_traces(str(db_path))
    assert len(traces) == 1, traces
    return [
        msgpack.unpackb(document, raw=False, strict_map_key=False)
        for document in db.load_trace_documents(str(db_path), traces[0].trace_id)
    ]


def check_pairing(documents):
    """Returns the number of frame records checked."""
    calls_by_thread = {}
    checked = 0
    for document in documents:
        lists = [document["frames_of_interest"]] + list(document["frames"].values())
        for records in lists:
            for record in records:
                if not isinstance(record, dict) or record.get("type") != "frame":
                    continue
                checked += 1
                thread = record["thread_native_id"]
                calls = calls_by_thread.setdefault(thread, set())
                if record["event"] == "call":
                    assert record["frame_id"] not in calls, "call recorded twice: {}".format(record)
                    calls.add(record["frame_id"])
                elif record["frame_id"] is not None:
                    assert record["frame_id"] in calls, "return without its call: {}".format(record)
    return checked


@pytest.mark.parametrize("mode", sorted(MODES))
@pytest.mark.parametrize("program", PROGRAMS)
def test_traced_program_behaves_as_untraced(plain_runs, tmp_path, program, mode):
    expected_stdout, expected_status, expected_stderr = plain_runs(program)
    db_path = tmp_path / "traces.sqlite3"
    workdir = tmp_path / "work"
    workdir.mkdir()
    traced = run(
        ["-m", "velk", "run", "--db", str(db_path)] + MODES[mode] + [str(CORPUS / program)], workdir
    )
    assert traced.stdout == expected_stdout, traced.stderr[-3000:]
    assert traced.returncode == expected_status, traced.stderr[-3000:]
    # What the program wrote to stderr (a traceback, an exit message) is
    # still there; velk only adds its own lines.
    for line in expected_stderr.splitlines():
        if line.strip() and not line.lstrip().startswith(("File ", "^", "~")):
            assert line in traced.stderr, (line, traced.stderr[-3000:])
    documents = documents_of(db_path)
    assert check_pairing(documents) > 0
