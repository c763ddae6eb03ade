"""Files of unsaved records: where a trace goes when its database refuses it.

When a document cannot be stored (a read-only directory, a full disk, a
locked or damaged database), ``velk.db`` appends it to a file of its own,
one file per trace and database, so that ``python -m velk import FILE``
can load it into a database later.

The file is a sequence of entries after a fixed signature, so that parts
can be appended as they come and a part cut short by a crash is recognised
and left out::

    file   := SIGNATURE entry*
    entry  := tag (4 bytes) length (8 bytes, big-endian) crc32 (4 bytes,
              big-endian, of the payload) payload (length bytes)

The first entry is tagged ``HEAD``; its payload is a MessagePack map
``{"format": 1, "trace_id": str, "database": bytes (the path the trace was
meant for, as the file system spells it, or the server URL without its
password), "created_at": float, "pid": int, "velk": str}``. Every further entry is tagged ``PART`` and holds one
document: a 4-byte big-endian length, a MessagePack map ``{"created_at":
float, "codec": str, "size": int}`` of that length, then the document's
stored form (``codec`` as in ``velk.storage``, ``size`` the plain length).
Readers ignore map keys they do not know.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import hashlib
import os
import re
import stat
import struct
import threading
import time
import zlib
from typing import Any, BinaryIO, Dict, Iterator, List, NamedTuple, Optional, Tuple

import msgpack as _msgpack

from .storage import (
    CODEC_NONE,
    CODEC_ZLIB,
    DocumentSummary,
    StoredDocument,
    is_server_url,
    shown,
    summary_of,
    without_password,
)

__all__ = [
    "SIGNATURE",
    "FORMAT",
    "UnsavedPart",
    "UnsavedFile",
    "NotAnUnsavedFile",
    "DamagedUnsavedFile",
    "file_name",
    "append_part",
    "open_unsaved",
    "read_unsaved",
    "UnsavedReader",
    "PartSummary",
    "examine_part",
]

SIGNATURE = b"\x89VELK-UNSAVED\r\n\x1a\n"
FORMAT = 1
_ENTRY = struct.Struct(">4sQI")
_META_LENGTH = struct.Struct(">I")
_HEAD = b"HEAD"
_PART = b"PART"

# One writer at a time per process; flock() keeps other processes out.
_lock = threading.Lock()


class NotAnUnsavedFile(ValueError):
    """The file does not start like a file of unsaved velk records."""


class DamagedUnsavedFile(ValueError):
    """An entry of the file does not match its checksum, or cannot be read."""


class UnsavedPart(NamedTuple):
    created_at: float
    codec: str
    size: int
    data: bytes


class UnsavedFile(NamedTuple):
    path: str
    trace_id: str
    database: str
    created_at: float
    parts: List[UnsavedPart]
    # Bytes at the end that do not form a whole entry (a write cut short).
    incomplete_tail: int


def recorded_database(database: str) -> bytes:
    """How a file records the database it was meant for: the absolute path,
    or a server URL without the password (never written to a file)."""
    if is_server_url(database):
        return without_password(database).encode("utf-8", "surrogateescape")
    return os.fsencode(os.path.abspath(database))


def file_name(database: str, trace_id: str) -> str:
    """The file name for the unsaved records of ``trace_id`` meant for ``database``."""
    digest = hashlib.sha256(
        recorded_database(database) + b"\0" + trace_id.encode("utf-8", "surrogatepass")
    ).hexdigest()[:10]
    readable = re.sub(r"[^A-Za-z0-9_.-]", "_", trace_id)[:80] or "trace"
    return "velk-unsaved-{}-{}.velk".format(readable, digest)


def _entry(tag: bytes, payload: bytes) -> bytes:
    return _ENTRY.pack(tag, len(payload), zlib.crc32(payload) & 0xFFFFFFFF) + payload


def _header(database: str, trace_id: str) -> bytes:
    header: bytes = _msgpack.packb(
        {
            "format": FORMAT,
            "trace_id": trace_id,
            "database": recorded_database(database),
            "created_at": time.time(),
            "pid": os.getpid(),
            "velk": _version(),
        },
        use_bin_type=True,
    )
    return header


def _version() -> str:
    try:
        from .version import __version__

        return str(__version__)
    except Exception:  # pragma: no cover - a broken installation
        return "unknown"


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        written = os.write(fd, view)
        view = view[written:]


def _read_exact(handle: BinaryIO, size: int) -> bytes:
    data = handle.read(size)
    return data if data is not None else b""


def _scan(handle: BinaryIO) -> Tuple[Optional[Dict[str, Any]], List[Tuple[int, int, int]], int]:
    """The decoded header, the (offset, length, crc) of each whole PART entry
    and the offset just after the last whole entry. Raises NotAnUnsavedFile."""
    if _read_exact(handle, len(SIGNATURE)) != SIGNATURE:
        raise NotAnUnsavedFile("no velk signature")
    header: Optional[Dict[str, Any]] = None
    parts: List[Tuple[int, int, int]] = []
    end = handle.tell()
    size = os.fstat(handle.fileno()).st_size
    while True:
        raw = _read_exact(handle, _ENTRY.size)
        if len(raw) < _ENTRY.size:
            return header, parts, end
        tag, length, crc = _ENTRY.unpack(raw)
        offset = end + _ENTRY.size
        if offset + length > size:
            return header, parts, end
        if tag == _HEAD and header is None:
            payload = _read_exact(handle, length)
            if zlib.crc32(payload) & 0xFFFFFFFF != crc:
                raise DamagedUnsavedFile("its header does not match its checksum")
            try:
                header = _msgpack.unpackb(payload, raw=False, strict_map_key=False)
            except Exception as error:
                raise DamagedUnsavedFile("its header cannot be read ({})".format(error)) from None
            if not isinstance(header, dict):
                raise DamagedUnsavedFile("its header is not a map")
        elif tag == _PART and header is not None:
            parts.append((offset, length, crc))
            handle.seek(length, os.SEEK_CUR)
        else:
            raise DamagedUnsavedFile("an entry tagged {!r} at byte {}".format(tag, end))
        end = offset + length


def _open_for_append(path: str) -> int:
    """A descriptor open for appending to ``path``, which must be a regular
    file of this user (a link planted in a shared directory is refused)."""
    flags = os.O_WRONLY | os.O_CREAT | os.O_APPEND | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
    fd = os.open(path, flags, 0o600)
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode) or info.st_uid != os.geteuid():
            raise OSError(errno.EEXIST, "not a file of this user", path)
    except BaseException:
        os.close(fd)
        raise
    return fd


def _matches(fd: int, path: str, database: str, trace_id: str) -> Optional[int]:
    """The offset to append at when ``path`` (open as ``fd``) is the file of
    this trace and database, None when it belongs to something else."""
    with open(path, "rb") as handle:
        if os.fstat(handle.fileno()).st_ino != os.fstat(fd).st_ino:
            return None
        try:
            header, _, end = _scan(handle)
        except ValueError:
            return None
    if header is None:
        return None
    if header.get("trace_id") != trace_id or header.get("database") != recorded_database(database):
        return None
    return end


def append_part(directory: str, database: str, trace_id: str, stored: StoredDocument, created_at: float) -> str:
    """Appends one document to the file of ``trace_id`` in ``directory``
    (made when missing) and returns its path. Everything written is flushed
    to the disk before this returns. Raises OSError when it cannot be
    written; a part cut short is removed again as far as possible."""
    meta = _msgpack.packb({"created_at": created_at, "codec": stored.codec, "size": stored.size}, use_bin_type=True)
    data = b"".join(stored.chunks)
    entry = _entry(_PART, _META_LENGTH.pack(len(meta)) + meta + data)
    base = file_name(database, trace_id)
    with _lock:
        for attempt in range(20):
            name = base if attempt == 0 else base[: -len(".velk")] + "-{}.velk".format(attempt + 1)
            path = os.path.join(directory, name)
            try:
                fd = _open_for_append(path)
            except FileExistsError:
                continue
            except OSError as error:
                if error.errno in (errno.EEXIST, errno.ELOOP):
                    continue
                raise
            try:
                fcntl.flock(fd, fcntl.LOCK_EX)
                size = os.fstat(fd).st_size
                if size == 0:
                    start = 0
                    payload = SIGNATURE + _entry(_HEAD, _header(database, trace_id)) + entry
                else:
                    end = _matches(fd, path, database, trace_id)
                    if end is None:
                        continue  # a name taken by another file: try the next one
                    if end < size:
                        os.ftruncate(fd, end)  # a part cut short by an earlier crash
                    start = end
                    payload = entry
                try:
                    _write_all(fd, payload)
                    os.fsync(fd)
                except OSError:
                    try:
                        os.ftruncate(fd, start)
                    except OSError:
                        pass
                    if start == 0:
                        try:
                            os.unlink(path)
                        except OSError:
                            pass
                    raise
                return path
            finally:
                os.close(fd)
        raise OSError(errno.EEXIST, "no free file name for the unsaved records", os.path.join(directory, base))


class UnsavedReader:
    """An open file of unsaved records, read one part at a time (see
    ``open_unsaved``): its header's ``trace_id``, ``database`` and
    ``created_at``, ``part_count`` whole parts and ``incomplete_tail``
    bytes of a part cut short."""

    def __init__(self, path: str, handle: BinaryIO) -> None:
        self.path = path
        self._handle = handle
        if not stat.S_ISREG(os.fstat(handle.fileno()).st_mode):
            raise NotAnUnsavedFile("not a regular file")
        header, self._entries, end = _scan(handle)
        if header is None:
            raise DamagedUnsavedFile("it has no header")
        trace_id = header.get("trace_id")
        database = header.get("database")
        if not isinstance(trace_id, str) or not isinstance(database, bytes):
            raise DamagedUnsavedFile("its header names no trace or database")
        format_version = header.get("format")
        if not isinstance(format_version, int) or format_version > FORMAT:
            raise DamagedUnsavedFile("format {!r}, newer than this velk reads".format(format_version))
        created_at = header.get("created_at")
        self.trace_id = trace_id
        self.database = os.fsdecode(database)
        self.created_at = float(created_at) if isinstance(created_at, (int, float)) else 0.0
        self.part_count = len(self._entries)
        self.incomplete_tail = os.fstat(handle.fileno()).st_size - end

    def parts(self) -> Iterator[UnsavedPart]:
        """The parts in the order they were written, each read (and its
        checksum and description checked) only when it is reached."""
        for number, (offset, length, crc) in enumerate(self._entries, start=1):
            self._handle.seek(offset)
            payload = _read_exact(self._handle, length)
            if zlib.crc32(payload) & 0xFFFFFFFF != crc:
                raise DamagedUnsavedFile("part {} does not match its checksum".format(number))
            yield _part(payload, number)


@contextlib.contextmanager
def open_unsaved(path: str) -> Iterator[UnsavedReader]:
    """Opens a file written by ``append_part`` for reading part by part.
    Raises NotAnUnsavedFile or DamagedUnsavedFile (both ValueError) and
    OSError."""
    # Not blocking: a FIFO (or a device) named as the file must be refused,
    # not waited on.
    fd = os.open(path, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0))
    with os.fdopen(fd, "rb") as handle:
        yield UnsavedReader(path, handle)


def read_unsaved(path: str) -> UnsavedFile:
    """Reads a file written by ``append_part``, every part at once. Raises
    NotAnUnsavedFile or DamagedUnsavedFile (both ValueError) and OSError."""
    with open_unsaved(path) as unsaved:
        parts = list(unsaved.parts())
    return UnsavedFile(path, unsaved.trace_id, unsaved.database, unsaved.created_at, parts, unsaved.incomplete_tail)


def _part(payload: bytes, number: int) -> UnsavedPart:
    def damaged(reason: str) -> DamagedUnsavedFile:
        return DamagedUnsavedFile("part {} {}".format(number, reason))

    if len(payload) < _META_LENGTH.size:
        raise damaged("is too short")
    (meta_length,) = _META_LENGTH.unpack_from(payload)
    start = _META_LENGTH.size + meta_length
    if start > len(payload):
        raise damaged("is too short")
    try:
        meta = _msgpack.unpackb(payload[_META_LENGTH.size : start], raw=False, strict_map_key=False)
    except Exception as error:
        raise damaged("cannot be read ({})".format(error)) from None
    if not isinstance(meta, dict):
        raise damaged("has no description")
    created_at, codec, size = meta.get("created_at"), meta.get("codec"), meta.get("size")
    if (
        isinstance(created_at, bool)
        or not isinstance(created_at, (int, float))
        or not isinstance(codec, str)
        or isinstance(size, bool)
        or not isinstance(size, int)
        or size < 0
    ):
        raise damaged("has a broken description")
    stored = len(payload) - start
    if codec == CODEC_NONE and size != stored:
        raise damaged("declares {} bytes but holds {}".format(size, stored))
    if codec == CODEC_ZLIB and size > stored * _DEFLATE_MAX_RATIO:
        raise damaged("declares {} bytes, more than its {} compressed bytes can hold".format(size, stored))
    if codec not in (CODEC_NONE, CODEC_ZLIB):
        raise damaged("is stored in an unknown form ({!r})".format(codec))
    return UnsavedPart(float(created_at), codec, size, payload[start:])


# ---------------------------------------------------------------- checking a part

# Deflate writes at best 258 bytes for a little over two bits: a part that
# declares more than this many bytes per compressed byte lies about its size.
_DEFLATE_MAX_RATIO = 1032
# Bytes decompressed (and read by the summary) at a time.
_PIECE = 1024 * 1024


class PartSummary(NamedTuple):
    """What importing a part needs of its plain document: its digest
    (SHA-256, hex) and what it adds to its trace's summary (empty when it
    is not a trace document)."""

    digest: str
    summary: DocumentSummary


class _Plain:
    """The plain document of a part as a stream: decompressed a piece at a
    time, never past the size the part declares, hashed as it is read."""

    def __init__(self, part: UnsavedPart, number: int) -> None:
        self._number = number
        self._size = part.size
        self._pieces = self._inflate(part) if part.codec == CODEC_ZLIB else self._slices(part.data)
        self._buffer = b""
        self.digest = hashlib.sha256()
        self.produced = 0

    def _damaged(self, reason: str) -> DamagedUnsavedFile:
        return DamagedUnsavedFile("part {} {}".format(self._number, reason))

    @staticmethod
    def _slices(data: bytes) -> Iterator[bytes]:
        view = memoryview(data)
        for start in range(0, len(view), _PIECE):
            yield bytes(view[start : start + _PIECE])

    def _inflate(self, part: UnsavedPart) -> Iterator[bytes]:
        decompressor = zlib.decompressobj()
        view = memoryview(part.data)
        position = 0
        pending: bytes = b""
        try:
            while not decompressor.eof:
                if not pending:
                    if position >= len(view):
                        break
                    pending = bytes(view[position : position + _PIECE])
                    position += len(pending)
                # Never more than one byte past the declared size: enough to
                # tell that the part lies.
                room = max(min(_PIECE, self._size + 1 - self.produced), 1)
                piece = decompressor.decompress(pending, room)
                pending = decompressor.unconsumed_tail
                if piece:
                    yield piece
        except zlib.error as error:
            raise self._damaged("cannot be decompressed ({})".format(error)) from None
        if not decompressor.eof or decompressor.unused_data or pending or position < len(view):
            raise self._damaged("is damaged (its compressed data does not end where the part does)")

    def read(self, size: int = -1) -> bytes:
        while self._buffer == b"" or (size >= 0 and len(self._buffer) < size):
            piece = next(self._pieces, None)
            if piece is None:
                break
            self.produced += len(piece)
            if self.produced > self._size:
                raise self._damaged("holds more than the {} bytes it declares".format(self._size))
            self.digest.update(piece)
            self._buffer += piece
        if size < 0:
            data, self._buffer = self._buffer, b""
        else:
            data, self._buffer = self._buffer[:size], self._buffer[size:]
        return data

    def drain(self) -> None:
        while self.read(_PIECE):
            pass
        if self.produced != self._size:
            raise self._damaged("holds {} bytes where it declares {}".format(self.produced, self._size))


def _document_summary(plain: _Plain, size: int) -> DocumentSummary:
    """What a trace document read from ``plain`` adds to its trace's summary
    (as ``velk.db.summarize`` finds it): the records of threads are passed
    over, the frames of interest (where a test's end and a cut are) decoded
    one at a time. Empty when it is not a trace document."""
    unpacker = _msgpack.Unpacker(
        plain,
        raw=False,
        strict_map_key=False,
        unicode_errors="backslashreplace",
        read_size=_PIECE,
        max_buffer_size=max(size, _PIECE),
    )
    source: Optional[str] = None
    records = 0
    found: List[Any] = []
    try:
        for _ in range(unpacker.read_map_header()):
            key = unpacker.unpack()
            if key == "frames_of_interest":
                count = unpacker.read_array_header()
                records += count
                for _ in range(count):
                    record = unpacker.unpack()
                    if isinstance(record, dict) and record.get("type") in ("end_test", "trace_cut"):
                        found.append(record)
            elif key == "frames":
                for _ in range(unpacker.read_map_header()):
                    unpacker.skip()  # the thread's id
                    count = unpacker.read_array_header()
                    records += count
                    for _ in range(count):
                        unpacker.skip()
            else:
                value = unpacker.unpack() if key == "meta" else unpacker.skip()
                if isinstance(value, dict) and isinstance(value.get("source"), str):
                    source = value["source"]
    except DamagedUnsavedFile:
        raise
    except Exception:
        return DocumentSummary()
    plain.drain()
    if unpacker.tell() != plain.produced:
        return DocumentSummary()  # trailing data: not a trace document
    return summary_of(source, records, found)


def examine_part(part: UnsavedPart, number: int) -> PartSummary:
    """Reads the plain document of ``part`` (the ``number``-th) as a stream,
    in bounded memory whatever it declares, and returns its summary. Raises
    DamagedUnsavedFile when it does not decompress, or holds another number
    of bytes than it declares."""
    plain = _Plain(part, number)
    summary = _document_summary(plain, part.size)
    plain.drain()
    return PartSummary(plain.digest.hexdigest(), summary)


def describe(path: str) -> str:
    """``path`` for a message."""
    return shown(path)
