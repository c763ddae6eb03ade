"""SQLite storage of trace documents."""

from __future__ import annotations

import contextlib
import os
import platform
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


def test_writer_that_gives_up_after_its_timeout_keeps_the_document_in_a_file(db_path, capsys):
    db.save_trace_in_sqlite(db_path, "trc_A", msgpack=trace_document("trc_A"))
    blocker = sqlite3.connect(db_path, isolation_level=None)
    blocker.execute("BEGIN IMMEDIATE")
    document = trace_document("trc_B")
    try:
        started = time.monotonic()
        db.save_trace_in_sqlite(db_path, "trc_B", timeout=0.2, msgpack=document)
        assert time.monotonic() - started < 5
    finally:
        blocker.close()
    assert [summary.trace_id for summary in db.list_traces(db_path)] == ["trc_A"]
    [unsaved] = [entry for entry in db.unsaved_traces() if entry.database == db_path]
    assert unsaved.trace_id == "trc_B" and "locked" in unsaved.reason
    assert os.path.dirname(unsaved.file) == os.path.dirname(db_path)
    [line] = capsys.readouterr().err.splitlines()
    assert "trc_B" in line and "locked" in line and unsaved.file in line
    db.import_unsaved(unsaved.file, db_path)
    assert db.load_trace_documents(db_path, "trc_B") == [document]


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
def test_foreign_file_is_detected_and_left_alone(tmp_path, make, capsys):
    path = str(tmp_path / "other.db")
    make(path)
    with open(path, "rb") as handle:
        before = handle.read()
    assert not db.is_velk_database(path)
    assert not db.can_save_to(path)
    with pytest.raises(db.NotAVelkDatabase):
        db.check_database(path)
    # A save does not touch the file: the document goes beside it.
    db.save_trace_in_sqlite(path, "trc_A", msgpack=trace_document("trc_A"))
    assert "not a velk database" in capsys.readouterr().err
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


# ------------------------------------------------------ schema version

SCHEMA0_FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "schema0.sqlite3")


@pytest.fixture
def schema0_db(tmp_path):
    """A copy of a database written by velk before schema versions (user_version 0)."""
    import shutil

    path = str(tmp_path / "old.sqlite3")
    shutil.copyfile(SCHEMA0_FIXTURE, path)
    return path


def pragma(path, name):
    with contextlib.closing(sqlite3.connect(path)) as connection:
        return connection.execute("PRAGMA {}".format(name)).fetchone()[0]


def test_new_database_records_the_schema_version(db_path):
    db.save_trace_in_sqlite(db_path, "trc_A", msgpack=trace_document("trc_A"))
    assert pragma(db_path, "user_version") == db.SCHEMA_VERSION >= 1
    assert pragma(db_path, "application_id") == db.APPLICATION_ID


def test_database_of_schema_0_is_read_without_being_written(schema0_db):
    with open(schema0_db, "rb") as handle:
        before = handle.read()
    assert [(s.trace_id, s.source, s.record_count) for s in db.list_traces(schema0_db)] == [
        ("trc_OLD_A", "run old.py", 2), ("trc_OLD_B", "pytest", 2), ("trc_OLD_C", None, None)]
    first, second = db.load_trace(schema0_db, "trc_OLD_A")
    assert first["frames_of_interest"][0]["qualname"] == "old.main"
    assert second["frames_of_interest"][0]["arg"] == 42
    assert db.load_trace_documents(schema0_db, "trc_OLD_C") == [b"\xc1 not a document"]
    with open(schema0_db, "rb") as handle:
        assert handle.read() == before
    assert pragma(schema0_db, "user_version") == 0


@pytest.mark.parametrize("first_write", ["save", "check"])
def test_database_of_schema_0_is_migrated_in_place_by_a_write(schema0_db, first_write):
    old_documents = {trace_id: db.load_trace_documents(schema0_db, trace_id)
                     for trace_id in ("trc_OLD_A", "trc_OLD_B", "trc_OLD_C")}
    if first_write == "check":
        db.check_database(schema0_db)
    added = trace_document("trc_OLD_A", [interest_record("after_upgrade")], source="run new.py")
    db.save_trace_in_sqlite(schema0_db, "trc_OLD_A", msgpack=added)
    db.save_trace_in_sqlite(schema0_db, "trc_NEW", msgpack=trace_document("trc_NEW"))
    assert pragma(schema0_db, "user_version") == db.SCHEMA_VERSION
    assert db.load_trace_documents(schema0_db, "trc_OLD_A") == old_documents["trc_OLD_A"] + [added]
    for trace_id in ("trc_OLD_B", "trc_OLD_C"):
        assert db.load_trace_documents(schema0_db, trace_id) == old_documents[trace_id]
    summaries = {s.trace_id: s for s in db.list_traces(schema0_db)}
    assert summaries["trc_OLD_A"].record_count == 3
    assert summaries["trc_OLD_A"].source == "run old.py"
    assert set(summaries) == {"trc_OLD_A", "trc_OLD_B", "trc_OLD_C", "trc_NEW"}
    with contextlib.closing(sqlite3.connect(schema0_db)) as connection:
        assert connection.execute("PRAGMA integrity_check").fetchone()[0] == "ok"


def test_newer_schema_is_refused_with_one_clear_line(db_path, capsys):
    db.save_trace_in_sqlite(db_path, "trc_A", msgpack=trace_document("trc_A"))
    with contextlib.closing(sqlite3.connect(db_path)) as connection:
        connection.execute("PRAGMA user_version = {}".format(db.SCHEMA_VERSION + 1))
    for reader in (db.list_traces, lambda path: db.load_trace(path, "trc_A"), db.check_database):
        with pytest.raises(db.NewerDatabase) as raised:
            reader(db_path)
        message = str(raised.value)
        assert "newer velk" in message and "\n" not in message
        assert "schema version {}".format(db.SCHEMA_VERSION + 1) in message
    assert not db.is_velk_database(db_path)
    assert not db.can_save_to(db_path)
    capsys.readouterr()
    db.save_trace_in_sqlite(db_path, "trc_B", msgpack=trace_document("trc_B"))
    assert "newer velk" in capsys.readouterr().err
    assert pragma(db_path, "user_version") == db.SCHEMA_VERSION + 1


# ------------------------------------------------------ compression, chunks

def incompressible_document(trace_id, size):
    return trace_document(trace_id, [interest_record("blob", data=os.urandom(size))])


def large_document(trace_id, calls=2000):
    records = []
    for number in range(calls):
        call = frame_id()
        records.append(frame_record("call", "shop.handle", call, locals={"item": number, "sku": "sku-{}".format(number)}))
        records.append(frame_record("return", "shop.handle", call, arg=number * 2))
    return trace_document(trace_id, records)


def stored_rows(path):
    with contextlib.closing(sqlite3.connect(path)) as connection:
        rows = connection.execute(
            "SELECT codec, size, chunks, length(document) FROM trace_documents ORDER BY rowid").fetchall()
        chunk_rows = connection.execute("SELECT length(data) FROM document_chunks").fetchall()
    return rows, [length for (length,) in chunk_rows]


def test_documents_are_stored_compressed_and_read_back_plain(db_path):
    document = large_document("trc_A")
    db.save_trace_in_sqlite(db_path, "trc_A", msgpack=document)
    [(codec, size, chunks, length)], _ = stored_rows(db_path)
    assert (codec, size, chunks) == ("zlib", len(document), 1)
    assert length < 0.3 * len(document)
    assert db.load_trace_documents(db_path, "trc_A") == [document]


def random_blob_twice(trace_id):
    # An incompressible value recorded at a call and again at its return:
    # the second copy is stored as a reference to the first.
    blob = os.urandom(28 * 1024)
    call = frame_id()
    return trace_document(trace_id, [frame_record("call", "crypto.seal", call, locals={"sealed": blob}),
                                     frame_record("return", "crypto.seal", call, locals={"sealed": blob})])


@pytest.mark.parametrize("compressor", ["installed", "zlib"])
@pytest.mark.parametrize("feed_bytes", [None, 4096], ids=["whole", "fed-in-slices"])
@pytest.mark.parametrize("maker, at_most", [(large_document, 0.3), (random_blob_twice, 0.55)],
                         ids=["records", "random-blob-twice"])
def test_the_stored_form_is_a_zlib_stream_whichever_compressor_wrote_it(
        db_path, monkeypatch, compressor, feed_bytes, maker, at_most):
    # Saves are compressed by ISA-L where it is installed, by zlib elsewhere:
    # either way what is stored is one zlib stream that the standard
    # library reads, so that every velk (and any other reader) opens it, and
    # it is as small as zlib would make it.
    import zlib

    from velk import storage

    if compressor == "zlib":
        monkeypatch.setattr(storage, "_deflate", zlib)
    if feed_bytes is not None:
        monkeypatch.setattr(storage, "_FEED_BYTES", feed_bytes)
    document = maker("trc_A")
    db.save_trace_in_sqlite(db_path, "trc_A", msgpack=document)
    with contextlib.closing(sqlite3.connect(db_path)) as connection:
        [(codec, stored)] = connection.execute("SELECT codec, document FROM trace_documents").fetchall()
    assert codec == "zlib"
    assert zlib.decompress(stored) == document
    assert len(stored) < at_most * len(document)
    assert db.load_trace_documents(db_path, "trc_A") == [document]


@pytest.mark.skipif(platform.machine() not in ("x86_64", "aarch64"), reason="isal has wheels for these machines")
def test_saves_are_compressed_by_isa_l_where_it_has_wheels():
    # The package depends on isal there: a save compressed by zlib instead
    # costs about four times the CPU.
    from velk import storage

    assert storage._deflate.__name__ == "isal.isal_zlib"


def test_document_that_compression_would_not_shrink_is_stored_as_it_is(db_path):
    document = os.urandom(5000)
    db.save_trace_in_sqlite(db_path, "trc_A", msgpack=document)
    [(codec, size, chunks, length)], _ = stored_rows(db_path)
    assert (codec, size, chunks, length) == ("none", 5000, 1, 5000)
    assert db.load_trace_documents(db_path, "trc_A") == [document]


@pytest.mark.parametrize("maker", [large_document, lambda trace_id: incompressible_document(trace_id, 20000)],
                         ids=["compressed", "stored-plain"])
def test_stored_form_larger_than_the_bound_is_cut_into_chunks(db_path, monkeypatch, maker):
    from velk import storage

    monkeypatch.setattr(storage, "MAX_CHUNK_BYTES", 1000)
    document = maker("trc_A")
    other = trace_document("trc_B")
    db.save_trace_in_sqlite(db_path, "trc_A", msgpack=document)
    db.save_trace_in_sqlite(db_path, "trc_B", msgpack=other)
    db.save_trace_in_sqlite(db_path, "trc_A", msgpack=document[::-1])
    rows, chunk_lengths = stored_rows(db_path)
    assert rows[0][2] > 2 and rows[2][2] > 2
    assert max(chunk_lengths + [row[3] for row in rows]) <= 1000
    assert db.load_trace_documents(db_path, "trc_A") == [document, document[::-1]]
    assert db.load_trace_documents(db_path, "trc_B") == [other]


@pytest.mark.skipif(not hasattr(sqlite3.Connection, "setlimit"), reason="Connection.setlimit is 3.11+")
def test_no_stored_value_reaches_sqlite_length_limit(db_path, monkeypatch):
    # SQLite refuses values longer than its length limit ("string or blob
    # too big"): lowered here so that a small document meets it.
    from velk import storage

    limit = 4096
    real_connect = sqlite3.connect

    def limited_connect(*args, **kwargs):
        connection = real_connect(*args, **kwargs)
        connection.setlimit(sqlite3.SQLITE_LIMIT_LENGTH, limit)
        return connection

    monkeypatch.setattr(sqlite3, "connect", limited_connect)
    monkeypatch.setattr(storage, "MAX_CHUNK_BYTES", limit - 100)
    document = incompressible_document("trc_A", 30000)
    db.save_trace_in_sqlite(db_path, "trc_A", msgpack=document)
    assert all(entry.database != db_path for entry in db.unsaved_traces())
    assert db.load_trace_documents(db_path, "trc_A") == [document]


@pytest.mark.parametrize(
    "damage, message",
    [
        ("UPDATE trace_documents SET codec = 'brotli'", "unknown codec"),
        ("UPDATE trace_documents SET document = substr(document, 1, 20)", "damaged compressed data"),
        ("UPDATE trace_documents SET size = size + 1", "were stored"),
        ("UPDATE trace_documents SET size = 10", "more than the 10 bytes"),
        ("UPDATE trace_documents SET chunks = 3", "of its 3 chunks are stored"),
        ("UPDATE trace_documents SET document = 'text'", "not as bytes"),
    ],
    ids=["unknown-codec", "truncated", "wrong-size", "bomb", "missing-chunks", "text"],
)
def test_damaged_stored_form_is_a_corrupt_trace(db_path, damage, message):
    db.save_trace_in_sqlite(db_path, "trc_A", msgpack=large_document("trc_A"))
    with contextlib.closing(sqlite3.connect(db_path)) as connection:
        connection.execute(damage)
        connection.commit()
    with pytest.raises(db.CorruptTrace, match=message):
        db.load_trace_documents(db_path, "trc_A")


def test_count_records_skips_whole_lists(monkeypatch):
    document = large_document("trc_A", calls=300)
    assert db.count_records(document) == ("test", 600)
    # Lists of records of every header size: fixarray, array 16, array 32.
    for count in (15, 16, 70000):
        packed = msgpack.packb({"frames": {1: [None] * count}, "frames_of_interest": [0] * count})
        assert db.count_records(packed) == (None, 2 * count)
    with pytest.raises(ValueError):
        db.count_records(msgpack.packb({"frames_of_interest": {"not": "a list"}}))


# ------------------------------------------------------ files of unsaved records



def blocked_path(tmp_path):
    """A database path whose directory cannot be made: a regular file is in the way."""
    (tmp_path / "blocker").write_text("a file, not a directory")
    return str(tmp_path / "blocker" / "sub" / "traces.sqlite3")


def test_unsaved_parts_of_a_trace_go_to_one_file_reported_once(tmp_path, temp_dir, capsys):
    from velk import fallback

    path = blocked_path(tmp_path)
    parts = [trace_document("trc_P", [interest_record("part", n=n)]) for n in range(3)]
    for part in parts:
        db.save_trace_in_sqlite(path, "trc_P", msgpack=part)
    err = capsys.readouterr().err
    [line] = err.splitlines()
    [entry] = [e for e in db.unsaved_traces() if e.database == path]
    assert os.path.dirname(entry.file) == str(temp_dir)
    assert "blocker" in entry.reason and "not a directory" in entry.reason
    assert line.startswith("velk: trace trc_P could not be saved in {} (".format(path))
    assert line.endswith("python -m velk import {}".format(entry.file))
    unsaved = fallback.read_unsaved(entry.file)
    assert (unsaved.trace_id, unsaved.database, unsaved.incomplete_tail) == ("trc_P", path, 0)
    from velk.storage import decode_stored

    assert [decode_stored(part.codec, [part.data], part.size) for part in unsaved.parts] == parts
    assert os.stat(entry.file).st_mode & 0o777 == 0o600


def test_import_loads_the_parts_in_order_once(tmp_path, temp_dir, capsys):
    path = blocked_path(tmp_path)
    parts = [large_document("trc_P", calls=50 + n) for n in range(3)]
    for part in parts:
        db.save_trace_in_sqlite(path, "trc_P", msgpack=part)
    [entry] = [e for e in db.unsaved_traces() if e.database == path]
    target = str(tmp_path / "later.sqlite3")
    db.save_trace_in_sqlite(target, "trc_other", msgpack=trace_document("trc_other"))
    first = db.import_unsaved(entry.file, target)
    second = db.import_unsaved(entry.file, target)
    assert (first.trace_id, first.added, first.already_there) == ("trc_P", 3, 0)
    assert (second.added, second.already_there) == (0, 3)
    assert db.load_trace_documents(target, "trc_P") == parts
    [summary] = [s for s in db.list_traces(target) if s.trace_id == "trc_P"]
    assert summary.record_count == sum(db.count_records(part)[1] for part in parts)


def test_parts_saved_and_parts_imported_are_read_in_the_order_they_were_saved(tmp_path, temp_dir, capsys):
    path = str(tmp_path / "traces.sqlite3")
    parts = [trace_document("trc_P", [interest_record("part", n=n)]) for n in range(4)]
    db.save_trace_in_sqlite(path, "trc_P", msgpack=parts[0])
    blocker = sqlite3.connect(path, isolation_level=None)
    blocker.execute("BEGIN IMMEDIATE")
    try:
        db.save_trace_in_sqlite(path, "trc_P", timeout=0, msgpack=parts[1])
        db.save_trace_in_sqlite(path, "trc_P", timeout=0, msgpack=parts[2])
    finally:
        blocker.close()
    db.save_trace_in_sqlite(path, "trc_P", msgpack=parts[3])
    [entry] = [e for e in db.unsaved_traces() if e.database == path]
    assert db.import_unsaved(entry.file, path).added == 2
    assert db.load_trace_documents(path, "trc_P") == parts


@pytest.mark.parametrize("cut", [1, 7, 100], ids=["one-byte", "inside-entry-header", "inside-part"])
def test_part_cut_short_is_left_out_and_the_next_append_replaces_it(tmp_path, temp_dir, capsys, cut):
    from velk import fallback

    path = blocked_path(tmp_path)
    first, second, third = (trace_document("trc_T", [interest_record("n", n=n)]) for n in range(3))
    db.save_trace_in_sqlite(path, "trc_T", msgpack=first)
    db.save_trace_in_sqlite(path, "trc_T", msgpack=second)
    [entry] = [e for e in db.unsaved_traces() if e.database == path]
    size = os.path.getsize(entry.file)
    with open(entry.file, "r+b") as handle:
        handle.truncate(size - cut)  # a crash in the middle of the second append
    unsaved = fallback.read_unsaved(entry.file)
    assert len(unsaved.parts) == 1 and unsaved.incomplete_tail > 0
    db.save_trace_in_sqlite(path, "trc_T", msgpack=third)
    target = str(tmp_path / "t.sqlite3")
    result = db.import_unsaved(entry.file, target)
    assert (result.added, result.incomplete_tail) == (2, 0)
    assert db.load_trace_documents(target, "trc_T") == [first, third]


@pytest.mark.parametrize(
    "content, error",
    [
        (b"", "NotAnUnsavedFile"),
        (b"SQLite format 3\x00" + b"\x00" * 100, "NotAnUnsavedFile"),
        (b"hello\n", "NotAnUnsavedFile"),
    ],
    ids=["empty", "sqlite", "text"],
)
def test_import_refuses_other_files(tmp_path, content, error):
    from velk import fallback

    path = tmp_path / "other.velk"
    path.write_bytes(content)
    with pytest.raises(getattr(fallback, error)):
        db.import_unsaved(str(path), str(tmp_path / "t.sqlite3"))
    assert not (tmp_path / "t.sqlite3").exists()


def test_import_refuses_a_part_that_does_not_match_its_checksum(tmp_path, temp_dir, capsys):
    from velk import fallback

    path = blocked_path(tmp_path)
    db.save_trace_in_sqlite(path, "trc_T", msgpack=large_document("trc_T"))
    [entry] = [e for e in db.unsaved_traces() if e.database == path]
    with open(entry.file, "r+b") as handle:
        handle.seek(-10, os.SEEK_END)
        byte = handle.read(1)
        handle.seek(-10, os.SEEK_END)
        handle.write(bytes([byte[0] ^ 0xFF]))
    with pytest.raises(fallback.DamagedUnsavedFile, match="checksum"):
        db.import_unsaved(entry.file, str(tmp_path / "t.sqlite3"))


def test_planted_link_in_the_temporary_directory_is_not_followed(tmp_path, temp_dir, capsys):
    from velk import fallback

    path = blocked_path(tmp_path)
    victim = tmp_path / "victim.txt"
    victim.write_text("precious\n")
    os.symlink(str(victim), str(temp_dir / fallback.file_name(path, "trc_L")))
    db.save_trace_in_sqlite(path, "trc_L", msgpack=trace_document("trc_L"))
    assert victim.read_text() == "precious\n"
    [entry] = [e for e in db.unsaved_traces() if e.database == path]
    assert not os.path.islink(entry.file)
    assert fallback.read_unsaved(entry.file).trace_id == "trc_L"


def test_save_raises_the_database_error_when_no_file_can_be_written_either(tmp_path, monkeypatch, capsys):
    import tempfile

    path = blocked_path(tmp_path)
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "blocker" / "temp"))
    with pytest.raises(db.DatabaseUnwritable, match="not a directory"):
        db.save_trace_in_sqlite(path, "trc_X", msgpack=trace_document("trc_X"))
    assert capsys.readouterr().err == ""
    assert all(entry.trace_id != "trc_X" for entry in db.unsaved_traces())


# ------------------------------------------------------ summaries


def records_of_a_test(name, outcome, exception=None, extra=(), calls=2):
    """Records of a test: its start, some calls, ``extra``, its end."""
    records = [interest_record("start_test", "pytest", test_name=name, trace_source=name)]
    for number in range(calls):
        call = frame_id()
        records.append(frame_record("call", "t.work", call, locals={"n": number}))
        records.append(frame_record("return", "t.work", call, arg=number))
    records.extend(extra)
    end = interest_record("end_test", "pytest", test_name=name, outcome=outcome)
    if exception is not None:
        end["exception"] = {"type": exception, "message": "boom"}
    return records + [end]


CUT = interest_record("trace_cut", calls_left_out=5000, records_left_out=10000, reason="records", limit=100000)


def test_a_trace_is_summarized_as_its_documents_are_saved(db_path):
    name = "tests/t.py::test_big"
    first = trace_document("trc_T", records_of_a_test(name, "passed")[:3], source=name)
    # The end of a test is what its last document says; a cut trace holds
    # its cut record before the end.
    second = trace_document("trc_T", records_of_a_test(name, "failed", "shop.OutOfStock", extra=[CUT])[3:], source=name)
    db.save_trace_in_sqlite(db_path, "trc_T", msgpack=first)
    db.save_trace_in_sqlite(db_path, "trc_T", msgpack=second)
    [summary] = db.list_traces(db_path)
    with contextlib.closing(sqlite3.connect(db_path)) as connection:
        (stored,) = connection.execute("SELECT sum(length(document)) FROM trace_documents").fetchone()
    assert summary == db.TraceSummary(
        "trc_T", summary.created_at, name, db.count_records(first)[1] + db.count_records(second)[1],
        documents=2, size=len(first) + len(second), stored_size=stored,
        outcome="failed", exception_type="shop.OutOfStock", cut=True)


@pytest.mark.parametrize(
    "records, outcome, exception_type, cut",
    [
        ([frame_record("call", "app.main", "frm_1")], None, None, False),
        (records_of_a_test("t::a", "passed"), "passed", None, False),
        (records_of_a_test("t::a", "xfailed", "ValueError"), "xfailed", "ValueError", False),
        (records_of_a_test("t::a", "failed", extra=[CUT]), "failed", None, True),
        # The text of a record type in a value is not a record of that type.
        ([frame_record("call", "app.f", "frm_1", locals={"type": "end_test", "note": "trace_cut"})], None, None, False),
        ([interest_record("end_test", "pytest", outcome=["not", "text"])], None, None, False),
        ([CUT], None, None, True),
    ],
    ids=["not-a-test", "passed", "xfailed", "cut", "names-in-values", "outcome-not-text", "cut-only"],
)
def test_summary_of_one_document(db_path, records, outcome, exception_type, cut):
    db.save_trace_in_sqlite(db_path, "trc_S", msgpack=trace_document("trc_S", records))
    [summary] = db.list_traces(db_path)
    assert (summary.outcome, summary.exception_type, summary.cut) == (outcome, exception_type, cut)


def test_listing_reads_no_document(db_path):
    db.save_trace_in_sqlite(db_path, "trc_F", msgpack=trace_document("trc_F", records_of_a_test("t::f", "failed", "KeyError")))
    with contextlib.closing(sqlite3.connect(db_path)) as connection:
        connection.execute("UPDATE trace_documents SET document = x'00', codec = 'zlib'")
        connection.commit()
    with pytest.raises(db.CorruptTrace):
        db.load_trace(db_path, "trc_F")
    [summary] = db.list_traces(db_path)
    assert (summary.outcome, summary.exception_type) == ("failed", "KeyError")


@pytest.fixture
def listed(db_path):
    """Traces whose first saves are an hour apart, oldest first."""
    traces = [
        ("trc_1", "run app.py", None),
        ("trc_2", "tests/t.py::test_pass", "passed"),
        ("trc_3", "tests/t.py::test_fail", "failed"),
        ("trc_4", "run 100%_done.py", None),
        ("trc_5", "tests/u.py::test_fail_too", "failed"),
    ]
    for trace_id, source, outcome in traces:
        records = records_of_a_test(source, outcome) if outcome else [frame_record("call", "app.main", "frm_1")]
        db.save_trace_in_sqlite(db_path, trace_id, msgpack=trace_document(trace_id, records, source=source))
    with contextlib.closing(sqlite3.connect(db_path)) as connection:
        for hour, (trace_id, _, _) in enumerate(traces):
            connection.execute("UPDATE traces SET created_at = ? WHERE trace_id = ?", (1.7e9 + hour * 3600, trace_id))
        connection.commit()
    return db_path


@pytest.mark.parametrize(
    "selection, expected",
    [
        (dict(), ["trc_1", "trc_2", "trc_3", "trc_4", "trc_5"]),
        (dict(outcome="failed"), ["trc_3", "trc_5"]),
        (dict(outcome="skipped"), []),
        (dict(match="t.py::test_"), ["trc_2", "trc_3"]),
        (dict(match="trc_4"), ["trc_4"]),
        # The text is matched as it is: "%" and "_" are no wildcards.
        (dict(match="%_"), ["trc_4"]),
        (dict(since=1.7e9 + 2 * 3600), ["trc_3", "trc_4", "trc_5"]),
        (dict(before=1.7e9 + 2 * 3600), ["trc_1", "trc_2"]),
        (dict(limit=2), ["trc_4", "trc_5"]),
        (dict(outcome="failed", limit=1), ["trc_5"]),
        (dict(match="test_fail", since=1.7e9 + 3 * 3600), ["trc_5"]),
    ],
    ids=["all", "outcome", "no-match", "match-source", "match-id", "wildcards", "since", "before", "limit",
         "outcome-limit", "match-since"],
)
def test_listing_filters(listed, selection, expected):
    assert [summary.trace_id for summary in db.list_traces(listed, db.TraceFilter(**selection))] == expected


# ------------------------------------------------------ schema version 1

SCHEMA1_FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "schema1.sqlite3")


@pytest.fixture
def schema1_db(tmp_path):
    """A copy of a database written by velk of schema version 1 (no summary
    columns): a run in two parts, a failed, a passed and a cut test, an
    undecodable document and a test whose stored form is cut into chunks."""
    import shutil

    path = str(tmp_path / "v1.sqlite3")
    shutil.copyfile(SCHEMA1_FIXTURE, path)
    return path


V1_SUMMARIES = {
    "trc_V1_RUN": ("run app.py", 2, None, None, False),
    "trc_V1_FAIL": ("tests/t.py::test_fail", 1, "failed", "shop.OutOfStock", False),
    "trc_V1_PASS": ("tests/t.py::test_pass", 1, "passed", None, False),
    "trc_V1_CUT": ("tests/t.py::test_big", 2, "passed", None, True),
    "trc_V1_BAD": (None, 1, None, None, False),
    "trc_V1_CHUNKED": ("tests/t.py::test_chunked", 1, "xfailed", None, False),
}


def test_database_of_schema_1_is_listed_without_being_written(schema1_db):
    with open(schema1_db, "rb") as handle:
        before = handle.read()
    outcomes = {s.trace_id: s.outcome for s in db.list_traces(schema1_db)}
    assert outcomes == {trace_id: summary[2] for trace_id, summary in V1_SUMMARIES.items()}
    assert [s.trace_id for s in db.list_traces(schema1_db, db.TraceFilter(outcome="failed"))] == ["trc_V1_FAIL"]
    with open(schema1_db, "rb") as handle:
        assert handle.read() == before
    assert pragma(schema1_db, "user_version") == 1


def test_database_of_schema_1_gets_the_summaries_of_its_traces_by_a_write(schema1_db):
    documents = {trace_id: db.load_trace_documents(schema1_db, trace_id) for trace_id in V1_SUMMARIES}
    db.check_database(schema1_db)
    assert pragma(schema1_db, "user_version") == db.SCHEMA_VERSION
    summaries = {s.trace_id: s for s in db.list_traces(schema1_db)}
    found = {trace_id: (s.source, s.documents, s.outcome, s.exception_type, s.cut) for trace_id, s in summaries.items()}
    assert found == V1_SUMMARIES
    with contextlib.closing(sqlite3.connect(schema1_db)) as connection:
        stored = dict(connection.execute(
            "SELECT d.trace_id, sum(length(d.document)) + COALESCE((SELECT sum(length(c.data))"
            " FROM document_chunks AS c WHERE c.trace_id = d.trace_id), 0) FROM trace_documents AS d"
            " GROUP BY d.trace_id"))
        assert connection.execute("PRAGMA integrity_check").fetchone()[0] == "ok"
    for trace_id, summary in summaries.items():
        assert summary.size == sum(len(document) for document in documents[trace_id])
        assert summary.stored_size == stored[trace_id]
        assert db.load_trace_documents(schema1_db, trace_id) == documents[trace_id]
