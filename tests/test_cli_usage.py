"""The command line as a newcomer meets it: every mistake is one line on
stderr with exit status 2 and no traceback, Ctrl-C ends any command with
130, ``show``, ``export`` and ``view`` find the newest trace or the one the
start of an id names, and ``--help`` describes each command.

Every case runs ``python -m velk`` in a subprocess, as a shell runs it.
"""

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


@pytest.fixture
def work(tmp_path):
    """A directory with three traces in the default database, an empty
    database, a script that leaves a mark when it runs, and a directory and
    an archive without a __main__ module."""
    path = tmp_path / "work"
    path.mkdir()
    for trace_id in TRACE_IDS:
        call = frame_id()
        db.save_trace_in_sqlite(str(path / db.DEFAULT_DB_PATH), trace_id, msgpack=trace_document(trace_id, [
            frame_record("call", "shop.{}.checkout".format(trace_id), call, locals={"cart": ["tea"]}),
            frame_record("return", "shop.{}.checkout".format(trace_id), call, arg=3),
        ]))
    db.check_database(str(path / "empty.sqlite3"))
    (path / "prog.py").write_text("open('ran', 'w').close()\n")
    (path / "no_main").mkdir()
    (path / "no_main" / "helper.py").write_text("open('ran', 'w').close()\n")
    with zipfile.ZipFile(str(path / "no_main.zip"), "w") as archive:
        archive.writestr("helper.py", "open('ran', 'w').close()\n")
    return path


MISTAKES = [
    (["show", "--dept", "2"], "velk show: unknown option --dept (did you mean --depth?)"),
    # The option is at fault, not the trace id after it.
    (["show", "--dpth", "2", NEWEST], "velk show: unknown option --dpth (did you mean --depth?)"),
    (["show", "--depth", "abc"], "velk show: --depth: 'abc' is not a positive whole number"),
    (["show", "--depth", "0"], "velk show: --depth: '0' is not a positive whole number"),
    (["show", "--width", "-3"], "velk show: --width: -3 must not be negative"),
    (["show", "--match", "refund"], "velk: no call has 'refund' in its name"),
    (["show", "trc_01AAA"], "velk: trc_01AAA is the start of 2 trace ids; give more of it (velk traces lists them)"),
    (["export", "trc_09"], "velk: unknown trace: trc_09"),
    # What the line repeats of the command line cannot act on the terminal.
    (["show", "trc_\x1b]0;retitled\x07"], "velk: unknown trace: trc_\\x1b]0;retitled\\x07"),
    (["run", "--max-items", "\x1b[2J"], "velk run: --max-items: '\\x1b[2J' is not a positive whole number"),
    (["view", "--db", "{work}/empty.sqlite3"], "velk: no traces stored yet in {work}/empty.sqlite3"),
    (["show", NEWEST, "extra"], "velk show: unexpected argument extra"),
    (["export", "--format", "csv"], "velk export: --format: invalid choice: 'csv'"),
    (["shwo"], "velk: unknown command 'shwo' (did you mean show?); the commands are run, traces, show, export,"
               " view, import, copy"),
    (["--db", "{work}/.velk/db.sqlite3", "show"], "velk: --db goes after the command: velk show --db ..."),
    (["--verison"], "velk: unknown option --verison (did you mean --version?)"),
    (["run", "--thread", "prog.py"], "velk run: unknown option --thread (did you mean --threading?)"),
    (["run", "no_main"], "velk: can't find '__main__' module in 'no_main'"),
    (["run", "no_main.zip"], "velk: can't find '__main__' module in 'no_main.zip'"),
    (["traces", "--db", "postgress://ci:s3cret@localhost/traces"],
     "velk: unknown database URL scheme postgress:// (did you mean postgres://?); a database is a path,"
     " sqlite:///PATH or postgresql://USER@HOST/DBNAME"),
    (["run", "--db", "mysql://ci:s3cret@localhost/traces", "prog.py"], "velk: unknown database URL scheme mysql://"),
    (["copy", "--from", "{work}/.velk/db.sqlite3", "--to", "sqlite://copy.sqlite3"],
     "velk: an SQLite URL has three slashes: sqlite:///PATH"),
    (["import", "--db", "Postgres://localhost/traces", "missing.velk"],
     "velk: unknown database URL scheme Postgres:// (did you mean postgres://?)"),
]


@pytest.mark.parametrize("argv, line", MISTAKES, ids=[" ".join(argv) for argv, _ in MISTAKES])
def test_a_mistake_is_one_line_and_status_2(work, argv, line):
    before = sorted(os.listdir(str(work)))
    status, out, err = velk(*[word.format(work=work) for word in argv], cwd=str(work))
    assert (status, out) == (2, "")
    assert len(err.splitlines()) == 1, err
    assert err.startswith(line.format(work=work)), err
    # Nothing ran, nothing was written: no file named after a mistyped URL,
    # no password repeated.
    assert sorted(os.listdir(str(work))) == before
    assert "s3cret" not in err


@pytest.mark.parametrize("command, output", [("show", None), ("export", "velk-{}.json"), ("view", "velk-{}.html")])
@pytest.mark.parametrize(
    "given, meant",
    [(None, NEWEST), ("trc_02", "trc_02ZZZ"), ("trc_01AAA1", "trc_01AAA1"), ("trc_01AAA10", "trc_01AAA10")],
    ids=["newest", "unique-start", "id-that-starts-another", "full-id"],
)
def test_a_reading_command_takes_the_newest_trace_or_the_start_of_an_id(work, command, output, given, meant):
    status, out, err = velk(command, *([] if given is None else [given]), cwd=str(work))
    assert status == 0, err
    if output is None:
        written = out
        assert out.splitlines()[0].startswith("trace {}: 1 document, 2 records, 1 call".format(meant))
    else:
        assert err.startswith("velk: wrote {}".format(output.format(meant)))
        written = (work / output.format(meant)).read_text()
    assert [trace_id for trace_id in TRACE_IDS if "shop.{}.checkout".format(trace_id) in written] == [meant]


def test_latest_is_the_one_saved_last(work):
    status, out, _ = velk("traces", "--latest", cwd=str(work))
    assert (status, out) == (0, NEWEST + "\n")


@pytest.mark.parametrize(
    "name, comment",
    [("app", None), ("app.zip", b""), ("app.zip", b"#" * 0xFFFF), ("app.py", None)],
    # An archive's end record is found up to its longest comment back from
    # the end; a script that ends in the record's signature stays a script.
    ids=["directory", "archive", "archive-with-the-longest-comment", "script-ending-in-an-archive-signature"],
)
def test_run_of_a_directory_or_archive_runs_its_main_module_as_python_does(tmp_path, name, comment):
    main_module = "import sys\nprint('main of', sys.argv[1:])\n"
    if name.endswith(".zip"):
        with zipfile.ZipFile(str(tmp_path / name), "w") as archive:
            archive.writestr("__main__.py", main_module)
            archive.comment = comment
    elif name.endswith(".py"):
        (tmp_path / name).write_bytes(main_module.encode() + b"# PK\x05\x06\n")
    else:
        (tmp_path / name).mkdir()
        (tmp_path / name / "__main__.py").write_text(main_module)
    python = subprocess.run([sys.executable, name, "x"], cwd=str(tmp_path), capture_output=True, text=True,
                            timeout=TIMEOUT)
    status, out, err = velk("run", "--db", "t.sqlite3", name, "x", cwd=str(tmp_path))
    assert (status, out) == (python.returncode, python.stdout) == (0, "main of ['x']\n")
    assert err.startswith("velk: saved trace ")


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


# ------------------------------------------------------------------ help


def test_velk_alone_prints_the_help_on_stderr_as_a_usage_error(tmp_path):
    status, out, err = velk(cwd=str(tmp_path))
    helped = velk("--help", cwd=str(tmp_path))
    assert (status, out) == (2, "")
    assert (helped.status, helped.err) == (0, "")
    assert err == helped.out
    assert err.startswith("usage: velk ") and "\n    show " in err


def test_version(tmp_path):
    from importlib.metadata import version

    assert velk("--version", cwd=str(tmp_path)) == (0, "velk {}\n".format(version("velk")), "")


def _commands():
    (commands,) = [action for action in build_parser()._actions if isinstance(action, argparse._SubParsersAction)]
    return commands.choices


@pytest.mark.parametrize("name", sorted(_commands()))
def test_every_command_has_a_description_its_defaults_and_an_example(capsys, name):
    assert main([name, "--help"]) == 0
    text = capsys.readouterr().out
    paragraphs = text.split("\n\n")
    assert paragraphs[0].startswith("usage: velk " + name)
    assert not paragraphs[1].startswith(("positional arguments:", "options:", "optional arguments:"))
    assert "examples:\n  velk {} ".format(name) in text or "examples:\n  velk {}\n".format(name) in text
    # Every option whose value has a default says which.
    for action in _commands()[name]._actions:
        if action.default not in (None, False, [], argparse.SUPPRESS) and action.help is not None:
            assert "default" in action.help, action.option_strings


# ------------------------------------------------------------------ Ctrl-C


@pytest.fixture
def silent_server():
    """A port on 127.0.0.1 that takes connections and never answers: a
    database server that hangs. Returns its URL and a function that waits
    for the next connection to it."""
    pytest.importorskip("psycopg")
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    server.settimeout(TIMEOUT)
    taken = []

    def wait_for_a_client():
        connection, _ = server.accept()
        taken.append(connection)

    yield "postgresql://ci:s3cret@127.0.0.1:{}/traces".format(server.getsockname()[1]), wait_for_a_client
    for connection in taken:
        connection.close()
    server.close()


@pytest.mark.parametrize(
    "argv",
    [
        ["traces", "--db", "{url}"],
        ["show", "--db", "{url}"],
        ["export", "--db", "{url}", "trc_01AAA1"],
        ["view", "--db", "{url}"],
        ["copy", "--from", "{url}", "--to", "copy.sqlite3"],
        ["run", "--db", "{url}", "prog.py"],
        ["import", "--db", "{url}", "{unsaved}"],
    ],
    ids=["traces", "show", "export", "view", "copy", "run", "import"],
)
def test_ctrl_c_ends_any_command_with_130_and_no_traceback(work, silent_server, argv):
    from velk import fallback
    from velk.storage import encode_document

    url, wait_for_a_client = silent_server
    unsaved = fallback.append_part(str(work), str(work / "meant.sqlite3"), "trc_01AAA1",
                                   encode_document(trace_document("trc_01AAA1")), 1700000000.0)
    child = subprocess.Popen(
        [sys.executable, "-m", "velk", *[word.format(url=url, unsaved=unsaved) for word in argv]],
        cwd=str(work), env=child_env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True, preexec_fn=default_signals(),
    )
    try:
        # The command is inside its work, waiting for the database server.
        wait_for_a_client()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=TIMEOUT)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert (child.returncode, out, err) == (130, "", "")
    assert not (work / "ran").exists()
