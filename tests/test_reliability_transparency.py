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


# What a program does to its stderr is its own: velk's lines go to a
# duplicate of the stderr velk started with, or nowhere once that is gone.
STDERR_PROGRAMS = {
    "closed": "import sys\nsys.stderr.close()\nsys.exit(6)\n",
    "none": "import sys\nsys.stderr = None\nraise ValueError('nowhere to say it')\n",
    "replaced": "import sys\nsys.stderr = open('own.log', 'w')\nraise ValueError('into its own log')\n",
    # The program closes every descriptor it did not open, velk's duplicate
    # included, and its next file takes that number.
    "descriptors-closed": (
        "import os\nos.closerange(3, 256)\n"
        "with open('data.txt', 'w') as handle:\n    handle.write('only the program writes here')\n"
        "raise SystemExit(4)\n"
    ),
}


@pytest.mark.parametrize("name", sorted(STDERR_PROGRAMS))
def test_what_the_program_does_to_its_stderr_changes_nothing_but_velks_lines(tmp_path, name):
    from velk import db

    script = tmp_path / "prog.py"
    script.write_text(STDERR_PROGRAMS[name])
    runs = {}
    for mode, prefix in (("plain", []), ("traced", ["-m", "velk", "run", "--db", str(tmp_path / "t.sqlite3")])):
        workdir = tmp_path / mode
        workdir.mkdir()
        completed = run(prefix + [str(script)], workdir)
        files = {path.name: path.read_text() for path in workdir.iterdir()}
        runs[mode] = (completed, files)
    (plain, plain_files), (traced, traced_files) = runs["plain"], runs["traced"]
    [summary] = db.list_traces(str(tmp_path / "t.sqlite3"))
    saved_line = "velk: saved trace {} to {}".format(summary.trace_id, tmp_path / "t.sqlite3")
    own_lines = [line for line in traced.stderr.splitlines() if line != saved_line]
    assert (traced.returncode, own_lines, traced_files) == (plain.returncode, plain.stderr.splitlines(), plain_files)
    # The line goes to the stderr velk started with, unless the program closed
    # that too (and then nowhere, not into the program's file).
    expected = [] if name == "descriptors-closed" else [saved_line]
    assert [line for line in traced.stderr.splitlines() if line == saved_line] == expected
