"""The PostgreSQL trace store: every SQL statement and connection detail of
velk's server storage.

A server database is shared with whatever else its owners keep there, so
velk keeps to a schema of its own, ``velk``, which holds:

``meta``
    ``name``/``value`` pairs: ``application`` = ``velk`` marks the schema
    as velk's (a schema of that name made by something else is left
    alone), ``schema_version`` the layout's version.
``traces``
    one row per trace id, as in the SQLite store (``trace_id``,
    ``created_at``, ``source``, ``record_count`` and the summary: ``size``,
    ``stored_size``, ``outcome``, ``exception_type``, ``cut``), and
    ``documents``, the number of documents saved so far: a save raises it
    and takes the new value as its document's ``seq``, in the same
    statement that locks the row, so that savers of one trace in several
    processes queue on that row and savers of different traces never wait
    for each other. Indexed by ``(source, created_at)`` and by
    ``created_at`` for listing the latest traces.
``trace_documents`` and ``document_chunks``
    as in the SQLite store: the stored form of each document (compressed,
    cut into chunks), its ``codec``, ``size``, ``chunks`` and ``digest``.

Each save is one transaction; a database without the schema gets it in the
first save's transaction, and a schema of an older layout is migrated there
(under an advisory lock, so that processes starting together do not race),
the summaries of the traces already stored computed in the same
transaction. Deleting traces leaves their rows' space to the server's
vacuum; ``reclaim`` vacuums velk's tables at once.
A schema written by a newer velk is refused. ``timeout`` bounds every wait
for a lock (``lock_timeout``) and the connection attempt. Outside input only
ever reaches SQL as parameters.

Connections are kept for reuse, a few per location and process: a save is
a handful of statements, and opening a connection costs the server a
process. A connection inherited through ``fork`` is never used (nor closed)
by the child.

psycopg 3 is imported only when a server location is used: SQLite users
need not install it (``pip install velk[postgres]``).
"""

from __future__ import annotations

import functools
import math
import os
import re
import threading
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Set, Tuple

from .storage import (
    StoreBase,
    document_pieces,
    StreamedDocument,
    CorruptTrace,
    DatabaseLocked,
    DatabaseUnwritable,
    DocumentSummary,
    NewerDatabase,
    NotAVelkDatabase,
    StoredDocument,
    TraceFilter,
    TraceSummary,
    UnknownTrace,
    VelkDatabaseError,
    count,
    shown,
    summary_of_row,
    summary_of_stored,
    summary_select,
)

__all__ = ["SCHEMA", "SCHEMA_VERSION", "PostgresStore", "MissingPrivilege", "close_idle_connections"]

SCHEMA = "velk"

# The version of the layout this velk writes (the same as the SQLite
# store's); the versions below it are reached by the steps in _MIGRATIONS,
# in order.
SCHEMA_VERSION = 2

# "VELK" in ASCII: the advisory lock held while the schema is made or migrated.
_SCHEMA_LOCK = 0x56454C4B

_MIGRATIONS: Dict[int, Tuple[str, ...]] = {
    1: (
        """
        CREATE TABLE velk.traces (
            trace_id text PRIMARY KEY,
            created_at double precision NOT NULL,
            source text,
            record_count bigint,
            documents integer NOT NULL DEFAULT 0
        )
        """,
        "CREATE INDEX traces_by_source_and_time ON velk.traces (source, created_at)",
        "CREATE INDEX traces_by_time ON velk.traces (created_at)",
        """
        CREATE TABLE velk.trace_documents (
            trace_id text NOT NULL REFERENCES velk.traces (trace_id),
            seq integer NOT NULL,
            created_at double precision NOT NULL,
            source text,
            record_count bigint,
            document bytea NOT NULL,
            codec text NOT NULL,
            size bigint,
            chunks integer NOT NULL,
            digest text,
            PRIMARY KEY (trace_id, seq)
        )
        """,
        """
        CREATE TABLE velk.document_chunks (
            trace_id text NOT NULL,
            seq integer NOT NULL,
            chunk integer NOT NULL,
            data bytea NOT NULL,
            PRIMARY KEY (trace_id, seq, chunk),
            FOREIGN KEY (trace_id, seq) REFERENCES velk.trace_documents (trace_id, seq)
        )
        """,
        # Stored forms are compressed by velk already: the server's own
        # compression of large values would only spend its time.
        "ALTER TABLE velk.trace_documents ALTER COLUMN document SET STORAGE EXTERNAL",
        "ALTER TABLE velk.document_chunks ALTER COLUMN data SET STORAGE EXTERNAL",
    ),
    # The summary of each trace beside it; the traces already stored get
    # theirs from _backfill.
    2: (
        "ALTER TABLE velk.traces ADD COLUMN size bigint NOT NULL DEFAULT 0,"
        " ADD COLUMN stored_size bigint NOT NULL DEFAULT 0, ADD COLUMN outcome text,"
        " ADD COLUMN exception_type text, ADD COLUMN cut boolean NOT NULL DEFAULT false",
    ),
}

# The columns each version has: a schema named velk that lacks them is not velk's.
_COLUMNS: Dict[int, Dict[str, Set[str]]] = {
    # The first layout: velk's marker, and no traces yet.
    0: {"meta": {"name", "value"}},
    1: {
        "meta": {"name", "value"},
        "traces": {"trace_id", "created_at", "source", "record_count", "documents"},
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
_COLUMNS[2] = {
    table: (names | {"size", "stored_size", "outcome", "exception_type", "cut"}) if table == "traces" else names
    for table, names in _COLUMNS[1].items()
}

# What velk needs of its tables: to read traces, and to save them (a save
# also reads, and locks a trace's row with SELECT ... FOR UPDATE).
_READ_PRIVILEGES: Dict[str, Tuple[str, ...]] = {
    "meta": ("SELECT",),
    "traces": ("SELECT",),
    "trace_documents": ("SELECT",),
    "document_chunks": ("SELECT",),
}
_WRITE_PRIVILEGES: Dict[str, Tuple[str, ...]] = {
    "meta": ("SELECT",),
    "traces": ("SELECT", "INSERT", "UPDATE"),
    "trace_documents": ("SELECT", "INSERT"),
    "document_chunks": ("SELECT", "INSERT"),
}
# A migration also creates tables and marks the new version.
_MIGRATE_PRIVILEGES: Dict[str, Tuple[str, ...]] = dict(_WRITE_PRIVILEGES, meta=("SELECT", "UPDATE"))

_INSTALL_HINT = "psycopg 3 is needed for a PostgreSQL database: pip install 'velk[postgres]'"

# SQLSTATE classes and codes that name a cause a user can act on.
_LOCK_NOT_AVAILABLE = "55P03"
_UNDEFINED_TABLE = "42P01"
_INSUFFICIENT_PRIVILEGE = "42501"

_MAX_IDLE = 4


def _psycopg() -> Any:
    import psycopg  # deferred: an optional dependency

    return psycopg


# ---------------------------------------------------------------- connections

_pool_lock = threading.Lock()
_idle: Dict[str, List[Any]] = {}
_pool_pid = os.getpid()


def _forget_inherited() -> None:
    """In a forked child: the parent's connections share its sockets. They
    are dropped without a word to the server (psycopg closes a connection
    only in the process that opened it)."""
    global _pool_pid
    _idle.clear()
    _pool_pid = os.getpid()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_inherited)


def close_idle_connections() -> None:
    """Closes the connections kept for reuse (tests, and programs that want
    the server's resources back)."""
    with _pool_lock:
        connections = [connection for kept in _idle.values() for connection in kept]
        _idle.clear()
    for connection in connections:
        try:
            connection.close()
        except Exception:
            pass


def _take(location: str) -> Optional[Any]:
    with _pool_lock:
        if _pool_pid != os.getpid():
            _forget_inherited()
        kept = _idle.get(location)
        while kept:
            connection = kept.pop()
            if not connection.closed and not connection.broken:
                return connection
    return None


def _give_back(location: str, connection: Any) -> None:
    psycopg = _psycopg()
    reusable = (
        not connection.closed
        and not connection.broken
        and connection.info.transaction_status == psycopg.pq.TransactionStatus.IDLE
    )
    if reusable:
        with _pool_lock:
            if _pool_pid == os.getpid():
                kept = _idle.setdefault(location, [])
                if len(kept) < _MAX_IDLE:
                    kept.append(connection)
                    return
    try:
        connection.close()
    except Exception:
        pass


# ---------------------------------------------------------------- messages

_PASSWORD_IN_PARAMETERS = re.compile(r"(password\s*=\s*)('(?:[^'\\]|\\.)*'|\S+)", re.IGNORECASE)


def _one_line(text: str) -> str:
    return " ".join(text.split())


def _secrets(location: str) -> List[str]:
    """The password written in ``location`` (as written and decoded), to be
    blotted out of any message that might repeat it."""
    found: List[str] = []
    try:
        from psycopg.conninfo import conninfo_to_dict

        password = conninfo_to_dict(location).get("password")
        if isinstance(password, str) and password:
            found.append(password)
    except Exception:
        pass
    rest = location.partition("://")[2]
    at = rest.rfind("@")
    if at >= 0:
        _, colon, password = rest[:at].partition(":")
        if colon and password:
            found.append(password)
    return sorted(set(found), key=len, reverse=True)


def _message(location: str, error: BaseException) -> str:
    """What went wrong, in one line, with no password in it."""
    text = _one_line(str(error)) or type(error).__name__
    for secret in _secrets(location):
        text = text.replace(secret, "***")
    return _PASSWORD_IN_PARAMETERS.sub(r"\1***", text)


def _sqlstate(error: BaseException) -> Optional[str]:
    return getattr(error, "sqlstate", None)


def _quoted(name: str) -> str:
    """``name`` as an SQL identifier (a role's name may hold anything)."""
    return '"{}"'.format(name.replace('"', '""'))


class MissingPrivilege(VelkDatabaseError):
    """The role velk connects as lacks a privilege it needs on velk's schema
    (or, to make the schema, on the database)."""


# ---------------------------------------------------------------- values


def _label(text: Optional[str]) -> Optional[str]:
    # PostgreSQL text cannot hold NUL; a label is shown, not matched.
    return None if text is None else text.replace("\x00", "\\x00")


def _no_summary(document: bytes) -> DocumentSummary:
    return DocumentSummary()


def _filter_sql(selection: Optional[TraceFilter]) -> Tuple[str, List[Any]]:
    """The conditions (after WHERE) and parameters of ``selection``; the
    text of a filter is a parameter."""
    clauses = ["documents > 0"]
    parameters: List[Any] = []
    if selection is not None:
        if selection.outcome is not None:
            clauses.append("outcome = %s")
            parameters.append(selection.outcome)
        if selection.match is not None:
            # strpos(), not LIKE: a "%" or "_" in the text is itself.
            clauses.append("(strpos(trace_id, %s) > 0 OR strpos(COALESCE(source, ''), %s) > 0)")
            parameters.extend([_label(selection.match), _label(selection.match)])
        if selection.since is not None:
            clauses.append("created_at >= %s")
            parameters.append(selection.since)
        if selection.before is not None:
            clauses.append("created_at < %s")
            parameters.append(selection.before)
    return " AND ".join(clauses), parameters


class _Retry(Exception):
    """The schema changed under a kept connection: examine it again."""


class PostgresStore(StoreBase):
    """The traces in the PostgreSQL database ``location`` (a
    ``postgresql://`` URL; libpq's environment variables and password file
    fill in what it leaves out); ``timeout`` is how many seconds to wait for
    a lock or for the connection."""

    def __init__(
        self, location: str, timeout: float = 60, summarize: Optional[Callable[[bytes], DocumentSummary]] = None
    ) -> None:
        self.url = location
        self.timeout = timeout
        self._summarize = summarize if summarize is not None else _no_summary

    def __repr__(self) -> str:
        return "PostgresStore({!r})".format(shown(self.url))

    @property
    def location(self) -> str:
        return self.url

    # ------------------------------------------------------------ connections

    def _connect(self, error_class: type) -> Any:
        try:
            psycopg = _psycopg()
        except ImportError:
            raise error_class("{}: {}".format(shown(self.url), _INSTALL_HINT), _INSTALL_HINT) from None
        options: Dict[str, Any] = {"autocommit": True}
        try:
            given = psycopg.conninfo.conninfo_to_dict(self.url)
        except psycopg.Error as error:
            reason = "not a usable database URL ({})".format(_message(self.url, error))
            raise error_class("{} is {}".format(shown(self.url), reason), reason) from None
        if "connect_timeout" not in given and "PGCONNECT_TIMEOUT" not in os.environ:
            # libpq waits at least 2 s; 0 would mean for ever.
            options["connect_timeout"] = max(2, int(math.ceil(self.timeout)))
        if "application_name" not in given and "PGAPPNAME" not in os.environ:
            options["application_name"] = "velk"
        try:
            return psycopg.connect(self.url, **options)
        except psycopg.Error as error:
            reason = "cannot connect ({})".format(_message(self.url, error))
            raise error_class("{}: {}".format(shown(self.url), reason), reason) from None

    def _error(self, error: BaseException, connection: Any = None) -> VelkDatabaseError:
        """The velk error that explains ``error`` met while writing on ``connection``."""
        if isinstance(error, VelkDatabaseError):
            return error
        message = _message(self.url, error)
        if _sqlstate(error) == _LOCK_NOT_AVAILABLE:
            reason = "locked by another process (waited {:g} s for its lock)".format(self.timeout)
            return DatabaseLocked("{} is {}".format(shown(self.url), reason), reason)
        if _sqlstate(error) == _INSUFFICIENT_PRIVILEGE:
            return self._privilege_error(connection, _WRITE_PRIVILEGES, message)
        return DatabaseUnwritable("{} cannot be written ({})".format(shown(self.url), message), message)

    def _privilege_error(self, connection: Any, needed: Dict[str, Tuple[str, ...]], message: str) -> MissingPrivilege:
        """The error for the server's "permission denied" (``message``): the
        grants that are missing, as far as the catalog tells them."""
        if connection is not None and not connection.closed and not connection.broken:
            try:
                with connection.cursor() as cursor:
                    self._require(cursor, needed)
            except MissingPrivilege as precise:
                return precise
            except Exception:
                pass  # the server's own words are all there is to say
        return self._missing_privilege("a privilege velk needs ({})".format(message))

    def _missing_privilege(
        self, what: str, role: Optional[str] = None, grants: Tuple[str, ...] = ()
    ) -> MissingPrivilege:
        reason = "the role {} lacks {}".format(_quoted(role) if role is not None else "velk connects as", what)
        if grants:
            reason += "; an owner of the schema can grant them: " + "; ".join(grants)
        return MissingPrivilege("{}: {}".format(shown(self.url), reason), reason)

    def _set_lock_timeout(self, cursor: Any) -> None:
        # 0 would mean no limit: the smallest wait stands for "do not wait".
        milliseconds = max(1, int(self.timeout * 1000))
        cursor.execute("SELECT set_config('lock_timeout', %s, true)", (str(milliseconds),))

    # ------------------------------------------------------------ the schema

    def _examine(self, cursor: Any) -> Tuple[str, int]:
        """("ours", version), ("empty", 0), ("newer", version), ("foreign", 0),
        or ("denied", 0) for a schema laid out as velk's whose marker the
        role may not read."""
        # The catalog shows every table's columns, whatever the role may do
        # with them (information_schema only those it has a privilege on).
        cursor.execute(
            "SELECT c.relname, a.attname FROM pg_catalog.pg_attribute AS a"
            " JOIN pg_catalog.pg_class AS c ON c.oid = a.attrelid"
            " JOIN pg_catalog.pg_namespace AS n ON n.oid = c.relnamespace"
            " WHERE n.nspname = %s AND c.relkind IN ('r', 'p', 'v', 'f') AND a.attnum > 0 AND NOT a.attisdropped",
            (SCHEMA,),
        )
        columns: Dict[str, Set[str]] = {}
        for table, column in cursor.fetchall():
            columns.setdefault(table, set()).add(column)
        if not columns:
            # No schema, or an empty one (made by an administrator for velk).
            cursor.execute(
                "SELECT count(*) FROM pg_catalog.pg_class AS c JOIN pg_catalog.pg_namespace AS n"
                " ON n.oid = c.relnamespace WHERE n.nspname = %s",
                (SCHEMA,),
            )
            return ("empty", 0) if cursor.fetchone()[0] == 0 else ("foreign", 0)
        if not {"name", "value"} <= columns.get("meta", set()):
            return "foreign", 0
        cursor.execute(
            "SELECT has_schema_privilege(n.oid, 'USAGE') AND has_table_privilege(c.oid, 'SELECT')"
            " FROM pg_catalog.pg_class AS c JOIN pg_catalog.pg_namespace AS n ON n.oid = c.relnamespace"
            " WHERE n.nspname = %s AND c.relname = 'meta'",
            (SCHEMA,),
        )
        if not cursor.fetchone()[0]:
            return "denied", 0
        cursor.execute("SELECT name, value FROM velk.meta WHERE name IN ('application', 'schema_version')")
        meta = dict(cursor.fetchall())
        if meta.get("application") != "velk":
            return "foreign", 0
        try:
            version = int(meta.get("schema_version", ""))
        except ValueError:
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

    def _require(
        self, cursor: Any, needed: Dict[str, Tuple[str, ...]], schema_privileges: Tuple[str, ...] = ("USAGE",)
    ) -> None:
        """Raises ``MissingPrivilege`` naming the GRANT statements that would
        give the role ``schema_privileges`` on velk's schema and ``needed``
        on those of its tables that exist."""
        cursor.execute(
            "SELECT n.oid, current_user, has_schema_privilege(n.oid, 'USAGE'), has_schema_privilege(n.oid, 'CREATE')"
            " FROM pg_catalog.pg_namespace AS n WHERE n.nspname = %s",
            (SCHEMA,),
        )
        row = cursor.fetchone()
        if row is None:
            return
        schema, role, usage, create = row
        cursor.execute(
            "SELECT c.relname, has_table_privilege(c.oid, 'SELECT'), has_table_privilege(c.oid, 'INSERT'),"
            " has_table_privilege(c.oid, 'UPDATE') FROM pg_catalog.pg_class AS c"
            " WHERE c.relnamespace = %s AND c.relkind IN ('r', 'p')",
            (schema,),
        )
        held = {
            name: {privilege for privilege, has in zip(("SELECT", "INSERT", "UPDATE"), flags) if has}
            for name, *flags in cursor.fetchall()
        }
        grantee = _quoted(role)
        grants = []
        lacking = [p for p, has in (("USAGE", usage), ("CREATE", create)) if p in schema_privileges and not has]
        if lacking:
            grants.append("GRANT {} ON SCHEMA {} TO {}".format(", ".join(lacking), SCHEMA, grantee))
        tables_lacking: Dict[Tuple[str, ...], List[str]] = {}
        for table, privileges in needed.items():
            missing = tuple(privilege for privilege in privileges if privilege not in held.get(table, privileges))
            if missing:
                tables_lacking.setdefault(missing, []).append("{}.{}".format(SCHEMA, table))
        for missing, tables in tables_lacking.items():
            grants.append("GRANT {} ON {} TO {}".format(", ".join(missing), ", ".join(tables), grantee))
        if grants:
            raise self._missing_privilege("privileges on the schema {}".format(SCHEMA), role, tuple(grants))

    def _require_creation(self, cursor: Any) -> None:
        """Raises ``MissingPrivilege`` when the role cannot make velk's schema
        and tables: CREATE on the database, or on the schema when an
        administrator made it already."""
        cursor.execute(
            "SELECT current_user, current_database(), has_database_privilege(current_database(), 'CREATE'),"
            " (SELECT n.oid FROM pg_catalog.pg_namespace AS n WHERE n.nspname = %s)",
            (SCHEMA,),
        )
        role, database, create, schema = cursor.fetchone()
        if schema is not None:
            self._require(cursor, {}, ("USAGE", "CREATE"))
        elif not create:
            grant = "GRANT CREATE ON DATABASE {} TO {}".format(_quoted(database), _quoted(role))
            raise self._missing_privilege("the privilege to create the schema {}".format(SCHEMA), role, (grant,))

    def _refuse(self, cursor: Any, state: str, version: int, allow_empty: bool, writing: bool) -> None:
        if state == "denied":
            self._require(cursor, _WRITE_PRIVILEGES if writing else _READ_PRIVILEGES)
        if state == "newer":
            reason = "written by a newer velk (schema version {}, this velk knows up to {})".format(
                version, SCHEMA_VERSION
            )
            raise NewerDatabase("{} was {}; upgrade velk to use it".format(shown(self.url), reason), reason)
        if state == "foreign":
            reason = "not a velk database (its schema {} belongs to something else)".format(SCHEMA)
            raise NotAVelkDatabase("{} is {}".format(shown(self.url), reason), reason)
        if state == "empty" and not allow_empty:
            reason = "not a velk database (no velk traces are stored there)"
            raise NotAVelkDatabase("{} is {}".format(shown(self.url), reason), reason)

    def _prepare_schema(self, cursor: Any) -> None:
        """Makes the schema of an empty database or migrates an older one,
        inside the caller's transaction."""
        state, version = self._examine(cursor)
        if state == "ours" and version == SCHEMA_VERSION:
            self._require(cursor, _WRITE_PRIVILEGES)
            return
        # Processes starting together all find the schema missing: one makes
        # it while the others wait here, then find it made. Any other verdict
        # is taken again under the lock: each look is a statement of its own,
        # and a schema committed between two of them looks like someone
        # else's.
        cursor.execute("SELECT pg_advisory_xact_lock(%s)", (_SCHEMA_LOCK,))
        state, version = self._examine(cursor)
        self._refuse(cursor, state, version, allow_empty=True, writing=True)
        if state == "empty":
            self._require_creation(cursor)
            # An administrator may have made the schema already, and granted
            # CREATE on it rather than on the database.
            cursor.execute("SELECT 1 FROM pg_catalog.pg_namespace WHERE nspname = %s", (SCHEMA,))
            if cursor.fetchone() is None:
                cursor.execute("CREATE SCHEMA velk")
            cursor.execute("CREATE TABLE velk.meta (name text PRIMARY KEY, value text NOT NULL)")
            cursor.execute(
                "INSERT INTO velk.meta (name, value) VALUES ('application', 'velk'), ('schema_version', '0')"
            )
            version = 0
        elif version == SCHEMA_VERSION:
            self._require(cursor, _WRITE_PRIVILEGES)
            return
        else:
            self._require(cursor, _MIGRATE_PRIVILEGES, ("USAGE", "CREATE"))
        for step in range(version + 1, SCHEMA_VERSION + 1):
            for statement in _MIGRATIONS[step]:
                cursor.execute(statement)
            if step == 2 and version >= 1:
                self._backfill(cursor)
        cursor.execute("UPDATE velk.meta SET value = %s WHERE name = 'schema_version'", (str(SCHEMA_VERSION),))

    def _backfill(self, cursor: Any) -> None:
        """The summaries of the traces an older velk stored."""
        cursor.execute(
            "UPDATE velk.traces AS t SET"
            " size = COALESCE((SELECT sum(COALESCE(d.size, length(d.document))) FROM velk.trace_documents AS d"
            " WHERE d.trace_id = t.trace_id), 0),"
            " stored_size = COALESCE((SELECT sum(length(d.document)) FROM velk.trace_documents AS d"
            " WHERE d.trace_id = t.trace_id), 0)"
            " + COALESCE((SELECT sum(length(c.data)) FROM velk.document_chunks AS c WHERE c.trace_id = t.trace_id), 0)"
        )
        cursor.execute("SELECT trace_id, seq FROM velk.trace_documents ORDER BY trace_id, created_at, seq")
        for trace_id, seq in cursor.fetchall():
            cursor.execute(
                "SELECT document, codec, size, chunks FROM velk.trace_documents WHERE trace_id = %s AND seq = %s",
                (trace_id, seq),
            )
            first, codec, size, chunks = cursor.fetchone()
            summary = summary_of_stored(
                self._summarize,
                functools.partial(self._chunks, cursor, trace_id, 1, seq, first, size, chunks),
                codec,
                size,
            )
            if summary is not None:
                cursor.execute(
                    "UPDATE velk.traces SET outcome = COALESCE(%s, outcome),"
                    " exception_type = CASE WHEN %s::text IS NULL THEN exception_type ELSE %s END,"
                    " cut = cut OR %s WHERE trace_id = %s",
                    (
                        _label(summary.outcome),
                        _label(summary.outcome),
                        _label(summary.exception_type),
                        summary.cut,
                        trace_id,
                    ),
                )

    def _check_version(self, cursor: Any) -> None:
        """On a connection that found the schema current before: still so?"""
        cursor.execute("SELECT value FROM velk.meta WHERE name = 'schema_version'")
        row = cursor.fetchone()
        if row is None or row[0] != str(SCHEMA_VERSION):
            raise _Retry()

    # ------------------------------------------------------------ writing

    def _write(self, work: Callable[[Any], Any]) -> Any:
        """Runs ``work(cursor)`` in one transaction and commits; psycopg's
        errors become velk's."""
        connection = _take(self.url)
        reused = connection is not None
        if connection is None:
            connection = self._connect(DatabaseUnwritable)
        for attempt in range(3):
            try:
                result = self._transaction(connection, work, checked=reused and attempt == 0)
            except _Retry:
                continue
            except _Stale:
                # A kept connection that the server dropped while it was idle
                # (a restart, an idle timeout): nothing was sent; a new one.
                try:
                    connection.close()
                except Exception:
                    pass
                connection = self._connect(DatabaseUnwritable)
                reused = False
                continue
            except BaseException:
                _give_back(self.url, connection)
                raise
            _give_back(self.url, connection)
            return result
        _give_back(self.url, connection)
        raise DatabaseUnwritable(
            "{} cannot be written (its velk schema keeps changing)".format(shown(self.url)),
            "its velk schema keeps changing",
        )

    def _transaction(self, connection: Any, work: Callable[[Any], Any], checked: bool) -> Any:
        psycopg = _psycopg()
        cursor = connection.cursor()
        try:
            try:
                cursor.execute("BEGIN")
            except psycopg.OperationalError as error:
                if checked:
                    raise _Stale() from error
                raise
            try:
                self._set_lock_timeout(cursor)
                if checked:
                    try:
                        self._check_version(cursor)
                    except psycopg.errors.UndefinedTable:
                        raise _Retry() from None
                else:
                    self._prepare_schema(cursor)
                result = work(cursor)
                cursor.execute("COMMIT")
                return result
            except BaseException:
                if not connection.closed and not connection.broken:
                    try:
                        cursor.execute("ROLLBACK")
                    except Exception:
                        pass  # the failure that brought us here is the one to report
                raise
        except (_Retry, _Stale):
            raise
        except psycopg.Error as error:
            raise self._error(error, connection) from None
        finally:
            try:
                cursor.close()
            except Exception:
                pass

    def check_writable(self) -> None:
        """Makes sure a save can succeed now: the server can be reached, the
        database holds no schema named velk but velk's own (of this or an
        older version, which is migrated), velk's tables take a row within
        the timeout (no lock in the way, the right privileges, not a
        read-only server). Raises a ``VelkDatabaseError`` saying what is wrong."""

        def probe(cursor: Any) -> None:
            # A row written and taken back: the privileges, the locks and a
            # read-only server all stop it as they would stop a save.
            cursor.execute("SAVEPOINT velk_probe")
            cursor.execute(
                "INSERT INTO velk.traces (trace_id, created_at) VALUES (%s, 0) ON CONFLICT (trace_id) DO NOTHING",
                ("velk write probe {}".format(os.getpid()),),
            )
            cursor.execute("ROLLBACK TO SAVEPOINT velk_probe")

        self._write(probe)

    def close(self) -> None:
        """Nothing stays open: each use takes a connection from the process's
        pool and gives it back."""

    def save_many(
        self,
        documents: Sequence[Tuple[str, StoredDocument, float, DocumentSummary]],
        digest: Optional[str] = None,
    ) -> List[bool]:
        """Stores documents, each ``(trace_id, stored, created_at, summary)``,
        in one transaction (all or none). ``digest`` as for ``save`` (for a
        single document)."""
        for trace_id, _, _, _ in documents:
            if "\x00" in trace_id:
                reason = "a trace id with a NUL character cannot be stored in PostgreSQL"
                raise DatabaseUnwritable("{} cannot be written ({})".format(shown(self.url), reason), reason)

        def insert(cursor: Any) -> List[bool]:
            return [
                self._insert(cursor, trace_id, stored, created_at, summary, digest)
                for trace_id, stored, created_at, summary in documents
            ]

        return list(self._write(insert))

    @staticmethod
    def _insert(
        cursor: Any,
        trace_id: str,
        stored: StoredDocument,
        created_at: float,
        summary: DocumentSummary,
        digest: Optional[str],
    ) -> bool:
        source = _label(summary.source)
        record_count = summary.record_count
        outcome = _label(summary.outcome)
        exception_type = _label(summary.exception_type)
        stored_size = sum(len(chunk) for chunk in stored.chunks)
        if digest is not None:
            # The trace's row is locked first, so that two imports of one
            # file cannot both find the document missing.
            cursor.execute(
                "INSERT INTO velk.traces (trace_id, created_at) VALUES (%s, %s) ON CONFLICT (trace_id) DO NOTHING",
                (trace_id, created_at),
            )
            cursor.execute("SELECT 1 FROM velk.traces WHERE trace_id = %s FOR UPDATE", (trace_id,))
            cursor.execute("SELECT 1 FROM velk.trace_documents WHERE trace_id = %s AND digest = %s", (trace_id, digest))
            if cursor.fetchone() is not None:
                return False
        cursor.execute(
            "INSERT INTO velk.traces AS t (trace_id, created_at, source, record_count, documents, size,"
            " stored_size, outcome, exception_type, cut)"
            " VALUES (%s, %s, %s, %s, 1, %s, %s, %s, %s, %s)"
            " ON CONFLICT (trace_id) DO UPDATE SET"
            " source = COALESCE(t.source, EXCLUDED.source),"
            " record_count = CASE WHEN EXCLUDED.record_count IS NULL THEN t.record_count"
            " ELSE COALESCE(t.record_count, 0) + EXCLUDED.record_count END,"
            " created_at = LEAST(t.created_at, EXCLUDED.created_at),"
            " documents = t.documents + 1,"
            " size = t.size + EXCLUDED.size, stored_size = t.stored_size + EXCLUDED.stored_size,"
            " outcome = COALESCE(EXCLUDED.outcome, t.outcome),"
            " exception_type = CASE WHEN EXCLUDED.outcome IS NULL THEN t.exception_type"
            " ELSE EXCLUDED.exception_type END,"
            " cut = t.cut OR EXCLUDED.cut"
            " RETURNING documents",
            (
                trace_id,
                created_at,
                source,
                record_count,
                stored.size,
                stored_size,
                outcome,
                exception_type,
                summary.cut,
            ),
        )
        seq = cursor.fetchone()[0]
        cursor.execute(
            "INSERT INTO velk.trace_documents (trace_id, seq, created_at, source, record_count,"
            " document, codec, size, chunks, digest) VALUES (%s, %s, %s, %s, %s, %b, %s, %s, %s, %s)",
            (
                trace_id,
                seq,
                created_at,
                source,
                record_count,
                stored.chunks[0],
                stored.codec,
                stored.size,
                len(stored.chunks),
                digest,
            ),
        )
        for number, chunk in enumerate(stored.chunks[1:], start=1):
            cursor.execute(
                "INSERT INTO velk.document_chunks (trace_id, seq, chunk, data) VALUES (%s, %s, %s, %b)",
                (trace_id, seq, number, chunk),
            )
        return True

    # ------------------------------------------------------------ reading

    def _read(self, work: Callable[[Any, int], Any], allow_empty: bool = False, keep: bool = False) -> Any:
        """Runs ``work(cursor, version)`` in one read-only snapshot. With
        ``keep``, returns ``(connection, result)`` with the snapshot still
        open: the caller reads on and gives the connection back."""
        try:
            psycopg = _psycopg()
        except ImportError:
            raise NotAVelkDatabase("{}: {}".format(shown(self.url), _INSTALL_HINT), _INSTALL_HINT) from None
        connection = _take(self.url)
        reused = connection is not None
        if connection is None:
            connection = self._connect(NotAVelkDatabase)
        kept = False
        try:
            while True:
                try:
                    if keep:
                        result = self._read_kept(connection, work)
                        kept = True
                        return connection, result
                    return self._read_once(connection, work, allow_empty)
                except psycopg.OperationalError as error:
                    if not (reused and connection.broken):
                        raise NotAVelkDatabase(
                            "{} cannot be read ({})".format(shown(self.url), _message(self.url, error)),
                            _message(self.url, error),
                        ) from None
                    # A kept connection the server dropped while it was idle.
                    connection.close()
                    connection = self._connect(NotAVelkDatabase)
                    reused = False
                except psycopg.Error as error:
                    reason = _message(self.url, error)
                    if _sqlstate(error) == _INSUFFICIENT_PRIVILEGE:
                        raise self._privilege_error(connection, _READ_PRIVILEGES, reason) from None
                    raise NotAVelkDatabase("{} cannot be read ({})".format(shown(self.url), reason), reason) from None
        finally:
            if not kept:
                _give_back(self.url, connection)

    def _read_kept(self, connection: Any, work: Callable[[Any, int], Any]) -> Any:
        connection.execute("BEGIN ISOLATION LEVEL REPEATABLE READ, READ ONLY")
        try:
            with connection.cursor(binary=True) as cursor:
                state, version = self._examine(cursor)
                self._refuse(cursor, state, version, allow_empty=False, writing=False)
                return work(cursor, version)
        except BaseException:
            if not connection.closed and not connection.broken:
                try:
                    connection.execute("ROLLBACK")
                except Exception:
                    pass
            raise

    def _read_once(self, connection: Any, work: Callable[[Any, int], Any], allow_empty: bool) -> Any:
        # One snapshot for the whole read: a document's chunks and rows
        # saved meanwhile stay out of it together.
        with connection.transaction():
            connection.execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY")
            with connection.cursor(binary=True) as cursor:
                state, version = self._examine(cursor)
                self._refuse(cursor, state, version, allow_empty, writing=False)
                if state == "ours":
                    self._require(cursor, _READ_PRIVILEGES)
                return work(cursor, version)

    def is_velk_database(self) -> bool:
        try:
            self._read(lambda cursor, version: None)
        except VelkDatabaseError:
            return False
        return True

    def can_save(self) -> bool:
        """True when the database holds velk's schema of this or an older
        version, or none (reads only; see ``check_writable``)."""
        try:
            self._read(lambda cursor, version: None, allow_empty=True)
        except VelkDatabaseError:
            return False
        return True

    def list_traces(self, selection: Optional[TraceFilter] = None) -> List[TraceSummary]:
        """The stored traces ``selection`` takes (every one by default), oldest first."""

        def rows(cursor: Any, version: int) -> List[TraceSummary]:
            if version < 1:
                return []
            conditions, parameters = _filter_sql(selection if version >= 2 else _without_outcome(selection))
            columns = summary_select(version)
            if selection is not None and selection.limit is not None:
                query = (
                    "SELECT * FROM (SELECT {} FROM velk.traces WHERE {} ORDER BY created_at DESC, trace_id DESC"
                    " LIMIT %s) AS newest ORDER BY created_at, trace_id".format(columns, conditions)
                )
                parameters = parameters + [selection.limit]
            else:
                query = "SELECT {} FROM velk.traces WHERE {} ORDER BY created_at, trace_id".format(columns, conditions)
            cursor.execute(query, parameters)
            return [summary_of_row(row, row[0]) for row in cursor.fetchall()]

        return self._read(rows)  # type: ignore[no-any-return]

    def stream_documents(self, trace_id: str, seqs: Optional[Sequence[int]] = None) -> Iterator[StreamedDocument]:
        """The documents of ``trace_id`` in the order they were saved (those
        whose ``seq`` is in ``seqs`` only, when given), read in one snapshot
        and decompressed piece by piece as the caller reads them. Raises
        ``UnknownTrace`` before the first one, ``CorruptTrace`` at a document
        that cannot be read."""
        try:
            trace_id.encode("utf-8")
        except UnicodeEncodeError:
            # Not text the server can hold (bytes that are not UTF-8 on the
            # command line): no stored trace has this id.
            raise UnknownTrace("unknown trace: {}".format(shown(trace_id))) from None
        if "\x00" in trace_id:
            raise UnknownTrace("unknown trace: {}".format(shown(trace_id)))

        def listing(cursor: Any, version: int) -> List[Any]:
            if version < 1:
                raise UnknownTrace("unknown trace: {}".format(shown(trace_id)))
            cursor.execute(
                "SELECT seq, codec, size, chunks FROM velk.trace_documents WHERE trace_id = %s"
                " ORDER BY created_at, seq",
                (trace_id,),
            )
            rows: List[Any] = cursor.fetchall()
            if not rows:
                raise UnknownTrace("unknown trace: {}".format(shown(trace_id)))
            return rows

        connection, rows = self._read(listing, keep=True)
        return self._documents(connection, trace_id, rows, seqs)

    def _documents(
        self, connection: Any, trace_id: str, rows: List[Any], seqs: Optional[Sequence[int]]
    ) -> Iterator[StreamedDocument]:
        """The documents of the snapshot ``connection`` holds open; the
        connection is given back when they have been read (or left)."""
        psycopg = _psycopg()
        wanted = None if seqs is None else set(seqs)
        try:
            with connection.cursor(binary=True) as cursor:
                for position, (seq, codec, size, chunks) in enumerate(rows, start=1):
                    if wanted is not None and seq not in wanted:
                        continue
                    try:
                        cursor.execute(
                            "SELECT document FROM velk.trace_documents WHERE trace_id = %s AND seq = %s",
                            (trace_id, seq),
                        )
                        row = cursor.fetchone()
                    except psycopg.Error as error:
                        reason = _message(self.url, error)
                        raise NotAVelkDatabase(
                            "{} cannot be read ({})".format(shown(self.url), reason), reason
                        ) from None
                    parts = self._chunks(cursor, trace_id, position, seq, None if row is None else row[0], size, chunks)
                    yield StreamedDocument(position, seq, size, document_pieces(trace_id, position, codec, parts, size))
            connection.execute("COMMIT")
        finally:
            if connection.info.transaction_status != psycopg.pq.TransactionStatus.IDLE and not connection.closed:
                try:
                    connection.execute("ROLLBACK")
                except Exception:
                    pass
            _give_back(self.url, connection)

    def _chunks(
        self, cursor: Any, trace_id: str, position: int, seq: int, first: Any, size: Any, chunks: Any
    ) -> Iterator[bytes]:
        """The chunks of one stored form, checked; the further ones are read
        one at a time, as they are needed."""

        def corrupt(reason: str) -> CorruptTrace:
            return CorruptTrace("document {} of trace {} cannot be read ({})".format(position, shown(trace_id), reason))

        if first is None:
            raise corrupt("its row is gone")
        if size is not None and count(size) is None:
            raise corrupt("a size of {!r}".format(size))
        if count(chunks) is None or chunks < 1:
            raise corrupt("{!r} chunks".format(chunks))
        if chunks > 1:
            cursor.execute(
                "SELECT chunk FROM velk.document_chunks WHERE trace_id = %s AND seq = %s ORDER BY chunk",
                (trace_id, seq),
            )
            numbers = [number for (number,) in cursor.fetchall()]
            if numbers != list(range(1, chunks)):
                raise corrupt("{} of its {} chunks are stored".format(len(numbers) + 1, chunks))

        def read() -> Iterator[bytes]:
            yield bytes(first)
            for number in range(1, chunks):
                cursor.execute(
                    "SELECT data FROM velk.document_chunks WHERE trace_id = %s AND seq = %s AND chunk = %s",
                    (trace_id, seq, number),
                )
                row = cursor.fetchone()
                if row is None:
                    raise corrupt("{} of its {} chunks are stored".format(number, chunks))
                yield bytes(row[0])

        return read()

    # ------------------------------------------------------------ deleting

    def delete(self, trace_ids: Sequence[str]) -> int:
        """Deletes the traces ``trace_ids`` (those stored; the others are no
        error); returns how many were stored. Their space is reused by the
        server; ``reclaim`` vacuums it at once."""
        wanted = [trace_id for trace_id in trace_ids if "\x00" not in trace_id]
        if not wanted:
            return 0

        def remove(cursor: Any) -> int:
            cursor.execute("DELETE FROM velk.document_chunks WHERE trace_id = ANY(%s)", (wanted,))
            cursor.execute("DELETE FROM velk.trace_documents WHERE trace_id = ANY(%s)", (wanted,))
            cursor.execute("DELETE FROM velk.traces WHERE trace_id = ANY(%s)", (wanted,))
            return int(cursor.rowcount)

        return int(self._write(remove))

    def reclaim(self, full: bool) -> None:
        """Vacuums velk's tables (with ``full``; otherwise the server's own
        vacuum does it in time), so that the space of deleted traces is
        reused and their pages at the end of a table are given back. A role
        that may not vacuum them leaves that to the server."""
        if not full:
            return
        psycopg = _psycopg()
        connection = _take(self.url) or self._connect(DatabaseUnwritable)
        try:
            for table in ("velk.document_chunks", "velk.trace_documents", "velk.traces"):
                try:
                    connection.execute("VACUUM " + table)  # a fixed name, never outside input
                except psycopg.errors.InsufficientPrivilege:
                    continue
                except psycopg.Error as error:
                    raise self._error(error) from None
        finally:
            _give_back(self.url, connection)


def _without_outcome(selection: Optional[TraceFilter]) -> Optional[TraceFilter]:
    # An older schema has no outcome column: velk.db filters by outcome itself.
    return None if selection is None else selection._replace(outcome=None)


class _Stale(Exception):
    """A kept connection turned out to be closed by the server."""
