"""A write left unfinished is recovered, never taken for a foreign file.

A save can be cut short anywhere: the process killed, a file-size limit
reached, the disk full. SQLite keeps the file consistent through its
journal (or write-ahead log); a reader that meets the journal of an
unfinished write lets SQLite recover it, or, when it may not write the
file, says exactly that. Each case cuts real saves in a subprocess, then
reads with the command line as the next user of the database would.
"""

from __future__ import annotations

import contextlib
import os
import resource
import signal
import sqlite3
import subprocess
import sys
import textwrap

import msgpack
import pytest

from companion_support import frame_record, interest_record, trace_document
from storage_support import NOBODY, TIMEOUT, SharedDir, as_user, child_env, have_root, lines, velk
from velk import db


SAVES = textwrap.dedent("""
    import sys, msgpack, velk.db
    for trace_id, document in msgpack.unpackb(sys.stdin.buffer.read()).items():
        velk.db.save_trace_in_sqlite(sys.argv[1], trace_id, msgpack=document)
""")


def saved_traces(tmp_path, count):
    """A velk database holding ``count`` traces (their documents by id),
    saved by a process that has ended."""
    path = str(tmp_path / "traces.sqlite3")
    documents = {}
    for number in range(count):
        trace_id = "trc_{:02d}".format(number)
        documents[trace_id] = trace_document(trace_id, [frame_record("call", "app.f", "frm_1", locals={"n": number})])
    subprocess.run([sys.executable, "-c", SAVES, path], input=msgpack.packb(documents), check=True, timeout=TIMEOUT,
                   env=child_env())
    return path, documents


# A process that starts a large write to the database in the rollback
# journal's mode (as velk before WAL, or any tool, writes) and dies in its
# middle: the journal stays "hot".
DIES_IN_A_WRITE = textwrap.dedent("""
    import os, sqlite3, sys
    connection = sqlite3.connect(sys.argv[1], isolation_level=None)
    connection.execute("PRAGMA journal_mode = DELETE")
    connection.execute("PRAGMA cache_size = 2")  # changed pages go to the file before the commit
    connection.execute("BEGIN IMMEDIATE")
    for number in range(300):
        connection.execute("INSERT INTO traces (trace_id, created_at) VALUES (?, 0)", ("doomed-%d" % number,))
        connection.execute("UPDATE trace_documents SET document = randomblob(4000)")
    os._exit(0)
""")


def die_in_a_write(tmp_path, path):
    script = tmp_path / "dies.py"
    script.write_text(DIES_IN_A_WRITE)
    subprocess.run([sys.executable, str(script), path], check=True, timeout=TIMEOUT)
    assert os.path.getsize(path + "-journal") > 0


def check_intact(path, documents, cwd):
    """Every trace of ``documents`` is listed and reads back as saved."""
    listed = velk("traces", "--db", path, cwd=cwd)
    assert listed.status == 0, listed.err
    assert set(line.split()[0] for line in lines(listed.out)) >= set(documents)
    for trace_id, document in documents.items():
        assert db.load_trace_documents(path, trace_id) == [document]
    with contextlib.closing(sqlite3.connect(path)) as connection:
        assert connection.execute("PRAGMA integrity_check").fetchone()[0] == "ok"


def test_a_reader_recovers_a_write_left_unfinished(tmp_path):
    path, documents = saved_traces(tmp_path, 3)
    die_in_a_write(tmp_path, path)
    shown = velk("show", "--db", path, "trc_01", cwd=str(tmp_path))
    assert shown.status == 0, shown.err
    assert "app.f" in shown.out
    check_intact(path, documents, str(tmp_path))
    assert not os.path.exists(path + "-journal")
    assert [s.trace_id for s in db.list_traces(path)] == sorted(documents)


@pytest.mark.skipif(not have_root(), reason="needs root to act as a user who may not write the database")
def test_a_reader_who_may_not_write_says_that_recovery_needs_write_access(tmp_path):
    shared = SharedDir()
    try:
        directory = shared.make("database", owner=0, mode=0o755)
        path, documents = saved_traces(tmp_path, 2)
        target = os.path.join(directory, "traces.sqlite3")
        with contextlib.closing(sqlite3.connect(path)) as source, contextlib.closing(sqlite3.connect(target)) as copy:
            source.backup(copy)
        die_in_a_write(tmp_path, target)
        for name in os.listdir(directory):
            os.chmod(os.path.join(directory, name), 0o644)
        from velk.__main__ import main

        result = as_user(NOBODY, lambda: main(["traces", "--db", target]), str(tmp_path))
        assert result.status == 2, result
        [line] = lines(result.err)
        assert line.startswith("velk: {}: a write to it was left unfinished ({}-journal is still there)".format(
            target, target)), line
        assert "needs write access" in line and "not a velk database" not in line
        # Whoever may write it recovers it.
        check_intact(target, documents, str(tmp_path))
    finally:
        shared.remove()


# Saves traces of incompressible documents one after the other, printing
# each id once its save returned (the document is then in the database).
SAVES_FOREVER = textwrap.dedent("""
    import os, resource, sys
    import msgpack
    import velk.db
    path, limit = sys.argv[1], int(sys.argv[2])
    if limit:
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    number = 0
    while True:
        trace_id = "trc_%04d" % number
        document = msgpack.packb({"frames": {}, "frames_of_interest": [
            {"type": "blob", "data": os.urandom(256 * 1024), "timestamp": 1.7e9}], "trace_id": trace_id})
        velk.db.save_trace_in_sqlite(path, trace_id, timeout=5, msgpack=document)
        if any(entry.trace_id == trace_id for entry in velk.db.unsaved_traces()):
            print("unsaved", trace_id, flush=True)
            break
        print(trace_id, flush=True)
        number += 1
""")


def saver(tmp_path, path, limit=0):
    script = tmp_path / "saver.py"
    script.write_text(SAVES_FOREVER)
    (tmp_path / "temp").mkdir(exist_ok=True)
    return subprocess.Popen([sys.executable, str(script), path, str(limit)], cwd=str(tmp_path),
                            env=child_env(str(tmp_path / "temp")), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)


@pytest.mark.parametrize("saves", [1, 2, 5, 9])
def test_a_saver_killed_at_any_point_leaves_every_earlier_trace(tmp_path, saves):
    path = str(tmp_path / "traces.sqlite3")
    process = saver(tmp_path, path)
    done = [process.stdout.readline().strip() for _ in range(saves)]
    # The next save is under way: killed wherever it is.
    process.send_signal(signal.SIGKILL)
    process.wait(timeout=TIMEOUT)
    listed = velk("traces", "--db", path, cwd=str(tmp_path))
    assert listed.status == 0, listed.err
    found = [line.split()[0] for line in lines(listed.out)]
    assert found[:saves] == done and len(found) <= saves + 1
    for trace_id in found:
        [document] = db.load_trace(path, trace_id)
        assert document["trace_id"] == trace_id and len(document["frames_of_interest"][0]["data"]) == 256 * 1024
    with contextlib.closing(sqlite3.connect(path)) as connection:
        assert connection.execute("PRAGMA integrity_check").fetchone()[0] == "ok"


@pytest.mark.parametrize("limit_kb", [300, 700, 1500, 2600])
def test_a_save_cut_by_the_file_size_limit_leaves_every_earlier_trace(tmp_path, limit_kb):
    path = str(tmp_path / "traces.sqlite3")
    process = saver(tmp_path, path, limit_kb * 1024)
    out, err = process.communicate(timeout=TIMEOUT)
    assert process.returncode == 0, err
    *done, cut = out.splitlines()
    assert cut.startswith("unsaved trc_"), out
    [line] = lines(err)
    assert "could not be saved" in line and "disk I/O error" in line
    listed = velk("traces", "--db", path, cwd=str(tmp_path))
    assert listed.status == 0, listed.err
    assert [line.split()[0] for line in lines(listed.out)] == done
    for trace_id in done:
        assert db.load_trace(path, trace_id)[0]["trace_id"] == trace_id
    # The trace that did not fit is whole in its file of unsaved records.
    [unsaved] = [name for name in os.listdir(str(tmp_path)) if name.startswith("velk-unsaved-")]
    assert db.import_unsaved(str(tmp_path / unsaved), str(tmp_path / "later.sqlite3")).added == 1
