"""The behaviours both stores share, each run against SQLite and against a
real PostgreSQL server: parts, summaries and filters, hostile trace ids,
unknown traces, large documents in chunks, and importing a file of unsaved
records twice."""

from __future__ import annotations

import os
import time

import pytest

from companion_support import frame_id, frame_record, interest_record, trace_document
from postgres_support import fresh_database, query  # noqa: F401 (fixture)
from storage_support import SUITE, in_tmp, large_document, records_of_a_test, save_suite, unsaved_for  # noqa: F401 (fixture)
from velk import db


def store_rows(url, sql, params=()):
    return query(url, sql, params)


@pytest.fixture(params=["sqlite", "postgres"])
def location(request, tmp_path):
    """The same behaviour, once per store."""
    if request.param == "sqlite":
        return str(tmp_path / "nested" / "traces.sqlite3")
    return request.getfixturevalue("fresh_database")


def test_parts_are_kept_in_order_and_summed(location):
    first = trace_document("trc_A", [interest_record("start"), interest_record("end")], source="first")
    second = trace_document("trc_A", [frame_record("call", "later", frame_id())], source="second")
    before = time.time()
    db.save_trace_in_sqlite(location, "trc_A", msgpack=first)
    db.save_trace_in_sqlite(location, "trc_B", msgpack=trace_document("trc_B"))
    db.save_trace_in_sqlite(location, "trc_A", msgpack=b"junk")
    db.save_trace_in_sqlite(location, "trc_A", msgpack=second)
    assert db.load_trace_documents(location, "trc_A") == [first, b"junk", second]
    summaries = db.list_traces(location)
    assert [s.trace_id for s in summaries] == ["trc_A", "trc_B"]
    assert (summaries[0].source, summaries[0].record_count) == ("first", 3)
    assert before <= summaries[0].created_at <= summaries[1].created_at <= time.time()
    assert unsaved_for(location) == []


def test_summaries_and_filters_are_the_same_in_both_stores(location):
    documents = save_suite(location)
    summaries = db.list_traces(location)
    assert [(s.trace_id, s.source, s.documents, s.outcome, s.exception_type, s.cut) for s in summaries] == [
        (trace_id, source, len(documents[trace_id]), outcome, exception, cut)
        for trace_id, source, outcome, exception, cut in SUITE]
    for summary in summaries:
        assert summary.size == sum(len(document) for document in documents[summary.trace_id])
        assert summary.record_count == sum(db.count_records(d)[1] for d in documents[summary.trace_id])
        assert 0 < summary.stored_size <= summary.size + 64
    for selection, expected in [
        (db.TraceFilter(outcome="failed"), ["trc_fail"]),
        (db.TraceFilter(match="%"), ["trc_100%"]),
        (db.TraceFilter(match="tests/"), ["trc_pass", "trc_fail", "trc_100%"]),
        (db.TraceFilter(limit=2), ["trc_fail", "trc_100%"]),
        (db.TraceFilter(since=summaries[2].created_at), ["trc_fail", "trc_100%"]),
    ]:
        assert [s.trace_id for s in db.list_traces(location, selection)] == expected, selection


@pytest.mark.parametrize(
    "trace_id",
    ["trc_'; DROP TABLE traces; --", 'trc_" OR 1=1 --', "trc_%_wild_%", "trc_ünïcødé", "", "trc_\\x00"],
    ids=["quote-drop", "double-quote", "wildcards", "unicode", "empty", "backslash"],
)
def test_hostile_trace_ids_are_stored_verbatim(location, trace_id):
    db.save_trace_in_sqlite(location, "trc_other", msgpack=trace_document("trc_other"))
    db.save_trace_in_sqlite(location, trace_id, msgpack=trace_document(trace_id))
    assert sorted(s.trace_id for s in db.list_traces(location)) == sorted(["trc_other", trace_id])
    assert db.load_trace(location, trace_id)[0]["trace_id"] == trace_id
    with pytest.raises(db.UnknownTrace):
        db.load_trace(location, trace_id + "x")


def test_unknown_and_undecodable_traces_raise_as_for_sqlite(location):
    db.save_trace_in_sqlite(location, "trc_X", msgpack=b"\xc1")
    with pytest.raises(db.UnknownTrace):
        db.load_trace(location, "trc_missing")
    with pytest.raises(db.UnknownTrace):
        db.load_trace(location, "trc_\udcff")  # not UTF-8: no store holds it
    with pytest.raises(db.CorruptTrace, match="document 1 of trace trc_X"):
        db.load_trace(location, "trc_X")


@pytest.mark.parametrize("chunk_bytes", [None, 1000], ids=["one-chunk", "many-chunks"])
def test_large_documents_are_compressed_cut_and_read_back(location, monkeypatch, chunk_bytes):
    from velk import storage

    if chunk_bytes is not None:
        monkeypatch.setattr(storage, "MAX_CHUNK_BYTES", chunk_bytes)
    compressible = large_document("trc_A")
    random = trace_document("trc_A", [interest_record("blob", data=os.urandom(20000))])
    db.save_trace_in_sqlite(location, "trc_A", msgpack=compressible)
    db.save_trace_in_sqlite(location, "trc_A", msgpack=random)
    assert db.load_trace_documents(location, "trc_A") == [compressible, random]
    if db.is_server_url(location):
        rows = store_rows(location, "SELECT codec, size, chunks, length(document) FROM velk.trace_documents ORDER BY seq")
        assert [row[0] for row in rows] == ["zlib", "none"]
        assert rows[0][3] < 0.3 * len(compressible)
        if chunk_bytes is not None:
            assert all(row[2] > 2 for row in rows)
            [(longest,)] = store_rows(location, "SELECT max(length(data)) FROM velk.document_chunks")
            assert longest <= chunk_bytes


@pytest.mark.parametrize("row_by_row", [False, True], ids=["multi-row", "row-by-row"])
def test_documents_saved_together_add_up_as_if_saved_one_by_one(location, monkeypatch, row_by_row):
    # The writer thread commits the documents queued together at once: the
    # same trace may come twice, after a part saved earlier, beside a new
    # trace and a document cut into chunks.
    from velk import sqlite_store, storage

    if row_by_row:
        if db.is_server_url(location):
            pytest.skip("PostgreSQL stores a batch in one way only")
        # An SQLite too old for multi-row upserts.
        monkeypatch.setattr(sqlite_store, "_UPSERT", False)
    monkeypatch.setattr(storage, "MAX_CHUNK_BYTES", 1000)
    name = "tests/t.py::test_fail"
    test_records = records_of_a_test(name, "failed", "shop.OutOfStock", cut=True)
    earlier = trace_document("trc_A", test_records[:2], source=name)
    db.save_trace_in_sqlite(location, "trc_A", msgpack=earlier)
    batch = [
        ("trc_A", trace_document("trc_A", test_records[2:], source=name)),
        ("trc_B", trace_document("trc_B", records_of_a_test("tests/t.py::test_pass", "passed"), source="t::b")),
        ("trc_A", trace_document("trc_A", [frame_record("call", "a.late", "frm_9")], source="other")),
        ("trc_C", large_document("trc_C")),
    ]
    store = db.open_store(location)
    now = time.time()
    try:
        store.save_many(
            [(trace_id, storage.encode_document(document), now + number, db.summarize(document))
             for number, (trace_id, document) in enumerate(batch)])
    finally:
        store.close()
    documents = {"trc_A": [earlier, batch[0][1], batch[2][1]], "trc_B": [batch[1][1]], "trc_C": [batch[3][1]]}
    summaries = {summary.trace_id: summary for summary in db.list_traces(location)}
    assert sorted(summaries) == sorted(documents)
    for trace_id, expected in documents.items():
        assert db.load_trace_documents(location, trace_id) == expected
        summary = summaries[trace_id]
        assert (summary.documents, summary.size, summary.record_count) == (
            len(expected), sum(map(len, expected)), sum(db.count_records(document)[1] for document in expected))
    assert summaries["trc_A"].created_at <= now < summaries["trc_B"].created_at  # a trace's first save
    assert [(summaries[t].source, summaries[t].outcome, summaries[t].exception_type, summaries[t].cut)
            for t in ("trc_A", "trc_B", "trc_C")] == [
        (name, "failed", "shop.OutOfStock", True), ("t::b", "passed", None, False),
        (db.summarize(batch[3][1]).source, None, None, False)]


def test_importing_a_file_twice_adds_nothing(location, in_tmp, capsys):
    # A file of unsaved records made the way a failing save makes it.
    broken = str(in_tmp / "file-in-the-way")
    with open(broken, "w"):
        pass
    meant_for = os.path.join(broken, "db.sqlite3")
    parts = [trace_document("trc_A", [interest_record("part", n=n)]) for n in range(3)]
    for part in parts:
        db.save_trace_in_sqlite(meant_for, "trc_A", msgpack=part)
    [entry] = unsaved_for(meant_for)
    first = db.import_unsaved(entry.file, location)
    again = db.import_unsaved(entry.file, location)
    assert (first.added, first.already_there, again.added, again.already_there) == (3, 0, 0, 3)
    assert db.load_trace_documents(location, "trc_A") == parts

