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
from typing import Any, BinaryIO, Dict, List, NamedTuple, Optional, Tuple

import msgpack as _msgpack

from .storage import StoredDocument, is_server_url, shown, without_password

__all__ = [
    "SIGNATURE",
    "FORMAT",
    "UnsavedPart",
    "UnsavedFile",
    "NotAnUnsavedFile",
    "DamagedUnsavedFile",
    "file_name",
    "append_part",
    "read_unsaved",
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


def read_unsaved(path: str) -> UnsavedFile:
    """Reads a file written by ``append_part``. Raises NotAnUnsavedFile or
    DamagedUnsavedFile (both ValueError) and OSError."""
    with open(path, "rb") as handle:
        if not stat.S_ISREG(os.fstat(handle.fileno()).st_mode):
            raise NotAnUnsavedFile("not a regular file")
        header, entries, end = _scan(handle)
        if header is None:
            raise DamagedUnsavedFile("it has no header")
        size = os.fstat(handle.fileno()).st_size
        trace_id = header.get("trace_id")
        database = header.get("database")
        if not isinstance(trace_id, str) or not isinstance(database, bytes):
            raise DamagedUnsavedFile("its header names no trace or database")
        format_version = header.get("format")
        if not isinstance(format_version, int) or format_version > FORMAT:
            raise DamagedUnsavedFile("format {!r}, newer than this velk reads".format(format_version))
        parts = []
        for number, (offset, length, crc) in enumerate(entries, start=1):
            handle.seek(offset)
            payload = _read_exact(handle, length)
            if zlib.crc32(payload) & 0xFFFFFFFF != crc:
                raise DamagedUnsavedFile("part {} does not match its checksum".format(number))
            parts.append(_part(payload, number))
        created_at = header.get("created_at")
    return UnsavedFile(
        path,
        trace_id,
        os.fsdecode(database),
        float(created_at) if isinstance(created_at, (int, float)) else 0.0,
        parts,
        size - end,
    )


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
    return UnsavedPart(float(created_at), codec, size, payload[start:])


def describe(path: str) -> str:
    """``path`` for a message."""
    return shown(path)
