"""``velk run`` and ``velk import`` against databases that refuse to be written:
read-only directories, damaged files, file-size limits, full disks, locks.

Each case runs the command line for real, in a subprocess (or a forked
child that has given up root, since root writes anywhere), and checks what
a user sees: the exit status of the script, one line on stderr, and the
records back in a database after ``velk import``.
"""

from __future__ import annotations

import os
import resource
import sqlite3
import subprocess
import sys

import pytest

from storage_support import (
    NOBODY,
    TIMEOUT,
    SharedDir,
    as_user,
    can_mount_private_tmpfs,
    have_root,
    lines,
    unsaved_file_named_in,
    velk,
    write_script,
)
from velk import db

# A script that records a few calls, writes a marker when it ran, then exits with 3.
SCRIPT = """\
import os, sys

def keep(blob):
    return len(blob)

def main():
    keep(os.urandom({blob}))
    {action}
    with open({marker!r}, "w") as handle:
        handle.write("ran")
    sys.exit(3)

main()
"""


def script(directory, marker, action="pass", blob=100):
    return write_script(directory, SCRIPT.format(action=action, marker=marker, blob=blob))


@pytest.fixture
def work(tmp_path):
    """A working directory, a temporary directory and a marker path for one run."""
    (tmp_path / "work").mkdir()
    (tmp_path / "temp").mkdir()
    return tmp_path


@pytest.fixture
def shared():
    directory = SharedDir()
    yield directory
    directory.remove()


def imported_calls(file, target):
    """The code names of the calls of the trace in ``file``, once imported into ``target``."""
    result = db.import_unsaved(file, target)
    names = []
    for document in db.load_trace(target, result.trace_id):
        for record in document["frames_of_interest"] + [r for rs in document["frames"].values() for r in rs]:
            if record.get("event") == "call":
                names.append(record["co_name"])
    return result, names


# ------------------------------------------------------------- before the script


def corrupt_header(path):
    db.save_trace_in_sqlite(path, "trc_before", msgpack=b"")
    with open(path, "r+b") as handle:
        handle.write(b"\x00garbage garbage")


def newer_schema(path):
    db.save_trace_in_sqlite(path, "trc_before", msgpack=b"")
    with sqlite3.connect(path) as connection:
        connection.execute("PRAGMA user_version = 99")
    connection.close()


def directory_in_place(path):
    os.makedirs(path)


@pytest.mark.parametrize(
    "prepare, relative, message",
    [
        (None, "file/sub/traces.sqlite3", "cannot create the directory {work}/file/sub ({work}/file is not a directory)"),
        (corrupt_header, "traces.sqlite3", "{db} is not a velk database (file is not a database)"),
        (newer_schema, "traces.sqlite3", "{db} was written by a newer velk (schema version 99"),
        (directory_in_place, "traces.sqlite3", "{db} is a directory, not a velk database"),
    ],
    ids=["path-under-a-file", "damaged-file", "newer-schema", "directory"],
)
def test_run_refuses_before_the_script_starts(work, prepare, relative, message):
    (work / "file").write_text("a regular file")
    path = str(work / relative)
    if prepare is not None:
        prepare(path)
    marker = str(work / "ran")
    result = velk("run", "--db", path, script(str(work / "work"), marker), cwd=str(work / "work"),
                  temp=str(work / "temp"))
    assert result.status == 2, result
    [line] = lines(result.err)
    assert line.startswith("velk: " + message.format(work=str(work), db=path)), line
    assert not os.path.exists(marker)


@pytest.mark.skipif(not have_root(), reason="needs root to act as another user")
def test_run_refuses_a_read_only_directory_before_the_script_starts(shared):
    from velk.__main__ import main

    read_only = shared.make("read-only", owner=0, mode=0o755)
    work = shared.make("work", owner=NOBODY)
    temp = shared.make("temp", owner=NOBODY)
    marker = os.path.join(work, "ran")
    path = os.path.join(read_only, "traces.sqlite3")
    program = script(work, marker)
    result = as_user(NOBODY, lambda: main(["run", "--db", path, program]), temp)
    assert result.status == 2, result
    [line] = lines(result.err)
    assert line.startswith("velk: {} cannot be written (".format(path)), line
    assert "directory {}".format(read_only) in line
    assert not os.path.exists(marker)
    assert os.listdir(read_only) == [] and os.listdir(temp) == []


# ------------------------------------------------------------- after the script


def check_kept(result, marker, work, expected_dir, reason):
    """The script ran and kept its status; one line says why and where the records went."""
    assert os.path.exists(marker)
    assert result.status == 3, result
    [line] = lines(result.err)
    assert reason in line, line
    assert "Traceback" not in result.err
    file = unsaved_file_named_in(line)
    assert os.path.dirname(file) == expected_dir
    imported, calls = imported_calls(file, str(work / "imported.sqlite3"))
    assert imported.added >= 1
    assert calls.count("keep") == 1 and calls.count("main") == 1
    return file


def test_run_whose_database_is_damaged_while_the_script_runs(work):
    path = str(work / "traces.sqlite3")
    marker = str(work / "ran")
    action = "open({!r}, 'r+b').write(b'not sqlite any more')".format(path)
    result = velk("run", "--db", path, script(str(work / "work"), marker, action), cwd=str(work / "work"),
                  temp=str(work / "temp"))
    check_kept(result, marker, work, str(work), "file is not a database")


def test_run_whose_database_is_locked_when_the_trace_is_saved(work):
    path = str(work / "traces.sqlite3")
    marker = str(work / "ran")
    # The lock is held by another connection of the script itself, until the
    # process exits (kept by builtins: the script's frames and globals go
    # before the save).
    action = ("import builtins, sqlite3; builtins.held = sqlite3.connect({!r}, isolation_level=None);"
              " builtins.held.execute('BEGIN EXCLUSIVE')").format(path)
    result = velk("run", "--db", path, "--busy-timeout", "0", script(str(work / "work"), marker, action),
                  cwd=str(work / "work"), temp=str(work / "temp"))
    check_kept(result, marker, work, str(work), "locked by another process")
    assert db.list_traces(path) == []


def limit_file_size(size):
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))

    return apply


def schema_size(tmp_path):
    probe = str(tmp_path / "probe.sqlite3")
    db.check_database(probe)
    return os.path.getsize(probe)


def test_run_over_the_file_size_limit_keeps_the_records_in_a_file(work):
    # The database (its tables, then this trace) outgrows the limit; the file
    # of unsaved records, which holds the trace alone, does not. The blob is
    # in the trace twice (the call's and the return's locals), compressed
    # to one copy's size.
    limit = schema_size(work) + 16 * 1024
    path = str(work / "traces.sqlite3")
    marker = str(work / "ran")
    result = velk("run", "--db", path, script(str(work / "work"), marker, blob=28 * 1024), cwd=str(work / "work"),
                  temp=str(work / "temp"), preexec=limit_file_size(limit))
    # SQLite says "disk I/O error" for EFBIG, "database or disk is full" for ENOSPC.
    file = check_kept(result, marker, work, str(work), "disk I/O error")
    assert os.path.getsize(file) < limit
    assert db.list_traces(path) == []


def test_run_whose_records_find_no_place_says_so_and_keeps_the_status(work):
    limit = schema_size(work) + 8 * 1024
    path = str(work / "traces.sqlite3")
    marker = str(work / "ran")
    result = velk("run", "--db", path, script(str(work / "work"), marker, blob=64 * 1024), cwd=str(work / "work"),
                  temp=str(work / "temp"), preexec=limit_file_size(limit))
    assert os.path.exists(marker)
    assert result.status == 3, result
    [line] = lines(result.err)
    assert line.startswith("velk: trace trc_") and line.endswith("they are lost"), line
    assert "disk I/O error" in line
    assert os.listdir(str(work / "temp")) == []
    assert [name for name in os.listdir(str(work)) if name.startswith("velk-unsaved-")] == []


@pytest.mark.skipif(not can_mount_private_tmpfs(), reason="no user namespaces to mount a small tmpfs in")
def test_run_on_a_full_disk_keeps_the_records_in_the_temporary_directory(work):
    disk = work / "disk"
    disk.mkdir()
    path = str(disk / "traces.sqlite3")
    marker = str(work / "ran")
    # The script fills what is left of the 256 KiB file system.
    action = (
        "f = open({!r}, 'wb')\n"
        "    try:\n"
        "        while True: f.write(b'x' * 4096); f.flush()\n"
        "    except OSError: pass"
    ).format(str(disk / "filler"))
    program = script(str(work / "work"), marker, action, blob=16 * 1024)
    mount = ["unshare", "-Urm", "sh", "-c", 'mount -t tmpfs -o size=256k tmpfs "$0" && exec "$@"', str(disk)]
    result = velk("run", "--db", path, program, cwd=str(work / "work"), temp=str(work / "temp"), prefix=mount)
    check_kept(result, marker, work, str(work / "temp"), "database or disk is full")


@pytest.mark.skipif(not have_root(), reason="needs root to act as another user")
def test_run_whose_directory_turns_read_only_keeps_the_records_in_the_temporary_directory(shared, tmp_path):
    from velk.__main__ import main

    database_dir = shared.make("database", owner=NOBODY)
    work = shared.make("work", owner=NOBODY)
    temp = shared.make("temp", owner=NOBODY)
    marker = os.path.join(work, "ran")
    path = os.path.join(database_dir, "traces.sqlite3")
    action = "os.chmod({!r}, 0o555)".format(database_dir)
    program = script(work, marker, action)
    result = as_user(NOBODY, lambda: main(["run", "--db", path, program]), temp)
    assert result.status == 3, result
    assert os.path.exists(marker)
    [line] = lines(result.err)
    file = unsaved_file_named_in(line)
    assert os.path.dirname(file) == temp
    assert os.stat(file).st_uid == NOBODY
    imported, calls = imported_calls(file, str(tmp_path / "imported.sqlite3"))
    assert calls.count("keep") == 1 and imported.database == str(tmp_path / "imported.sqlite3")


# ------------------------------------------------------------- locks


def hold_lock(path):
    """Another process that holds the database's write lock until its stdin closes."""
    holder = subprocess.Popen(
        [sys.executable, "-c",
         "import sqlite3, sys\n"
         "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
         "c.execute('BEGIN EXCLUSIVE')\n"
         "print('locked', flush=True)\n"
         "sys.stdin.read()\n", path],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
    )
    assert holder.stdout.readline() == "locked\n"
    return holder


def release(holder):
    holder.stdin.close()
    holder.wait(TIMEOUT)


def test_run_gives_up_on_a_held_lock_after_the_busy_timeout_and_says_it_is_locked(work):
    path = str(work / "traces.sqlite3")
    db.check_database(path)
    marker = str(work / "ran")
    holder = hold_lock(path)
    try:
        result = velk("run", "--db", path, "--busy-timeout", "1", script(str(work / "work"), marker),
                      cwd=str(work / "work"))
    finally:
        release(holder)
    assert result.status == 2, result
    assert lines(result.err) == ["velk: {} is locked by another process (waited 1 s for its write lock)".format(path)]
    assert not os.path.exists(marker)


def test_run_waits_for_a_lock_that_is_released(work):
    path = str(work / "traces.sqlite3")
    db.check_database(path)
    marker = str(work / "ran")
    holder = hold_lock(path)
    runner = subprocess.Popen(
        [sys.executable, "-m", "velk", "run", "--db", path, script(str(work / "work"), marker)],
        cwd=str(work / "work"), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    try:
        # Released once the run has the database open, i.e. while it waits for the lock.
        wait_until_open(runner.pid, path)
    finally:
        release(holder)
    _, err = runner.communicate(timeout=TIMEOUT)
    assert runner.returncode == 3, err
    assert os.path.exists(marker)
    [summary] = db.list_traces(path)
    assert lines(err) == ["velk: saved trace {} to {}".format(summary.trace_id, path)]


def wait_until_open(pid, path, limit=TIMEOUT):
    import time

    deadline = time.monotonic() + limit
    target = os.path.realpath(path)
    while time.monotonic() < deadline:
        try:
            for fd in os.listdir("/proc/{}/fd".format(pid)):
                try:
                    if os.readlink("/proc/{}/fd/{}".format(pid, fd)) == target:
                        return
                except OSError:
                    pass
        except OSError:
            return  # the process is gone; its result tells the rest
        time.sleep(0.01)
    raise AssertionError("the run never opened {}".format(path))


# ------------------------------------------------------------- import


def test_import_command_loads_a_file_once_and_reports_it(work, monkeypatch, capsys):
    import tempfile

    from velk.__main__ import main

    monkeypatch.setattr(tempfile, "tempdir", str(work / "temp"))
    (work / "file").write_text("in the way")
    intended = str(work / "file" / "traces.sqlite3")
    db.save_trace_in_sqlite(intended, "trc_I", msgpack=b"\x80")
    db.save_trace_in_sqlite(intended, "trc_I", msgpack=b"\x81\xa1k\x01")
    file = unsaved_file_named_in(lines(capsys.readouterr().err)[0])
    target = str(work / "target.sqlite3")
    assert main(["import", file, "--db", target]) == 0
    assert main(["import", file, "--db", target]) == 0
    first, second = lines(capsys.readouterr().err)
    assert first == "velk: imported 2 documents of trace trc_I into {}".format(target)
    assert second == "velk: imported 0 documents of trace trc_I into {}, 2 already there".format(target)
    assert db.load_trace_documents(target, "trc_I") == [b"\x80", b"\x81\xa1k\x01"]
    # Without --db it goes to the default database; the one it was meant for is named.
    monkeypatch.chdir(str(work / "work"))
    assert main(["import", file]) == 0
    default = str(work / "work" / ".velk" / "db.sqlite3")
    assert lines(capsys.readouterr().err) == [
        "velk: imported 2 documents of trace trc_I into {}; it was meant for {} (--db loads it there)".format(
            default, intended)]
    assert db.load_trace_documents(default, "trc_I") == [b"\x80", b"\x81\xa1k\x01"]


@pytest.mark.parametrize(
    "content, message",
    [
        (b"just text\n", "{file} is not a file of unsaved velk records"),
        (b"SQLite format 3\x00" + bytes(200), "{file} is not a file of unsaved velk records"),
        (None, "cannot read {file} (No such file or directory)"),
    ],
    ids=["text", "sqlite", "missing"],
)
def test_import_command_refuses_other_files_in_one_line(work, capsys, content, message):
    from velk.__main__ import main

    file = str(work / "thing.velk")
    if content is not None:
        with open(file, "wb") as handle:
            handle.write(content)
    assert main(["import", file, "--db", str(work / "t.sqlite3")]) == 2
    captured = capsys.readouterr()
    assert captured.out == ""
    assert lines(captured.err) == ["velk: " + message.format(file=file)]
    assert not os.path.exists(str(work / "t.sqlite3"))
