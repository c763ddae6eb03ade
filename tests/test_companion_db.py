"""SQLite storage of trace documents."""

from __future__ import annotations

import os
import sqlite3
import threading
import time

import msgpack
import pytest

from companion_support import frame_id, frame_record, interest_record, trace_document
from velk import db


@pytest.fixture
def db_path(tmp_path):
    return str(tmp_path / "nested" / "dir" / "traces.sqlite3")


def two_thread_document(trace_id: str, source: str = "run app.py") -> bytes:
    call_id = frame_id()
    return trace_document(
        trace_id,
        frames_of_interest=[
            frame_record("call", "main", call_id),
            interest_record("start_test", "pytest", test_name="t::a"),
            frame_record("return", "main", call_id, arg=0),
        ],
        frames={
            7: [frame_record("call", "work", frame_id(), thread="w", thread_native_id=7)],
            8: [],
        },
        source=source,
    )


def test_save_creates_directory_tables_and_lists(db_path):
    before = time.time()
    db.save_trace_in_sqlite(db_path, "trc_A", timeout=5, msgpack=two_thread_document("trc_A"))
    assert os.path.isfile(db_path)
    assert db.is_velk_database(db_path)
    [summary] = db.list_traces(db_path)
    assert summary.trace_id == "trc_A"
    assert summary.source == "run app.py"
    assert summary.record_count == 4
    assert before <= summary.created_at <= time.time()


def test_load_returns_the_decoded_document(db_path):
    document = two_thread_document("trc_A")
    db.save_trace_in_sqlite(db_path, "trc_A", msgpack=document)
    [loaded] = db.load_trace(db_path, "trc_A")
    assert loaded == msgpack.unpackb(document, strict_map_key=False)
    assert set(loaded["frames"]) == {7, 8}
    assert db.load_trace_documents(db_path, "trc_A") == [document]


def test_several_saves_under_one_id_are_kept_in_order(db_path):
    first = two_thread_document("trc_A", source="first")
    second = trace_document("trc_A", [frame_record("call", "later", frame_id())], source="second")
    db.save_trace_in_sqlite(db_path, "trc_A", msgpack=first)
    db.save_trace_in_sqlite(db_path, "trc_A", msgpack=second)
    assert db.load_trace_documents(db_path, "trc_A") == [first, second]
    [summary] = db.list_traces(db_path)
    assert summary.record_count == 5
    assert summary.source == "first"


def test_traces_are_listed_oldest_first_and_kept_apart(db_path):
    for trace_id in ("trc_B", "trc_A", "trc_C"):
        db.save_trace_in_sqlite(db_path, trace_id, msgpack=trace_document(trace_id))
    assert [summary.trace_id for summary in db.list_traces(db_path)] == ["trc_B", "trc_A", "trc_C"]
    assert db.load_trace(db_path, "trc_A")[0]["trace_id"] == "trc_A"


@pytest.mark.parametrize(
    "document",
    [b"", b"\xc1", b"not msgpack at all", msgpack.packb([1, 2, 3]), trace_document("trc_X") + b"\x00"],
    ids=["empty", "never-used-byte", "text", "array", "trailing-byte"],
)
def test_document_that_cannot_be_read_is_stored_without_summary(db_path, document):
    db.save_trace_in_sqlite(db_path, "trc_X", msgpack=document)
    [summary] = db.list_traces(db_path)
    assert (summary.source, summary.record_count) == (None, None)
    assert db.load_trace_documents(db_path, "trc_X") == [document]


def test_unreadable_document_does_not_spoil_the_count_of_the_others(db_path):
    db.save_trace_in_sqlite(db_path, "trc_A", msgpack=b"junk")
    db.save_trace_in_sqlite(db_path, "trc_A", msgpack=two_thread_document("trc_A"))
    [summary] = db.list_traces(db_path)
    assert (summary.source, summary.record_count) == ("run app.py", 4)


def test_load_of_an_undecodable_document_raises_corrupt_trace(db_path):
    db.save_trace_in_sqlite(db_path, "trc_X", msgpack=b"\xc1")
    with pytest.raises(db.CorruptTrace, match="document 1 of trace trc_X"):
        db.load_trace(db_path, "trc_X")


@pytest.mark.parametrize(
    "trace_id",
    [
        "trc_'; DROP TABLE traces; --",
        'trc_" OR 1=1 --',
        "trc_%_wildcards_%",
        "trc_ünïcødé",
        "",
    ],
    ids=["quote-drop", "double-quote", "like-wildcards", "unicode", "empty"],
)
def test_trace_ids_are_stored_verbatim(db_path, trace_id):
    db.save_trace_in_sqlite(db_path, "trc_other", msgpack=trace_document("trc_other"))
    db.save_trace_in_sqlite(db_path, trace_id, msgpack=trace_document(trace_id))
    assert sorted(summary.trace_id for summary in db.list_traces(db_path)) == sorted(["trc_other", trace_id])
    assert db.load_trace(db_path, trace_id)[0]["trace_id"] == trace_id
    with pytest.raises(db.UnknownTrace):
        db.load_trace(db_path, trace_id + "x")


def test_unknown_trace(db_path):
    db.save_trace_in_sqlite(db_path, "trc_A", msgpack=trace_document("trc_A"))
    with pytest.raises(db.UnknownTrace, match="trc_B") as raised:
        db.load_trace(db_path, "trc_B")
    assert isinstance(raised.value, LookupError)


def test_busy_timeout_is_passed_to_sqlite(db_path, monkeypatch):
    timeouts = []
    real_connect = sqlite3.connect

    def recording_connect(*args, **kwargs):
        timeouts.append(kwargs.get("timeout"))
        return real_connect(*args, **kwargs)

    monkeypatch.setattr(sqlite3, "connect", recording_connect)
    db.save_trace_in_sqlite(db_path, "trc_A", timeout=17, msgpack=trace_document("trc_A"))
    assert timeouts == [17]


def test_writer_waits_for_a_lock_held_by_another_connection(db_path):
    db.save_trace_in_sqlite(db_path, "trc_A", msgpack=trace_document("trc_A"))
    # The timer's thread ends the lock, so the connection crosses threads.
    blocker = sqlite3.connect(db_path, isolation_level=None, check_same_thread=False)
    blocker.execute("BEGIN IMMEDIATE")
    timer = threading.Timer(0.3, lambda: blocker.execute("COMMIT"))
    timer.start()
    try:
        db.save_trace_in_sqlite(db_path, "trc_B", timeout=10, msgpack=trace_document("trc_B"))
    finally:
        timer.join()
        blocker.close()
    assert [summary.trace_id for summary in db.list_traces(db_path)] == ["trc_A", "trc_B"]


def test_writer_gives_up_after_its_timeout(db_path):
    db.save_trace_in_sqlite(db_path, "trc_A", msgpack=trace_document("trc_A"))
    blocker = sqlite3.connect(db_path, isolation_level=None)
    blocker.execute("BEGIN IMMEDIATE")
    try:
        started = time.monotonic()
        with pytest.raises(sqlite3.OperationalError, match="locked"):
            db.save_trace_in_sqlite(db_path, "trc_B", timeout=0.2, msgpack=b"")
        assert time.monotonic() - started < 5
    finally:
        blocker.close()
    assert [summary.trace_id for summary in db.list_traces(db_path)] == ["trc_A"]


def test_concurrent_saves_under_one_id_get_distinct_sequence_numbers(db_path):
    db.save_trace_in_sqlite(db_path, "trc_A", msgpack=trace_document("trc_A"))
    errors = []

    def save(n):
        try:
            db.save_trace_in_sqlite(db_path, "trc_A", timeout=30, msgpack=trace_document("trc_A", source=str(n)))
        except Exception as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=save, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
    assert len(db.load_trace_documents(db_path, "trc_A")) == 9


# ------------------------------------------------------ not our database


def make_text_file(path):
    with open(path, "w") as handle:
        handle.write("hello, this is not a database\n" * 50)


def make_foreign_sqlite(path):
    with sqlite3.connect(path) as connection:
        connection.execute("CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT)")
        connection.execute("INSERT INTO customers (name) VALUES ('ann')")
    connection.close()


def make_lookalike_sqlite(path):
    # Tables of the same names, but not made by velk.
    with sqlite3.connect(path) as connection:
        connection.execute("CREATE TABLE traces (trace_id TEXT, created_at REAL, source TEXT, record_count INTEGER)")
        connection.execute(
            "CREATE TABLE trace_documents (trace_id TEXT, seq INTEGER, created_at REAL,"
            " source TEXT, record_count INTEGER, document BLOB)"
        )
    connection.close()


FOREIGN_FILES = [make_text_file, make_foreign_sqlite, make_lookalike_sqlite]
FOREIGN_IDS = ["text-file", "foreign-sqlite", "lookalike-sqlite"]


@pytest.mark.parametrize("make", FOREIGN_FILES, ids=FOREIGN_IDS)
def test_foreign_file_is_detected_and_left_alone(tmp_path, make):
    path = str(tmp_path / "other.db")
    make(path)
    with open(path, "rb") as handle:
        before = handle.read()
    assert not db.is_velk_database(path)
    assert not db.can_save_to(path)
    with pytest.raises(db.NotAVelkDatabase):
        db.save_trace_in_sqlite(path, "trc_A", msgpack=trace_document("trc_A"))
    with pytest.raises(db.NotAVelkDatabase):
        db.list_traces(path)
    with pytest.raises(db.NotAVelkDatabase):
        db.load_trace(path, "trc_A")
    with open(path, "rb") as handle:
        assert handle.read() == before


@pytest.mark.parametrize("reader", [db.list_traces, lambda path: db.load_trace(path, "trc_A")], ids=["list", "load"])
def test_reading_a_missing_database_does_not_create_it(tmp_path, reader):
    path = str(tmp_path / "missing.sqlite3")
    with pytest.raises(db.NotAVelkDatabase, match="no velk database"):
        reader(path)
    assert not os.path.exists(path)
    assert not db.is_velk_database(path)


@pytest.mark.parametrize(
    "prepare",
    [lambda path: None, lambda path: open(path, "wb").close(), lambda path: sqlite3.connect(path).close()],
    ids=["missing", "empty-file", "empty-sqlite"],
)
def test_new_or_empty_database_can_be_saved_to(tmp_path, prepare):
    path = str(tmp_path / "fresh.sqlite3")
    prepare(path)
    assert db.can_save_to(path)
    db.save_trace_in_sqlite(path, "trc_A", msgpack=trace_document("trc_A"))
    assert db.is_velk_database(path)


def test_empty_velk_database_lists_nothing(db_path):
    db.save_trace_in_sqlite(db_path, "trc_A", msgpack=trace_document("trc_A"))
    with sqlite3.connect(db_path) as connection:
        connection.execute("DELETE FROM trace_documents")
        connection.execute("DELETE FROM traces")
    connection.close()
    assert db.list_traces(db_path) == []


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"trace_id": 5, "msgpack": b""}, TypeError),
        ({"trace_id": "trc_A", "msgpack": "text"}, TypeError),
    ],
    ids=["trace-id-not-str", "document-not-bytes"],
)
def test_wrong_argument_types(db_path, kwargs, error):
    with pytest.raises(error):
        db.save_trace_in_sqlite(db_path, **kwargs)


def test_bytearray_and_path_objects_are_accepted(tmp_path):
    path = tmp_path / "p.sqlite3"
    document = trace_document("trc_A")
    db.save_trace_in_sqlite(path, "trc_A", msgpack=bytearray(document))
    assert db.load_trace_documents(path, "trc_A") == [document]


@pytest.mark.parametrize(
    "frames_of_interest, frames, expected",
    [
        ([], {}, 0),
        ([interest_record("x")] * 3, {}, 3),
        ([], {1: [interest_record("x")] * 2, 2: [], 3: [interest_record("y")]}, 3),
        ([interest_record("x")], {2**40: [interest_record("y")] * 20}, 21),
    ],
    ids=["empty", "interest-only", "threads", "big-thread-id"],
)
def test_count_records(frames_of_interest, frames, expected):
    document = trace_document("trc_A", frames_of_interest, frames, source="s")
    assert db.count_records(document) == ("s", expected)


def test_default_db_path_is_below_the_current_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert db.DEFAULT_DB_PATH == os.path.join(".velk", "db.sqlite3")
    assert db.default_db_path() == os.path.join(str(tmp_path), ".velk", "db.sqlite3")
