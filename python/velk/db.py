"""Storage of velk traces: the functions the native core, the command line
and the pytest plugin call.

A trace is saved as one or more trace documents (the MessagePack bytes that
the native core builds): the profiler may save under one trace id more than
once, and every save is kept; readers get the documents of a trace in the
order they were saved. Documents are stored compressed (see
``velk.storage``), in an SQLite file (``velk.sqlite_store``) or a PostgreSQL
database (``velk.postgres_store``): every function here takes either
location, as ``normalize_location`` makes it, and ``copy_traces`` moves
traces from one to another.

A save never loses a trace quietly. When the database refuses a document (a
read-only directory, a full disk, a file-size limit, a locked or damaged
database), ``save_trace_in_sqlite`` appends it to a file of unsaved records
(``velk.fallback``) in the database's directory (for a server: ``.velk``
below the current directory), or in the temporary directory when that one
cannot be written, says so in one line on stderr
(once per trace) and returns normally; ``python -m velk import FILE`` loads
the file later. Only when that file cannot be written either does the save
raise, with the database's error.
"""

from __future__ import annotations

import datetime
import difflib
import hashlib
import io
import os
import re
import tempfile
import threading
import time
from typing import TYPE_CHECKING, Any, Callable, Dict, List, NamedTuple, Optional, Tuple, Union

import msgpack as _msgpack

from . import fallback as _fallback
from .utils import say
from .sqlite_store import APPLICATION_ID, SQLiteStore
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
    VelkDatabaseError,
    encode_document,
    is_server_url,
    shown,
    split_chunks,
    without_password,
)


if TYPE_CHECKING:
    from .postgres_store import PostgresStore

__all__ = [
    "normalize_location",
    "is_server_url",
    "DEFAULT_DB_PATH",
    "APPLICATION_ID",
    "SCHEMA_VERSION",
    "VelkDatabaseError",
    "NotAVelkDatabase",
    "NewerDatabase",
    "DatabaseLocked",
    "DatabaseUnwritable",
    "UnknownDatabaseURL",
    "UnknownTrace",
    "CorruptTrace",
    "TraceSummary",
    "UnsavedTrace",
    "ImportResult",
    "default_db_path",
    "save_trace_in_sqlite",
    "check_database",
    "is_velk_database",
    "can_save_to",
    "list_traces",
    "load_trace",
    "load_trace_documents",
    "import_unsaved",
    "keep_unsaved",
    "unsaved_traces",
    "CopyResult",
    "copy_traces",
    "parse_since",
    "decode_document",
    "count_records",
    "VALUE_REFERENCE",
    "VALUE_DEFINITION",
    "UnresolvedValue",
]

PathLike = Union[str, "os.PathLike[str]"]

DEFAULT_DB_PATH = os.path.join(".velk", "db.sqlite3")


class UnsavedTrace(NamedTuple):
    """A trace of this process that (at least in part) went to a file of
    unsaved records instead of its database."""

    trace_id: str
    database: str
    file: str
    reason: str


class CopyResult(NamedTuple):
    """What ``copy_traces`` did: traces met (of those asked for), documents
    added to the target, documents the target already had, and the traces
    that could not be read from the source with the reason."""

    traces: int
    added: int
    already_there: int
    unreadable: List[Tuple[str, str]]


class ImportResult(NamedTuple):
    trace_id: str
    database: str
    added: int
    already_there: int
    incomplete_tail: int
    # The database the file names, as it names it (shown, never used).
    meant_for: str = ""


# (database, trace id) -> where its unsaved parts went, in the order met.
_unsaved: Dict[Tuple[str, str], UnsavedTrace] = {}
_unsaved_lock = threading.Lock()


def open_store(location: PathLike, timeout: float = 60) -> "Union[SQLiteStore, PostgresStore]":
    """The store for ``location``: a ``PostgresStore`` for a server URL, an
    ``SQLiteStore`` for anything else (a path, as ``normalize_location``
    leaves it)."""
    text = os.fspath(location)
    _refuse_unknown_url(text)
    if is_server_url(text):
        from .postgres_store import PostgresStore

        return PostgresStore(text, timeout)
    return SQLiteStore(text, timeout)


def default_db_path() -> str:
    """``DEFAULT_DB_PATH`` below the current directory, as an absolute path."""
    return os.path.join(os.getcwd(), DEFAULT_DB_PATH)


_SQLITE_URL_PREFIX = "sqlite:///"

# What velk takes for a database: a path, sqlite:///PATH or a server URL.
_URL_SCHEME = re.compile(r"([A-Za-z][A-Za-z0-9+.-]*)://")
_KNOWN_SCHEMES = ("postgresql", "postgres", "sqlite")


class UnknownDatabaseURL(VelkDatabaseError, ValueError):
    """A database named by a URL whose scheme velk does not store in
    (``mysql://``, a mistyped ``postgress://``). Without this it would
    become a file of that odd name below the current directory, and the
    traces would quietly go there."""


def _refuse_unknown_url(text: Union[str, bytes]) -> None:
    if not isinstance(text, str) or is_server_url(text) or text.startswith(_SQLITE_URL_PREFIX):
        return
    found = _URL_SCHEME.match(text)
    if found is None:
        return
    scheme = found.group(1)
    # The URL itself is not repeated: it may hold a password.
    if scheme == "sqlite":
        raise UnknownDatabaseURL("an SQLite URL has three slashes: sqlite:///PATH (sqlite:////tmp/t.db for /tmp/t.db)")
    problem = "unknown database URL scheme {}://".format(scheme)
    close = difflib.get_close_matches(scheme.lower(), _KNOWN_SCHEMES, n=1, cutoff=0.6)
    if close:
        problem += " (did you mean {}://?)".format(close[0])
    raise UnknownDatabaseURL(problem + "; a database is a path, sqlite:///PATH or postgresql://USER@HOST/DBNAME")


def normalize_location(location: Optional[PathLike]) -> str:
    """Where traces are stored, in the form every velk function takes.

    A server URL (``postgresql://user@host:port/dbname``) is kept as
    written. Anything else names an SQLite file: a path, or
    ``sqlite:///PATH``, made absolute (so that a program that changes its
    directory still saves where it was asked to). None is the default
    database below the current directory. Any other URL raises
    ``UnknownDatabaseURL``.
    """
    if location is None:
        return default_db_path()
    text = os.fspath(location)
    if isinstance(text, bytes):
        text = os.fsdecode(text)
    _refuse_unknown_url(text)
    if is_server_url(text):
        return text
    if text.startswith(_SQLITE_URL_PREFIX):
        text = text[len(_SQLITE_URL_PREFIX) :]
    return os.path.abspath(text)


# MessagePack extension types of recorded values: a large value written once
# in a trace is a definition (a 4-byte identifier and the value's own
# MessagePack) where it is first shared, and a reference (the identifier)
# afterwards.
VALUE_REFERENCE = 1
VALUE_DEFINITION = 2


class UnresolvedValue(str):
    """A reference to a value whose definition is not in the trace (a part
    of it was lost): shown as a short text."""

    __slots__ = ()


def _value_hook(shared: Dict[int, Any]) -> Any:
    def hook(code: int, data: bytes) -> Any:
        if code == VALUE_DEFINITION and len(data) >= 4:
            value = _msgpack.unpackb(
                data[4:], raw=False, strict_map_key=False, unicode_errors="backslashreplace", ext_hook=hook
            )
            shared[int.from_bytes(data[:4], "big")] = value
            return value
        if code == VALUE_REFERENCE and len(data) == 4:
            identifier = int.from_bytes(data, "big")
            if identifier in shared:
                return shared[identifier]
            return UnresolvedValue("<value {} not in the trace>".format(identifier))
        return _msgpack.ExtType(code, data)

    return hook


def decode_document(document: bytes, shared: Optional[Dict[int, Any]] = None) -> Any:
    """Decode one trace document (thread ids are integer map keys). Values a
    trace shares between records are resolved: ``shared`` holds the trace's
    definitions met so far, to be passed to each of its documents in order
    (a reference may point into an earlier document of the same trace)."""
    return _msgpack.unpackb(
        document,
        raw=False,
        strict_map_key=False,
        unicode_errors="backslashreplace",
        ext_hook=_value_hook({} if shared is None else shared),
    )


_FEED_LIMIT = 1024 * 1024


def _array_length(document: bytes, offset: int) -> int:
    """The length of the MessagePack array whose header starts at ``offset``."""
    marker = document[offset]
    if 0x90 <= marker <= 0x9F:
        return marker & 0x0F
    if marker == 0xDC:
        return int.from_bytes(document[offset + 1 : offset + 3], "big")
    if marker == 0xDD:
        return int.from_bytes(document[offset + 1 : offset + 5], "big")
    raise ValueError("a list of records is not an array")


def count_records(document: bytes) -> Tuple[Optional[str], int]:
    """The source label and the number of records of a trace document.

    Walks the document without building the records: each list of records
    is counted from its header and skipped whole. Raises ValueError (or a
    msgpack error, which derives from it) when it is not a trace document.
    """
    if len(document) <= _FEED_LIMIT:
        unpacker = _msgpack.Unpacker(
            raw=False, strict_map_key=False, unicode_errors="backslashreplace", max_buffer_size=_FEED_LIMIT
        )
        unpacker.feed(document)
    else:
        # Read through a file object in pieces: feeding a large document would
        # copy all of it (hundreds of MB for a long run) before reading a byte.
        unpacker = _msgpack.Unpacker(
            io.BytesIO(document),
            raw=False,
            strict_map_key=False,
            unicode_errors="backslashreplace",
            read_size=_FEED_LIMIT,
            max_buffer_size=len(document),
        )
    source: Optional[str] = None
    records = 0
    for _ in range(unpacker.read_map_header()):
        key = unpacker.unpack()
        if key == "frames_of_interest":
            records += _array_length(document, unpacker.tell())
            unpacker.skip()
        elif key == "frames":
            for _ in range(unpacker.read_map_header()):
                unpacker.skip()
                records += _array_length(document, unpacker.tell())
                unpacker.skip()
        elif key == "meta":
            meta = unpacker.unpack()
            if isinstance(meta, dict) and isinstance(meta.get("source"), str):
                source = meta["source"]
        else:
            unpacker.skip()
    if unpacker.tell() != len(document):
        raise ValueError("trailing data after the trace document")
    return source, records


def _document_summary(document: bytes) -> Tuple[Optional[str], Optional[int]]:
    try:
        return count_records(document)
    except Exception:
        return None, None


# ---------------------------------------------------------------- saving


def _fallback_directories(database: str) -> List[str]:
    if is_server_url(database):
        # A server has no directory of its own: velk's directory below the
        # current one, where the default database would be.
        directories = [os.path.dirname(default_db_path())]
    else:
        directories = [os.path.dirname(os.path.abspath(database))]
    try:
        temporary = tempfile.gettempdir()
    except Exception:  # no usable temporary directory at all
        temporary = None
    if temporary is not None and os.path.abspath(temporary) != directories[0]:
        directories.append(temporary)
    return directories


def _reason(error: BaseException) -> str:
    if isinstance(error, VelkDatabaseError):
        return error.reason
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    text = str(error)
    return "{}: {}".format(type(error).__name__, text) if text else type(error).__name__


def _keep_unsaved(
    database: str,
    trace_id: str,
    document: bytes,
    stored: Optional[StoredDocument],
    created_at: float,
    error: BaseException,
) -> None:
    """Writes the document to the trace's file of unsaved records and reports
    it once; raises ``error`` when no file can be written."""
    if stored is None:
        stored = StoredDocument("none", len(document), [document])
    key = (database, trace_id)
    with _unsaved_lock:
        known = _unsaved.get(key)
        directories = _fallback_directories(database)
        if known is not None:
            # The earlier parts' file first, so that a trace stays in one file.
            previous = os.path.dirname(known.file)
            directories = [previous] + [d for d in directories if d != previous]
        path = None
        for directory in directories:
            try:
                if is_server_url(database):
                    os.makedirs(directory, exist_ok=True)
                path = _fallback.append_part(directory, database, trace_id, stored, created_at)
                break
            except OSError:
                continue
        if path is None:
            raise error
        if known is not None and known.file == path:
            return
        entry = UnsavedTrace(trace_id, database, path, _reason(error))
        _unsaved[key] = entry
    say(
        "velk: trace {} could not be saved in {} ({}); its records were written to {},"
        " load them with: python -m velk import {}".format(
            shown(trace_id), shown(database), entry.reason, shown(path), shown(path)
        )
    )


def save_trace_in_sqlite(db_path: PathLike, trace_id: str, timeout: float = 60, msgpack: bytes = b"") -> None:
    """Store one trace document under ``trace_id`` in the database ``db_path``
    (an SQLite path, or a server URL: the native core hands over whatever
    location the profiler was given, and the name stays for it).

    Creates the parent directory (SQLite) and the tables when missing, and
    migrates a database of an older velk. ``timeout`` is how long (seconds) to wait
    for another writer's lock. A document that cannot be decoded is stored
    anyway, with no source or record count. When the database cannot take
    the document, it goes to a file of unsaved records instead (see the
    module's docstring) and this returns normally; it raises only when that
    file cannot be written either, with the database's error.
    """
    path = os.fspath(db_path)
    # A location that names no database is a mistake of the caller, not a
    # failure to keep the records for: nothing is written anywhere.
    _refuse_unknown_url(path)
    if not isinstance(trace_id, str):
        raise TypeError("trace_id must be a str, not {}".format(type(trace_id).__name__))
    try:
        trace_id.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError("trace_id must be text that UTF-8 can hold: {}".format(shown(trace_id))) from None
    if not isinstance(msgpack, (bytes, bytearray, memoryview)):
        raise TypeError("msgpack must be bytes, not {}".format(type(msgpack).__name__))
    document = bytes(msgpack)
    created_at = time.time()
    stored: Optional[StoredDocument] = None
    try:
        source, record_count = _document_summary(document)
        stored = encode_document(document)
        open_store(path, timeout).save(trace_id, stored, created_at, source, record_count)
    except Exception as error:
        _keep_unsaved(path, trace_id, document, stored, created_at, error)


def keep_unsaved(db_path: PathLike, trace_id: str, document: bytes, reason: str) -> None:
    """Writes ``document`` straight to the file of unsaved records of
    ``trace_id`` meant for ``db_path`` (the save was given up before the
    database took it, ``reason`` says why), and reports it as a failed save
    does. Raises ``VelkDatabaseError`` when no such file can be written."""
    path = os.fspath(db_path)
    _keep_unsaved(path, trace_id, bytes(document), None, time.time(), VelkDatabaseError(reason))


def unsaved_traces() -> List[UnsavedTrace]:
    """The traces of this process that went (in part) to a file of unsaved
    records instead of their database, oldest first."""
    with _unsaved_lock:
        return list(_unsaved.values())


def check_database(db_path: PathLike, timeout: float = 60) -> None:
    """Makes sure a trace can be saved in ``db_path`` now (before a program
    runs, rather than finding out when its trace is saved): raises a
    ``VelkDatabaseError`` saying what is wrong. Creates or migrates the
    database as a save would."""
    open_store(db_path, timeout).check_writable()


def import_unsaved(file: PathLike, db_path: Optional[PathLike] = None, timeout: float = 60) -> ImportResult:
    """Loads a file of unsaved records into ``db_path`` (default: the default
    database below the current directory). The database the file names is
    only reported (``meant_for``), never written to or connected to: a file
    from elsewhere must not choose where velk writes, nor which server it
    hands a password to. Documents already loaded are not added again.

    Parts are checked first, one at a time and in bounded memory (a part
    that does not decompress to the size it declares is refused before
    anything is written), then saved one at a time in their stored form.
    Raises ``fallback.NotAnUnsavedFile`` or ``fallback.DamagedUnsavedFile``
    (ValueError) for a file that is not one or is damaged, OSError when it
    cannot be read and ``VelkDatabaseError`` when the database cannot take
    it."""
    database = normalize_location(db_path)
    with _fallback.open_unsaved(os.fspath(file)) as unsaved:
        summaries = [_fallback.examine_part(part, number) for number, part in enumerate(unsaved.parts(), start=1)]
        store = open_store(database, timeout)
        added = already = 0
        for part, summary in zip(unsaved.parts(), summaries):
            stored = StoredDocument(part.codec, part.size, split_chunks(part.data))
            if store.save(
                unsaved.trace_id, stored, part.created_at, summary.source, summary.record_count, digest=summary.digest
            ):
                added += 1
            else:
                already += 1
    return ImportResult(unsaved.trace_id, database, added, already, unsaved.incomplete_tail, unsaved.database)


# ---------------------------------------------------------------- reading


def is_velk_database(path: PathLike) -> bool:
    """True when ``path`` is an SQLite database made by velk."""
    return bool(open_store(path, 5).is_velk_database())


def can_save_to(path: PathLike) -> bool:
    """True when a trace can be saved at ``path``: nothing is there yet, an
    empty file or database, or a velk database (looks without writing; see
    ``check_database`` for the full check)."""
    return bool(open_store(path, 5).can_save())


def list_traces(db_path: PathLike) -> List[TraceSummary]:
    """Every stored trace, oldest first."""
    return list(open_store(db_path).list_traces())


def load_trace_documents(db_path: PathLike, trace_id: str) -> List[bytes]:
    """The stored documents of ``trace_id`` as plain bytes, in the order saved."""
    if not isinstance(trace_id, str):
        raise TypeError("trace_id must be a str, not {}".format(type(trace_id).__name__))
    return list(open_store(db_path).load_documents(trace_id))


def load_trace(db_path: PathLike, trace_id: str) -> List[Dict[str, Any]]:
    """The decoded documents of ``trace_id``, in the order saved."""
    decoded = []
    shared: Dict[int, Any] = {}
    for seq, document in enumerate(load_trace_documents(db_path, trace_id), start=1):
        try:
            decoded.append(decode_document(document, shared))
        except Exception as error:
            raise CorruptTrace(
                "document {} of trace {} cannot be decoded ({})".format(seq, shown(trace_id), error)
            ) from error
    return decoded


# ---------------------------------------------------------------- copying

_DURATION = re.compile(r"^\s*(\d+(?:\.\d+)?)\s*([smhdw])\s*$")
_SECONDS = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 7 * 86400}


def parse_since(text: str, now: Optional[float] = None) -> float:
    """The moment (seconds since the epoch) that ``text`` names: a duration
    back from now (``90s``, ``30m``, ``12h``, ``7d``, ``2w``) or a date or
    time in ISO 8601 (``2024-05-01``, ``2024-05-01T14:30``, with an offset
    such as ``+02:00`` or ``Z``; local time without one). Raises ValueError."""
    match = _DURATION.match(text)
    if match is not None:
        return (time.time() if now is None else now) - float(match.group(1)) * _SECONDS[match.group(2)]
    value = text.strip()
    if value.endswith(("Z", "z")):
        value = value[:-1] + "+00:00"  # fromisoformat reads "Z" only from 3.11 on
    try:
        moment = datetime.datetime.fromisoformat(value)
    except ValueError:
        raise ValueError(
            "{!r} is neither a duration (30m, 12h, 7d) nor a date or time (2024-05-01, 2024-05-01T14:30)".format(text)
        ) from None
    if moment.tzinfo is None:
        return time.mktime(moment.timetuple()) + moment.microsecond / 1e6
    return moment.timestamp()


def copy_traces(
    source: PathLike,
    target: PathLike,
    since: Optional[float] = None,
    timeout: float = 60,
    progress: Optional[Callable[[str, int], None]] = None,
) -> CopyResult:
    """Copies the traces of ``source`` into ``target`` (each an SQLite path or
    a server URL, as ``normalize_location`` makes them); with ``since``,
    only those created at or after it (seconds since the epoch).

    Every document is saved in a transaction of its own, with its digest, so
    that copying again (after an interruption, or the next day) adds only
    what is new. A trace keeps its id, its time and the order of its
    documents. A trace the source cannot read is left out and reported in
    the result; a target that refuses a document raises its
    ``VelkDatabaseError`` (what was copied before stays copied).
    ``progress(trace_id, added)`` is called after each trace.
    """
    source_location, target_location = os.fspath(source), os.fspath(target)
    if _same_location(source_location, target_location):
        reason = "the source and the target are the same database"
        raise VelkDatabaseError("cannot copy {} into itself: {}".format(shown(source_location), reason), reason)
    reader = open_store(source_location, timeout)
    writer = open_store(target_location, timeout)
    summaries = reader.list_traces()
    if since is not None:
        summaries = [s for s in summaries if s.created_at is not None and s.created_at >= since]
    if not summaries:
        return CopyResult(0, 0, 0, [])
    writer.check_writable()
    in_target = {summary.trace_id for summary in writer.list_traces()}
    added = already = 0
    unreadable: List[Tuple[str, str]] = []
    for summary in summaries:
        try:
            documents = reader.load_documents(summary.trace_id)
        except (CorruptTrace, UnknownTrace) as error:
            unreadable.append((summary.trace_id, error.args[0] if error.args else str(error)))
            continue
        # Documents saved directly (not copied or imported) carry no digest:
        # those of a trace the target has are compared here, so that copying
        # back and forth adds nothing either.
        present = set()
        if summary.trace_id in in_target:
            try:
                present = {hashlib.sha256(d).hexdigest() for d in writer.load_documents(summary.trace_id)}
            except (CorruptTrace, UnknownTrace):
                pass
        created_at = summary.created_at if summary.created_at is not None else time.time()
        added_here = 0
        for document in documents:
            digest = hashlib.sha256(document).hexdigest()
            if digest in present:
                already += 1
                continue
            source_label, record_count = _document_summary(document)
            # One time for all of a trace's documents: readers order them by
            # time, then by the order they were saved in, which is kept.
            if writer.save(
                summary.trace_id, encode_document(document), created_at, source_label, record_count, digest=digest
            ):
                added_here += 1
            else:
                already += 1
        added += added_here
        if progress is not None:
            progress(summary.trace_id, added_here)
    return CopyResult(len(summaries), added, already, unreadable)


def _same_location(first: str, second: str) -> bool:
    if is_server_url(first) or is_server_url(second):
        return without_password(first) == without_password(second)
    try:
        return os.path.samefile(first, second)
    except OSError:
        return os.path.abspath(first) == os.path.abspath(second)
