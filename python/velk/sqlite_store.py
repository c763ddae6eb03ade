"""The SQLite trace store: every SQL statement and connection detail of velk.

The database holds three tables:

``traces``
    one row per trace id: ``trace_id`` (primary key), ``created_at`` (time
    of the first save, seconds since the epoch), ``source`` (the source
    label of the first document that has one) and ``record_count`` (the
    records of all its documents; NULL while no document could be read).
``trace_documents``
    one row per saved document (a trace saved in several parts has several):
    ``trace_id``, ``seq`` (1, 2, ... per trace), ``created_at`` (when the
    save was asked for; documents are read back in that order), ``source``,
    ``record_count`` (NULL when the document could not be decoded),
    ``document`` (the first chunk of the stored form), ``codec`` ("zlib" or
    "none"), ``size`` (bytes of the plain document), ``chunks`` (how many
    chunks the stored form has) and ``digest`` (SHA-256 of the plain
    document, set for documents loaded by ``velk import``, so that loading a
    file twice adds nothing).
``document_chunks``
    the second and further chunks of a stored form, when it is larger than
    ``MAX_CHUNK_BYTES``: ``trace_id``, ``seq``, ``chunk`` (1, 2, ...), ``data``.

The file is marked with SQLite's ``application_id`` so that a file that
belongs to something else is recognised and left alone, and with
``user_version`` = the schema version. Version 0 (velk before compression:
no codec, size, chunks, digest, no ``document_chunks``) is migrated in
place by the first write; it stays readable without a write. Outside input
(trace ids, paths, documents) only ever reaches SQL as parameters.
"""

from __future__ import annotations

import math
import os
import sqlite3
from contextlib import closing
from typing import Any, Dict, List, Optional, Set, Tuple
from urllib.parse import quote

from .storage import (
    SCHEMA_VERSION,
    CorruptTrace,
    DatabaseLocked,
    DatabaseUnwritable,
    NewerDatabase,
    NotAVelkDatabase,
    StoredDocument,
    TraceSummary,
    UnknownTrace,
    decode_stored,
    shown,
)

__all__ = ["APPLICATION_ID", "SQLiteStore"]

# "VELK" in ASCII; SQLite keeps it in the database header.
APPLICATION_ID = 0x56454C4B

_TABLES_V0 = (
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

# Version 0 -> 1: compressed documents, cut into chunks; import digests.
_MIGRATION_V1 = (
    "ALTER TABLE trace_documents ADD COLUMN codec TEXT NOT NULL DEFAULT 'none'",
    "ALTER TABLE trace_documents ADD COLUMN size INTEGER",
    "ALTER TABLE trace_documents ADD COLUMN chunks INTEGER NOT NULL DEFAULT 1",
    "ALTER TABLE trace_documents ADD COLUMN digest TEXT",
    # Without rowid, and no index on the digest (it is looked up among the
    # rows of one trace only): every connection parses the schema, and every
    # save opens one, so each schema object costs every save a little.
    """
    CREATE TABLE IF NOT EXISTS document_chunks (
        trace_id TEXT NOT NULL,
        seq INTEGER NOT NULL,
        chunk INTEGER NOT NULL,
        data BLOB NOT NULL,
        PRIMARY KEY (trace_id, seq, chunk)
    ) WITHOUT ROWID
    """,
)

_COLUMNS = {
    0: {
        "traces": {"trace_id", "created_at", "source", "record_count"},
        "trace_documents": {"trace_id", "seq", "created_at", "source", "record_count", "document"},
    },
    1: {
        "traces": {"trace_id", "created_at", "source", "record_count"},
        "trace_documents": {
            "trace_id",
            "seq",
            "created_at",
            "source",
            "record_count",
            "document",
            "codec",
            "size",
            "chunks",
            "digest",
        },
        "document_chunks": {"trace_id", "seq", "chunk", "data"},
    },
}


# (inode, path, application_id, user_version, schema cookie) of databases
# found to be velk's; see SQLiteStore._state.
_known_ours: Set[Tuple[Any, ...]] = set()


def _text(data: bytes) -> str:
    # A file written by someone else may hold text that is not UTF-8.
    return data.decode("utf-8", "backslashreplace")


def _uri(path: str) -> str:
    # Percent-encoded bytes, so that a path that is not UTF-8 reaches SQLite intact.
    return "file:{}?mode=ro".format(quote(os.fsencode(os.path.abspath(path)), safe=b"/"))


def _finite_number(value: Any) -> Optional[float]:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    try:
        number = float(value)
    except OverflowError:
        return None
    return number if math.isfinite(number) else None


def _count(value: Any) -> Optional[int]:
    if isinstance(value, int) and not isinstance(value, bool) and value >= 0:
        return value
    return None


def _writable_directory(directory: str) -> bool:
    # SQLite creates its journal next to the database: the directory must
    # take new files, not only the database file its writes.
    try:
        return os.access(directory, os.W_OK | os.X_OK, effective_ids=os.access in os.supports_effective_ids)
    except (OSError, ValueError):
        return False


def _file_in_the_way(directory: str) -> Optional[str]:
    """The nearest existing component of ``directory`` when it is not a directory."""
    current = directory
    while True:
        if os.path.lexists(current):
            return None if os.path.isdir(current) else current
        parent = os.path.dirname(current)
        if parent == current:
            return None
        current = parent


def _trace_id_text(value: Any) -> str:
    if isinstance(value, str):
        return value
    if isinstance(value, bytes):
        return _text(value)
    return str(value)


class SQLiteStore:
    """The traces in the SQLite file ``path``; ``timeout`` is how many seconds
    to wait for another process's lock."""

    def __init__(self, path: str, timeout: float = 60) -> None:
        self.path = path
        self.timeout = timeout

    def __repr__(self) -> str:
        return "SQLiteStore({!r})".format(self.path)

    @property
    def location(self) -> str:
        return self.path

    # ------------------------------------------------------------ connections

    def _connect_read(self) -> sqlite3.Connection:
        if not os.path.isfile(self.path):
            raise NotAVelkDatabase("no velk database at {}".format(shown(self.path)))
        # A read must never create the file it was asked to read.
        try:
            connection = sqlite3.connect(_uri(self.path), timeout=self.timeout, uri=True)
        except sqlite3.Error as error:
            raise NotAVelkDatabase("{} cannot be opened ({})".format(shown(self.path), error)) from error
        connection.isolation_level = None
        connection.text_factory = _text
        return connection

    def _connect_write(self) -> sqlite3.Connection:
        parent = os.path.dirname(os.path.abspath(self.path))
        try:
            os.makedirs(parent, exist_ok=True)
        except OSError as error:
            blocker = _file_in_the_way(parent)
            if blocker is not None:
                reason = "cannot create the directory {} ({} is not a directory)".format(shown(parent), shown(blocker))
            else:
                reason = "cannot create the directory {} ({})".format(shown(parent), error.strerror or error)
            raise DatabaseUnwritable(reason, reason) from error
        if os.path.isdir(self.path):
            raise NotAVelkDatabase(
                "{} is a directory, not a velk database".format(shown(self.path)), "a directory, not a velk database"
            )
        try:
            connection = sqlite3.connect(self.path, timeout=self.timeout)
        except sqlite3.Error as error:
            raise self._write_error(error) from error
        connection.isolation_level = None  # transactions are explicit below
        return connection

    def _write_error(self, error: sqlite3.Error) -> Exception:
        """The velk error that explains ``error`` met while writing."""
        message = str(error)
        if "locked" in message or "busy" in message:
            reason = "locked by another process (waited {:g} s for its write lock)".format(self.timeout)
            return DatabaseLocked("{} is {}".format(shown(self.path), reason), reason)
        if "not a database" in message:
            reason = "not a velk database ({})".format(message)
            return NotAVelkDatabase("{} is {}".format(shown(self.path), reason), reason)
        if "unable to open" in message or "readonly" in message:
            parent = os.path.dirname(os.path.abspath(self.path))
            if not _writable_directory(parent):
                message = "{}: the directory {} is not writable".format(message, shown(parent))
        return DatabaseUnwritable("{} cannot be written ({})".format(shown(self.path), message), message)

    # ------------------------------------------------------------ the schema

    def _state(self, connection: sqlite3.Connection) -> Tuple[str, int]:
        """("ours", version), ("empty", 0), ("newer", version) or ("foreign", 0)."""
        # This runs in every save, whose cost besides the commit's fsync is
        # mostly statements: the tables are looked at again only when the
        # schema cookie (bumped by SQLite on any schema change) or the file
        # differs from the last time this process found the database to be ours.
        application_id, version, cookie = connection.execute(
            "SELECT * FROM pragma_application_id(), pragma_user_version(), pragma_schema_version()"
        ).fetchone()
        try:
            identity: Optional[Tuple[Any, ...]] = (
                os.stat(self.path).st_ino,
                os.path.abspath(self.path),
                application_id,
                version,
                cookie,
            )
        except OSError:
            identity = None
        if identity is not None and identity in _known_ours:
            return "ours", version
        state = self._examine(connection, application_id, version)
        if state[0] == "ours" and identity is not None:
            if len(_known_ours) > 64:
                _known_ours.clear()
            _known_ours.add(identity)
        return state

    def _examine(self, connection: sqlite3.Connection, application_id: int, version: int) -> Tuple[str, int]:
        columns: Dict[str, Set[str]] = {}
        for table, column in connection.execute(
            "SELECT m.name, p.name FROM sqlite_master AS m, pragma_table_info(m.name) AS p"
            " WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%'"
        ):
            columns.setdefault(table, set()).add(column)
        if not columns and application_id in (0, APPLICATION_ID):
            return "empty", 0
        if application_id != APPLICATION_ID:
            return "foreign", 0
        if version > SCHEMA_VERSION:
            return "newer", version
        expected = _COLUMNS.get(version)
        if expected is None:
            return "foreign", 0
        for table, names in expected.items():
            if not names <= columns.get(table, set()):
                return "foreign", 0
        return "ours", version

    def _check(self, connection: sqlite3.Connection, allow_empty: bool) -> Tuple[str, int]:
        try:
            state, version = self._state(connection)
        except sqlite3.DatabaseError as error:
            if isinstance(error, sqlite3.OperationalError) and "locked" in str(error):
                raise
            reason = "not a velk database ({})".format(error)
            raise NotAVelkDatabase("{} is {}".format(shown(self.path), reason), reason) from error
        if state == "newer":
            reason = "written by a newer velk (schema version {}, this velk knows up to {})".format(
                version, SCHEMA_VERSION
            )
            raise NewerDatabase("{} was {}; upgrade velk to use it".format(shown(self.path), reason), reason)
        if state == "foreign" or (state == "empty" and not allow_empty):
            raise NotAVelkDatabase("{} is not a velk database".format(shown(self.path)), "not a velk database")
        return state, version

    def _prepare_schema(self, connection: sqlite3.Connection) -> None:
        """Creates the tables of an empty database or migrates an older one;
        runs inside the caller's write transaction."""
        state, version = self._check(connection, allow_empty=True)
        if state == "empty":
            connection.execute("PRAGMA application_id = {:d}".format(APPLICATION_ID))
            for statement in _TABLES_V0 + _MIGRATION_V1:
                connection.execute(statement)
        elif version < 1:
            for statement in _MIGRATION_V1:
                connection.execute(statement)
        if state == "empty" or version < SCHEMA_VERSION:
            connection.execute("PRAGMA user_version = {:d}".format(SCHEMA_VERSION))

    def _begin_write(self) -> sqlite3.Connection:
        connection = self._connect_write()
        try:
            # IMMEDIATE takes the write lock before the schema is checked and
            # the sequence number read, so concurrent savers cannot interleave.
            connection.execute("BEGIN IMMEDIATE")
        except sqlite3.Error as error:
            connection.close()
            raise self._write_error(error) from error
        return connection

    def _write(self, work) -> Any:  # type: ignore[no-untyped-def]
        """Runs ``work(connection)`` in a write transaction and commits; SQLite's
        errors become velk's."""
        connection = self._begin_write()
        with closing(connection):
            try:
                self._prepare_schema(connection)
                result = work(connection)
                connection.execute("COMMIT")
                return result
            except BaseException as failure:
                try:
                    connection.execute("ROLLBACK")
                except sqlite3.Error:
                    pass  # the failure that brought us here is the one to report
                if isinstance(failure, sqlite3.Error):
                    raise self._write_error(failure) from failure
                raise

    # ------------------------------------------------------------ writing

    def check_writable(self) -> None:
        """Makes sure a save can succeed now: the directory exists or can be
        made, the file is new, empty or a velk database of this or an older
        version (which is migrated), the write lock can be had within the
        timeout, and a page can really be written and committed. Raises a
        ``VelkDatabaseError`` that says what is wrong."""

        def probe(connection: sqlite3.Connection) -> None:
            # Rewriting the version changes a page: the write goes through the
            # journal and the commit as a save's would, and fails as it would.
            connection.execute("PRAGMA user_version = {:d}".format(SCHEMA_VERSION))

        self._write(probe)

    def save(
        self,
        trace_id: str,
        stored: StoredDocument,
        created_at: float,
        source: Optional[str],
        record_count: Optional[int],
        digest: Optional[str] = None,
    ) -> bool:
        """Stores one document of ``trace_id``. With ``digest`` (of the plain
        document), a document of that trace with the same digest is not
        stored twice; returns False when it was already there."""

        def insert(connection: sqlite3.Connection) -> bool:
            if digest is not None:
                found = connection.execute(
                    "SELECT 1 FROM trace_documents WHERE trace_id = ? AND digest = ?", (trace_id, digest)
                ).fetchone()
                if found is not None:
                    return False
            connection.execute(
                "INSERT OR IGNORE INTO traces (trace_id, created_at, source, record_count) VALUES (?, ?, NULL, NULL)",
                (trace_id, created_at),
            )
            connection.execute(
                "UPDATE traces SET source = COALESCE(source, ?),"
                " record_count = CASE WHEN ? IS NULL THEN record_count"
                " ELSE COALESCE(record_count, 0) + ? END,"
                " created_at = MIN(created_at, ?)"
                " WHERE trace_id = ?",
                (source, record_count, record_count, created_at, trace_id),
            )
            seq = connection.execute(
                "SELECT COALESCE(MAX(seq), 0) + 1 FROM trace_documents WHERE trace_id = ?", (trace_id,)
            ).fetchone()[0]
            connection.execute(
                "INSERT INTO trace_documents (trace_id, seq, created_at, source, record_count,"
                " document, codec, size, chunks, digest) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                (
                    trace_id,
                    seq,
                    created_at,
                    source,
                    record_count,
                    sqlite3.Binary(stored.chunks[0]),
                    stored.codec,
                    stored.size,
                    len(stored.chunks),
                    digest,
                ),
            )
            for number, chunk in enumerate(stored.chunks[1:], start=1):
                connection.execute(
                    "INSERT INTO document_chunks (trace_id, seq, chunk, data) VALUES (?, ?, ?, ?)",
                    (trace_id, seq, number, sqlite3.Binary(chunk)),
                )
            return True

        return bool(self._write(insert))

    # ------------------------------------------------------------ reading

    def _read(self, work) -> Any:  # type: ignore[no-untyped-def]
        with closing(self._connect_read()) as connection:
            try:
                _, version = self._check(connection, allow_empty=False)
                return work(connection, version)
            except sqlite3.DatabaseError as error:
                raise NotAVelkDatabase("{} cannot be read ({})".format(shown(self.path), error)) from error

    def is_velk_database(self) -> bool:
        try:
            self._read(lambda connection, version: None)
        except (NotAVelkDatabase, NewerDatabase, sqlite3.Error):
            return False
        return True

    def can_save(self) -> bool:
        """True when nothing is at the path yet, an empty file or database, or
        a velk database this velk can write (reads only; see ``check_writable``)."""
        if not os.path.exists(self.path):
            return True
        if os.path.isfile(self.path) and os.path.getsize(self.path) == 0:
            return True
        try:
            with closing(self._connect_read()) as connection:
                self._check(connection, allow_empty=True)
        except (NotAVelkDatabase, NewerDatabase, sqlite3.Error):
            return False
        return True

    def list_traces(self) -> List[TraceSummary]:
        """Every stored trace, oldest first. Values of the wrong type (a file
        written by something else) are shown as unknown (None)."""

        def rows(connection: sqlite3.Connection, version: int) -> List[TraceSummary]:
            found = connection.execute(
                "SELECT trace_id, created_at, source, record_count FROM traces ORDER BY created_at, rowid"
            ).fetchall()
            return [
                TraceSummary(
                    _trace_id_text(trace_id),
                    _finite_number(created_at),
                    source if isinstance(source, str) else None,
                    _count(record_count),
                )
                for trace_id, created_at, source, record_count in found
            ]

        return self._read(rows)  # type: ignore[no-any-return]

    def load_documents(self, trace_id: str) -> List[bytes]:
        """The plain documents of ``trace_id``, in the order they were saved."""
        try:
            trace_id.encode("utf-8")
        except UnicodeEncodeError:
            # Not text that SQLite can hold (bytes that are not UTF-8 on the
            # command line): no stored trace has this id.
            raise UnknownTrace("unknown trace: {}".format(shown(trace_id))) from None

        def documents(connection: sqlite3.Connection, version: int) -> List[bytes]:
            if version >= 1:
                query = (
                    "SELECT seq, document, codec, size, chunks FROM trace_documents"
                    " WHERE trace_id = ? ORDER BY created_at, seq"
                )
            else:
                query = (
                    "SELECT seq, document, 'none', NULL, 1 FROM trace_documents"
                    " WHERE trace_id = ? ORDER BY created_at, seq"
                )
            rows = connection.execute(query, (trace_id,)).fetchall()
            if not rows:
                raise UnknownTrace("unknown trace: {}".format(shown(trace_id)))
            result = []
            for position, (seq, first, codec, size, chunks) in enumerate(rows, start=1):
                result.append(self._document(connection, trace_id, position, seq, first, codec, size, chunks))
            return result

        return self._read(documents)  # type: ignore[no-any-return]

    def _document(
        self,
        connection: sqlite3.Connection,
        trace_id: str,
        position: int,
        seq: Any,
        first: Any,
        codec: Any,
        size: Any,
        chunks: Any,
    ) -> bytes:
        def corrupt(reason: str) -> CorruptTrace:
            return CorruptTrace("document {} of trace {} cannot be read ({})".format(position, shown(trace_id), reason))

        if not isinstance(first, bytes):
            raise corrupt("stored as {}, not as bytes".format(type(first).__name__))
        if not isinstance(codec, str):
            raise corrupt("no codec")
        if size is not None and _count(size) is None:
            raise corrupt("a size of {!r}".format(size))
        if _count(chunks) is None or chunks < 1:
            raise corrupt("{!r} chunks".format(chunks))
        parts = [first]
        if chunks > 1:
            more = connection.execute(
                "SELECT chunk, data FROM document_chunks WHERE trace_id = ? AND seq = ? ORDER BY chunk",
                (trace_id, seq),
            ).fetchall()
            if [number for number, _ in more] != list(range(1, chunks)):
                raise corrupt("{} of its {} chunks are stored".format(len(more) + 1, chunks))
            for _, data in more:
                if not isinstance(data, bytes):
                    raise corrupt("a chunk stored as {}".format(type(data).__name__))
                parts.append(data)
        try:
            return decode_stored(codec, parts, size)
        except (ValueError, MemoryError) as error:
            raise corrupt(str(error)) from error
