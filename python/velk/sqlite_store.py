"""The SQLite trace store: every SQL statement and connection detail of velk.

The database holds three tables:

``traces``
    one row per trace id: ``trace_id`` (primary key), ``created_at`` (time
    of the first save, seconds since the epoch), ``source`` (the source
    label of the first document that has one), ``record_count`` (the
    records of all its documents; NULL while no document could be read),
    and its summary: ``documents`` (how many), ``size`` and
    ``stored_size`` (their plain and stored bytes), ``outcome`` and
    ``exception_type`` (of the last document that holds a test's end),
    ``cut`` (1 when a document says that recording left records out).
    Indexed by ``created_at``.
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
no codec, size, chunks, digest, no ``document_chunks``) and version 1 (no
summary columns) are migrated in place by the first write, which also
computes the summaries of the traces already stored; both stay readable
without a write. Outside input (trace ids, paths, documents, the text of a
filter) only ever reaches SQL as parameters.

A database is written in WAL mode with ``synchronous=NORMAL``: a commit
costs no flush to the disk, and a committed trace survives a crash of the
program (not of the machine). A new database vacuums incrementally, so
that deleting traces gives their pages back to the file system. A writer
that keeps its connection (``keep_open``, the writer thread of
``velk.db``) opens it again when the file at the path is no longer the
one it has open.

A reader opens the file read-only; when that fails and a write was left
unfinished (a rollback journal or a write-ahead log beside the file after
a crash, a full disk or a file-size limit), it opens the file once for
writing, which lets SQLite finish or undo that write, and reads again; one
that may not write the file says so (``DatabaseNeedsRecovery``).
"""

from __future__ import annotations

import functools
import os
import sqlite3
from contextlib import closing
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Set, Tuple
from urllib.parse import quote

from .storage import (
    StoreBase,
    document_pieces,
    StreamedDocument,
    SCHEMA_VERSION,
    CorruptTrace,
    DatabaseLocked,
    DatabaseNeedsRecovery,
    DatabaseUnwritable,
    DocumentSummary,
    NewerDatabase,
    NotAVelkDatabase,
    StoredDocument,
    TraceFilter,
    TraceSummary,
    UnknownTrace,
    count,
    shown,
    summary_of_row,
    summary_of_stored,
    summary_select,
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
    # rows of one trace only).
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

# Version 1 -> 2: the summary of each trace beside it, for listings that
# read no document; the values of the traces already stored are computed
# by _backfill in the same transaction.
_MIGRATION_V2 = (
    "ALTER TABLE traces ADD COLUMN documents INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE traces ADD COLUMN size INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE traces ADD COLUMN stored_size INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE traces ADD COLUMN outcome TEXT",
    "ALTER TABLE traces ADD COLUMN exception_type TEXT",
    "ALTER TABLE traces ADD COLUMN cut INTEGER NOT NULL DEFAULT 0",
    "CREATE INDEX IF NOT EXISTS traces_by_time ON traces (created_at)",
)

_TRACE_COLUMNS_V0 = {"trace_id", "created_at", "source", "record_count"}
_DOCUMENT_COLUMNS_V1 = {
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
}
_COLUMNS = {
    0: {
        "traces": _TRACE_COLUMNS_V0,
        "trace_documents": {"trace_id", "seq", "created_at", "source", "record_count", "document"},
    },
    1: {
        "traces": _TRACE_COLUMNS_V0,
        "trace_documents": _DOCUMENT_COLUMNS_V1,
        "document_chunks": {"trace_id", "seq", "chunk", "data"},
    },
    2: {
        "traces": _TRACE_COLUMNS_V0 | {"documents", "size", "stored_size", "outcome", "exception_type", "cut"},
        "trace_documents": _DOCUMENT_COLUMNS_V1,
        "document_chunks": {"trace_id", "seq", "chunk", "data"},
    },
}

# Extended result codes (Python 3.11 and later tell them) of a read-only
# connection that met a write left unfinished: a hot rollback journal, a
# write-ahead log to recover, a shared-memory index it may not make.
_UNFINISHED_WRITE_CODES = {
    264,  # SQLITE_READONLY_RECOVERY
    520,  # SQLITE_READONLY_CANTLOCK
    776,  # SQLITE_READONLY_ROLLBACK
    1288,  # SQLITE_READONLY_CANTINIT
    1544,  # SQLITE_READONLY_DIRECTORY
    261,  # SQLITE_BUSY_RECOVERY
}

# A batch of documents is stored with a few statements: multi-row inserts,
# and for the traces' summaries an insert that adds to the summary of a
# trace already there, where SQLite knows that form (3.24). Each statement
# takes at most the number of variables every SQLite allows.
_UPSERT = sqlite3.sqlite_version_info >= (3, 24, 0)
_MAX_VARIABLES = 999


def _groups(items: Sequence[Any], size: int) -> Iterator[Sequence[Any]]:
    """``items`` in consecutive groups of at most ``size``."""
    for start in range(0, len(items), size):
        yield items[start : start + size]


# (inode, path, application_id, user_version, schema cookie) of databases
# found to be velk's; see SQLiteStore._state.
_known_ours: Set[Tuple[Any, ...]] = set()


def _text(data: bytes) -> str:
    # A file written by someone else may hold text that is not UTF-8.
    return data.decode("utf-8", "backslashreplace")


def _uri(path: str, mode: str = "ro") -> str:
    # Percent-encoded bytes, so that a path that is not UTF-8 reaches SQLite intact.
    return "file:{}?mode={}".format(quote(os.fsencode(os.path.abspath(path)), safe=b"/"), mode)


def _writable_directory(directory: str) -> bool:
    # SQLite creates its journal next to the database: the directory must
    # take new files, not only the database file its writes.
    try:
        return os.access(directory, os.W_OK | os.X_OK, effective_ids=os.access in os.supports_effective_ids)
    except (OSError, ValueError):
        return False


def _writable_file(path: str) -> bool:
    try:
        return os.access(path, os.R_OK | os.W_OK, effective_ids=os.access in os.supports_effective_ids)
    except (OSError, ValueError):
        return False


def _disk_full(directory: str) -> bool:
    """True when the file system of ``directory`` has no room left for this
    process (the blocks reserved for root count for root only)."""
    try:
        info = os.statvfs(directory)
    except (OSError, AttributeError):
        return False
    free = info.f_bfree if os.geteuid() == 0 else info.f_bavail
    return free * info.f_frsize < 64 * 1024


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


def _file_identity(path: str) -> Optional[Tuple[int, int]]:
    try:
        info = os.stat(path)
    except OSError:
        return None
    return info.st_dev, info.st_ino


def _no_summary(document: bytes) -> DocumentSummary:
    return DocumentSummary()


def _filter_sql(selection: Optional[TraceFilter], version: int) -> Tuple[str, List[Any]]:
    """The WHERE clause (with its leading keyword, or nothing) and its
    parameters for ``selection``; the text of a filter is a parameter."""
    if selection is None:
        return "", []
    clauses: List[str] = []
    parameters: List[Any] = []
    if selection.outcome is not None and version >= 2:
        clauses.append("outcome = ?")
        parameters.append(selection.outcome)
    if selection.match is not None:
        # instr(), not LIKE: a "%" or "_" in the text is itself.
        clauses.append("(instr(trace_id, ?) > 0 OR instr(COALESCE(source, ''), ?) > 0)")
        parameters.extend([selection.match, selection.match])
    if selection.since is not None:
        clauses.append("created_at >= ?")
        parameters.append(selection.since)
    if selection.before is not None:
        clauses.append("created_at < ?")
        parameters.append(selection.before)
    return (" WHERE " + " AND ".join(clauses)) if clauses else "", parameters


class SQLiteStore(StoreBase):
    """The traces in the SQLite file ``path``; ``timeout`` is how many seconds
    to wait for another process's lock. With ``keep_open`` the write
    connection stays open between saves (close it with ``close()``; it
    belongs to the thread that opened it). ``summarize`` gives the summary of
    a stored document, for the traces a migration finds without one."""

    def __init__(
        self,
        path: str,
        timeout: float = 60,
        keep_open: bool = False,
        summarize: Optional[Callable[[bytes], DocumentSummary]] = None,
    ) -> None:
        self.path = path
        self.timeout = timeout
        self.keep_open = keep_open
        self._summarize = summarize if summarize is not None else _no_summary
        self._connection: Optional[sqlite3.Connection] = None
        self._identity: Optional[Tuple[int, int]] = None
        self._busy_timeout: Optional[float] = None
        self._in_wal = False

    def __repr__(self) -> str:
        return "SQLiteStore({!r})".format(self.path)

    @property
    def location(self) -> str:
        return self.path

    # ------------------------------------------------------------ connections

    def _connect_read(self, mode: Optional[str] = None) -> sqlite3.Connection:
        """A connection that reads (``mode`` "rw" for one that may write).
        A read must never create the file it was asked to read. Where this
        process may write, a reader opens the file for writing but writes
        nothing (query_only): the last connection to close then takes the
        write-ahead log and its index away, which a read-only one leaves
        beside the database."""
        if not os.path.isfile(self.path):
            raise NotAVelkDatabase("no velk database at {}".format(shown(self.path)))
        query_only = mode is None
        if mode is None:
            writable = _writable_file(self.path) and _writable_directory(os.path.dirname(os.path.abspath(self.path)))
            mode = "rw" if writable else "ro"
        try:
            connection = sqlite3.connect(_uri(self.path, mode), timeout=self.timeout, uri=True)
            if query_only and mode == "rw":
                connection.execute("PRAGMA query_only = 1")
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

    def _writer(self) -> sqlite3.Connection:
        """The write connection: the kept one while it still has the file at
        the path open, else a new one."""
        if self._connection is not None:
            if self._identity is not None and _file_identity(self.path) == self._identity:
                if self._busy_timeout != self.timeout:
                    self._connection.execute("PRAGMA busy_timeout = {:d}".format(int(self.timeout * 1000)))
                    self._busy_timeout = self.timeout
                return self._connection
            # Deleted or replaced: what is written must reach the file at the path.
            self.close()
        connection = self._connect_write()
        self._busy_timeout = self.timeout
        self._in_wal = False
        if self.keep_open:
            self._connection = connection
            self._identity = _file_identity(self.path)
        return connection

    def _done_with(self, connection: sqlite3.Connection, failed: bool) -> None:
        if connection is self._connection and not failed:
            return
        if connection is self._connection:
            # After a failure the next save starts afresh: the file may
            # have been damaged, replaced or given back its space meanwhile.
            self._connection = None
            self._identity = None
        try:
            connection.close()
        except sqlite3.Error:
            pass

    def close(self) -> None:
        """Closes the kept write connection, if any."""
        connection, self._connection, self._identity = self._connection, None, None
        if connection is not None:
            try:
                connection.close()
            except sqlite3.Error:
                pass

    def _write_error(self, error: sqlite3.Error) -> Exception:
        """The velk error that explains ``error`` met while writing."""
        message = str(error)
        if "locked" in message or "busy" in message:
            reason = "locked by another process (waited {:g} s for its write lock)".format(self.timeout)
            return DatabaseLocked("{} is {}".format(shown(self.path), reason), reason)
        if "not a database" in message:
            reason = "not a velk database ({})".format(message)
            return NotAVelkDatabase("{} is {}".format(shown(self.path), reason), reason)
        parent = os.path.dirname(os.path.abspath(self.path))
        if "unable to open" in message or "readonly" in message:
            if not _writable_directory(parent):
                message = "{}: the directory {} is not writable".format(message, shown(parent))
        elif "disk I/O error" in message and _disk_full(parent):
            # A log's shared-memory index that cannot grow on a full disk is
            # an I/O error to SQLite: the cause a user can act on is the disk.
            message = "database or disk is full ({})".format(message)
        return DatabaseUnwritable("{} cannot be written ({})".format(shown(self.path), message), message)

    # ------------------------------------------------------------ the schema

    def _state(self, connection: sqlite3.Connection) -> Tuple[str, int]:
        """("ours", version), ("empty", 0), ("newer", version) or ("foreign", 0)."""
        # The tables are looked at again only when the schema cookie (bumped
        # by SQLite on any schema change) or the file differs from the last
        # time this process found the database to be ours.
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

    def _prepare_schema(self, connection: sqlite3.Connection) -> str:
        """Creates the tables of an empty database or migrates an older one,
        inside the caller's write transaction; returns the state found."""
        state, version = self._check(connection, allow_empty=True)
        if state == "empty":
            connection.execute("PRAGMA application_id = {:d}".format(APPLICATION_ID))
            for statement in _TABLES_V0 + _MIGRATION_V1 + _MIGRATION_V2:
                connection.execute(statement)
        else:
            if version < 1:
                for statement in _MIGRATION_V1:
                    connection.execute(statement)
            if version < 2:
                for statement in _MIGRATION_V2:
                    connection.execute(statement)
                self._backfill(connection)
        if state == "empty" or version < SCHEMA_VERSION:
            connection.execute("PRAGMA user_version = {:d}".format(SCHEMA_VERSION))
        return state

    def _backfill(self, connection: sqlite3.Connection) -> None:
        """The summaries of the traces an older velk stored."""
        connection.execute(
            "UPDATE traces SET"
            " documents = (SELECT count(*) FROM trace_documents AS d WHERE d.trace_id = traces.trace_id),"
            " size = (SELECT COALESCE(sum(COALESCE(d.size, length(d.document))), 0) FROM trace_documents AS d"
            " WHERE d.trace_id = traces.trace_id),"
            " stored_size = (SELECT COALESCE(sum(length(d.document)), 0) FROM trace_documents AS d"
            " WHERE d.trace_id = traces.trace_id)"
            " + (SELECT COALESCE(sum(length(c.data)), 0) FROM document_chunks AS c WHERE c.trace_id = traces.trace_id)"
        )
        rows = connection.execute(
            "SELECT trace_id, seq, document, codec, size, chunks FROM trace_documents"
            " ORDER BY trace_id, created_at, seq"
        )
        for trace_id, seq, first, codec, size, chunks in rows:
            summary = summary_of_stored(
                self._summarize,
                functools.partial(self._chunks, connection, trace_id, 1, seq, first, codec, size, chunks),
                codec,
                size,
            )
            if summary is not None:
                connection.execute(
                    "UPDATE traces SET outcome = COALESCE(?, outcome),"
                    " exception_type = CASE WHEN ? IS NULL THEN exception_type ELSE ? END,"
                    " cut = MAX(cut, ?) WHERE trace_id = ?",
                    (summary.outcome, summary.outcome, summary.exception_type, int(summary.cut), trace_id),
                )

    def _write(self, work: Callable[[sqlite3.Connection], Any]) -> Any:
        """Runs ``work(connection)`` in a write transaction and commits; SQLite's
        errors become velk's."""
        connection = self._writer()
        failed = True
        try:
            try:
                # IMMEDIATE takes the write lock before the schema is checked and
                # the sequence number read, so concurrent savers cannot interleave.
                connection.execute("BEGIN IMMEDIATE")
            except sqlite3.Error as error:
                raise self._write_error(error) from error
            try:
                self._prepare_schema(connection)
                result = work(connection)
                connection.execute("COMMIT")
            except BaseException as failure:
                try:
                    connection.execute("ROLLBACK")
                except sqlite3.Error:
                    pass  # the failure that brought us here is the one to report
                if isinstance(failure, sqlite3.Error):
                    raise self._write_error(failure) from failure
                raise
            self._use_wal(connection)
            failed = False
            return result
        finally:
            self._done_with(connection, failed)

    def _use_wal(self, connection: sqlite3.Connection) -> None:
        """WAL mode once the file is known to be velk's (a foreign file is
        never changed): a commit then needs no flush to the disk."""
        if self._in_wal:
            return
        try:
            mode = connection.execute("PRAGMA journal_mode").fetchone()[0]
            if str(mode).lower() != "wal":
                mode = connection.execute("PRAGMA journal_mode = WAL").fetchone()[0]
            if str(mode).lower() == "wal":
                connection.execute("PRAGMA synchronous = NORMAL")
                self._in_wal = True
        except sqlite3.Error:
            pass  # a file system without shared memory: the rollback journal stays

    def _new_file_settings(self, connection: sqlite3.Connection) -> None:
        # Only a file without tables can still choose incremental vacuum.
        if connection.execute("SELECT count(*) FROM sqlite_master").fetchone()[0] == 0:
            connection.execute("PRAGMA auto_vacuum = INCREMENTAL")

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

        self._prepare_new_file()
        self._write(probe)

    def _prepare_new_file(self) -> None:
        """Settings that only a new file can take, before its first table."""
        if os.path.exists(self.path) and os.path.getsize(self.path) > 0:
            return
        try:
            connection = self._writer()
        except Exception:
            return  # the write that follows reports it
        failed = True
        try:
            self._new_file_settings(connection)
            failed = False
        except sqlite3.Error:
            pass
        finally:
            self._done_with(connection, failed)

    def save_many(
        self,
        documents: Sequence[Tuple[str, StoredDocument, float, DocumentSummary]],
        digest: Optional[str] = None,
    ) -> List[bool]:
        """Stores documents, each ``(trace_id, stored, created_at, summary)``,
        in one transaction (all or none): the writer thread commits the
        documents queued together at once. ``digest`` as for ``save`` (for a
        single document)."""

        def insert(connection: sqlite3.Connection) -> List[bool]:
            return self._insert(connection, documents, digest)

        if self._connection is None:
            self._prepare_new_file()
        return list(self._write(insert))

    @staticmethod
    def _insert(
        connection: sqlite3.Connection,
        documents: Sequence[Tuple[str, StoredDocument, float, DocumentSummary]],
        digest: Optional[str],
    ) -> List[bool]:
        """Stores ``documents`` (with ``digest``, those of them whose trace
        does not hold it yet) with a few statements for all of them: each
        statement is a step of SQLite, and a step lets other threads run (the
        program's, while the writer thread saves), so a batch that took three
        per document takes three in all (and one per further chunk)."""
        saved: List[bool] = []
        seen: Set[str] = set()
        for trace_id, _, _, _ in documents:
            already = digest is not None and (
                trace_id in seen
                or connection.execute(
                    "SELECT 1 FROM trace_documents WHERE trace_id = ? AND digest = ?", (trace_id, digest)
                ).fetchone()
                is not None
            )
            seen.add(trace_id)
            saved.append(not already)
        kept = [document for document, save in zip(documents, saved) if save]
        trace_ids = list(dict.fromkeys(trace_id for trace_id, _, _, _ in kept))
        last_seq: Dict[str, int] = {}
        for group in _groups(trace_ids, _MAX_VARIABLES):
            last_seq.update(
                connection.execute(
                    "SELECT trace_id, MAX(seq) FROM trace_documents WHERE trace_id IN ({}) GROUP BY trace_id".format(
                        ", ".join("?" * len(group))
                    ),
                    group,
                ).fetchall()
            )
        traces: List[Tuple[Any, ...]] = []
        rows: List[Tuple[Any, ...]] = []
        chunks: List[Tuple[str, int, int, Any]] = []
        for trace_id, stored, created_at, summary in kept:
            seq = last_seq[trace_id] = (last_seq.get(trace_id) or 0) + 1
            stored_size = sum(len(chunk) for chunk in stored.chunks)
            exception_type = summary.exception_type if summary.outcome is not None else None
            traces.append(
                (trace_id, created_at, summary.source, summary.record_count, stored.size, stored_size)
                + (summary.outcome, exception_type, int(summary.cut))
            )
            rows.append(
                (trace_id, seq, created_at, summary.source, summary.record_count, sqlite3.Binary(stored.chunks[0]))
                + (stored.codec, stored.size, len(stored.chunks), digest)
            )
            chunks.extend(
                (trace_id, seq, number, sqlite3.Binary(chunk)) for number, chunk in enumerate(stored.chunks[1:], 1)
            )
        # A trace met again (a later part, or twice in the batch) adds to
        # its summary, row after row.
        if _UPSERT:
            for group in _groups(traces, _MAX_VARIABLES // 9):
                connection.execute(
                    "INSERT INTO traces (trace_id, created_at, source, record_count, documents, size, stored_size,"
                    " outcome, exception_type, cut) VALUES {} ON CONFLICT (trace_id) DO UPDATE SET"
                    " source = COALESCE(traces.source, excluded.source),"
                    " record_count = CASE WHEN excluded.record_count IS NULL THEN traces.record_count"
                    " ELSE COALESCE(traces.record_count, 0) + excluded.record_count END,"
                    " created_at = MIN(traces.created_at, excluded.created_at),"
                    " documents = traces.documents + 1, size = traces.size + excluded.size,"
                    " stored_size = traces.stored_size + excluded.stored_size,"
                    " outcome = COALESCE(excluded.outcome, traces.outcome),"
                    " exception_type = CASE WHEN excluded.outcome IS NULL THEN traces.exception_type"
                    " ELSE excluded.exception_type END,"
                    " cut = MAX(traces.cut, excluded.cut)".format(
                        ", ".join(["(?, ?, ?, ?, 1, ?, ?, ?, ?, ?)"] * len(group))
                    ),
                    [value for row in group for value in row],
                )
        else:  # an SQLite without upserts (before 3.24): two statements a document
            for trace_id, created_at, source, records, size, stored_size, outcome, exception_type, cut in traces:
                connection.execute(
                    "INSERT OR IGNORE INTO traces (trace_id, created_at, source, record_count)"
                    " VALUES (?, ?, NULL, NULL)",
                    (trace_id, created_at),
                )
                connection.execute(
                    "UPDATE traces SET source = COALESCE(source, ?),"
                    " record_count = CASE WHEN ? IS NULL THEN record_count ELSE COALESCE(record_count, 0) + ? END,"
                    " created_at = MIN(created_at, ?),"
                    " documents = documents + 1, size = size + ?, stored_size = stored_size + ?,"
                    " outcome = COALESCE(?, outcome),"
                    " exception_type = CASE WHEN ? IS NULL THEN exception_type ELSE ? END,"
                    " cut = MAX(cut, ?)"
                    " WHERE trace_id = ?",
                    (source, records, records, created_at, size, stored_size, outcome, outcome, exception_type)
                    + (cut, trace_id),
                )
        for group in _groups(rows, _MAX_VARIABLES // 10):
            connection.execute(
                "INSERT INTO trace_documents (trace_id, seq, created_at, source, record_count, document, codec,"
                " size, chunks, digest) VALUES {}".format(", ".join(["(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"] * len(group))),
                [value for row in group for value in row],
            )
        for chunk_row in chunks:
            connection.execute(
                "INSERT INTO document_chunks (trace_id, seq, chunk, data) VALUES (?, ?, ?, ?)", chunk_row
            )
        return saved

    def delete(self, trace_ids: Sequence[str]) -> int:
        """Deletes the traces ``trace_ids`` (those stored; the others are no
        error) and gives their space back; returns how many were stored."""
        if not trace_ids:
            return 0

        def remove(connection: sqlite3.Connection) -> int:
            removed = 0
            for trace_id in trace_ids:
                connection.execute("DELETE FROM document_chunks WHERE trace_id = ?", (trace_id,))
                connection.execute("DELETE FROM trace_documents WHERE trace_id = ?", (trace_id,))
                removed += connection.execute("DELETE FROM traces WHERE trace_id = ?", (trace_id,)).rowcount
            return removed

        removed = int(self._write(remove))
        if removed:
            self.reclaim(full=False)
        return removed

    def reclaim(self, full: bool) -> None:
        """Gives free pages back to the file system: at once in a database that
        vacuums incrementally; with ``full``, a database made before that
        (whose pages are otherwise only reused) is rewritten once by VACUUM
        and vacuums incrementally from then on."""
        connection = self._writer()
        failed = True
        try:
            mode = connection.execute("PRAGMA auto_vacuum").fetchone()[0]
            if mode == 2:
                # executescript steps the pragma to its end (execute frees one page).
                connection.executescript("PRAGMA incremental_vacuum")
            elif full:
                connection.execute("PRAGMA auto_vacuum = INCREMENTAL")
                connection.execute("VACUUM")
            if self._in_wal or full:
                # The pages leave the file only when the log is written back.
                connection.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchall()
            failed = False
        except sqlite3.Error as error:
            raise self._write_error(error) from error
        finally:
            self._done_with(connection, failed)

    # ------------------------------------------------------------ reading

    def _read(self, work: Callable[[sqlite3.Connection, int], Any]) -> Any:
        connection, version = self._open_reader()
        with closing(connection):
            try:
                return work(connection, version)
            except sqlite3.Error as error:
                raise NotAVelkDatabase("{} cannot be read ({})".format(shown(self.path), error)) from error

    def _open_reader(self) -> Tuple[sqlite3.Connection, int]:
        """A read-only connection to a velk database and its schema version;
        a write left unfinished is recovered first (see ``_recover``)."""
        connection = self._connect_read()
        try:
            _, version = self._check(connection, allow_empty=False)
            return connection, version
        except NotAVelkDatabase as error:
            connection.close()
            cause = error.__cause__
            if not isinstance(cause, sqlite3.Error) or not self._unfinished_write(cause):
                raise
            self._recover(cause)
        except BaseException:
            connection.close()
            raise
        connection = self._connect_read()
        try:
            _, version = self._check(connection, allow_empty=False)
        except BaseException:
            connection.close()
            raise
        return connection, version

    def _leftovers(self) -> List[str]:
        """The files of a write left unfinished beside the database."""
        found = []
        for suffix in ("-journal", "-wal"):
            candidate = self.path + suffix
            try:
                if os.path.getsize(candidate) > 0:
                    found.append(candidate)
            except OSError:
                continue
        return found

    def _unfinished_write(self, error: sqlite3.Error) -> bool:
        code = getattr(error, "sqlite_errorcode", None)
        return code in _UNFINISHED_WRITE_CODES or bool(self._leftovers())

    def _recover(self, error: sqlite3.Error) -> None:
        """Lets SQLite finish or undo the write left unfinished, which needs
        the file opened for writing; raises ``DatabaseNeedsRecovery`` when
        this process may not."""
        leftovers = self._leftovers()
        names = ", ".join(shown(name) for name in leftovers) or "its journal"
        directory = os.path.dirname(os.path.abspath(self.path))
        if not (_writable_file(self.path) and _writable_directory(directory)):
            reason = (
                "a write to it was left unfinished ({} is still there) and recovering it needs write access to"
                " the file and to {}: run velk once as a user who may write there".format(names, shown(directory))
            )
            raise DatabaseNeedsRecovery("{}: {}".format(shown(self.path), reason), reason) from error
        try:
            with closing(self._connect_read(mode="rw")) as connection:
                # The first read of a connection that may write rolls a hot
                # journal back, or rebuilds the index of a write-ahead log.
                connection.execute("SELECT count(*) FROM sqlite_master").fetchone()
        except (sqlite3.Error, NotAVelkDatabase) as failure:
            reason = "a write to it was left unfinished ({}) and cannot be recovered ({})".format(names, failure)
            raise DatabaseNeedsRecovery("{}: {}".format(shown(self.path), reason), reason) from failure

    def is_velk_database(self) -> bool:
        try:
            self._read(lambda connection, version: None)
        except (NotAVelkDatabase, NewerDatabase, DatabaseNeedsRecovery, sqlite3.Error):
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
            # A velk database with a write left unfinished, which a save recovers.
            return bool(self._leftovers()) and self.is_velk_database()
        return True

    def list_traces(self, selection: Optional[TraceFilter] = None) -> List[TraceSummary]:
        """The stored traces ``selection`` takes (every one by default),
        oldest first. Values of the wrong type (a file written by something
        else) are shown as unknown (None). A database of an older version
        (read without a write) has no summaries beyond the first four fields,
        and its traces are not filtered by outcome here."""

        def rows(connection: sqlite3.Connection, version: int) -> List[TraceSummary]:
            where, parameters = _filter_sql(selection, version)
            columns = summary_select(version)
            if selection is not None and selection.limit is not None:
                query = (
                    "SELECT * FROM (SELECT {}, rowid AS r FROM traces{} ORDER BY created_at DESC, rowid DESC LIMIT ?)"
                    " ORDER BY 2, r".format(columns, where)
                )
                parameters = parameters + [selection.limit]
            else:
                query = "SELECT {} FROM traces{} ORDER BY created_at, rowid".format(columns, where)
            return [summary_of_row(row, _trace_id_text(row[0])) for row in connection.execute(query, parameters)]

        return self._read(rows)  # type: ignore[no-any-return]

    def stream_documents(self, trace_id: str, seqs: Optional[Sequence[int]] = None) -> Iterator[StreamedDocument]:
        """The documents of ``trace_id`` in the order they were saved (those
        whose ``seq`` is in ``seqs`` only, when given), read from one snapshot
        of the database and decompressed piece by piece as the caller reads
        them. Raises ``UnknownTrace`` before the first one, ``CorruptTrace``
        at a document that cannot be read."""
        try:
            trace_id.encode("utf-8")
        except UnicodeEncodeError:
            # Not text that SQLite can hold (bytes that are not UTF-8 on the
            # command line): no stored trace has this id.
            raise UnknownTrace("unknown trace: {}".format(shown(trace_id))) from None
        connection, version = self._open_reader()
        try:
            # One snapshot for the whole read (a WAL database lets writers
            # go on meanwhile): a document saved after it is not half-seen.
            connection.execute("BEGIN")
            if version >= 1:
                query = "SELECT seq, codec, size, chunks FROM trace_documents WHERE trace_id = ?"
            else:
                query = "SELECT seq, 'none', NULL, 1 FROM trace_documents WHERE trace_id = ?"
            rows = connection.execute(query + " ORDER BY created_at, seq", (trace_id,)).fetchall()
        except sqlite3.Error as error:
            connection.close()
            raise NotAVelkDatabase("{} cannot be read ({})".format(shown(self.path), error)) from error
        except BaseException:
            connection.close()
            raise
        if not rows:
            connection.close()
            raise UnknownTrace("unknown trace: {}".format(shown(trace_id)))
        return self._documents(connection, trace_id, rows, seqs)

    def _documents(
        self, connection: sqlite3.Connection, trace_id: str, rows: List[Any], seqs: Optional[Sequence[int]]
    ) -> Iterator[StreamedDocument]:
        wanted = None if seqs is None else set(seqs)
        with closing(connection):
            for position, (seq, codec, size, chunks) in enumerate(rows, start=1):
                if wanted is not None and seq not in wanted:
                    continue
                try:
                    row = connection.execute(
                        "SELECT document FROM trace_documents WHERE trace_id = ? AND seq = ?", (trace_id, seq)
                    ).fetchone()
                except sqlite3.Error as error:
                    raise NotAVelkDatabase("{} cannot be read ({})".format(shown(self.path), error)) from error
                parts = self._chunks(
                    connection, trace_id, position, seq, None if row is None else row[0], codec, size, chunks
                )
                yield StreamedDocument(position, seq, size, document_pieces(trace_id, position, codec, parts, size))

    def _chunks(
        self,
        connection: sqlite3.Connection,
        trace_id: str,
        position: int,
        seq: Any,
        first: Any,
        codec: Any,
        size: Any,
        chunks: Any,
    ) -> Iterator[bytes]:
        """The chunks of one stored form, checked; the further ones are read
        one at a time, as they are needed."""

        def corrupt(reason: str) -> CorruptTrace:
            return CorruptTrace("document {} of trace {} cannot be read ({})".format(position, shown(trace_id), reason))

        if not isinstance(first, bytes):
            raise corrupt("stored as {}, not as bytes".format(type(first).__name__))
        if not isinstance(codec, str):
            raise corrupt("no codec")
        if size is not None and count(size) is None:
            raise corrupt("a size of {!r}".format(size))
        if count(chunks) is None or chunks < 1:
            raise corrupt("{!r} chunks".format(chunks))
        if chunks > 1:
            numbers = [
                number
                for (number,) in connection.execute(
                    "SELECT chunk FROM document_chunks WHERE trace_id = ? AND seq = ? ORDER BY chunk", (trace_id, seq)
                )
            ]
            if numbers != list(range(1, chunks)):
                raise corrupt("{} of its {} chunks are stored".format(len(numbers) + 1, chunks))

        def read() -> Iterator[bytes]:
            yield first
            for number in range(1, chunks):
                row = connection.execute(
                    "SELECT data FROM document_chunks WHERE trace_id = ? AND seq = ? AND chunk = ?",
                    (trace_id, seq, number),
                ).fetchone()
                data = None if row is None else row[0]
                if not isinstance(data, bytes):
                    raise corrupt("a chunk stored as {}".format(type(data).__name__))
                yield data

        return read()
