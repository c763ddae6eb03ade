"""Storage of velk traces: the functions the native core, the command line
and the pytest plugin call.

A trace is saved as one or more trace documents (the MessagePack bytes that
the native core builds): the profiler may save under one trace id more than
once, and every save is kept; readers get the documents of a trace in the
order they were saved. Documents are stored compressed (see
``velk.storage``), in an SQLite file (``velk.sqlite_store``) or a PostgreSQL
database (``velk.postgres_store``): every function here takes either
location, as ``normalize_location`` makes it, and ``copy_traces`` moves
traces from one to another. Beside each trace the store keeps its summary
(``TraceSummary``), computed from each document as it is saved, so that
``list_traces`` reads no document.

Saves are written by a thread of velk's own (the writer), with one
connection per database kept open while it works: compressing a document
and committing it never happens on a thread of the program. While a
``velk.Profiler`` records into a database, the saves the native core makes
from its hook (a test's end, a part of a long trace) return once the
document is queued; the program waits only when the queue is full
(``QUEUE_BYTES``); the writer commits the saves queued together into one
database in one transaction, letting them gather for a moment first. Every
other save (``Profiler.save()``, a direct call) returns when its document
is stored or kept in a file, as it always did.
Nothing queued is dropped: the profiler's ``stop()``, every reader of the
database, the exit of the interpreter and ``os.fork()`` wait until the
queue is written (so a child never inherits a connection or a document of
its parent). The writer thread is started with ``_thread``, not
``threading``, so that no recording of threads ever sees it, and it ends
when it has been idle for ``IDLE_SECONDS``.

A save never loses a trace quietly. When the database refuses a document (a
read-only directory, a full disk, a file-size limit, a locked or damaged
database), it is appended to a file of unsaved records (``velk.fallback``)
in the database's directory (for a server: ``.velk`` below the current
directory), or in the temporary directory when that one cannot be written,
which one line on stderr says (once per trace); ``python -m velk import
FILE`` loads the file later. Only when that file cannot be written either
is the document lost: a save that waits raises the database's error, a
queued one says so in one line on stderr (``lost_traces()`` lists them),
and the saves that follow for that database wait again until one succeeds.

Every MessagePack decode of a stored document goes through
``decode_document`` or ``document_stream``, which share ``_DECODE_OPTIONS``.
"""

from __future__ import annotations

import _thread
import atexit
import collections
import contextlib
import datetime
import hashlib
import io
import itertools
import os
import re
import tempfile
import threading
import time
from typing import (
    Any,
    Callable,
    Deque,
    Dict,
    Iterable,
    Iterator,
    List,
    NamedTuple,
    Optional,
    Sequence,
    Set,
    Tuple,
    Union,
)

import msgpack as _msgpack

from . import fallback as _fallback
from .sqlite_store import APPLICATION_ID, SQLiteStore
from .utils import say
from .storage import (
    Store,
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
    VelkDatabaseError,
    encode_document,
    load_documents,
    is_server_url,
    shown,
    split_chunks,
    summary_of,
    without_password,
)

__all__ = [
    "normalize_location",
    "is_server_url",
    "DEFAULT_DB_PATH",
    "APPLICATION_ID",
    "SCHEMA_VERSION",
    "QUEUE_BYTES",
    "IDLE_SECONDS",
    "VelkDatabaseError",
    "NotAVelkDatabase",
    "NewerDatabase",
    "DatabaseLocked",
    "DatabaseUnwritable",
    "UnknownDatabaseURL",
    "DatabaseNeedsRecovery",
    "UnknownTrace",
    "CorruptTrace",
    "TraceSummary",
    "TraceFilter",
    "DocumentSummary",
    "UnsavedTrace",
    "LostTrace",
    "ImportResult",
    "PruneResult",
    "default_db_path",
    "save_trace",
    "save_trace_in_sqlite",
    "queued_saves",
    "waiting_saves",
    "flush",
    "check_database",
    "is_velk_database",
    "can_save_to",
    "list_traces",
    "load_trace",
    "load_trace_documents",
    "stream_trace_documents",
    "delete_trace",
    "prune_traces",
    "import_unsaved",
    "keep_unsaved",
    "unsaved_traces",
    "lost_traces",
    "CopyResult",
    "copy_traces",
    "parse_since",
    "decode_document",
    "document_stream",
    "DocumentStream",
    "summarize",
    "count_records",
    "VALUE_REFERENCE",
    "VALUE_DEFINITION",
    "UnresolvedValue",
]

PathLike = Union[str, "os.PathLike[str]"]

DEFAULT_DB_PATH = os.path.join(".velk", "db.sqlite3")

#: Bytes of documents the writer's queue holds before a program's save waits
#: for room (a document larger than this is taken when the queue is empty).
QUEUE_BYTES = 32 * 1024 * 1024
#: Seconds without work after which the writer thread ends (and closes its
#: connections); the next save starts another.
IDLE_SECONDS = 2.0


class UnsavedTrace(NamedTuple):
    """A trace of this process that (at least in part) went to a file of
    unsaved records instead of its database."""

    trace_id: str
    database: str
    file: str
    reason: str


class LostTrace(NamedTuple):
    """A queued document of a trace that neither its database nor a file of
    unsaved records could take."""

    trace_id: str
    database: str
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


class PruneResult(NamedTuple):
    """What ``prune_traces`` did: the traces deleted, their stored bytes, and
    the database's size before and after (None for a server, whose files
    velk does not see)."""

    traces: int
    stored_bytes: int
    size_before: Optional[int]
    size_after: Optional[int]


# (database, trace id) -> where its unsaved parts went, in the order met.
_unsaved: Dict[Tuple[str, str], UnsavedTrace] = {}
_unsaved_lock = threading.Lock()
_lost: List[LostTrace] = []


def open_store(location: PathLike, timeout: float = 60, keep_open: bool = False) -> Store:
    """The store for ``location``: a ``PostgresStore`` for a server URL, an
    ``SQLiteStore`` for anything else (a path, as ``normalize_location``
    leaves it). ``keep_open``: the SQLite store keeps its write connection
    (the writer thread's stores)."""
    text = os.fspath(location)
    _refuse_unknown_url(text)
    if is_server_url(text):
        from .postgres_store import PostgresStore

        return PostgresStore(text, timeout, summarize=summarize)
    return SQLiteStore(text, timeout, keep_open=keep_open, summarize=summarize)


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
    # Imported here, for the message of a caller's mistake: the locations
    # that saves open are normalized (an absolute path or a server URL) and
    # never get this far.
    import difflib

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


# ---------------------------------------------------------------- decoding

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
            value = _msgpack.unpackb(data[4:], ext_hook=hook, **_DECODE_OPTIONS)
            shared[int.from_bytes(data[:4], "big")] = value
            return value
        if code == VALUE_REFERENCE and len(data) == 4:
            identifier = int.from_bytes(data, "big")
            if identifier in shared:
                return shared[identifier]
            return UnresolvedValue("<value {} not in the trace>".format(identifier))
        return _msgpack.ExtType(code, data)

    return hook


# How every stored document is decoded: text as str (bytes that are not
# UTF-8 escaped), thread ids as integer map keys, the values a trace shares
# between records resolved (``_value_hook``).
_DECODE_OPTIONS: Dict[str, Any] = {"raw": False, "strict_map_key": False, "unicode_errors": "backslashreplace"}
# The largest single value a streamed document may hold (a record).
_LARGEST_VALUE = 2**31 - 1


def decode_document(document: bytes, shared: Optional[Dict[int, Any]] = None) -> Any:
    """Decode one trace document, or one value cut out of a document (a
    record), as a whole. ``shared`` holds the definitions of shared values
    met so far in the trace, to be passed to each of its documents in order
    (a reference may point into an earlier document of the same trace)."""
    return _msgpack.unpackb(document, ext_hook=_value_hook({} if shared is None else shared), **_DECODE_OPTIONS)


def _unpacker(stream: Any, read_size: int, shared: Optional[Dict[int, Any]] = None) -> Any:
    """The decoder of one document read from ``stream`` (a file object),
    value by value, decoding as ``decode_document`` does."""
    return _msgpack.Unpacker(
        stream,
        read_size=read_size,
        max_buffer_size=_LARGEST_VALUE,
        ext_hook=_value_hook({} if shared is None else shared),
        **_DECODE_OPTIONS,
    )


class _Pieces(io.RawIOBase):
    """A file object over the plain pieces of a streamed document."""

    def __init__(self, pieces: Iterable[bytes]) -> None:
        super().__init__()
        self._pieces = iter(pieces)
        self._buffer = memoryview(b"")
        self.delivered = 0

    def readable(self) -> bool:
        return True

    def readinto(self, target: Any) -> int:
        while not self._buffer:
            piece = next(self._pieces, None)
            if piece is None:
                return 0
            self._buffer = memoryview(piece)
        size = min(len(target), len(self._buffer))
        target[:size] = self._buffer[:size]
        self._buffer = self._buffer[size:]
        self.delivered += size
        return size

    def drain(self) -> None:
        """Reads what is left, so that ``delivered`` is the whole size."""
        self.delivered += len(self._buffer)
        self._buffer = memoryview(b"")
        for piece in self._pieces:
            self.delivered += len(piece)


class DocumentStream:
    """One trace document read value by value (see ``document_stream``).

    ``entries()`` walks its map in the order the document holds it and
    yields ``("field", key, value)`` for a field, ``("records", list_key,
    count)`` for a list of records, whose ``count`` values the caller reads
    (``value()``, ``values()``) or passes over (``skip()``, ``skip_many()``)
    before taking the next entry
    (``list_key`` is the thread key of a thread's list, None for
    "frames_of_interest"), and ``("document", None, value)`` for a document
    that is not a map. ``finish()`` checks that nothing follows the
    document. Decoding errors are msgpack's (ValueError and its kin)."""

    def __init__(self, pieces: Iterable[bytes], shared: Optional[Dict[int, Any]] = None) -> None:
        self._stream = _Pieces(pieces)
        self._unpacker = _unpacker(self._stream, 1024 * 1024, shared)

    def value(self) -> Any:
        return self._unpacker.unpack()

    def values(self, count: int) -> Iterator[Any]:
        """The next ``count`` values, decoded one at a time."""
        return itertools.islice(self._unpacker, count)

    def skip(self) -> None:
        self._unpacker.skip()

    def skip_many(self, count: int) -> None:
        skip = self._unpacker.skip
        for _ in range(count):
            skip()

    def entries(self) -> Iterator[Tuple[str, Any, Any]]:
        unpacker = self._unpacker
        try:
            fields = unpacker.read_map_header()
        except ValueError:
            yield "document", None, unpacker.unpack()
            return
        for _ in range(fields):
            key = unpacker.unpack()
            hash(key)  # a key a map cannot hold fails here, as decode_document fails on it
            if key == "frames_of_interest":
                try:
                    count = unpacker.read_array_header()
                except ValueError:
                    yield "field", key, unpacker.unpack()
                    continue
                yield "records", None, count
            elif key == "frames":
                try:
                    threads = unpacker.read_map_header()
                except ValueError:
                    yield "field", key, unpacker.unpack()
                    continue
                for _ in range(threads):
                    thread_key = unpacker.unpack()
                    hash(thread_key)
                    try:
                        count = unpacker.read_array_header()
                    except ValueError:
                        unpacker.unpack()  # not a list of records: nothing to read in it
                        continue
                    yield "records", thread_key, count
            else:
                yield "field", key, unpacker.unpack()

    def finish(self) -> None:
        self._stream.drain()
        if self._unpacker.tell() != self._stream.delivered:
            raise ValueError("trailing data after the trace document")


def document_stream(pieces: Iterable[bytes], shared: Optional[Dict[int, Any]] = None) -> DocumentStream:
    """A document, given as its plain bytes in pieces, read value by value,
    decoding as ``decode_document`` does (``shared``: the trace's shared
    values met so far): readers hold one record at a time, never a whole
    document."""
    return DocumentStream(pieces, shared)


# ---------------------------------------------------------------- summaries

_FEED_LIMIT = 1024 * 1024
# The "type" values of the records a summary looks at, as MessagePack writes
# them (fixstr): a document without these bytes holds no such record.
_END_TEST = b"\xa8end_test"
_TRACE_CUT = b"\xa9trace_cut"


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


def _in_memory_unpacker(document: Union[bytes, memoryview]) -> Any:
    # Read through a file object in pieces: feeding a large document would
    # copy all of it (hundreds of MB for a long run) before reading a byte.
    return _unpacker(io.BytesIO(document), _FEED_LIMIT)


def _walk_summary(document: bytes, markers: Sequence[bytes]) -> Tuple[Optional[str], int, List[Any]]:
    """The source label, the number of records and the records that hold one
    of ``markers`` (decoded), walking the document without building the
    other records: a list of records is skipped whole, and walked record by
    record only when one of the markers lies in it."""
    unpacker = _in_memory_unpacker(document)
    source: Optional[str] = None
    records = 0
    found: List[Any] = []

    def record_list() -> int:
        start = unpacker.tell()
        count = _array_length(document, start)
        unpacker.skip()
        end = unpacker.tell()
        if any(document.find(marker, start, end) >= 0 for marker in markers):
            inner = _in_memory_unpacker(memoryview(document)[start:end])
            inner.read_array_header()
            for _ in range(count):
                first = start + inner.tell()
                inner.skip()
                last = start + inner.tell()
                if any(document.find(marker, first, last) >= 0 for marker in markers):
                    found.append(decode_document(document[first:last]))
        return count

    for _ in range(unpacker.read_map_header()):
        key = unpacker.unpack()
        if key == "frames_of_interest":
            records += record_list()
        elif key == "frames":
            for _ in range(unpacker.read_map_header()):
                unpacker.skip()
                records += record_list()
        elif key == "meta":
            meta = unpacker.unpack()
            if isinstance(meta, dict) and isinstance(meta.get("source"), str):
                source = meta["source"]
        else:
            unpacker.skip()
    if unpacker.tell() != len(document):
        raise ValueError("trailing data after the trace document")
    return source, records, found


def count_records(document: bytes) -> Tuple[Optional[str], int]:
    """The source label and the number of records of a trace document.

    Walks the document without building the records: each list of records
    is counted from its header and skipped whole. Raises ValueError (or a
    msgpack error, which derives from it) when it is not a trace document.
    """
    source, records, _ = _walk_summary(document, ())
    return source, records


def summarize(document: bytes) -> DocumentSummary:
    """What a document adds to its trace's summary: its source label and
    number of records, the outcome and exception type of a test's end
    record, and whether a record says that the trace was cut. Only the
    records that can be one of those are decoded. A document that cannot be
    read gives an empty summary."""
    markers = [marker for marker in (_END_TEST, _TRACE_CUT) if marker in document]
    try:
        source, records, found = _walk_summary(document, markers)
    except Exception:
        return DocumentSummary()
    return summary_of(source, records, found)


def _known_summary(summary: Any) -> Optional[Tuple[str, int, Sequence[bytes]]]:
    """``summary`` as save_trace takes it, or None when it is not one."""
    if not (isinstance(summary, tuple) and len(summary) == 3):
        return None
    source, record_count, records = summary
    if not (isinstance(source, str) and isinstance(record_count, int) and isinstance(records, (list, tuple))):
        return None
    if record_count < 0 or not all(isinstance(record, bytes) for record in records):
        return None
    return source, record_count, records


def _summary(document: bytes, known: Optional[Tuple[str, int, Sequence[bytes]]]) -> DocumentSummary:
    """What ``summarize(document)`` gives; from ``known`` (the source, the
    number of records and the records a summary reads, each as encoded, in
    the document's order, from the maker of the document) without walking
    the document."""
    if known is None:
        return summarize(document)
    source, record_count, records = known
    try:
        return summary_of(source, record_count, [decode_document(record) for record in records])
    except Exception:
        return DocumentSummary()


# ---------------------------------------------------------------- the writer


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


class _Job:
    """One piece of work for the writer: ``work(store)`` against the store of
    ``database``; ``done`` once it ran, ``error`` what it raised (for the
    one who waits). A save also carries ``document`` ``(trace_id, plain
    bytes, created_at, known summary or None)``, by which the saves queued
    together into one database are committed in one transaction."""

    __slots__ = ("database", "timeout", "size", "work", "document", "waited", "done", "error", "result")

    def __init__(
        self,
        database: str,
        timeout: float,
        size: int,
        work: Callable[[Any], Any],
        document: Optional[Tuple[str, bytes, float, Optional[Tuple[str, int, Sequence[bytes]]]]] = None,
    ) -> None:
        self.database = database
        self.timeout = timeout
        self.size = size
        self.work = work
        self.document = document
        self.waited = False  # someone waits for it: it is not held back
        self.done = False
        self.error: Optional[BaseException] = None
        self.result: Any = None


# At most this many queued saves (and bytes) are committed together.
_BATCH_JOBS = 256
_BATCH_BYTES = 16 * 1024 * 1024
# How long the writer lets queued saves gather before it commits them (none
# is held back when someone waits for one): a commit, and the interpreter
# lock the thread takes for it, costs the program less when it carries a
# run of tests' traces than one each.
_GATHER_SECONDS = 0.05


class _Writer:
    """The queue of saves and the thread that writes them (see the module's
    docstring). Every field is read and changed under ``_lock``; the stores
    belong to the thread."""

    def __init__(self) -> None:
        self._reset()

    def _reset(self) -> None:
        # Reentrant: a signal handler that saves may run in the main thread
        # while that thread is inside run().
        self._lock = threading.RLock()
        self._changed = threading.Condition(self._lock)
        self._jobs: Deque[_Job] = collections.deque()
        self._queued_bytes = 0
        self._current: List[_Job] = []  # what the thread is writing
        self._running = False
        # The writer threads not known to be gone: a 3.13 thread handle, or
        # the sentinel lock a thread's state releases as it goes.
        self._endings: List[Any] = []
        self._thread_id: Optional[int] = None
        self._pausing = False
        self._pausing_thread: Optional[int] = None  # the thread forking
        self._flushing = 0  # threads waiting in flush()
        self._closing = False
        self._failing: Set[str] = set()
        self._queued_locations: Dict[str, int] = {}
        self._pid = os.getpid()

    # ------------------------------------------------------------ queueing

    def may_queue(self, database: str) -> bool:
        """Whether a save into ``database`` may return before it is written."""
        with self._lock:
            return (
                self._queued_locations.get(database, 0) > 0
                and database not in self._failing
                and not self._closing
                and not getattr(_sync, "active", False)
            )

    def queue_saves(self, database: str, on: bool) -> None:
        with self._lock:
            count = self._queued_locations.get(database, 0) + (1 if on else -1)
            if count > 0:
                self._queued_locations[database] = count
            else:
                self._queued_locations.pop(database, None)

    def run(self, job: _Job, wait: bool, here: bool = False) -> Any:
        """Queues ``job``; with ``wait``, returns its result (or raises its
        error) once it ran. Runs it on the calling thread when ``here`` is
        asked for (after what is queued for its database), when no thread may
        be started (the interpreter is exiting) or when called from the
        writer itself."""
        if here:
            self.flush(job.database)
        inline = here
        if self._pid != os.getpid():
            self.forget_after_fork()  # a fork that ran no fork handlers (os.fork runs them)
        with self._changed:
            # Saves wait while a fork is being prepared; those of the forking
            # thread (a signal handler's) go on, or they would wait for themselves.
            while self._pausing and self._pausing_thread != _thread.get_ident() and not self._closing:
                self._changed.wait()
            if inline or self._closing or self._thread_id == _thread.get_ident():
                inline = True
            else:
                while self._jobs and self._queued_bytes + job.size > QUEUE_BYTES:
                    self._changed.wait()
                job.waited = wait
                self._jobs.append(job)
                self._queued_bytes += job.size
                if not self._running and not self._start():
                    self._jobs.remove(job)
                    self._queued_bytes -= job.size
                    inline = True
                # The writer waits for the first job, or gathers more of them
                # until a batch is full or someone waits.
                if len(self._jobs) == 1 or wait or len(self._jobs) >= _BATCH_JOBS:
                    self._changed.notify_all()
            if not inline and wait:
                interrupted: Optional[BaseException] = None
                while not job.done:
                    try:
                        self._changed.wait()
                    except BaseException as error:  # a signal's: the job is queued and will run all the same
                        interrupted = interrupted or error
                if interrupted is not None:
                    # Raised only once the document is stored or kept: a caller
                    # that takes it for a failed save must not save it again.
                    raise interrupted
        if not inline and wait:
            self.settle()
        if inline:
            self._execute(job, None)
        if job.error is not None and wait:
            raise job.error
        return job.result

    def install(self) -> None:
        """Registers the writer's handlers of the exit and of ``os.fork()``
        (they do nothing while nothing is queued)."""
        atexit.register(self.close_at_exit)
        if hasattr(os, "register_at_fork"):
            os.register_at_fork(
                before=self.pause_for_fork,
                after_in_parent=self.resume_after_fork,
                after_in_child=self.forget_after_fork,
            )

    def _start(self) -> bool:
        # _thread, not threading: a thread started through threading is
        # recorded by a profiler that records threads. Its end is waited for
        # whole (before a fork: an interpreter warns of any thread left).
        self._endings = [ending for ending in self._endings if not _gone(ending)]
        try:
            joinable = getattr(_thread, "start_joinable_thread", None)
            if joinable is not None:  # 3.13 and later: a handle to join
                self._endings.append(joinable(self._thread_body, daemon=True))
            else:  # the thread adds its own sentinel (see _thread_body)
                _thread.start_new_thread(self._thread_body, ())
        except RuntimeError:
            return False  # the interpreter is shutting down
        self._running = True
        return True

    # ------------------------------------------------------------ the thread

    def _thread_body(self) -> None:
        stores: Dict[str, Store] = {}
        try:
            with self._lock:
                self._thread_id = _thread.get_ident()
                if not hasattr(_thread, "start_joinable_thread"):
                    # Released once this thread's state is gone (what
                    # threading.Thread.join waits for before 3.13); the
                    # system's thread ends a moment later.
                    sentinel = _thread._set_sentinel()  # type: ignore[attr-defined]
                    self._endings.append((sentinel, _thread.get_native_id()))
            while True:
                with self._changed:
                    idle_since = time.monotonic()
                    while not self._jobs:
                        if (
                            self._pausing
                            or self._closing
                            or not self._queued_locations
                            or time.monotonic() - idle_since >= IDLE_SECONDS
                        ):
                            # Decided under the lock: a job queued from now on
                            # starts a thread of its own.
                            self._running = False
                            self._thread_id = None
                            self._changed.notify_all()
                            return
                        self._changed.wait(IDLE_SECONDS)
                    gather_until = time.monotonic() + _GATHER_SECONDS
                    while (
                        self._jobs[0].document is not None
                        and len(self._jobs) < _BATCH_JOBS
                        and self._queued_bytes < _BATCH_BYTES
                        and not (self._pausing or self._closing or self._flushing)
                        and not any(job.waited for job in self._jobs)
                        and time.monotonic() < gather_until
                    ):
                        self._changed.wait(gather_until - time.monotonic())
                    batch = [self._jobs.popleft()]
                    if batch[0].document is not None:
                        # The saves queued behind it into the same database
                        # go in the same transaction.
                        size = batch[0].size
                        while (
                            self._jobs
                            and self._jobs[0].document is not None
                            and self._jobs[0].database == batch[0].database
                            and len(batch) < _BATCH_JOBS
                            and size + self._jobs[0].size <= _BATCH_BYTES
                        ):
                            batch.append(self._jobs.popleft())
                            size += batch[-1].size
                    self._current = batch
                try:
                    if len(batch) == 1:
                        self._execute(batch[0], stores)
                    else:
                        self._execute_together(batch, stores)
                finally:
                    with self._changed:
                        for job in batch:
                            self._queued_bytes -= job.size
                            job.done = True
                        self._current = []
                        self._changed.notify_all()
                    # Nothing here holds the documents while the thread waits
                    # for the next job: the profiler writes its next part
                    # into the memory of a document nothing holds any more.
                    del batch, job
        finally:
            for store in stores.values():
                try:
                    store.close()
                except Exception:
                    pass

    def _execute_together(self, batch: List[_Job], stores: Dict[str, Store]) -> None:
        """Commits the saves of ``batch`` (one database) in one transaction;
        when that fails, saves them one by one, so that each that cannot be
        stored goes to its file of unsaved records."""
        first = batch[0]
        store = stores.get(first.database)
        if store is None:
            store = stores[first.database] = open_store(first.database, first.timeout, keep_open=True)
        store.timeout = first.timeout
        try:
            prepared = []
            for job in batch:
                assert job.document is not None
                trace_id, document, created_at, known = job.document
                prepared.append((trace_id, encode_document(document), created_at, _summary(document, known)))
            store.save_many(prepared)
        except Exception:
            store.close()
        else:
            self.saved(first.database)
            return
        for job in batch:
            self._execute(job, stores)

    def _execute(self, job: _Job, stores: Optional[Dict[str, Store]]) -> None:
        """Runs ``job`` against the store of its database: the thread's kept
        one (``stores``), or one for this job alone (None)."""
        store: Optional[Store] = None
        try:
            store = stores.get(job.database) if stores is not None else None
            if store is None:
                store = open_store(job.database, job.timeout, keep_open=stores is not None)
                if stores is not None:
                    stores[job.database] = store
            store.timeout = job.timeout
            job.result = job.work(store)
        except BaseException as error:  # handed to the one who waits, or reported by the work
            job.error = error
        finally:
            if stores is None and store is not None:
                store.close()

    # ------------------------------------------------------------ the state of a database

    def saved(self, database: str) -> None:
        with self._lock:
            self._failing.discard(database)

    def failed(self, database: str) -> None:
        with self._lock:
            self._failing.add(database)

    def flush(self, database: Optional[str] = None) -> None:
        """Waits until every job queued so far (for ``database``, or for any)
        has run."""
        with self._changed:
            if self._pid != os.getpid() or self._thread_id == _thread.get_ident():
                return
            self._flushing += 1
            self._changed.notify_all()  # nothing is held back while someone waits
            try:
                while any(
                    job is not None and (database is None or job.database == database)
                    for job in list(self._jobs) + self._current
                ):
                    self._changed.wait()
            finally:
                self._flushing -= 1
        self.settle()

    def settle(self) -> None:
        """When no profiler queues saves and nothing is queued: waits until
        the thread has ended and closed its connections (it ends as soon as
        it is idle then), so that no thread or open file of velk outlives
        the recording that needed them."""
        with self._changed:
            if self._pid != os.getpid() or self._thread_id == _thread.get_ident() or self._queued_locations:
                return
            while (self._jobs or self._current or self._running) and not self._queued_locations:
                self._changed.wait()
            if self._running:
                return  # a profiler started queueing meanwhile: the thread stays
            endings, self._endings = self._endings, []
        for ending in endings:
            _wait_gone(ending)

    # ------------------------------------------------------------ exit and fork

    def close_at_exit(self) -> None:
        """At the interpreter's exit: writes what is queued, ends the thread;
        later saves run on their caller's thread."""
        self._wind_down("_closing")

    def pause_for_fork(self) -> None:
        """Before ``os.fork()``: the queue is written and the thread ends with
        its connections closed, so that the child inherits neither."""
        self._wind_down("_pausing")

    def _wind_down(self, flag: str) -> None:
        """Sets ``flag`` (no new thread is started while it holds), then waits
        until the queue is written and the thread has ended."""
        with self._changed:
            if self._pid != os.getpid() or self._thread_id == _thread.get_ident():
                return
            setattr(self, flag, True)
            self._pausing_thread = _thread.get_ident()
            self._changed.notify_all()
            while self._jobs or self._current or self._running:
                self._changed.wait()
            endings, self._endings = self._endings, []
        for ending in endings:
            _wait_gone(ending)

    def resume_after_fork(self) -> None:
        with self._changed:
            self._pausing = False
            self._pausing_thread = None
            self._changed.notify_all()

    def forget_after_fork(self) -> None:
        """In the child: no thread, nothing queued (what another thread of
        the parent queued after the pause is the parent's to write)."""
        queued = dict(self._queued_locations)
        self._reset()
        # A profiler inherited by the child still records into its database.
        self._queued_locations = queued


def _gone(ending: Any) -> bool:
    """Whether the writer thread of ``ending`` (see _Writer._endings: a
    thread handle, or a sentinel lock and the thread's native id) is gone."""
    if isinstance(ending, tuple):
        sentinel, native_id = ending
        return not sentinel.locked() and not os.path.exists("/proc/self/task/{:d}".format(native_id))
    return bool(ending.is_done())


def _wait_gone(ending: Any) -> None:
    if not isinstance(ending, tuple):
        ending.join()  # the system's thread included
        return
    sentinel, native_id = ending
    sentinel.acquire()
    sentinel.release()
    # An interpreter that counts the system's threads at a fork (3.12) would
    # still see it for a moment: waited for, a second at most.
    deadline = time.monotonic() + 1.0
    while os.path.exists("/proc/self/task/{:d}".format(native_id)) and time.monotonic() < deadline:
        time.sleep(0.0002)


_writer = _Writer()
_writer.install()
# Per thread: saves made inside synchronous_saves() wait for their document.
_sync = threading.local()


def queued_saves(location: PathLike, on: bool) -> None:
    """``on``: from now on (until the same call with False), the saves the
    native core makes into ``location`` from its hook return once the
    document is queued. ``velk.Profiler`` calls it on start and stop."""
    _writer.queue_saves(normalize_location(location), on)


@contextlib.contextmanager
def waiting_saves() -> Iterator[None]:
    """Saves made by this thread inside the block return only when their
    document is stored or kept in a file (``Profiler.save()``)."""
    before = getattr(_sync, "active", False)
    _sync.active = True
    try:
        yield
    finally:
        _sync.active = before


def flush(location: Optional[PathLike] = None) -> None:
    """Waits until the documents queued so far (for ``location``, or for
    every database) are stored or kept in a file."""
    _writer.flush(None if location is None else normalize_location(location))


def _save_work(
    trace_id: str,
    document: bytes,
    created_at: float,
    known: Optional[Tuple[str, int, Sequence[bytes]]],
    queued: bool,
) -> Callable[[Store], None]:
    def save(store: Store) -> None:
        database = store.location
        stored: Optional[StoredDocument] = None
        try:
            summary = _summary(document, known)
            stored = encode_document(document)
            store.save(trace_id, stored, created_at, summary)
        except Exception as error:
            store.close()  # the next save opens the database afresh
            _writer.failed(database)
            try:
                _keep_unsaved(database, trace_id, document, stored, created_at, error)
            except BaseException as lost:
                if queued:
                    _lose(database, trace_id, lost)
                raise
            return
        _writer.saved(database)

    return save


def _lose(database: str, trace_id: str, error: BaseException) -> None:
    entry = LostTrace(trace_id, database, _reason(error))
    with _unsaved_lock:
        _lost.append(entry)
    say(
        "velk: trace {} could not be saved in {} and no file could be written for its records ({}):"
        " they are lost".format(shown(trace_id), shown(database), entry.reason)
    )


def save_trace(
    db_path: PathLike, trace_id: str, timeout: float = 60, msgpack: bytes = b"", summary: Any = None
) -> None:
    """Store one trace document under ``trace_id`` in the database ``db_path``
    (an SQLite path, or a server URL: the native core hands over whatever
    location the profiler was given, and the name stays for it).

    Creates the parent directory (SQLite) and the tables when missing, and
    migrates a database of an older velk. ``timeout`` is how long (seconds) to wait
    for another writer's lock. A document that cannot be decoded is stored
    anyway, with no source or record count. When the database cannot take
    the document, it goes to a file of unsaved records instead (see the
    module's docstring) and this returns normally; it raises only when that
    file cannot be written either, with the database's error. While a
    profiler records into the database (``queued_saves``) it returns once
    the document is queued.

    ``summary`` (optional), from the maker of the document: ``(source,
    number of records, records)``, the records being those of a test's end
    and of a cut, each as encoded, in the document's order. The stored
    summary of the trace is then made from it without walking the
    document; anything else is ignored.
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
    queued = _writer.may_queue(path)
    known = _known_summary(summary)
    work = _save_work(trace_id, document, created_at, known, queued)
    # An explicit save (Profiler.save(): the end of a run, a request) is
    # made on its caller's thread, after what the hook queued: a second
    # Ctrl-C ends it there and then, and its records go to a file.
    here = not queued and getattr(_sync, "active", False)
    _writer.run(_Job(path, timeout, len(document), work, (trace_id, document, created_at, known)), not queued, here)


# The name the native core calls (it predates PostgreSQL): the same function.
save_trace_in_sqlite = save_trace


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


def lost_traces() -> List[LostTrace]:
    """The queued documents of this process that neither their database nor
    a file could take, oldest first."""
    with _unsaved_lock:
        return list(_lost)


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
        flush(database)
        store = open_store(database, timeout)
        added = already = 0
        for part, examined in zip(unsaved.parts(), summaries):
            stored = StoredDocument(part.codec, part.size, split_chunks(part.data))
            if store.save(unsaved.trace_id, stored, part.created_at, examined.summary, digest=examined.digest):
                added += 1
            else:
                already += 1
    return ImportResult(unsaved.trace_id, database, added, already, unsaved.incomplete_tail, unsaved.database)


# ---------------------------------------------------------------- reading


def is_velk_database(path: PathLike) -> bool:
    """True when ``path`` is an SQLite database made by velk."""
    flush(path)
    return bool(open_store(path, 5).is_velk_database())


def can_save_to(path: PathLike) -> bool:
    """True when a trace can be saved at ``path``: nothing is there yet, an
    empty file or database, or a velk database (looks without writing; see
    ``check_database`` for the full check)."""
    return bool(open_store(path, 5).can_save())


def list_traces(
    db_path: PathLike, selection: Optional[TraceFilter] = None, *, read_outcomes: bool = True
) -> List[TraceSummary]:
    """The stored traces ``selection`` takes (every one by default), oldest
    first, from the stores' summaries alone. In a database of an older
    velk that has not been written since (its summaries are not there yet),
    the outcome of a test's trace is read from its documents, unless
    ``read_outcomes`` is False."""
    flush(db_path)
    store = open_store(db_path)
    summaries = list(store.list_traces(selection))
    if not summaries or summaries[0].documents is not None or not read_outcomes:
        return summaries
    completed = [_old_summary(store, summary) for summary in summaries]
    if selection is not None and selection.outcome is not None:
        completed = [summary for summary in completed if summary.outcome == selection.outcome]
    return completed


def _old_summary(store: Store, summary: TraceSummary) -> TraceSummary:
    """The summary of a trace in a database an older velk wrote: its
    outcome, when it is a test's, read from its documents (as that velk did)."""
    source = summary.source
    if not isinstance(source, str) or not (source == "pytest" or "::" in source):
        return summary
    outcome = exception_type = None
    cut = False
    try:
        for stored in store.stream_documents(summary.trace_id):
            found = summarize(b"".join(stored.pieces))  # one document at a time
            if found.outcome is not None:
                outcome, exception_type = found.outcome, found.exception_type
            cut = cut or found.cut
    except VelkDatabaseError:
        return summary
    return summary._replace(outcome=outcome, exception_type=exception_type, cut=cut)


def load_trace_documents(db_path: PathLike, trace_id: str) -> List[bytes]:
    """The stored documents of ``trace_id`` as plain bytes, in the order saved."""
    if not isinstance(trace_id, str):
        raise TypeError("trace_id must be a str, not {}".format(type(trace_id).__name__))
    flush(db_path)
    return load_documents(open_store(db_path), trace_id)


def stream_trace_documents(
    db_path: PathLike, trace_id: str, seqs: Optional[Sequence[int]] = None
) -> Iterator[StreamedDocument]:
    """The documents of ``trace_id`` (those whose ``seq`` is in ``seqs``,
    when given), in the order saved, each as its plain bytes in pieces (see
    ``document_stream``): a reader holds one piece of one document at a
    time. Raises ``UnknownTrace`` before the first one and ``CorruptTrace``
    where a document cannot be read."""
    if not isinstance(trace_id, str):
        raise TypeError("trace_id must be a str, not {}".format(type(trace_id).__name__))
    flush(db_path)
    return open_store(db_path).stream_documents(trace_id, seqs)


def load_trace(db_path: PathLike, trace_id: str) -> List[Dict[str, Any]]:
    """The decoded documents of ``trace_id``, in the order saved."""
    decoded = []
    shared: Dict[int, Any] = {}
    for seq, document in enumerate(load_trace_documents(db_path, trace_id), start=1):
        try:
            decoded.append(decode_document(document, shared))
        except MemoryError:
            raise
        except Exception as error:
            raise CorruptTrace(
                "document {} of trace {} cannot be decoded ({})".format(seq, shown(trace_id), error)
            ) from error
    return decoded


# ---------------------------------------------------------------- deleting


def delete_trace(db_path: PathLike, trace_id: str, timeout: float = 60) -> bool:
    """Deletes ``trace_id`` (whatever of it is stored, also the parts queued
    for it) and gives its space back; returns False when nothing of it was
    stored. Raises ``VelkDatabaseError``."""
    location = normalize_location(db_path)
    flush(location)
    removed = _writer.run(_Job(location, timeout, 0, lambda store: store.delete([trace_id])), True)
    return bool(removed)


def prune_traces(
    db_path: PathLike,
    selection: Optional[TraceFilter] = None,
    keep: Optional[int] = None,
    timeout: float = 60,
) -> PruneResult:
    """Deletes the traces ``selection`` takes, or with ``keep`` all but the
    newest ``keep`` of them, and gives their space back to the file system
    (SQLite: a database made before incremental vacuum is rewritten once;
    PostgreSQL: the tables are vacuumed). Raises ``VelkDatabaseError``."""
    location = normalize_location(db_path)
    flush(location)
    chosen = list_traces(location, selection._replace(limit=None) if selection is not None else None)
    if keep is not None:
        chosen = chosen[: max(len(chosen) - keep, 0)]
    elif selection is not None and selection.limit is not None:
        chosen = chosen[-selection.limit :] if selection.limit > 0 else []
    trace_ids = [summary.trace_id for summary in chosen]
    stored_bytes = sum(summary.stored_size or 0 for summary in chosen)
    size_before = _file_size(location)

    def prune(store: Store) -> None:
        store.delete(trace_ids)
        store.reclaim(full=True)

    _writer.run(_Job(location, timeout, 0, prune), True)
    return PruneResult(len(trace_ids), stored_bytes, size_before, _file_size(location))


def _file_size(location: str) -> Optional[int]:
    if is_server_url(location):
        return None
    try:
        return os.path.getsize(location) + sum(
            os.path.getsize(location + suffix) for suffix in ("-wal",) if os.path.exists(location + suffix)
        )
    except OSError:
        return None


# ---------------------------------------------------------------- copying

# Compiled when first used (re caches it): only the commands that choose traces by time use it.
_DURATION = r"^\s*(\d+(?:\.\d+)?)\s*([smhdw])\s*$"
_SECONDS = {"s": 1, "m": 60, "h": 3600, "d": 86400, "w": 7 * 86400}


def parse_since(text: str, now: Optional[float] = None) -> float:
    """The moment (seconds since the epoch) that ``text`` names: a duration
    back from now (``90s``, ``30m``, ``12h``, ``7d``, ``2w``) or a date or
    time in ISO 8601 (``2024-05-01``, ``2024-05-01T14:30``, with an offset
    such as ``+02:00`` or ``Z``; local time without one). Raises ValueError."""
    match = re.match(_DURATION, text)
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
    flush(source_location)
    flush(target_location)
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
            documents = load_documents(reader, summary.trace_id)
        except (CorruptTrace, UnknownTrace) as error:
            unreadable.append((summary.trace_id, error.args[0] if error.args else str(error)))
            continue
        # Documents saved directly (not copied or imported) carry no digest:
        # those of a trace the target has are compared here, so that copying
        # back and forth adds nothing either.
        present = set()
        if summary.trace_id in in_target:
            try:
                present = {hashlib.sha256(d).hexdigest() for d in load_documents(writer, summary.trace_id)}
            except (CorruptTrace, UnknownTrace):
                pass
        created_at = summary.created_at if summary.created_at is not None else time.time()
        added_here = 0
        for document in documents:
            digest = hashlib.sha256(document).hexdigest()
            if digest in present:
                already += 1
                continue
            # One time for all of a trace's documents: readers order them by
            # time, then by the order they were saved in, which is kept.
            if writer.save(summary.trace_id, encode_document(document), created_at, summarize(document), digest=digest):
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
