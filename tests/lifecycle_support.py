"""What the lifecycle tests share: a program run in a fresh interpreter, and
the frame records of a stored trace."""
from __future__ import annotations

import subprocess
import sys
import textwrap
from pathlib import Path

import velk.db
from native_support import all_records

TESTS = Path(__file__).resolve().parent


def run_python(source: str, *, cwd: Path, timeout: float = 120, args=()) -> subprocess.CompletedProcess:
    """Runs a program in a fresh interpreter, from a file of its own."""
    script = cwd / "program.py"
    script.write_text(textwrap.dedent(source))
    return subprocess.run(
        [sys.executable, str(script), *args], cwd=cwd, capture_output=True, text=True, timeout=timeout
    )


def frame_records(db_path, trace_id):
    records = []
    for document in velk.db.load_trace(str(db_path), trace_id):
        records.extend(r for r in all_records(document) if r.get("type") == "frame")
    return records


def called(records):
    """The code names called in ``records``, in order."""
    return [r["co_name"] for r in records if r["event"] == "call"]
