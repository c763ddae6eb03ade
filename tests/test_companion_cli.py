"""The velk command line: run, traces, show and their error exits."""

from __future__ import annotations

import argparse
import os
import re
import sqlite3
import sys
import textwrap
import time

import pytest

from companion_support import (
    MAIN_THREAD_ID,
    frame_id,
    frame_record,
    install_fake_native,
    interest_record,
    trace_document,
)
from velk import db
from velk.cli import main
from velk.rendering import render_trace, render_value


def run_cli(capsys, *argv):
    status = main(list(argv))
    captured = capsys.readouterr()
    return status, captured.out, captured.err


# ------------------------------------------------------------ render_value


class_repr = {"__type__": "shop.Cart", "repr": "<Cart 3 items>"}


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, "None"),
        (True, "True"),
        (42, "42"),
        (1.5, "1.5"),
        ("text", "'text'"),
        (b"\x00", "b'\\x00'"),
        ([1, "a"], "[1, 'a']"),
        ({"k": [1]}, "{'k': [1]}"),
        (class_repr, "<Cart 3 items>"),
        ({"items": [class_repr]}, "{'items': [<Cart 3 items>]}"),
        (list(range(10)), "[0, 1, 2, 3, 4, ...]"),
        ([[[[1]]]], "[[[...]]]"),
        ({"a": {"b": {"c": 1}}}, "{'a': {'b': {...}}}"),
        ("line\nbreak", "'line\\nbreak'"),
        ({"__type__": "x.Grid", "repr": "row 1\nrow 2"}, "row 1\\nrow 2"),
        ({"__type__": "x", "repr": "r", "extra": 1}, "{'__type__': 'x', 'repr': 'r', 'extra': 1}"),
    ],
    ids=["none", "bool", "int", "float", "str", "bytes", "list", "dict", "object", "nested-object",
         "long-list", "deep-list", "deep-dict", "str-newline", "multiline-repr", "lookalike-map"],
)
def test_render_value(value, expected):
    assert render_value(value) == expected


def test_render_value_cuts_to_the_limit():
    text = render_value("x" * 500, limit=30)
    assert len(text) == 30 and text.endswith("...")


# ------------------------------------------------------------ show tree


def nested_calls_document(trace_id):
    outer, inner, lost = frame_id(), frame_id(), frame_id()
    worker = frame_id()
    return trace_document(
        trace_id,
        frames_of_interest=[
            frame_record("call", "main", outer, path="app.py:10", locals={}),
            interest_record("start_request", "wsgi", method="GET", path="/cart"),
            frame_record("call", "Cart.add", inner, path="app.py:3",
                         locals={"self": class_repr, "item": "tea", "qty": 2}),
            frame_record("return", "Cart.add", inner, path="app.py:5", arg=None),
            frame_record("call", "helper", lost, path="app.py:20"),
            # helper's return was never recorded; main's return closes both.
            frame_record("return", "main", outer, path="app.py:12", arg=0),
            frame_record("return", "orphan", "frm_never_called", path="lib.py:1", arg="x"),
        ],
        frames={
            77: [
                frame_record("call", "work", worker, path="w.py:1", locals={"n": 3},
                             thread="worker", thread_native_id=77),
                frame_record("return", "work", worker, path="w.py:2", arg=[1, 2],
                             thread="worker", thread_native_id=77),
            ]
        },
        source="run app.py",
    )


def test_render_trace_tree():
    import msgpack

    document = msgpack.unpackb(nested_calls_document("trc_T"), strict_map_key=False)
    assert list(render_trace("trc_T", [document])) == [
        "trace trc_T: 1 document, 9 records, 5 calls, 0 ns, source run app.py",
        "thread MainThread (native id {})".format(MAIN_THREAD_ID),
        # Its call came before recording: it encloses what the thread did so far.
        "      0 ns  orphan (lib.py:1) [called before recording started]",
        "      0 ns    main (app.py:10)",
        "                * start_request wsgi method='GET' path='/cart'",
        "      0 ns      Cart.add (app.py:3) self=<Cart 3 items> item='tea' qty=2 -> None",
        "     >0 ns      helper (app.py:20) [no return recorded]",
        "                -> 0",
        "              -> 'x'",
        "thread worker (native id 77)",
        "      0 ns  work (w.py:1) n=3 -> [1, 2]",
    ]


def test_show_prints_the_tree_across_documents(capsys, db_path):
    call = frame_id()
    db.save_trace_in_sqlite(db_path, "trc_S", msgpack=trace_document(
        "trc_S", [frame_record("call", "slow", call, path="s.py:1", locals={"x": 1}, timestamp=1700000000.0)]))
    db.save_trace_in_sqlite(db_path, "trc_S", msgpack=trace_document(
        "trc_S", [frame_record("return", "slow", call, path="s.py:2", arg=2, timestamp=1700000000.25)]))
    status, out, err = run_cli(capsys, "show", "--db", db_path, "trc_S")
    assert (status, err) == (0, "")
    assert out.splitlines() == [
        "trace trc_S: 2 documents, 2 records, 1 call, 250.00 ms, source test",
        "thread MainThread (native id {})".format(MAIN_THREAD_ID),
        " 250.00 ms  slow (s.py:1) x=1 -> 2",
    ]


def test_show_main_thread_first(capsys, db_path):
    document = trace_document(
        "trc_M",
        frames_of_interest=[interest_record("mark", thread="early", thread_native_id=5),
                            interest_record("mark", thread="MainThread")],
    )
    db.save_trace_in_sqlite(db_path, "trc_M", msgpack=document)
    status, out, _ = run_cli(capsys, "show", "--db", db_path, "trc_M")
    threads = [line for line in out.splitlines() if line.startswith("thread ")]
    assert threads == ["thread MainThread (native id {})".format(MAIN_THREAD_ID), "thread early (native id 5)"]


def test_show_frames_of_interest_of_a_test(capsys, db_path):
    document = trace_document("trc_P", [
        interest_record("start_test", "pytest", test_name="tests/t.py::test_a"),
        interest_record("end_test", "pytest", test_name="tests/t.py::test_a", outcome="failed"),
    ], source="pytest")
    db.save_trace_in_sqlite(db_path, "trc_P", msgpack=document)
    _, out, _ = run_cli(capsys, "show", "--db", db_path, "trc_P")
    lines = out.splitlines()
    assert lines[0].endswith(", source pytest, failed")
    # The test's start is pytest's, before the test's own first call: the
    # header names the test (by its trace's source) instead.
    assert lines[2:] == [
        "            * end_test pytest test_name='tests/t.py::test_a' outcome='failed'",
    ]


def test_show_says_in_one_line_that_recording_cut_the_trace(capsys, db_path):
    records = [frame_record("call", "app.main", "frm_1"),
               interest_record("trace_cut", calls_left_out=7, records_left_out=14, reason="records", limit=100),
               frame_record("return", "app.main", "frm_1")]
    db.save_trace_in_sqlite(db_path, "trc_C", msgpack=trace_document("trc_C", records))
    _, out, _ = run_cli(capsys, "show", "--db", db_path, "trc_C")
    assert out.splitlines()[1] == "trace cut at 100 records: 7 later calls were left out"
    db.save_trace_in_sqlite(db_path, "trc_D", msgpack=trace_document("trc_D", records[:1]))
    _, out, _ = run_cli(capsys, "show", "--db", db_path, "trc_D")
    assert out.splitlines()[1].startswith("thread ")


# ----------------------------------------------------------------- traces


def test_traces_lists_one_line_each(capsys, db_path):
    db.save_trace_in_sqlite(db_path, "trc_1", msgpack=nested_calls_document("trc_1"))
    db.save_trace_in_sqlite(db_path, "trc_2", msgpack=b"unreadable")
    status, out, err = run_cli(capsys, "traces", "--db", db_path)
    assert (status, err) == (0, "")
    lines = out.splitlines()
    assert len(lines) == 2
    summaries = db.list_traces(db_path)
    first_time = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(summaries[0].created_at))
    assert lines[0] == "trc_1  {}  run app.py  9 records".format(first_time)
    assert lines[1].startswith("trc_2  ") and lines[1].endswith("  -  ? records")


def records_of_a_test(name, outcome, cut=False):
    records = [interest_record("start_test", "pytest", test_name=name, trace_source=name),
               frame_record("call", "t.work", "frm_1"), frame_record("return", "t.work", "frm_1")]
    if cut:
        records.append(interest_record("trace_cut", calls_left_out=7, records_left_out=14, reason="records", limit=100))
    return records + [interest_record("end_test", "pytest", test_name=name, outcome=outcome)]


@pytest.fixture
def suite_db(db_path):
    """A run and three tests, saved in this order a minute apart."""
    saved = [
        ("trc_run", "run app.py", None, False),
        ("trc_pass", "tests/t.py::test_pass", "passed", False),
        ("trc_fail", "tests/t.py::test_fail", "failed", True),
        ("trc_skip", "tests/u.py::test_skip", "skipped", False),
    ]
    for trace_id, source, outcome, cut in saved:
        records = records_of_a_test(source, outcome, cut) if outcome else [frame_record("call", "app.f", "frm_1")]
        db.save_trace_in_sqlite(db_path, trace_id, msgpack=trace_document(trace_id, records, source=source))
    now = time.time()
    with sqlite3.connect(db_path) as connection:
        for minute, (trace_id, _, _, _) in enumerate(saved):
            connection.execute("UPDATE traces SET created_at = ? WHERE trace_id = ?", (now - 600 + minute * 60, trace_id))
    connection.close()
    return db_path


@pytest.mark.parametrize(
    "options, listed",
    [
        ([], ["trc_run", "trc_pass", "trc_fail", "trc_skip"]),
        (["--outcome", "failed"], ["trc_fail"]),
        (["--match", "tests/t.py"], ["trc_pass", "trc_fail"]),
        (["--since", "8.5m"], ["trc_fail", "trc_skip"]),
        (["--limit", "3"], ["trc_pass", "trc_fail", "trc_skip"]),
        (["--match", "test_", "--limit", "1"], ["trc_skip"]),
        (["--outcome", "xpassed"], []),
    ],
    ids=["all", "outcome", "match", "since", "limit", "match-limit", "none"],
)
def test_traces_filters(capsys, suite_db, options, listed):
    status, out, err = run_cli(capsys, "traces", "--db", suite_db, *options)
    assert (status, err) == (0, "")
    assert [line.split()[0] for line in out.splitlines()] == listed


def test_traces_lists_a_tests_outcome_last_and_says_which_trace_was_cut(capsys, suite_db):
    _, out, _ = run_cli(capsys, "traces", "--db", suite_db)
    lines = {line.split()[0]: line for line in out.splitlines()}
    assert lines["trc_fail"].endswith("tests/t.py::test_fail  5 records (cut)  failed")
    assert lines["trc_pass"].endswith("tests/t.py::test_pass  4 records  passed")
    assert lines["trc_run"].endswith("run app.py  1 records")


@pytest.mark.parametrize(
    "options, message",
    [
        (["--since", "last tuesday"], "--since: 'last tuesday' is neither a duration"),
        (["--outcome", "won"], "invalid choice: 'won'"),
        (["--limit", "0"], "is not a positive whole number"),
    ],
    ids=["since", "outcome", "limit"],
)
def test_traces_refuses_bad_filters(capsys, suite_db, options, message):
    status, out, err = run_cli(capsys, "traces", "--db", suite_db, *options)
    assert (status, out) == (2, "")
    assert message in err


def test_traces_of_an_empty_database_prints_nothing(capsys, db_path):
    db.save_trace_in_sqlite(db_path, "trc_1", msgpack=b"")
    with sqlite3.connect(db_path) as connection:
        connection.execute("DELETE FROM trace_documents")
        connection.execute("DELETE FROM traces")
    connection.close()
    assert run_cli(capsys, "traces", "--db", db_path) == (0, "", "")


def test_default_database_is_below_the_current_directory(capsys, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    db.save_trace_in_sqlite(db.default_db_path(), "trc_here", msgpack=trace_document("trc_here"))
    status, out, _ = run_cli(capsys, "traces")
    assert status == 0 and out.startswith("trc_here  ")


# ----------------------------------------------------------------- errors


def not_ours(path):
    with open(path, "w") as handle:
        handle.write("plain text")


@pytest.mark.parametrize(
    "prepare, argv, message",
    [
        (None, ["traces"], "velk: no velk database at {db}"),
        (None, ["show", "trc_X"], "velk: no velk database at {db}"),
        (not_ours, ["traces"], "velk: {db} is not a velk database"),
        (not_ours, ["show", "trc_X"], "velk: {db} is not a velk database"),
        (not_ours, ["run", "{script}"], "velk: {db} is not a velk database"),
        ("saved", ["show", "trc_missing"], "velk: unknown trace: trc_missing"),
        (None, ["run", "{missing}"], "velk: no such script: {missing}"),
    ],
    ids=["traces-missing-db", "show-missing-db", "traces-not-ours", "show-not-ours", "run-not-ours",
         "unknown-trace", "missing-script"],
)
def test_error_exits(capsys, tmp_path, db_path, prepare, argv, message):
    script = tmp_path / "ok.py"
    script.write_text("print('should not run')\n")
    names = {"db": db_path, "script": str(script), "missing": str(tmp_path / "missing.py")}
    if prepare == "saved":
        db.save_trace_in_sqlite(db_path, "trc_other", msgpack=trace_document("trc_other"))
    elif prepare is not None:
        prepare(db_path)
    argv = [argv[0], "--db", db_path] + [part.format(**names) for part in argv[1:]]
    status, out, err = run_cli(capsys, *argv)
    assert status == 2
    assert out == ""
    assert err.splitlines()[0].startswith(message.format(**names))
    assert len(err.splitlines()) == 1


def test_usage_error_exits_with_2(capsys):
    status, _, err = run_cli(capsys, "frobnicate")
    assert status == 2 and "unknown command 'frobnicate'" in err


# -------------------------------------------------------------------- run


@pytest.fixture
def run_env(tmp_path, monkeypatch):
    """A script directory and the native core replaced by a double."""
    native = install_fake_native(monkeypatch)
    monkeypatch.setattr(sys, "argv", list(sys.argv))
    monkeypatch.setattr(sys, "path", list(sys.path))
    return native


def write_script(tmp_path, body, name="prog.py"):
    path = tmp_path / "scripts" / name
    path.parent.mkdir(exist_ok=True)
    path.write_text(textwrap.dedent(body))
    return str(path)


@pytest.mark.parametrize(
    "body, status, stderr_part",
    [
        ("x = 1\n", 0, None),
        ("import sys\nsys.exit()\n", 0, None),
        ("import sys\nsys.exit(3)\n", 3, None),
        ("import sys\nsys.exit('bad input')\n", 1, "bad input"),
        ("raise SystemExit(0)\n", 0, None),
    ],
    ids=["normal", "exit-none", "exit-int", "exit-text", "exit-zero"],
)
def test_run_exit_status(capfd, tmp_path, db_path, run_env, body, status, stderr_part):
    script = write_script(tmp_path, body)
    # velk's own line goes to the process's stderr descriptor, not to sys.stderr.
    code, out, err = run_cli(capfd, "run", "--db", db_path, script)
    assert code == status
    if stderr_part is not None:
        assert stderr_part in err
    [summary] = db.list_traces(db_path)
    assert err.splitlines()[-1] == "velk: saved trace {} to {}".format(summary.trace_id, db_path)
    assert summary.source == "run " + script
    assert run_env.calls[:2] == ["register_profiler", "stop"]


def test_run_exception_prints_the_script_traceback(capsys, tmp_path, db_path, run_env):
    script = write_script(tmp_path, """\
        def fail():
            raise ValueError("broken on purpose")

        fail()
    """)
    code, out, err = run_cli(capsys, "run", "--db", db_path, script)
    assert code == 1
    assert "Traceback (most recent call last):" in err
    assert "ValueError: broken on purpose" in err
    assert 'File "{}", line 4, in <module>'.format(script) in err
    # Frames of velk and runpy are left out, as Python shows a script's error.
    assert "runpy" not in err and "__main__.py" not in err
    assert run_env.calls[:3] == ["register_profiler", "stop", "save_request_in_db"]
    assert len(db.list_traces(db_path)) == 1


def test_run_passes_arguments_and_script_directory(capsys, tmp_path, db_path, run_env):
    out_file = tmp_path / "seen.txt"
    write_script(tmp_path, "VALUE = 'sibling module'\n", name="sibling.py")
    script = write_script(tmp_path, """\
        import sys
        import sibling
        with open({!r}, "w") as handle:
            handle.write(repr((sys.argv, sibling.VALUE, __name__)))
    """.format(str(out_file)))
    saved_argv = list(sys.argv)
    code, _, _ = run_cli(capsys, "run", "--db", db_path, script, "--flag", "value")
    assert code == 0
    assert out_file.read_text() == repr(([script, "--flag", "value"], "sibling module", "__main__"))
    assert sys.argv == saved_argv


def test_run_options_reach_the_profiler(capsys, tmp_path, db_path, run_env):
    script = write_script(tmp_path, "pass\n")
    run_cli(capsys, "run", "--db", db_path, "--threading", "--lightweight-repr", script)
    [profiler] = run_env.profilers
    assert profiler.config["threading"] is True
    assert profiler.config["lightweight_repr"] is True
    assert profiler.db_path == db_path
    assert profiler.one_trace_per_test is False


@pytest.mark.parametrize("argv, expected", [([], 60), (["--busy-timeout", "7"], 7)], ids=["default", "given"])
def test_run_busy_timeout_reaches_the_profiler(capsys, tmp_path, db_path, run_env, argv, expected):
    script = write_script(tmp_path, "pass\n")
    assert run_cli(capsys, "run", "--db", db_path, *argv, script)[0] == 0
    [profiler] = run_env.profilers
    assert profiler.config["sqlite_busy_timeout"] == expected


def test_run_refuses_a_negative_busy_timeout(capsys, tmp_path, db_path, run_env):
    script = write_script(tmp_path, "print('never')\n")
    status, out, err = run_cli(capsys, "run", "--db", db_path, "--busy-timeout", "-1", script)
    assert (status, out) == (2, "")
    assert err == "velk: --busy-timeout must not be negative\n"
    assert run_env.profilers == []


def test_run_waits_for_threads_before_saving(capsys, tmp_path, db_path, run_env):
    marker = tmp_path / "thread-done"
    script = write_script(tmp_path, """\
        import threading, time
        def late():
            time.sleep(0.2)
            open({!r}, "w").close()
        threading.Thread(target=late).start()
    """.format(str(marker)))
    saved = []
    real_save = db.save_trace_in_sqlite

    def recording_save(*args, **kwargs):
        saved.append(marker.exists())
        return real_save(*args, **kwargs)

    import velk.db

    from unittest import mock

    with mock.patch.object(velk.db, "save_trace_in_sqlite", recording_save):
        code, _, _ = run_cli(capsys, "run", "--db", db_path, script)
    assert code == 0
    assert saved == [True]


def test_run_without_the_native_module(capsys, tmp_path, db_path, monkeypatch):
    monkeypatch.setitem(sys.modules, "velk._velk", None)
    script = write_script(tmp_path, "print('never')\n")
    status, out, err = run_cli(capsys, "run", "--db", db_path, script)
    assert status == 2
    assert out == ""
    assert err.startswith("velk: the native module velk._velk cannot be loaded")
    assert not os.path.exists(db_path)


# ------------------------------------------------------------ show on real traces


def save_built(db_path, builder, trace_id="trc_viewer"):
    import msgpack

    db.save_trace_in_sqlite(db_path, trace_id, msgpack=msgpack.packb(builder.document(), use_bin_type=True))


def recursion(depth):
    """``descend`` calling itself ``depth`` times, each call taking 1 ms of the clock."""
    from reader_support import TraceBuilder

    b = TraceBuilder()
    frames = [b.call("app.descend", locals={"n": n}) for n in range(depth)]
    for n, frame in reversed(list(enumerate(frames))):
        b.ret("app.descend", frame, value=n)
    return b


def test_deep_recursion_stays_readable(capsys, db_path):
    save_built(db_path, recursion(600))
    status, out, _ = run_cli(capsys, "show", "--db", db_path, "trc_viewer")
    assert status == 0
    calls = [line for line in out.splitlines() if "app.descend (" in line]
    assert len(calls) == 600
    # Indentation stops growing; deeper lines say how deep they are.
    assert max(len(line) - len(line.lstrip()) for line in out.splitlines()) <= 12 + 2 * 16 + 2
    assert "[17] app.descend (shop.py:10) n=17" in calls[17]
    assert "[599] app.descend (shop.py:10) n=599 -> 599" in calls[599]
    # Every call has its duration: the outermost lasted the whole recursion.
    assert calls[0].split()[:2] == ["1.20", "s"]


@pytest.mark.parametrize(
    "options, expected",
    [
        (["--depth", "1"], ["app.descend (shop.py:10) n=0 [+4 calls] -> 0"]),
        (["--depth", "2"], ["app.descend (shop.py:10) n=0", "app.descend (shop.py:10) n=1 [+3 calls] -> 1", "-> 0"]),
    ],
    ids=["one-level", "two-levels"],
)
def test_depth_limits_the_levels_printed(capsys, db_path, options, expected):
    save_built(db_path, recursion(5))
    status, out, _ = run_cli(capsys, "show", "--db", db_path, *options, "trc_viewer")
    assert status == 0
    assert [line[12:].strip() for line in out.splitlines()[2:]] == expected


def shop_with_worker():
    from reader_support import TraceBuilder

    b = TraceBuilder()
    with b.calling("shop.main"):
        with b.calling("shop.checkout", {"cart": ["tea"]}, returns=5):
            with b.calling("shop.price", {"item": "tea"}, returns=5):
                pass
            with b.calling("shop.log"):
                pass
        with b.calling("shop.refund_price", {"item": "mug"}, returns=2):
            pass
        with b.calling("mail.send", native_id=7, thread="mailer"):
            with b.calling("shop.price", {"item": "card"}, native_id=7, thread="mailer", returns=1):
                pass
    return b


@pytest.mark.parametrize(
    "options, expected",
    [
        (["--match", "PRICE"], ["thread MainThread", "shop.main", "shop.checkout [+1 call]", "shop.price",
                                "shop.refund_price", "thread mailer", "mail.send", "shop.price"]),
        (["--thread", "mailer"], ["thread mailer", "mail.send", "shop.price"]),
        (["--thread", "7", "--match", "send"], ["thread mailer", "mail.send [+1 call]"]),
    ],
    ids=["match-with-callers", "thread-by-name", "thread-by-number"],
)
def test_thread_and_match_select_the_calls(capsys, db_path, options, expected):
    save_built(db_path, shop_with_worker())
    status, out, err = run_cli(capsys, "show", "--db", db_path, *options, "trc_viewer")
    assert (status, err) == (0, "")
    shown = []
    for line in out.splitlines()[1:]:
        if line.startswith("thread "):
            shown.append(line.split(" (")[0])
        elif "(" in line:
            name = line[12:].strip().split(" (")[0]
            hidden = re.search(r"\[\+\d+ calls?\]", line)
            shown.append(name + (" " + hidden.group(0) if hidden else ""))
    assert shown == expected


def test_unknown_thread_is_one_line(capsys, db_path):
    save_built(db_path, shop_with_worker())
    status, out, err = run_cli(capsys, "show", "--db", db_path, "--thread", "nope", "trc_viewer")
    assert (status, out) == (2, "")
    assert err == "velk: no thread nope in this trace; its threads: MainThread, mailer\n"


def test_width_cuts_every_line(capsys, db_path):
    from reader_support import TraceBuilder

    b = TraceBuilder()
    with b.calling("app.load", {"blob": "x" * 500, "name": "y" * 300}, returns="z" * 400):
        pass
    save_built(db_path, b)
    _, wide, _ = run_cli(capsys, "show", "--db", db_path, "--width", "0", "trc_viewer")
    _, narrow, _ = run_cli(capsys, "show", "--db", db_path, "--width", "60", "trc_viewer")
    assert max(len(line) for line in wide.splitlines()) > 200
    assert max(len(line) for line in narrow.splitlines()) == 60
    assert all(line.endswith("...") for line in narrow.splitlines() if len(line) == 60)


CUT_TEXT = {"__cut__": "str", "length": 70000, "value": "abc"}


@pytest.mark.parametrize(
    "value, expected",
    [
        (CUT_TEXT, "'abc\u2026' (70000 chars)"),
        ({"__cut__": "bytes", "length": 9000, "value": b"\x00a"}, "b'\\x00a\u2026' (9000 bytes)"),
        ({"__cut__": "list", "length": 5000, "value": [1, 2]}, "[1, 2, \u2026] (5000 items)"),
        ({"__cut__": "tuple", "length": 5000, "value": [1]}, "(1, \u2026) (5000 items)"),
        ({"__cut__": "dict", "length": 3000, "value": {"a": 1}}, "{'a': 1, \u2026} (3000 items)"),
        ({"k": CUT_TEXT}, "{'k': 'abc\u2026' (70000 chars)}"),
        ({"__cut__": "str", "length": 5, "value": "abc", "x": 1}, "{'__cut__': 'str', 'length': 5, 'value': 'abc', 'x': 1}"),
    ],
    ids=["str", "bytes", "list", "tuple", "dict", "nested", "lookalike-map"],
)
def test_values_the_recording_cut_show_their_size(value, expected):
    assert render_value(value, limit=200) == expected


def failing_trace(exception):
    from reader_support import TraceBuilder

    b = TraceBuilder()
    outer = b.call("app.checkout", locals={"cart": ["tea"]})
    inner = b.call("app.reserve", locals={"sku": "tea"})
    b.ret("app.reserve", inner)["exception"] = exception
    b.ret("app.checkout", outer)["exception"] = exception
    b.record("call", "app.stock", "frm_gen")["resumed"] = True
    b.ret("app.stock", "frm_gen", value=3)
    return b


@pytest.mark.parametrize(
    "exception, shown",
    [
        ({"type": "app.OutOfStock", "message": "tea: wanted 3"}, "!! raised app.OutOfStock: tea: wanted 3"),
        ({"type": "ValueError", "message": ""}, "!! raised ValueError"),
        ({"type": None, "message": None}, "!! raised an exception"),
    ],
    ids=["type-and-message", "empty-message", "unknown"],
)
def test_show_says_what_a_call_raised(capsys, db_path, exception, shown):
    save_built(db_path, failing_trace(exception))
    status, out, _ = run_cli(capsys, "show", "--db", db_path, "trc_viewer")
    lines = [line[12:] for line in out.splitlines()[2:]]
    assert status == 0
    assert lines == [
        "app.checkout (shop.py:10) cart=['tea']",
        "  app.reserve (shop.py:10) sku='tea' " + shown,
        "  " + shown,
        "app.stock (shop.py:10) [resumed] -> 3",
    ]
    assert "-> None" not in out


HOSTILE_TEXTS = [
    "\x1b]0;retitled\x07",  # sets the terminal's title
    "\x1b[2J\x1b[H",  # clears the screen
    "ok\r\nvelk: saved trace trc_FAKE",  # a fake line
    "\x9b31m",  # a C1 control sequence introducer
    "name\u202egnp.exe",  # turns the text around
    "\u2028next",  # a line separator
]


def control_characters(text):
    return [character for character in text if character != "\n" and not character.isprintable()]


@pytest.mark.parametrize("hostile", HOSTILE_TEXTS, ids=["title", "clear", "fake-line", "c1", "bidi", "separator"])
def test_recorded_names_cannot_reach_the_terminal(capsys, db_path, hostile):
    from reader_support import TraceBuilder

    b = TraceBuilder()
    with b.calling("app." + hostile, {hostile: hostile}, path=hostile + ".py:1", returns=hostile,
                   thread=hostile, native_id=9):
        b.mark("start_" + hostile, hostile, thread=hostile, native_id=9, **{"field": hostile})
    import msgpack

    document = b.document(source=hostile)
    db.save_trace_in_sqlite(db_path, "trc_" + hostile, msgpack=msgpack.packb(document, use_bin_type=True))
    for argv in (["traces"], ["show", "trc_" + hostile], ["show", "--width", "40", "trc_" + hostile]):
        status, out, err = run_cli(capsys, argv[0], "--db", db_path, *argv[1:])
        assert status == 0, err
        assert control_characters(out) == []
        assert control_characters(err) == []
    assert len(out.splitlines()) == 5  # header, thread, call, mark, return: nothing split a line


@pytest.mark.parametrize("hostile", HOSTILE_TEXTS, ids=["title", "clear", "fake-line", "c1", "bidi", "separator"])
def test_messages_that_quote_recorded_text_escape_it(capsys, tmp_path, db_path, hostile, monkeypatch):
    import msgpack
    from reader_support import TraceBuilder
    from velk import fallback
    from velk.storage import encode_document

    b = TraceBuilder()
    with b.calling("app.work", thread=hostile, native_id=9):
        pass
    trace_id = "trc_" + hostile
    db.save_trace_in_sqlite(db_path, trace_id, msgpack=msgpack.packb(b.document(), use_bin_type=True))
    # A file of unsaved records whose trace and database are named by someone else.
    file = fallback.append_part(str(tmp_path), hostile + ".sqlite3", trace_id,
                                encode_document(trace_document(trace_id)), 1700000000.0)
    # A trace of the source that cannot be read, for copy to leave out.
    broken = str(tmp_path / "broken.sqlite3")
    db.save_trace_in_sqlite(broken, trace_id, msgpack=trace_document(trace_id))
    with sqlite3.connect(broken) as connection:
        connection.execute("UPDATE trace_documents SET codec = 'lzma'")
    connection.close()
    monkeypatch.chdir(tmp_path)
    for argv, status in (
        (["show", "--db", db_path, "--thread", "nope", trace_id], 2),
        (["import", file, "--db", str(tmp_path / "target.sqlite3")], 0),
        (["import", file], 0),
        (["copy", "--from", broken, "--to", str(tmp_path / "copy.sqlite3")], 2),
    ):
        got, out, err = run_cli(capsys, *argv)
        assert (got, out) == (status, ""), err
        assert len(err.splitlines()) >= 1 and control_characters(err) == [], err


def test_show_into_a_closed_pipe_ends_quietly(tmp_path):
    import subprocess

    db_path = str(tmp_path / "t.sqlite3")
    save_built(db_path, recursion(600))
    reader = subprocess.Popen(["head", "-1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    shown = subprocess.run([sys.executable, "-m", "velk", "show", "--db", db_path, "trc_viewer"],
                           stdout=reader.stdin, stderr=subprocess.PIPE, timeout=120)
    reader.stdin.close()
    first = reader.stdout.read()
    reader.wait(timeout=60)
    assert first.startswith(b"trace trc_viewer:")
    assert shown.stderr == b""
    assert shown.returncode in (0, 141)  # 0 when everything fit in the pipe before it closed


# ------------------------------------------------------------ run like python


def test_run_without_a_program_says_the_script_is_missing(capsys, run_env):
    status, out, err = run_cli(capsys, "run")
    assert (status, out) == (2, "")
    assert err.startswith("velk: the script to run is missing")
    assert run_env.profilers == []


def test_run_gives_the_script_an_absolute_file_that_survives_a_change_of_directory(
        capsys, tmp_path, db_path, run_env, monkeypatch):
    write_script(tmp_path, "", name="data.txt")
    (tmp_path / "scripts" / "data.txt").write_text("next to the script")
    write_script(tmp_path, """\
        import os, sys
        os.chdir("/")
        with open(os.path.join(os.path.dirname(__file__), "data.txt")) as handle:
            print(handle.read(), os.path.isabs(__file__), sys.argv[0])
    """)
    monkeypatch.chdir(tmp_path)
    status, out, err = run_cli(capsys, "run", "--db", db_path, os.path.join("scripts", "prog.py"))
    assert status == 0, err
    assert out == "next to the script True {}\n".format(os.path.join("scripts", "prog.py"))


def test_run_of_a_script_that_does_not_compile_prints_what_python_prints(capsys, tmp_path, db_path, run_env):
    import subprocess

    script = write_script(tmp_path, "def broken(:\n    pass\n")
    python = subprocess.run([sys.executable, script], capture_output=True, text=True, timeout=60)
    status, out, err = run_cli(capsys, "run", "--db", db_path, script)
    assert (status, out) == (python.returncode, "") == (1, "")
    assert err == python.stderr
    assert run_env.profilers == [] and not os.path.exists(db_path)


def test_run_of_a_module_as_python_m(capsys, tmp_path, db_path, run_env, monkeypatch):
    package = tmp_path / "shop"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / "report.py").write_text(
        "import sys\nprint(__name__, sys.argv[1:], __file__.endswith('report.py'))\nraise SystemExit(3)\n")
    monkeypatch.chdir(tmp_path)
    status, out, err = run_cli(capsys, "run", "--db", db_path, "--threading", "-m", "shop.report", "-q", "--db", "x")
    assert status == 3
    assert out == "__main__ ['-q', '--db', 'x'] True\n"
    [profiler] = run_env.profilers
    assert profiler.source == "run -m shop.report"
    assert profiler.config["threading"] is True
    assert profiler.db_path == db_path


def test_run_of_a_missing_module_is_one_line(capsys, tmp_path, db_path, run_env):
    status, out, err = run_cli(capsys, "run", "--db", db_path, "-m", "no_such_module_here")
    assert (status, out) == (2, "")
    assert err.startswith("velk: no module named no_such_module_here") and len(err.splitlines()) == 1


def test_run_recording_options_reach_the_profiler(capsys, tmp_path, db_path, run_env):
    from velk import serialize

    script = write_script(tmp_path, "pass\n")
    status, _, err = run_cli(
        capsys, "run", "--db", db_path, "--include", "site-packages/shop/", "--ignore", "shop/migrations",
        "--redact", "Pin", "--part-size", "4096", "--max-value-length", "100", "--max-items", "7", script)
    assert status == 0, err
    [profiler] = run_env.profilers
    assert profiler.config["filters"]["include_frames"] == ["site-packages/shop/"]
    assert profiler.config["filters"]["ignore_frames"][0] == "shop/migrations"
    assert profiler.config["part_size"] == 4096
    # The values of secret-looking environment variables are whatever this
    # machine holds: not part of what the options say.
    assert profiler.config["value_options"]._replace(secret_values=()) == serialize.Options(
        100, 7, serialize.SENSITIVE_NAME_PARTS + ("pin",), serialize.SENSITIVE_KEYS)


@pytest.mark.parametrize(
    "options, message",
    [
        (["--no-redact", "--redact", "pin"], "velk: --redact and --no-redact cannot be given together"),
        (["--max-items", "0"], "'0' is not a positive whole number"),
        (["--part-size", "-5"], "must not be negative"),
    ],
    ids=["redact-both", "items-zero", "part-size-negative"],
)
def test_run_refuses_wrong_recording_options(capsys, tmp_path, db_path, run_env, options, message):
    script = write_script(tmp_path, "print('never')\n")
    status, out, err = run_cli(capsys, "run", "--db", db_path, *options, script)
    assert (status, out) == (2, "")
    assert message in err
    assert run_env.profilers == []


def test_run_no_redact_records_secrets(capsys, tmp_path, db_path, run_env):
    script = write_script(tmp_path, "pass\n")
    assert run_cli(capsys, "run", "--db", db_path, "--no-redact", script)[0] == 0
    assert run_env.profilers[0].config["value_options"].redact_parts == ()


def test_run_knows_which_of_its_options_take_a_value():
    """The program's words start at the first word that is neither one of
    run's options nor the value of one: the list of options that take a
    value must be the parser's."""
    from velk import cli

    parser = cli.build_parser()
    (commands,) = [action for action in parser._actions if isinstance(action, argparse._SubParsersAction)]
    run = commands.choices["run"]
    taking_values = {option for action in run._actions if action.option_strings and action.nargs != 0
                     for option in action.option_strings if option.startswith("--")}
    assert taking_values == cli._RUN_VALUE_OPTIONS


def test_run_leaves_nothing_behind(capsys, tmp_path, db_path, run_env):
    import logging
    import signal

    script = write_script(tmp_path, "def work():\n    return 1\nwork()\n")
    signals = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
    before = ([signal.getsignal(number) for number in signals], list(logging.getLogger("velk").handlers),
              sorted(os.listdir("/proc/self/fd")))
    assert run_cli(capsys, "run", "--db", db_path, script)[0] == 0
    calls = list(run_env.calls)
    # A later os.exec* of this process saves nothing: the hook is disarmed.
    sys.audit("os.exec", (b"/bin/true", [b"true"], None))
    assert run_env.calls == calls
    after = ([signal.getsignal(number) for number in signals], list(logging.getLogger("velk").handlers),
             sorted(os.listdir("/proc/self/fd")))
    assert after == before
