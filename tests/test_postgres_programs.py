"""velk against a real PostgreSQL server the way the world uses it: the
command line, ``velk.trace``, ``pytest --velk``, many writer processes at
once, the middleware under gunicorn with two workers, a server that goes
away in the middle of a save, and SQLite traces copied in."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from urllib.parse import urlsplit

import pytest

from postgres_support import (  # noqa: F401 (fixture)
    CuttingProxy,
    cluster_url,
    fresh_database,
    password_of,
    query,
    server_url,
    start_cluster,
    stop_cluster,
    with_port,
    without_password_url,
    SCRIPT,
)
from storage_support import TIMEOUT, child_env, default_signals, lines, unsaved_file_named_in, velk, write_script
from velk import db, fallback

SCHEMA0_FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "schema0.sqlite3")

PROGRAM = """
import sys

def price(item, quantity):
    return round(item * quantity * 1.2, 2)

def main():
    total = 0
    for n in range(5):
        total += price(n, 3)
    return total

main()
sys.exit(int(sys.argv[1]) if len(sys.argv) > 1 else 0)
"""


def all_records(document):
    records = list(document["frames_of_interest"])
    for thread_records in document["frames"].values():
        records.extend(thread_records)
    return records


def trace_ids(url, cwd):
    result = velk("traces", "--db", url, cwd=cwd)
    assert result.status == 0, result.err
    return [line.split()[0] for line in lines(result.out)]


def test_commands_read_a_server_trace_as_they_read_the_same_trace_in_sqlite(fresh_database, tmp_path):
    write_script(str(tmp_path), PROGRAM)
    run = velk("run", "--db", fresh_database, "prog.py", "3", cwd=str(tmp_path))
    assert run.status == 3, run.err
    assert password_of(fresh_database) not in run.err
    assert "saved trace" in run.err and ":***@" in run.err
    [trace_id] = trace_ids(fresh_database, str(tmp_path))
    copied = str(tmp_path / "copy.sqlite3")
    copy = velk("copy", "--from", fresh_database, "--to", copied, cwd=str(tmp_path))
    assert copy.status == 0, copy.err
    outputs = {}
    for name, location in (("server", fresh_database), ("sqlite", copied)):
        show = velk("show", "--db", location, trace_id, cwd=str(tmp_path))
        export = velk("export", "--db", location, trace_id, "-o", "-", cwd=str(tmp_path))
        page = str(tmp_path / "{}.html".format(name))
        view = velk("view", "--db", location, trace_id, "-o", page, cwd=str(tmp_path))
        assert (show.status, export.status, view.status) == (0, 0, 0), (show.err, export.err, view.err)
        with open(page) as handle:
            outputs[name] = (show.out, export.out, handle.read())
    assert outputs["server"] == outputs["sqlite"]
    show_text = outputs["server"][0]
    assert "price (" in show_text and "main (" in show_text
    assert json.loads(outputs["server"][1])


def test_commands_on_an_unreachable_server_say_so_in_one_line_without_the_password(fresh_database, tmp_path):
    unreachable = with_port(fresh_database, "127.0.0.1", 9)
    write_script(str(tmp_path), PROGRAM)
    for args in (["traces"], ["show", "trc_A"], ["run", "--busy-timeout", "2", "prog.py"], ["view", "trc_A"]):
        result = velk(args[0], "--db", unreachable, *args[1:], cwd=str(tmp_path))
        assert result.status == 2, result
        assert len(lines(result.err)) == 1 and "cannot connect" in result.err
        assert password_of(fresh_database) not in result.err + result.out
        assert "127.0.0.1:9" in result.err


def test_password_file_is_honoured(fresh_database, tmp_path):
    parts = urlsplit(fresh_database)
    passfile = tmp_path / "pgpass"
    passfile.write_text("{}:{}:{}:{}:{}\n".format(
        parts.hostname, parts.port, parts.path.lstrip("/"), parts.username, parts.password))
    os.chmod(str(passfile), 0o600)
    env = child_env(PGPASSFILE=str(passfile))
    env.pop("PGPASSWORD", None)
    write_script(str(tmp_path), PROGRAM)
    bare = without_password_url(fresh_database)
    run = velk("run", "--db", bare, "prog.py", cwd=str(tmp_path), env=env)
    assert run.status == 0, run.err
    listed = velk("traces", "--db", bare, cwd=str(tmp_path), env=env)
    assert listed.status == 0 and "run prog.py" in listed.out
    # Without the file the server refuses, and says why.
    env["PGPASSFILE"] = str(tmp_path / "missing")
    refused = velk("traces", "--db", bare, cwd=str(tmp_path), env=env)
    assert refused.status == 2 and "password" in refused.err


def test_trace_saved_in_parts_while_recording_is_read_as_one(fresh_database, tmp_path):
    write_script(str(tmp_path), """
        import sys
        import velk

        def step(n):
            return n * 2

        with velk.trace(sys.argv[1], part_size=16 * 1024, source="parts") as profiler:
            for n in range(3000):
                step(n)
        print(profiler.trace_id)
    """, name="parts.py")
    completed = subprocess.run([sys.executable, "parts.py", fresh_database], cwd=str(tmp_path), env=child_env(),
                               capture_output=True, text=True, timeout=TIMEOUT)
    assert completed.returncode == 0, completed.stderr
    trace_id = completed.stdout.strip()
    documents = db.load_trace(fresh_database, trace_id)
    assert len(documents) > 5
    steps = [record["arg"] for document in documents for record in all_records(document)
             if record.get("co_name") == "step" and record.get("event") == "return"]
    assert steps == [n * 2 for n in range(3000)]
    [summary] = db.list_traces(fresh_database)
    assert summary.source == "parts"
    assert summary.record_count == sum(len(all_records(document)) for document in documents)
    show = velk("show", "--db", fresh_database, trace_id, cwd=str(tmp_path))
    assert show.status == 0 and "{} documents".format(len(documents)) in show.out


def test_pytest_plugin_saves_one_trace_per_test(fresh_database, tmp_path):
    write_script(str(tmp_path), """
        def double(n):
            return n * 2

        def test_one():
            assert double(1) == 2

        def test_two():
            assert double(2) == 4
    """, name="test_sample.py")
    completed = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--velk", "--velk-db", fresh_database,
         "test_sample.py"], cwd=str(tmp_path), env=child_env(), capture_output=True, text=True, timeout=TIMEOUT)
    assert completed.returncode == 0, completed.stdout + completed.stderr
    summaries = db.list_traces(fresh_database)
    assert len(summaries) == 2 and {s.source for s in summaries} == {"test_sample.py::test_one", "test_sample.py::test_two"}
    shown = "".join(velk("show", "--db", fresh_database, s.trace_id, cwd=str(tmp_path)).out for s in summaries)
    assert "test_one" in shown and "test_two" in shown and "double" in shown


WRITER = """
import os
import sys
import time
import velk
from velk import db

url, name, count, go = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
with open(go + "." + name, "w"):
    pass
deadline = time.monotonic() + 120
while not os.path.exists(go):  # all writers start together
    if time.monotonic() > deadline:
        sys.exit(9)
    time.sleep(0.01)

def work(n):
    return [n] * 3

for n in range(count):
    with velk.trace(url, source="writer " + name):
        work(n)
    # Every writer also adds parts to one shared trace.
    db.save_trace_in_sqlite(url, "trc_shared", msgpack=b"part from " + name.encode() + b" %d" % n)
print(len(db.unsaved_traces()))
"""


def test_concurrent_writers_in_several_processes_lose_nothing(fresh_database, tmp_path):
    writers, count = 4, 200
    script = write_script(str(tmp_path), WRITER, name="writer.py")
    go = str(tmp_path / "go")
    processes = [
        subprocess.Popen([sys.executable, script, fresh_database, str(number), str(count), go], cwd=str(tmp_path),
                         env=child_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for number in range(writers)
    ]
    try:
        deadline = time.monotonic() + 120
        while not all(os.path.exists("{}.{}".format(go, number)) for number in range(writers)):
            assert time.monotonic() < deadline and all(p.poll() is None for p in processes)
            time.sleep(0.01)
        # The database is still empty: the writers also race to make velk's schema.
        open(go, "w").close()
        outputs = [process.communicate(timeout=600) for process in processes]
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
    for process, (out, err) in zip(processes, outputs):
        assert process.returncode == 0, err
        assert out.strip() == "0", err
    summaries = db.list_traces(fresh_database)
    by_source = {}
    for summary in summaries:
        by_source.setdefault(summary.source, []).append(summary)
    assert {source: len(found) for source, found in by_source.items() if source is not None} == {
        "writer {}".format(number): count for number in range(writers)}
    parts = db.load_trace_documents(fresh_database, "trc_shared")
    assert sorted(parts) == sorted(b"part from %d %d" % (w, n) for w in range(writers) for n in range(count))
    for number in range(writers):
        mine = [p for p in parts if p.startswith(b"part from %d " % number)]
        assert mine == [b"part from %d %d" % (number, n) for n in range(count)]  # each writer's in its order
    seqs = [seq for (seq,) in query(fresh_database, "SELECT seq FROM velk.trace_documents"
                                                    " WHERE trace_id = 'trc_shared' ORDER BY seq")]
    assert seqs == list(range(1, writers * count + 1))


APP = """
import os
from velk.middleware import VelkMiddleware

def work(path):
    return path.upper()

def raw(environ, start_response):
    body = "{} {} {}".format(work(environ["PATH_INFO"]), os.getpid(), environ.get("velk.trace_id")).encode()
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", str(len(body)))])
    return [body]

application = VelkMiddleware(raw, db_path=os.environ["VELK_TEST_DB"])
"""


def _get(port, path):
    import http.client

    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read().decode()
    finally:
        connection.close()


def test_middleware_under_gunicorn_with_two_workers_writes_every_request(fresh_database, tmp_path):
    pytest.importorskip("gunicorn")
    (tmp_path / "app.py").write_text(APP)
    log = tmp_path / "gunicorn.log"
    env = child_env(VELK_TEST_DB=fresh_database, PYTHONPATH=str(tmp_path))
    # The servers' own messages (velk's warnings among them) go to a file.
    with open(str(tmp_path / "stderr.log"), "w") as messages:
        process = subprocess.Popen(
            [sys.executable, "-m", "gunicorn", "--bind=127.0.0.1:0", "--workers=2", "--threads=4",
             "--error-logfile", str(log), "app:application"],
            cwd=str(tmp_path), env=env, stdout=subprocess.DEVNULL, stderr=messages,
            preexec_fn=default_signals())  # stopped by SIGTERM below, whatever the test run inherited
    try:
        port, booted = None, set()
        deadline = time.monotonic() + 120
        while port is None or len(booted) < 2:
            assert process.poll() is None and time.monotonic() < deadline, log.read_text()
            text = log.read_text() if log.exists() else ""
            found = re.search(r"Listening at: http://127\.0\.0\.1:(\d+)", text)
            port = int(found.group(1)) if found else None
            booted = set(re.findall(r"Booting worker with pid: (\d+)", text))
            time.sleep(0.05)
        paths = ["/item/{}".format(n) for n in range(60)]
        with ThreadPoolExecutor(12) as pool:
            responses = list(pool.map(lambda path: _get(port, path), paths))
    finally:
        process.terminate()
        process.wait(timeout=60)
    assert all(status == 200 for status, _ in responses)
    served_ids = {body.split()[2] for _, body in responses}
    summaries = db.list_traces(fresh_database)
    assert {s.trace_id for s in summaries} == served_ids, (tmp_path / "stderr.log").read_text()[-3000:]
    assert sorted(s.source for s in summaries) == sorted("GET " + path for path in paths)
    for summary in summaries[:5]:
        [document] = db.load_trace(fresh_database, summary.trace_id)
        assert any(r.get("co_name") == "work" for r in all_records(document))
    assert "Traceback" not in log.read_text()


CUT_SAVE = """
import os, sys
from velk import db

url, trace_id = sys.argv[1], sys.argv[2]
db.check_database(url)  # small: passes the proxy
document = open(sys.argv[3], "rb").read()
db.save_trace_in_sqlite(url, trace_id, msgpack=document)
print(len(db.unsaved_traces()))
"""


def test_server_that_goes_away_in_the_middle_of_a_save_loses_nothing(fresh_database, tmp_path):
    from companion_support import interest_record, trace_document

    parts = urlsplit(fresh_database)
    proxy = CuttingProxy(parts.hostname, parts.port, cut_after=512 * 1024)
    try:
        document = trace_document("trc_cut", [interest_record("blob", data=os.urandom(4 * 1024 * 1024))])
        (tmp_path / "document").write_bytes(document)
        write_script(str(tmp_path), CUT_SAVE, name="save.py")
        through_proxy = with_port(fresh_database, "127.0.0.1", proxy.port)
        completed = subprocess.run([sys.executable, "save.py", through_proxy, "trc_cut", "document"],
                                   cwd=str(tmp_path), env=child_env(), capture_output=True, text=True,
                                   timeout=TIMEOUT)
    finally:
        proxy.close()
    assert completed.returncode == 0, completed.stderr
    assert proxy.cuts == 1
    assert completed.stdout.strip() == "1"
    [line] = lines(completed.stderr)
    assert "could not be saved" in line and password_of(fresh_database) not in line
    # Nothing half-written is left: the transaction went with the connection.
    assert query(fresh_database, "SELECT count(*) FROM velk.traces") == [(0,)]
    unsaved = unsaved_file_named_in(line)
    assert os.path.dirname(unsaved) == str(tmp_path / ".velk")
    loaded = velk("import", unsaved, "--db", fresh_database, cwd=str(tmp_path))
    assert loaded.status == 0, loaded.err
    assert db.load_trace_documents(fresh_database, "trc_cut") == [document]


HALTING = """
import os, sys, time

def work(n):
    return n + 1

work(1)
open("started", "w").close()
deadline = time.monotonic() + 120
while not os.path.exists("go"):
    assert time.monotonic() < deadline
    time.sleep(0.01)
work(2)
sys.exit(7)
"""


def test_server_stopped_while_a_program_runs_keeps_its_trace_and_its_status(tmp_path):
    pytest.importorskip("psycopg")
    server_url()  # skips, saying why, where no server can be had at all
    cluster = start_cluster()  # a server of this test's own, stopped under the program
    try:
        url = cluster_url(cluster)
        write_script(str(tmp_path), HALTING, name="halting.py")
        process = subprocess.Popen([sys.executable, "-m", "velk", "run", "--db", url, "halting.py"],
                                   cwd=str(tmp_path), env=child_env(), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 120
            while not (tmp_path / "started").exists():
                assert process.poll() is None and time.monotonic() < deadline, process.communicate()
                time.sleep(0.01)
            subprocess.run(["bash", SCRIPT, "halt", cluster], check=True, timeout=120)
            (tmp_path / "go").touch()
            out, err = process.communicate(timeout=TIMEOUT)
        finally:
            if process.poll() is None:
                process.kill()
        assert process.returncode == 7, err
        [line] = [line for line in lines(err) if line.startswith("velk:")]
        assert "could not be saved" in line and password_of(url) not in err
        subprocess.run(["bash", SCRIPT, "resume", cluster], check=True, timeout=120)
        loaded = velk("import", unsaved_file_named_in(line), "--db", url, cwd=str(tmp_path))
        assert loaded.status == 0, loaded.err
        [summary] = db.list_traces(url)
        assert summary.source == "run halting.py"
        show = velk("show", "--db", url, summary.trace_id, cwd=str(tmp_path))
        assert show.out.count("work (") == 2
    finally:
        from velk.postgres_store import close_idle_connections

        close_idle_connections()
        stop_cluster(cluster)


def test_old_sqlite_traces_copied_in_read_the_same(fresh_database, tmp_path):
    old = str(tmp_path / "old.sqlite3")
    shutil.copyfile(SCHEMA0_FIXTURE, old)
    first = velk("copy", "--from", old, "--to", fresh_database, cwd=str(tmp_path))
    assert first.status == 0 and "copied 4 documents of 3 traces" in first.err, first.err
    assert password_of(fresh_database) not in first.err
    again = velk("copy", "--from", old, "--to", fresh_database, cwd=str(tmp_path))
    assert again.status == 0 and "copied 0 documents" in again.err and "4 already there" in again.err
    sqlite_list, server_list = (velk("traces", "--db", where, cwd=str(tmp_path)).out for where in (old, fresh_database))
    assert sqlite_list == server_list
    for trace_id in ("trc_OLD_A", "trc_OLD_B"):
        assert velk("show", "--db", old, trace_id, cwd=str(tmp_path)).out == \
            velk("show", "--db", fresh_database, trace_id, cwd=str(tmp_path)).out
    assert db.load_trace_documents(fresh_database, "trc_OLD_C") == db.load_trace_documents(old, "trc_OLD_C")
    # And back: a trace saved on the server comes back once, and nothing doubles.
    db.save_trace_in_sqlite(fresh_database, "trc_NEW", msgpack=b"new")
    back = velk("copy", "--from", fresh_database, "--to", old, cwd=str(tmp_path))
    assert back.status == 0 and "copied 1 document of 4 traces" in back.err, back.err
    assert len(db.load_trace_documents(old, "trc_OLD_A")) == 2


@pytest.mark.parametrize(
    "since, expected",
    [
        ("2h", ["trc_TODAY"]),
        ("2001-09-10", ["trc_TODAY"]),
        ("2001-09-08T00:00:00Z", ["trc_OLD_A", "trc_OLD_B", "trc_OLD_C", "trc_TODAY"]),
    ],
    ids=["duration", "date", "time-with-offset"],
)
def test_copy_since_takes_only_the_newer_traces(fresh_database, tmp_path, since, expected):
    import sqlite3
    from contextlib import closing

    old = str(tmp_path / "old.sqlite3")
    shutil.copyfile(SCHEMA0_FIXTURE, old)
    with closing(sqlite3.connect(old)) as connection:
        connection.execute("UPDATE traces SET created_at = 1000000000")  # 2001-09-09
        connection.execute("UPDATE trace_documents SET created_at = 1000000000")
        connection.commit()
    db.save_trace_in_sqlite(old, "trc_TODAY", msgpack=b"today")
    result = velk("copy", "--from", old, "--to", fresh_database, "--since", since, cwd=str(tmp_path))
    assert result.status == 0, result.err
    assert sorted(s.trace_id for s in db.list_traces(fresh_database)) == expected


@pytest.mark.parametrize(
    "args, message",
    [
        (["--from", "{old}", "--to", "{old}"], "into itself"),
        (["--from", "{old}", "--to", "{url}", "--since", "yesterday"], "--since"),
        (["--from", "{missing}", "--to", "{url}"], "no velk database"),
    ],
    ids=["same", "bad-since", "missing-source"],
)
def test_copy_refuses_in_one_line(fresh_database, tmp_path, args, message):
    old = str(tmp_path / "old.sqlite3")
    shutil.copyfile(SCHEMA0_FIXTURE, old)
    filled = [a.format(old=old, url=fresh_database, missing=str(tmp_path / "missing.sqlite3")) for a in args]
    result = velk("copy", *filled, cwd=str(tmp_path))
    assert result.status == 2 and len(lines(result.err)) == 1 and message in result.err, result.err
    assert password_of(fresh_database) not in result.err


def test_unsaved_records_of_a_server_load_there_with_the_password_from_the_password_file(fresh_database, tmp_path, monkeypatch):
    import psycopg
    from companion_support import trace_document

    parts = urlsplit(fresh_database)
    passfile = tmp_path / "pgpass"
    passfile.write_text("{}:{}:*:{}:{}\n".format(parts.hostname, parts.port, parts.username, parts.password))
    os.chmod(str(passfile), 0o600)
    monkeypatch.chdir(tmp_path)
    db.check_database(fresh_database)
    holder = psycopg.connect(fresh_database)
    try:
        holder.execute("LOCK TABLE velk.traces IN ACCESS EXCLUSIVE MODE")
        document = trace_document("trc_held")
        db.save_trace_in_sqlite(fresh_database, "trc_held", timeout=0.5, msgpack=document)
    finally:
        holder.close()
    [entry] = [e for e in db.unsaved_traces() if e.database == fresh_database]
    env = child_env(PGPASSFILE=str(passfile))
    env.pop("PGPASSWORD", None)
    # The file names the server without the password; loaded there by the
    # user's choice, libpq takes the password from the password file.
    named = fallback.read_unsaved(entry.file).database
    assert named == without_password_url(fresh_database)
    loaded = velk("import", "--db", named, entry.file, cwd=str(tmp_path), env=env)
    assert loaded.status == 0, loaded.err
    assert lines(loaded.err) == ["velk: imported 1 document of trace trc_held into {}".format(named)]
    assert db.load_trace_documents(fresh_database, "trc_held") == [document]
