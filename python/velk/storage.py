"""What every trace store has in common, whatever keeps the bytes.

A store keeps trace documents (the MessagePack bytes the native core builds)
under trace ids. This module holds the pieces that do not depend on the
database behind a store: the errors, the summary of a trace, the stored form
of a document (compressed, cut into chunks that no database value limit can
refuse) and ``shown`` (how a location or a trace id appears in a message,
never with a password). The SQLite store lives in ``velk.sqlite_store``, the
PostgreSQL store in ``velk.postgres_store``; ``velk.db.open_store`` chooses
between them by the form of the location.

Schema versions: 0 stored documents as they came; 1 compressed them and cut
them into chunks; 2 keeps a summary of each trace beside it (its documents,
their plain and stored bytes, a test's outcome and exception type, whether
the trace was cut short), so that listings never read a document. Documents
of version 2 may also hold MessagePack extension values of types 1 and 2
(references to values recorded earlier in the trace), which readers resolve
in ``velk.db``; a velk that knows only version 1 refuses such a database.
"""

from __future__ import annotations

import math
import re
import zlib
from typing import Any, Callable, Iterable, Iterator, List, NamedTuple, Optional, Protocol, Sequence, Tuple, Union

__all__ = [
    "SCHEMA_VERSION",
    "StoreBase",
    "document_pieces",
    "CODEC_NONE",
    "CODEC_ZLIB",
    "MAX_CHUNK_BYTES",
    "VelkDatabaseError",
    "NotAVelkDatabase",
    "NewerDatabase",
    "DatabaseLocked",
    "DatabaseUnwritable",
    "DatabaseNeedsRecovery",
    "UnknownTrace",
    "CorruptTrace",
    "TraceSummary",
    "DocumentSummary",
    "summary_of",
    "TraceFilter",
    "SUMMARY_COLUMNS",
    "summary_select",
    "summary_of_row",
    "finite_number",
    "count",
    "StoredDocument",
    "StreamedDocument",
    "Store",
    "load_documents",
    "encode_document",
    "decode_stored",
    "stored_pieces",
    "summary_of_stored",
    "PIECE_BYTES",
    "split_chunks",
    "shown",
    "without_password",
    "is_server_url",
]

# The version of the layout a store writes. A store made by an older velk is
# migrated in place on its next write; one made by a newer velk is refused.
SCHEMA_VERSION = 2

CODEC_NONE = "none"
CODEC_ZLIB = "zlib"

# No stored value is larger than this: SQLite refuses a blob of more than its
# length limit (1 GB by default, INT_MAX at most), other databases have
# limits of their own.
MAX_CHUNK_BYTES = 256 * 1024 * 1024

# zlib at level 1: on trace documents it keeps about a tenth of the bytes at
# several hundred MB/s (see benchmarks/bench_storage.py); the higher levels
# gain a few percent for three times the time.
_ZLIB_LEVEL = 1
# The compressor: ISA-L's deflate where the isal package is installed (a
# dependency on the machines it has wheels for). It writes the same zlib
# streams, read by the standard library's zlib, at about four times the
# speed of zlib's level 1 and to the same size. Elsewhere, zlib itself.
_deflate: Any
try:
    from isal import isal_zlib

    _deflate = isal_zlib
except ImportError:  # pragma: no cover - the platforms without a wheel
    _deflate = zlib
# Input is fed to the compressor in slices, so that no second copy of a large
# document is made at once.
_FEED_BYTES = 8 * 1024 * 1024


class VelkDatabaseError(Exception):
    """Base class of the errors of the trace database. ``args[0]`` is the
    whole message; ``reason`` says what is wrong without naming the place."""

    def __init__(self, message: str, reason: Optional[str] = None) -> None:
        super().__init__(message)
        self.reason = message if reason is None else reason


class NotAVelkDatabase(VelkDatabaseError):
    """The path is missing, or holds a file that is not a velk database."""


class NewerDatabase(VelkDatabaseError):
    """The database was written by a newer velk, in a layout this one does not know."""


class DatabaseLocked(VelkDatabaseError):
    """Another process held the database's write lock for longer than the busy timeout."""


class DatabaseUnwritable(VelkDatabaseError):
    """The database cannot be created or written (permissions, disk space, a damaged file)."""


class DatabaseNeedsRecovery(VelkDatabaseError):
    """A write to the database was left unfinished (a crash, a full disk, a
    file-size limit) and recovering it needs write access this process lacks."""


class UnknownTrace(VelkDatabaseError, LookupError):
    """No trace with the given id is stored."""


class CorruptTrace(VelkDatabaseError):
    """A stored document cannot be read back."""


class TraceSummary(NamedTuple):
    """What a listing shows of a trace, read from the store's summary alone.

    ``created_at`` is the time of its first document; ``record_count`` the
    records of its documents (None while none could be read);
    ``documents`` how many documents (parts) it has, ``size`` and
    ``stored_size`` their plain and stored bytes; ``outcome`` and
    ``exception_type`` what its last end-of-test record says (None for a
    trace that is not a test's); ``cut`` whether a document holds a record
    saying that recording left part of the trace out. The fields after
    ``record_count`` are None where an older store does not know them.
    """

    trace_id: str
    created_at: Optional[float]
    source: Optional[str]
    record_count: Optional[int]
    documents: Optional[int] = None
    size: Optional[int] = None
    stored_size: Optional[int] = None
    outcome: Optional[str] = None
    exception_type: Optional[str] = None
    cut: Optional[bool] = None


# The columns of a trace's summary a store reads, in TraceSummary's order.
SUMMARY_COLUMNS = (
    "trace_id",
    "created_at",
    "source",
    "record_count",
    "documents",
    "size",
    "stored_size",
    "outcome",
    "exception_type",
    "cut",
)


def summary_select(version: int) -> str:
    """The columns to select for SUMMARY_COLUMNS from the traces of a store
    of schema ``version``: before 2 only the first four are known (the
    others are selected as NULL, so that readers know they are missing)."""
    known = SUMMARY_COLUMNS if version >= 2 else SUMMARY_COLUMNS[:4]
    return ", ".join(known + ("NULL",) * (len(SUMMARY_COLUMNS) - len(known)))


def finite_number(value: Any) -> Optional[float]:
    """``value`` as a float when it is a finite number, else None."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    try:
        number = float(value)
    except OverflowError:
        return None
    return number if math.isfinite(number) else None


def count(value: Any) -> Optional[int]:
    """``value`` when it is an int of at least 0, else None."""
    if isinstance(value, int) and not isinstance(value, bool) and value >= 0:
        return value
    return None


def _text_value(value: Any) -> Optional[str]:
    return value if isinstance(value, str) else None


def summary_of_row(row: Sequence[Any], trace_id: str) -> TraceSummary:
    """The summary of a row of SUMMARY_COLUMNS as a store read it (any
    value of the wrong type, from a file written by something else, is
    unknown: None); ``trace_id`` is its first column as text."""
    return TraceSummary(
        trace_id,
        finite_number(row[1]),
        _text_value(row[2]),
        count(row[3]),
        count(row[4]),
        count(row[5]),
        count(row[6]),
        _text_value(row[7]),
        _text_value(row[8]),
        bool(row[9]) if isinstance(row[9], (bool, int)) else None,
    )


class DocumentSummary(NamedTuple):
    """What one document adds to its trace's summary (see ``velk.db.summarize``);
    every field None (``cut`` False) for a document that cannot be read."""

    source: Optional[str] = None
    record_count: Optional[int] = None
    outcome: Optional[str] = None
    exception_type: Optional[str] = None
    cut: bool = False


def summary_of(source: Optional[str], record_count: Optional[int], records: Iterable[Any]) -> DocumentSummary:
    """The summary of a document with ``source`` and ``record_count`` whose
    records include ``records``: the outcome and exception type of a
    test's end record, whether one says that the trace was cut (the other
    records are passed over)."""
    outcome: Optional[str] = None
    exception_type: Optional[str] = None
    cut = False
    for record in records:
        if not isinstance(record, dict):
            continue
        kind = record.get("type")
        if kind == "end_test" and isinstance(record.get("outcome"), str):
            outcome = record["outcome"]
            exception = record.get("exception")
            exception_type = exception.get("type") if isinstance(exception, dict) else None
            if not isinstance(exception_type, str):
                exception_type = None
        elif kind == "trace_cut":
            cut = True
    return DocumentSummary(source, record_count, outcome, exception_type, cut)


class TraceFilter(NamedTuple):
    """Which traces a listing or a deletion takes: ``outcome`` (a test's),
    ``match`` (text the id or the source contains), ``since`` and ``before``
    (seconds since the epoch, against the trace's first document), ``limit``
    (the newest so many). Every field None: all traces."""

    outcome: Optional[str] = None
    match: Optional[str] = None
    since: Optional[float] = None
    before: Optional[float] = None
    limit: Optional[int] = None


class StoredDocument(NamedTuple):
    """A document in the form it is stored: ``chunks`` joined and decoded with
    ``codec`` give back the ``size`` bytes of the plain document."""

    codec: str
    size: int
    chunks: List[bytes]


_SERVER_URL_SCHEMES = ("postgresql://", "postgres://")

# password=... among a URL's query parameters (libpq takes it there too).
_PASSWORD_PARAMETER = re.compile(r"([?&]password=)[^&]*", re.IGNORECASE)


def is_server_url(location: str) -> bool:
    """True for the URL of a database server (``postgresql://...``)."""
    return location.startswith(_SERVER_URL_SCHEMES)


class StreamedDocument(NamedTuple):
    """One document of a trace as a reader streams it: its place among the
    trace's documents (1, 2, ...), its ``seq``, its plain size (None when
    unknown) and its plain bytes in pieces (an iterator to read before the
    next document is asked for)."""

    position: int
    seq: int
    size: Optional[int]
    pieces: Iterator[bytes]


class Store(Protocol):
    """What every store of traces does (``velk.sqlite_store.SQLiteStore``,
    ``velk.postgres_store.PostgresStore``; ``velk.db.open_store`` gives the
    one for a location). Every method raises ``VelkDatabaseError`` (one of
    its kinds) for what the database refuses."""

    timeout: float  # seconds to wait for another process's lock

    @property
    def location(self) -> str: ...

    def check_writable(self) -> None:
        """Creates the tables (or migrates them) when this process may, or
        raises why it may not write there."""

    def save(
        self,
        trace_id: str,
        stored: StoredDocument,
        created_at: float,
        summary: DocumentSummary,
        digest: Optional[str] = None,
    ) -> bool:
        """Stores one document; with ``digest``, not twice (False when it
        was already there)."""

    def save_many(
        self,
        documents: Sequence[Tuple[str, StoredDocument, float, DocumentSummary]],
        digest: Optional[str] = None,
    ) -> List[bool]:
        """Stores documents in one transaction (all or none)."""

    def delete(self, trace_ids: Sequence[str]) -> int:
        """Deletes traces; returns how many were stored."""

    def reclaim(self, full: bool) -> None:
        """Gives the space of deleted traces back (``full``: all of it, now)."""

    def is_velk_database(self) -> bool: ...

    def can_save(self) -> bool: ...

    def list_traces(self, selection: Optional[TraceFilter] = None) -> List[TraceSummary]:
        """The summaries of the traces ``selection`` takes, oldest first."""

    def stream_documents(self, trace_id: str, seqs: Optional[Sequence[int]] = None) -> Iterator[StreamedDocument]:
        """The documents of a trace (only those of ``seqs``), one at a time."""

    def close(self) -> None:
        """Gives back what the store keeps open between uses."""


class StoreBase:
    """What the stores share beyond the contract: a single save is a
    transaction of one (``save_many``)."""

    def save_many(
        self,
        documents: Sequence[Tuple[str, StoredDocument, float, DocumentSummary]],
        digest: Optional[str] = None,
    ) -> List[bool]:
        raise NotImplementedError

    def save(
        self,
        trace_id: str,
        stored: StoredDocument,
        created_at: float,
        summary: DocumentSummary,
        digest: Optional[str] = None,
    ) -> bool:
        """Stores one document of ``trace_id``. With ``digest`` (of the plain
        document), a document of that trace with the same digest is not
        stored twice; returns False when it was already there."""
        return self.save_many([(trace_id, stored, created_at, summary)], digest)[0]


def load_documents(store: Store, trace_id: str) -> List[bytes]:
    """The plain documents of ``trace_id`` in ``store``, in the order they were saved."""
    return [b"".join(document.pieces) for document in store.stream_documents(trace_id)]


def _mask_url(url: str, replacement: Optional[str]) -> str:
    """``url`` with its password replaced by ``replacement``, or left out
    when that is None. The user information runs up to the last ``@``: a
    password may hold any character, and hiding a little too much (an ``@``
    in the database name) is better than showing a password."""
    scheme, _, rest = url.partition("://")
    at = rest.rfind("@")
    if at >= 0:
        user, colon, _ = rest[:at].partition(":")
        if colon:
            userinfo = user if replacement is None else user + ":" + replacement
            rest = userinfo + rest[at:]
    if replacement is None:
        rest = re.sub(r"([?&])password=[^&]*&?", r"\1", rest, flags=re.IGNORECASE)
        rest = rest[:-1] if rest.endswith(("?", "&")) else rest
    else:
        rest = _PASSWORD_PARAMETER.sub(r"\g<1>" + replacement, rest)
    return scheme + "://" + rest


def without_password(location: str) -> str:
    """``location`` as it may be written down (in a file of unsaved records,
    say): a server URL without its password, which libpq then takes from
    ``PGPASSWORD`` or the password file; a path unchanged."""
    return _mask_url(location, None) if is_server_url(location) else location


def shown(text: Union[str, bytes]) -> str:
    """``text`` (a path, a server URL, a trace id) for a message: bytes that
    are not UTF-8, which the interpreter keeps as lone surrogates, are shown
    as ``\\xff``, and the password of a server URL as ``***``."""
    if isinstance(text, bytes):
        text = text.decode("utf-8", "backslashreplace")
    else:
        text = text.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
    return _mask_url(text, "***") if is_server_url(text) or _ANY_URL.match(text) else text


# Any URL (a scheme, then "://"): one velk does not know may still carry a
# password, which a message never repeats.
# An SQLite URL names a path, which is shown as it is.
_ANY_URL = re.compile(r"(?!sqlite://)[A-Za-z][A-Za-z0-9+.-]*://", re.IGNORECASE)


def _cut(pieces: Iterable[bytes], limit: int) -> Iterator[bytes]:
    """Regroups ``pieces`` into chunks of exactly ``limit`` bytes, the last shorter."""
    buffer = bytearray()
    for piece in pieces:
        buffer += piece
        while len(buffer) >= limit:
            yield bytes(buffer[:limit])
            del buffer[:limit]
    if buffer:
        yield bytes(buffer)


def _deflated(document: bytes, module: Any) -> Tuple[List[bytes], int]:
    """``document`` compressed by ``module`` (zlib's interface): the pieces of
    the stream and their total size. A large document is fed in slices."""
    if len(document) <= _FEED_BYTES:
        compressed = module.compress(document, _ZLIB_LEVEL)
        return [compressed], len(compressed)
    view = memoryview(document)
    compressor = module.compressobj(_ZLIB_LEVEL)
    pieces = []
    for start in range(0, len(view), _FEED_BYTES):
        piece = compressor.compress(view[start : start + _FEED_BYTES])
        if piece:
            pieces.append(piece)
    pieces.append(compressor.flush())
    return pieces, sum(map(len, pieces))


def encode_document(document: bytes, chunk_bytes: Optional[int] = None) -> StoredDocument:
    """The stored form of ``document``: compressed with zlib unless that would
    not make it smaller, cut into chunks of at most ``chunk_bytes`` bytes."""
    limit = MAX_CHUNK_BYTES if chunk_bytes is None else chunk_bytes
    pieces, size = _deflated(document, _deflate)
    if _deflate is not zlib and size * 2 > len(document):
        # ISA-L's fastest level looks for no repeats in data that seems random
        # to it (an encrypted or compressed value recorded at a call and again
        # at its return); zlib finds them. Such a document is rare, and
        # compressed by zlib as well: the smaller stream is kept.
        second, second_size = _deflated(document, zlib)
        if second_size < size:
            pieces, size = second, second_size
    if size >= len(document):
        return StoredDocument(CODEC_NONE, len(document), split_chunks(document, limit))
    if len(pieces) == 1:
        return StoredDocument(CODEC_ZLIB, len(document), split_chunks(pieces[0], limit))
    return StoredDocument(CODEC_ZLIB, len(document), list(_cut(pieces, limit)) or [b""])


def split_chunks(data: bytes, chunk_bytes: Optional[int] = None) -> List[bytes]:
    """``data`` (a stored form joined) cut again into chunks no store refuses."""
    limit = MAX_CHUNK_BYTES if chunk_bytes is None else chunk_bytes
    view = memoryview(data)
    return [bytes(view[start : start + limit]) for start in range(0, len(view), limit)] or [b""]


def decode_stored(codec: str, chunks: Sequence[bytes], size: Optional[int] = None) -> bytes:
    """The plain document from its stored form. Raises ValueError when the
    chunks do not decode (an unknown codec, damaged data, a size other than
    ``size``). With ``size`` given, no more than that is ever decompressed,
    so a small damaged row cannot make a reader allocate gigabytes."""
    return b"".join(stored_pieces(codec, chunks, size))


# The plain bytes a reader holds at once while streaming a document.
PIECE_BYTES = 1024 * 1024


def document_pieces(
    trace_id: str, position: int, codec: str, chunks: Iterable[bytes], size: Optional[int]
) -> Iterator[bytes]:
    """``stored_pieces`` of the ``position``-th document of ``trace_id``:
    damage is raised as CorruptTrace, naming the document."""
    try:
        yield from stored_pieces(codec, chunks, size)
    except ValueError as error:
        raise CorruptTrace(
            "document {} of trace {} cannot be read ({})".format(position, shown(trace_id), error)
        ) from error


def stored_pieces(codec: str, chunks: Iterable[bytes], size: Optional[int] = None) -> Iterator[bytes]:
    """The plain document from its stored form, in pieces of at most
    ``PIECE_BYTES`` (a compressed chunk of 256 MB is never decompressed at
    once). Raises ValueError as ``decode_stored`` does, at the piece where
    the damage shows."""
    produced = 0
    if codec == CODEC_NONE:
        for chunk in chunks:
            view = memoryview(chunk)
            for start in range(0, len(view), PIECE_BYTES):
                piece = bytes(view[start : start + PIECE_BYTES])
                produced += len(piece)
                if size is not None and produced > size:
                    raise ValueError("more than the {} bytes that were stored".format(size))
                yield piece
    elif codec == CODEC_ZLIB:
        decompressor = zlib.decompressobj()
        try:
            for chunk in chunks:
                data: bytes = chunk
                while data:
                    room = PIECE_BYTES if size is None else max(min(PIECE_BYTES, size + 1 - produced), 1)
                    piece = decompressor.decompress(data, room)
                    data = decompressor.unconsumed_tail
                    produced += len(piece)
                    if size is not None and produced > size:
                        raise ValueError("more than the {} bytes that were stored".format(size))
                    if piece:
                        yield piece
                    if decompressor.eof:
                        break
            if not decompressor.eof or decompressor.unused_data or decompressor.unconsumed_tail:
                raise ValueError("damaged compressed data (the stream does not end where the data does)")
        except zlib.error as error:
            raise ValueError("damaged compressed data ({})".format(error)) from None
    else:
        raise ValueError("unknown codec {!r}".format(codec))
    if size is not None and produced != size:
        raise ValueError("{} bytes where {} were stored".format(produced, size))


def summary_of_stored(
    summarize: Callable[[bytes], DocumentSummary],
    chunks: Callable[[], Iterable[bytes]],
    codec: str,
    size: Optional[int],
) -> Optional[DocumentSummary]:
    """What a document stored before summaries adds to its trace's outcome
    or cut (a migration computes it), None when it adds nothing: it says
    neither, cannot be read (as when it was saved), or is too large for this
    process's memory (its trace is then left without an outcome rather than
    every save refused)."""
    try:
        summary = summarize(b"".join(stored_pieces(codec, chunks(), size)))
    except (CorruptTrace, ValueError, MemoryError):
        return None
    return summary if summary.outcome is not None or summary.cut else None
