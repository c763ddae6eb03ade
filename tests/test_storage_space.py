"""Deleted traces give their space back: the parts of passed tests deleted
under ``--velk-keep=failed`` and the traces ``velk prune`` deletes, to the
file system (SQLite) or the server (PostgreSQL)."""

from __future__ import annotations

import contextlib
import os
import shutil
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from companion_support import frame_record, interest_record, trace_document
from postgres_support import fresh_database, query  # noqa: F401 (fixture)
from storage_support import TIMEOUT, child_env
from velk import db
from velk.cli import main

SUITE = """
def work(n, text):
    return len(text) + n

def test_long_and_passing():
    for n in range(3000):
        work(n, "t" * 1000 + str(n))

def test_fails():
    assert work(1, "x") == 0
"""


def pragma(path, name):
    with contextlib.closing(sqlite3.connect(path)) as connection:
        return connection.execute("PRAGMA {}".format(name)).fetchone()[0]


def file_size(path):
    return sum(os.path.getsize(path + suffix) for suffix in ("", "-wal") if os.path.exists(path + suffix))


def test_the_parts_of_a_passed_test_give_their_space_back(tmp_path):
    (tmp_path / "test_suite.py").write_text(SUITE)
    path = str(tmp_path / "traces.sqlite3")
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--velk", "--velk-keep=failed",
         "--velk-part-size", "65536", "--velk-db", path, "test_suite.py"],
        cwd=str(tmp_path), env=child_env(), capture_output=True, text=True, timeout=TIMEOUT)
    assert result.returncode == 1, result.stdout + result.stderr
    [summary] = db.list_traces(path)
    assert summary.source == "test_suite.py::test_fails" and summary.outcome == "failed"
    # The passed test saved about 9 MB of parts while it ran (compressed
    # to several hundred KB); none of their pages is left in the file.
    assert pragma(path, "freelist_count") == 0
    assert file_size(path) < 200 * 1024


def save_suite(location):
    """Traces of a run and of three tests, a day apart, oldest first."""
    saved = [
        ("trc_run", "run app.py", None),
        ("trc_pass", "tests/t.py::test_pass", "passed"),
        ("trc_fail", "tests/t.py::test_fail", "failed"),
        ("trc_late", "tests/u.py::test_late", "passed"),
    ]
    blob = os.urandom(200 * 1024)  # no compression: the space shows
    for trace_id, source, outcome in saved:
        records = [frame_record("call", "app.f", "frm_1", locals={"blob": blob})]
        if outcome is not None:
            records.append(interest_record("end_test", "pytest", outcome=outcome))
        db.save_trace_in_sqlite(location, trace_id, msgpack=trace_document(trace_id, records, source=source))
    for day, (trace_id, _, _) in enumerate(saved):
        # 2024-01-01 + day, at noon UTC
        moment = 1704110400 + day * 86400
        if db.is_server_url(location):
            query(location, "UPDATE velk.traces SET created_at = %s WHERE trace_id = %s", (moment, trace_id))
        else:
            with contextlib.closing(sqlite3.connect(location)) as connection:
                connection.execute("UPDATE traces SET created_at = ? WHERE trace_id = ?", (moment, trace_id))
                connection.commit()
    return [trace_id for trace_id, _, _ in saved]


@pytest.fixture(params=["sqlite", "postgres"])
def location(request, tmp_path):
    if request.param == "sqlite":
        return str(tmp_path / "traces.sqlite3")
    return request.getfixturevalue("fresh_database")


@pytest.mark.parametrize(
    "options, left",
    [
        (["--older-than", "2024-01-03T00:00Z"], ["trc_fail", "trc_late"]),
        (["--outcome", "passed"], ["trc_run", "trc_fail"]),
        (["--keep", "1"], ["trc_late"]),
        (["--match", "tests/", "--keep", "1"], ["trc_run", "trc_late"]),
        (["--outcome", "failed", "--older-than", "2024-01-01"], ["trc_run", "trc_pass", "trc_fail", "trc_late"]),
        (["--all"], []),
    ],
    ids=["by-age", "by-outcome", "by-count", "by-text-and-count", "nothing-chosen", "all"],
)
def test_prune_deletes_the_traces_chosen(location, capsys, options, left):
    save_suite(location)
    assert main(["prune", "--db", location] + options) == 0
    assert [s.trace_id for s in db.list_traces(location)] == left
    err = capsys.readouterr().err
    assert err.startswith("velk: deleted {} trace".format(4 - len(left)))


def test_prune_lists_what_it_would_delete_and_refuses_to_delete_all_unasked(location, capsys):
    saved = save_suite(location)
    assert main(["prune", "--db", location, "--dry-run", "--outcome", "passed"]) == 0
    out, err = capsys.readouterr()
    assert [line.split()[0] for line in out.splitlines()] == ["trc_pass", "trc_late"]
    assert err.startswith("velk: would delete 2 traces (")
    for refused in ([], ["--keep", "0"], ["--match", ""]):
        assert main(["prune", "--db", location] + refused) == 2
        [line] = capsys.readouterr().err.splitlines()
        assert "--all" in line or "--match needs a text" in line
    assert [s.trace_id for s in db.list_traces(location)] == saved


def test_prune_gives_the_space_back_to_the_file_system(tmp_path, capsys):
    path = str(tmp_path / "traces.sqlite3")
    save_suite(path)
    before = file_size(path)
    assert main(["prune", "--db", path, "--older-than", "2024-01-04"]) == 0
    assert pragma(path, "freelist_count") == 0
    assert file_size(path) < before * 0.4
    assert "the file went from" in capsys.readouterr().err


def test_prune_of_a_database_made_before_incremental_vacuum_rewrites_it_once(tmp_path, capsys):
    path = str(tmp_path / "old.sqlite3")
    shutil.copyfile(os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "schema1.sqlite3"), path)
    documents = db.load_trace_documents(path, "trc_V1_FAIL")
    for number in range(3):
        db.save_trace_in_sqlite(path, "trc_big_{}".format(number),
                                msgpack=trace_document("trc_big", [interest_record("blob", data=os.urandom(300000))]))
    assert pragma(path, "auto_vacuum") == 0
    before = file_size(path)
    assert main(["prune", "--db", path, "--match", "trc_big"]) == 0
    assert pragma(path, "auto_vacuum") == 2  # from now on, deletions give space back at once
    assert file_size(path) < before * 0.2
    assert db.load_trace_documents(path, "trc_V1_FAIL") == documents


def test_prune_vacuums_the_servers_tables(fresh_database, capsys):
    save_suite(fresh_database)
    size = "SELECT pg_total_relation_size('velk.trace_documents')"
    [(before,)] = query(fresh_database, size)
    assert main(["prune", "--db", fresh_database, "--all"]) == 0
    [(after,)] = query(fresh_database, size)
    assert db.list_traces(fresh_database) == []
    assert after < before / 4
