"""The command line as a newcomer meets it."""

from __future__ import annotations

import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import zipfile

import pytest

from companion_support import frame_id, frame_record, trace_document
from storage_support import TIMEOUT, child_env, default_signals, velk
from velk import db
from velk.cli import build_parser, main

# Saved in this order: the last is the newest. One id is the start of
# another, and two share a start.
TRACE_IDS = ("trc_01AAA1", "trc_01AAA10", "trc_02ZZZ")
NEWEST = TRACE_IDS[-1]


def _with_velk_trace(location):
    import velk

    with velk.trace(db_path=location):
        pass


def _middleware(location):
    from velk.middleware import VelkMiddleware

    VelkMiddleware(lambda environ, start_response: [], db_path=location)


@pytest.mark.parametrize(
    "use",
    [_with_velk_trace, lambda location: __import__("velk").Profiler(location), _middleware, db.list_traces,
     lambda location: db.save_trace_in_sqlite(location, "trc_X", msgpack=trace_document("trc_X"))],
    ids=["velk.trace", "Profiler", "middleware", "list_traces", "save"],
)
def test_a_url_velk_does_not_know_is_refused_by_every_entry_point(tmp_path, monkeypatch, use):
    # Neither a file of that name here nor a file of unsaved records anywhere.
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    with pytest.raises(db.UnknownDatabaseURL, match=r"^unknown database URL scheme mysql://;"):
        use("mysql://ci:s3cret@localhost/traces")
    assert os.listdir(str(tmp_path)) == []


def test_pytest_refuses_a_url_velk_does_not_know_before_any_test_runs(tmp_path):
    (tmp_path / "test_one.py").write_text("def test_one():\n    open('ran', 'w').close()\n")
    completed = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "--velk", "--velk-db", "postgress://localhost/t",
         "test_one.py"],
        cwd=str(tmp_path), env=child_env(), stdin=subprocess.DEVNULL, capture_output=True, text=True,
        timeout=TIMEOUT,
    )
    assert completed.returncode == 4  # pytest's usage error
    assert "--velk: unknown database URL scheme postgress:// (did you mean postgres://?)" in completed.stderr
    assert sorted(os.listdir(str(tmp_path))) == ["test_one.py"]
