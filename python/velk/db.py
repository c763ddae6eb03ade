"""SQLite storage of velk traces.

A trace is saved as one or more trace documents (the MessagePack bytes that
the native core builds): the profiler may save under one trace id more than
once, and every save is kept, in order. The database holds two tables:

``traces``
    one row per trace id: ``trace_id`` (primary key), ``created_at`` (time
    of the first save, seconds since the epoch), ``source`` (the source
    label of the first document that has one) and ``record_count`` (the
    records of all its documents; NULL while no document could be read).
``trace_documents``
    one row per save: ``trace_id``, ``seq`` (1, 2, ... per trace),
    ``created_at``, ``source``, ``record_count`` (NULL when the document
    could not be decoded) and ``document`` (the bytes as given).

The database is marked with SQLite's ``application_id`` so that a file that
belongs to something else is recognised and left alone
(``NotAVelkDatabase``). Outside input (trace ids, paths, documents) only
ever reaches SQL as parameters.
"""

from __future__ import annotations

import os
import sqlite3
import time
from contextlib import closing
from typing import Any, Dict, List, NamedTuple, Optional, Tuple, Union

import msgpack as _msgpack

__all__ = [
    "DEFAULT_DB_PATH",
    "APPLICATION_ID",
    "VelkDatabaseError",
    "NotAVelkDatabase",
    "UnknownTrace",
    "CorruptTrace",
    "TraceSummary",
    "default_db_path",
    "save_trace_in_sqlite",
    "is_velk_database",
    "can_save_to",
    "list_traces",
    "load_trace",
    "load_trace_documents",
    "decode_document",
    "count_records",
]

PathLike = Union[str, "os.PathLike[str]"]

DEFAULT_DB_PATH = os.path.join(".velk", "db.sqlite3")

# "VELK" in ASCII; SQLite keeps it in the database header.
APPLICATION_ID = 0x56454C4B

_SCHEMA = (
    """
    CREATE TABLE IF NOT EXISTS traces (
        trace_id TEXT PRIMARY KEY,
        created_at REAL NOT NULL,
        source TEXT,
        record_count INTEGER
    )
    """,
    """
    CREATE TABLE IF NOT EXISTS trace_documents (
        trace_id TEXT NOT NULL REFERENCES traces (trace_id),
        seq INTEGER NOT NULL,
        created_at REAL NOT NULL,
        source TEXT,
        record_count INTEGER,
        document BLOB NOT NULL,
        PRIMARY KEY (trace_id, seq)
    )
    """,
)

_EXPECTED_COLUMNS = {
    "traces": {"trace_id", "created_at", "source", "record_count"},
    "trace_documents": {"trace_id", "seq", "created_at", "source", "record_count", "document"},
}


class VelkDatabaseError(Exception):
    """Base class of the errors of the trace database."""


class NotAVelkDatabase(VelkDatabaseError):
    """The path is missing, or holds a file that is not a velk database."""


class UnknownTrace(VelkDatabaseError, LookupError):
    """No trace with the given id is stored."""


class CorruptTrace(VelkDatabaseError):
    """A stored document cannot be decoded as MessagePack."""


class TraceSummary(NamedTuple):
    trace_id: str
    created_at: float
    source: Optional[str]
    record_count: Optional[int]


def default_db_path() -> str:
    """``DEFAULT_DB_PATH`` below the current directory, as an absolute path."""
    return os.path.join(os.getcwd(), DEFAULT_DB_PATH)


def decode_document(document: bytes) -> Any:
    """Decode one trace document (thread ids are integer map keys)."""
    return _msgpack.unpackb(
        document, raw=False, strict_map_key=False, unicode_errors="backslashreplace"
    )


def count_records(document: bytes) -> Tuple[Optional[str], int]:
    """The source label and the number of records of a trace document.

    Walks the document without building the records. Raises ValueError (or
    a msgpack error, which derives from it) when it is not a trace document.
    """
    unpacker = _msgpack.Unpacker(
        raw=False, strict_map_key=False, unicode_errors="backslashreplace", max_buffer_size=0
    )
    unpacker.feed(document)
    source: Optional[str] = None
    records = 0
    for _ in range(unpacker.read_map_header()):
        key = unpacker.unpack()
        if key == "frames_of_interest":
            count = unpacker.read_array_header()
            for _ in range(count):
                unpacker.skip()
            records += count
        elif key == "frames":
            for _ in range(unpacker.read_map_header()):
                unpacker.skip()
                count = unpacker.read_array_header()
                for _ in range(count):
                    unpacker.skip()
                records += count
        elif key == "meta":
            meta = unpacker.unpack()
            if isinstance(meta, dict) and isinstance(meta.get("source"), str):
                source = meta["source"]
        else:
            unpacker.skip()
    try:
        unpacker.skip()
    except _msgpack.OutOfData:
        return source, records
    raise ValueError("trailing data after the trace document")


def _connect(path: str, timeout: float, read_only: bool) -> sqlite3.Connection:
    if read_only:
        if not os.path.isfile(path):
            raise NotAVelkDatabase("no velk database at {}".format(path))
        # A read must never create the file it was asked to read.
        uri = "file:{}?mode=ro".format(_uri_path(path))
        connection = sqlite3.connect(uri, timeout=timeout, uri=True)
    else:
        connection = sqlite3.connect(path, timeout=timeout)
    connection.isolation_level = None  # transactions are explicit below
    return connection


def _uri_path(path: str) -> str:
    from urllib.parse import quote

    return quote(os.path.abspath(path).replace(os.sep, "/"), safe="/:")


def _schema_state(connection: sqlite3.Connection) -> str:
    """"ours", "empty" (no tables at all) or "foreign"."""
    application_id = connection.execute("PRAGMA application_id").fetchone()[0]
    tables = {
        row[0]
        for row in connection.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"
        )
    }
    if not tables and application_id in (0, APPLICATION_ID):
        return "empty"
    if application_id != APPLICATION_ID:
        return "foreign"
    for table, columns in _EXPECTED_COLUMNS.items():
        if table not in tables:
            return "foreign"
        found = {row[1] for row in connection.execute("SELECT * FROM pragma_table_info(?)", (table,))}
        if not columns <= found:
            return "foreign"
    return "ours"


def _check_ours(connection: sqlite3.Connection, path: str, allow_empty: bool) -> str:
    try:
        state = _schema_state(connection)
    except sqlite3.DatabaseError as error:
        raise NotAVelkDatabase("{} is not a velk database ({})".format(path, error)) from error
    if state == "foreign" or (state == "empty" and not allow_empty):
        raise NotAVelkDatabase("{} is not a velk database".format(path))
    return state


def is_velk_database(path: PathLike) -> bool:
    """True when ``path`` is an SQLite database made by velk."""
    path = os.fspath(path)
    try:
        with closing(_connect(path, 5, read_only=True)) as connection:
            _check_ours(connection, path, allow_empty=False)
    except (VelkDatabaseError, sqlite3.Error):
        return False
    return True


def can_save_to(path: PathLike) -> bool:
    """True when a trace can be saved at ``path``: nothing is there yet, an
    empty file or database, or a velk database."""
    path = os.fspath(path)
    if not os.path.exists(path):
        return True
    if os.path.isfile(path) and os.path.getsize(path) == 0:
        return True
    try:
        with closing(_connect(path, 5, read_only=True)) as connection:
            _check_ours(connection, path, allow_empty=True)
    except (VelkDatabaseError, sqlite3.Error):
        return False
    return True


def _document_summary(document: bytes) -> Tuple[Optional[str], Optional[int]]:
    try:
        return count_records(document)
    except Exception:
        return None, None


def save_trace_in_sqlite(
    db_path: PathLike, trace_id: str, timeout: float = 60, msgpack: bytes = b""
) -> None:
    """Store one trace document under ``trace_id`` in the database ``db_path``.

    Creates the parent directory and the tables when missing. ``timeout`` is
    how long (seconds) to wait for another writer's lock. A document that
    cannot be decoded is stored anyway, with no source or record count.
    Raises ``NotAVelkDatabase`` when ``db_path`` holds something else.
    """
    path = os.fspath(db_path)
    if not isinstance(trace_id, str):
        raise TypeError("trace_id must be a str, not {}".format(type(trace_id).__name__))
    if not isinstance(msgpack, (bytes, bytearray, memoryview)):
        raise TypeError("msgpack must be bytes, not {}".format(type(msgpack).__name__))
    document = bytes(msgpack)
    source, record_count = _document_summary(document)
    parent = os.path.dirname(os.path.abspath(path))
    os.makedirs(parent, exist_ok=True)
    now = time.time()
    with closing(_connect(path, timeout, read_only=False)) as connection:
        # IMMEDIATE takes the write lock before the schema check and the
        # sequence number are read, so concurrent savers cannot interleave.
        try:
            connection.execute("BEGIN IMMEDIATE")
        except sqlite3.DatabaseError as error:
            if isinstance(error, sqlite3.OperationalError) and "locked" in str(error):
                raise
            raise NotAVelkDatabase("{} is not a velk database ({})".format(path, error)) from error
        try:
            if _check_ours(connection, path, allow_empty=True) == "empty":
                connection.execute("PRAGMA application_id = {:d}".format(APPLICATION_ID))
                for statement in _SCHEMA:
                    connection.execute(statement)
            connection.execute(
                "INSERT OR IGNORE INTO traces (trace_id, created_at, source, record_count)"
                " VALUES (?, ?, NULL, NULL)",
                (trace_id, now),
            )
            connection.execute(
                "UPDATE traces SET source = COALESCE(source, ?),"
                " record_count = CASE WHEN ? IS NULL THEN record_count"
                " ELSE COALESCE(record_count, 0) + ? END"
                " WHERE trace_id = ?",
                (source, record_count, record_count, trace_id),
            )
            seq = connection.execute(
                "SELECT COALESCE(MAX(seq), 0) + 1 FROM trace_documents WHERE trace_id = ?",
                (trace_id,),
            ).fetchone()[0]
            connection.execute(
                "INSERT INTO trace_documents"
                " (trace_id, seq, created_at, source, record_count, document)"
                " VALUES (?, ?, ?, ?, ?, ?)",
                (trace_id, seq, now, source, record_count, sqlite3.Binary(document)),
            )
            connection.execute("COMMIT")
        except BaseException:
            try:
                connection.execute("ROLLBACK")
            except sqlite3.Error:
                pass  # the failure that brought us here is the one to report
            raise


def _rows(path: str, query: str, parameters: Tuple[Any, ...] = ()) -> List[Tuple[Any, ...]]:
    with closing(_connect(path, 60, read_only=True)) as connection:
        _check_ours(connection, path, allow_empty=False)
        try:
            rows = connection.execute(query, parameters).fetchall()
        except sqlite3.DatabaseError as error:
            raise NotAVelkDatabase("{} cannot be read ({})".format(path, error)) from error
    return rows


def list_traces(db_path: PathLike) -> List[TraceSummary]:
    """Every stored trace, oldest first."""
    path = os.fspath(db_path)
    rows = _rows(
        path,
        "SELECT trace_id, created_at, source, record_count FROM traces"
        " ORDER BY created_at, rowid",
    )
    return [TraceSummary(*row) for row in rows]


def load_trace_documents(db_path: PathLike, trace_id: str) -> List[bytes]:
    """The stored documents of ``trace_id`` as bytes, in the order saved."""
    path = os.fspath(db_path)
    documents = [
        bytes(row[0])
        for row in _rows(
            path,
            "SELECT document FROM trace_documents WHERE trace_id = ? ORDER BY seq",
            (trace_id,),
        )
    ]
    if not documents:
        raise UnknownTrace("unknown trace: {}".format(trace_id))
    return documents


def load_trace(db_path: PathLike, trace_id: str) -> List[Dict[str, Any]]:
    """The decoded documents of ``trace_id``, in the order saved."""
    decoded = []
    for seq, document in enumerate(load_trace_documents(db_path, trace_id), start=1):
        try:
            decoded.append(decode_document(document))
        except Exception as error:
            raise CorruptTrace(
                "document {} of trace {} cannot be decoded ({})".format(seq, trace_id, error)
            ) from error
    return decoded
