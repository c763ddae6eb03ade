"""Readers meet databases written by someone else: malformed records and
documents, wrong column types, names that are not UTF-8.

``traces``, ``show``, ``export`` and ``view`` must end with status 0 and
valid output, or with status 2 and one line on stderr; never a traceback.
"""

from __future__ import annotations

import json
import os
import re
import sqlite3
import subprocess
import sys

import msgpack
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from companion_support import frame_record, trace_document
from storage_support import TIMEOUT, child_env, lines
from velk import db
from velk.__main__ import main

DATA_ELEMENT = re.compile(r'<script type="application/json" id="velk-data">(.*?)</script>', re.S)


def refuse_constant(name):
    raise AssertionError("not strict JSON: {}".format(name))


def run_reader(capsys, tmp_path, *argv):
    status = main(list(argv))
    captured = capsys.readouterr()
    assert status in (0, 2), (argv, status, captured.err)
    assert "Traceback" not in captured.err
    if status == 2:
        [line] = captured.err.splitlines()
        assert line.startswith("velk: ")
    return status, captured.out, captured.err


def check_readers(capsys, tmp_path, path, trace_id, must_succeed):
    """Runs every reader on one trace; with ``must_succeed``, every one must show it."""
    status, out, _ = run_reader(capsys, tmp_path, "traces", "--db", path)
    assert status == 0 and len(out.splitlines()) >= 1
    status, out, _ = run_reader(capsys, tmp_path, "show", "--db", path, trace_id)
    assert status == 0 or not must_succeed
    status, out, _ = run_reader(capsys, tmp_path, "export", "--db", path, "-o", "-", trace_id)
    if status == 0:
        json.loads(out, parse_constant=refuse_constant)
    else:
        assert not must_succeed
    page = str(tmp_path / "page.html")
    status, _, _ = run_reader(capsys, tmp_path, "view", "--db", path, "-o", page, trace_id)
    if status == 0:
        with open(page, encoding="utf-8") as handle:
            (text,) = DATA_ELEMENT.findall(handle.read())
        json.loads(text, parse_constant=refuse_constant)
        os.remove(page)
    else:
        assert not must_succeed


# ------------------------------------------------------------- by hand


def document_with(**record_fields):
    record = frame_record("call", "app.f", "frm_1")
    record.update(record_fields)
    return trace_document("trc_H", [record], {7: [dict(record, thread_native_id=7)]})


@pytest.mark.parametrize(
    "document",
    [
        document_with(thread={"a": 1}),
        document_with(thread=[1, 2], thread_native_id={"x": []}),
        document_with(frame_id={"nested": [1]}, event="call"),
        trace_document("trc_H", [dict(frame_record("call", "app.f", "frm_1"), timestamp=1e308),
                                 dict(frame_record("call", "app.g", "frm_2"), timestamp=1.7e9),
                                 dict(frame_record("return", "app.g", "frm_2"), timestamp=-1e308)]),
        document_with(timestamp=-1e308),
        document_with(timestamp=float("nan")),
        document_with(qualname=["not", "text"], path={"a": 1}, co_name=None),
        document_with(locals=[1, 2, 3], arg={"deep": [[[[[[[[1]]]]]]]]}),
        document_with(type=7, subtype={"x": 1}),
        msgpack.packb({"frames": "text", "frames_of_interest": 12, "main_thread_id": [1], "meta": "m",
                       "timestamp": -1e308, "command_line_args": {"a": 1}}),
        msgpack.packb({"frames": {1: 5, "x": [1, None, "r"]}, "frames_of_interest": [[], 1, None]}),
        msgpack.packb({1: 2, b"bytes-key": None, None: 1.5, 2.5: True}),
        msgpack.packb([1, 2, 3]),
        msgpack.packb("a text"),
    ],
    ids=["thread-map", "thread-list", "frame-id-map", "timestamps-extreme", "timestamp-tiny", "timestamp-nan",
         "names-not-text", "locals-list", "interest-odd-types", "document-fields-wrong", "lists-wrong",
         "non-str-keys", "array-document", "text-document"],
)
def test_malformed_documents_are_shown(capsys, tmp_path, document):
    path = str(tmp_path / "t.sqlite3")
    db.save_trace_in_sqlite(path, "trc_H", msgpack=document)
    check_readers(capsys, tmp_path, path, "trc_H", must_succeed=True)


@pytest.mark.parametrize(
    "document",
    [
        trace_document("trc_H")[:-3],
        b"\xc1",
        b"\x81\x91\x01\x02",  # a map whose key is a list
        b"\x91" * 5000 + b"\xc0",  # nested deeper than the decoder goes
        b"\xdd\xff\xff\xff\xff",  # an array that claims four billion items
        b"\xd7\xff" + b"\xff" * 8,  # a timestamp extension with an impossible time
    ],
    ids=["truncated", "never-used-byte", "list-key", "too-deep", "huge-array", "bad-timestamp"],
)
def test_undecodable_documents_give_one_line(capsys, tmp_path, document):
    path = str(tmp_path / "t.sqlite3")
    db.save_trace_in_sqlite(path, "trc_H", msgpack=document)
    for command in (["show"], ["export", "-o", "-"], ["view", "-o", str(tmp_path / "p.html")]):
        status, out, err = run_reader(capsys, tmp_path, command[0], "--db", path, *command[1:], "trc_H")
        assert status == 2
        assert "trc_H" in err and "cannot be decoded" in err
    assert run_reader(capsys, tmp_path, "traces", "--db", path)[0] == 0


@pytest.mark.parametrize(
    "statement",
    [
        "UPDATE traces SET created_at = 'yesterday'",
        "UPDATE traces SET created_at = 1e308",
        "UPDATE traces SET created_at = -1e308",
        "UPDATE traces SET source = x'ff00fe', record_count = 'many'",
        "UPDATE traces SET source = CAST(x'ff41' AS TEXT)",
        "INSERT INTO traces (trace_id, created_at, source, record_count) VALUES (x'00ff', 1.0, 7, -3)",
        "INSERT INTO traces (trace_id, created_at, source, record_count) VALUES (CAST(x'74ff' AS TEXT), 2.0, NULL, NULL)",
        "UPDATE trace_documents SET document = 'a text', codec = 'none'",
        "UPDATE trace_documents SET codec = 7",
        "UPDATE trace_documents SET chunks = 'two'",
        "UPDATE trace_documents SET size = -5",
        "UPDATE traces SET outcome = x'ff', exception_type = 7, cut = 'yes', documents = 'many', size = -1",
        "UPDATE traces SET outcome = CAST(x'1b5b326a' AS TEXT), stored_size = 1e400",
    ],
    ids=["created-text", "created-huge", "created-tiny", "source-blob", "source-not-utf8", "id-blob",
         "id-not-utf8", "document-text", "codec-number", "chunks-text", "size-negative", "summary-types",
         "outcome-control"],
)
def test_rows_of_the_wrong_type_are_shown_or_refused_in_one_line(capsys, tmp_path, statement):
    path = str(tmp_path / "t.sqlite3")
    db.save_trace_in_sqlite(path, "trc_H", msgpack=trace_document("trc_H"))
    with sqlite3.connect(path) as connection:
        connection.execute(statement)
    connection.close()
    check_readers(capsys, tmp_path, path, "trc_H", must_succeed=False)
    status, out, _ = run_reader(capsys, tmp_path, "traces", "--db", path, "--latest")
    assert status == 0 and out.strip()


# ------------------------------------------------------------- property

# Values a field can hold in a hostile file: every MessagePack type, the
# extreme numbers, deep nesting.
scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(min_value=-(2 ** 63), max_value=2 ** 64 - 1),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([1e308, -1e308, 5e-324, 2.0 ** 53]),
    st.text(max_size=20),
    st.binary(max_size=20),
)
keys = st.one_of(st.text(max_size=10), st.integers(min_value=-(2 ** 63), max_value=2 ** 63 - 1),
                 st.binary(max_size=5), st.none(), st.booleans(), st.floats(allow_nan=False))
values = st.recursive(
    scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=4), st.dictionaries(keys, inner, max_size=4)),
    max_leaves=12,
)

RECORD_KEYS = ["path", "co_name", "qualname", "event", "frame_id", "arg", "locals", "thread", "thread_native_id",
               "timestamp", "type", "subtype", "user_code_call_site"]


def field(sensible):
    return st.one_of(sensible, values)


records = st.fixed_dictionaries(
    {},
    optional={
        "event": field(st.sampled_from(["call", "return", "c_call"])),
        "type": field(st.sampled_from(["frame", "start_test", "end_test"])),
        "frame_id": field(st.sampled_from(["frm_1", "frm_2", "frm_3"])),
        "timestamp": field(st.floats(min_value=1.7e9, max_value=1.8e9)),
        "thread": values,
        "thread_native_id": field(st.sampled_from([1, 2, 4242])),
        **{key: values for key in ("path", "co_name", "qualname", "arg", "locals", "subtype", "user_code_call_site")},
    },
)
record_lists = st.one_of(st.lists(st.one_of(records, values), max_size=6), values)
documents = st.fixed_dictionaries(
    {},
    optional={
        "frames": st.one_of(st.dictionaries(keys, record_lists, max_size=3), values),
        "frames_of_interest": record_lists,
        "main_thread_id": values,
        "meta": st.one_of(st.fixed_dictionaries({}, optional={"source": values, "version": values}), values),
        "timestamp": values,
        "trace_id": values,
        "command_line_args": values,
        "current_commit_sha": values,
    },
)


def invalid_utf8(document: bytes) -> bytes:
    # A str8 of bytes that are not UTF-8, in place of the first "frm_1".
    return document.replace(b"\xa5frm_1", b"\xa5\xff\xfe\x80\xc0\xe0", 1)


packed = st.builds(lambda document: msgpack.packb(document, use_bin_type=True), documents)
hostile_documents = st.one_of(
    packed,
    packed.map(invalid_utf8),
    st.tuples(packed, st.integers(min_value=0)).map(lambda pair: pair[0][: pair[1] % max(len(pair[0]), 1)]),
    st.binary(max_size=40),
)


@settings(max_examples=150, deadline=None, suppress_health_check=list(HealthCheck))
@given(parts=st.lists(hostile_documents, min_size=1, max_size=3))
def test_readers_survive_any_document(capsys, tmp_path_factory, parts):
    tmp_path = tmp_path_factory.mktemp("hostile")
    path = str(tmp_path / "t.sqlite3")
    for part in parts:
        db.save_trace_in_sqlite(path, "trc_H", msgpack=part)
    decodable = True
    for part in parts:
        try:
            db.decode_document(part)
        except Exception:
            decodable = False
    check_readers(capsys, tmp_path, path, "trc_H", must_succeed=decodable)


# ------------------------------------------------------------- names that are not UTF-8


def velk_bytes(*args, cwd):
    completed = subprocess.run([sys.executable, "-m", "velk", *args], cwd=cwd, env=child_env(),
                               capture_output=True, timeout=TIMEOUT)
    return completed.returncode, completed.stdout, completed.stderr.decode("utf-8", "backslashreplace")


@pytest.mark.parametrize("command", [["show"], ["export", "-o", "-"], ["view"]], ids=["show", "export", "view"])
def test_trace_id_that_is_not_utf8_is_an_unknown_trace(tmp_path, command):
    path = str(tmp_path / "t.sqlite3")
    db.save_trace_in_sqlite(path, "trc_A", msgpack=trace_document("trc_A"))
    status, out, err = velk_bytes(command[0], "--db", path, *command[1:], b"trc_\xff", cwd=str(tmp_path))
    assert status == 2
    assert out == b""
    assert lines(err) == ["velk: unknown trace: trc_\\xff"]


@pytest.fixture
def odd_dir(tmp_path):
    directory = os.path.join(os.fsencode(str(tmp_path)), b"caf\xff dir")
    os.mkdir(directory)
    return os.fsdecode(directory)


def test_commands_work_in_a_directory_that_is_not_utf8(odd_dir, tmp_path):
    path = os.path.join(odd_dir, ".velk", "db.sqlite3")
    call = "frm_1"
    db.save_trace_in_sqlite(path, "trc_A", msgpack=trace_document(
        "trc_A", [frame_record("call", "app.f", call), frame_record("return", "app.f", call, arg=1)]))
    status, out, err = velk_bytes("traces", cwd=odd_dir)
    assert (status, err) == (0, "") and out.startswith(b"trc_A  ")
    status, out, err = velk_bytes("show", "trc_A", cwd=odd_dir)
    assert status == 0 and b"app.f" in out
    assert velk_bytes("export", "trc_A", cwd=odd_dir)[0] == 0
    assert velk_bytes("view", "trc_A", cwd=odd_dir)[0] == 0
    assert sorted(os.listdir(odd_dir)) == [".velk", "velk-trc_A.html", "velk-trc_A.json"]
    # A database named by a path that is not UTF-8, given on the command line.
    status, out, err = velk_bytes("traces", "--db", os.fsencode(path), cwd=str(tmp_path))
    assert status == 0 and out.startswith(b"trc_A  ")
    status, out, err = velk_bytes("traces", "--db", os.fsencode(os.path.join(odd_dir, "none.sqlite3")),
                                  cwd=str(tmp_path))
    assert status == 2 and lines(err) == ["velk: no velk database at {}".format(
        os.path.join(str(tmp_path), "caf\\xff dir", "none.sqlite3"))]


def test_unsaved_records_of_a_database_in_such_a_directory_are_imported(odd_dir, tmp_path, capsys):
    intended = os.path.join(odd_dir, "traces.sqlite3")
    with open(intended, "w") as handle:
        handle.write("not a database")
    document = trace_document("trc_U")
    db.save_trace_in_sqlite(intended, "trc_U", msgpack=document)
    [line] = capsys.readouterr().err.splitlines()
    assert "caf\\xff dir" in line
    [entry] = [e for e in db.unsaved_traces() if e.database == intended]
    os.remove(intended)
    # Without --db it goes to the default database, and the file's is named.
    status, _, err = velk_bytes("import", os.fsencode(entry.file), cwd=str(tmp_path))
    assert status == 0, err
    assert lines(err)[0].endswith("; it was meant for {} (--db loads it there)".format(
        os.path.join(str(tmp_path), "caf\\xff dir", "traces.sqlite3")))
    assert db.load_trace_documents(str(tmp_path / ".velk" / "db.sqlite3"), "trc_U") == [document]
    status, _, err = velk_bytes("import", "--db", os.fsencode(intended), os.fsencode(entry.file), cwd=str(tmp_path))
    assert status == 0, err
    assert db.load_trace_documents(intended, "trc_U") == [document]


def test_run_in_a_directory_that_is_not_utf8(odd_dir):
    with open(os.path.join(odd_dir, "prog.py"), "w") as handle:
        handle.write("def f(x):\n    return x\n\nf(1)\n")
    status, out, err = velk_bytes("run", "prog.py", cwd=odd_dir)
    assert status == 0, err
    assert "Traceback" not in err
    [summary] = db.list_traces(os.path.join(odd_dir, ".velk", "db.sqlite3"))
    assert lines(err) == ["velk: saved trace {} to {}".format(summary.trace_id, os.path.join(
        odd_dir, ".velk", "db.sqlite3").encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace"))]
