"""Reading stored traces: their documents as a reader walks them, the
fields of their records in the form the readers use, and what a trace says
about itself.

A trace is one or more documents. A reader (``show``, ``export``,
``view``) walks them through a ``TraceSource``: ``StoredTrace`` reads a
stored trace document by document, each one record at a time, so that no
reader ever holds a whole document; ``DecodedTrace`` walks documents
already decoded (``velk.db.load_trace``). Every record a hostile or older
file holds in an odd form is understood the same way everywhere: a field of
the wrong type counts as absent.
"""

from __future__ import annotations

import os
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

from . import db as _db
from .plugins import TEST_OUTCOMES
from .storage import count, shown

__all__ = [
    "FRAME_OF_INTEREST_KEYS",
    "TRACE_CUT_TYPE",
    "TraceCut",
    "trace_cut_of",
    "add_cut",
    "TEST_OUTCOMES",
    "RaisedException",
    "TraceInfo",
    "RecordList",
    "SourceDocument",
    "TraceSource",
    "StoredTrace",
    "DecodedTrace",
    "trace_source",
    "document_info",
    "record_name",
    "timestamp",
    "native_id",
    "raised_exception",
    "task_of",
]

# Keys that every frame of interest has; the others are its plugin's fields.
FRAME_OF_INTEREST_KEYS = frozenset(
    ("frame_id", "timestamp", "thread", "thread_native_id", "user_code_call_site", "type", "subtype")
)

# Times further than this from the epoch (about 31,700 years) are not times
# a trace was recorded at: a record holding one is treated as having none,
# so that the distance between two times always fits a float.
_MAX_TIMESTAMP = 1e12


# ---------------------------------------------------------------- sources


class RecordList:
    """One list of records of a document as a reader meets it: ``key`` is
    the thread key of a thread's list (None for "frames_of_interest"),
    ``count`` its length. ``items()`` gives its records decoded, in order;
    ``read()`` the next one and ``skip(n)`` passes over the next ``n``
    without building them. A list is read through before the next entry of
    its document is taken."""

    __slots__ = ("key", "count", "items", "read", "skip")

    def __init__(
        self,
        key: Any,
        count: int,
        items: Callable[[], Iterator[Any]],
        read: Callable[[], Any],
        skip: Callable[[int], None],
    ) -> None:
        self.key = key
        self.count = count
        self.items = items
        self.read = read
        self.skip = skip


class SourceDocument:
    """One document of a trace as a reader meets it: ``position`` among the
    trace's documents (1, 2, ...), its ``seq`` (what a second pass asks for),
    and ``entries()``: its fields (``("field", key, value)``), its lists of
    records (``("records", RecordList)``, to be read through before the
    next entry) and, for a document that is not a map, ``("document",
    value)``."""

    __slots__ = ("position", "seq", "entries")

    def __init__(self, position: int, seq: int, entries: Callable[[], Iterator[Tuple[Any, ...]]]) -> None:
        self.position = position
        self.seq = seq
        self.entries = entries


class TraceSource:
    """The documents of one trace, walked as many times as a reader needs
    (``documents()`` starts over at each call; with ``seqs`` only those)."""

    trace_id: Optional[str] = None
    record_total: Optional[int] = None  # the records, when known without a walk

    def documents(self, seqs: Optional[Sequence[int]] = None) -> Iterator[SourceDocument]:
        raise NotImplementedError


class StoredTrace(TraceSource):
    """A stored trace read straight from its database, one document and one
    record at a time. Raises ``UnknownTrace`` at once for an id that is not
    stored; a document that cannot be decoded raises ``CorruptTrace`` where
    the walk meets it ("document N of trace ID cannot be decoded")."""

    def __init__(self, location: Union[str, "os.PathLike[str]", None], trace_id: str) -> None:
        self.location = _db.normalize_location(location)
        self.trace_id = trace_id
        self._trace_id = trace_id
        self.summary: Optional[_db.TraceSummary] = None
        # The values its records share (written once, referred to after),
        # met so far by any walk: a later walk that skips the record
        # defining one still resolves the references to it.
        self._shared: Dict[int, Any] = {}
        try:
            trace_id.encode("utf-8")
        except UnicodeEncodeError:
            return  # an id no store holds: the first walk says it is unknown
        for summary in _db.list_traces(self.location, _db.TraceFilter(match=trace_id), read_outcomes=False):
            if summary.trace_id == trace_id:
                self.summary = summary
                self.record_total = summary.record_count

    def documents(self, seqs: Optional[Sequence[int]] = None) -> Iterator[SourceDocument]:
        for stored in _db.stream_trace_documents(self.location, self._trace_id, seqs):
            yield SourceDocument(stored.position, stored.seq, self._entries(stored))

    def _entries(self, stored: Any) -> Callable[[], Iterator[Tuple[Any, ...]]]:
        trace_id = self._trace_id
        position = stored.position

        def decoding(work: Callable[..., Any]) -> Callable[..., Any]:
            """``work`` with a decoding error said as the trace's ("document
            N of trace ID cannot be decoded (...)"); running out of memory
            stays what it is."""

            def run(*args: Any) -> Any:
                try:
                    return work(*args)
                except (MemoryError, _db.CorruptTrace):
                    raise
                except Exception as error:
                    raise _db.CorruptTrace(
                        "document {} of trace {} cannot be decoded ({})".format(position, shown(trace_id), error)
                    ) from error

            return run

        def entries() -> Iterator[Tuple[Any, ...]]:
            stream = _db.document_stream(stored.pieces, self._shared)
            walk = stream.entries()
            advance = decoding(lambda: next(walk, None))
            read = decoding(stream.value)
            skip = decoding(stream.skip_many)
            while True:
                entry = advance()
                if entry is None:
                    break
                kind, key, value = entry
                if kind == "records":
                    yield ("records", RecordList(key, value, _decoded(stream, value, decoding), read, skip))
                elif kind == "document":
                    yield ("document", value)
                else:
                    yield ("field", key, value)
            decoding(stream.finish)()

        return entries


def _decoded(stream: Any, count: int, decoding: Callable[..., Any]) -> Callable[[], Iterator[Any]]:
    def items() -> Iterator[Any]:
        records = stream.values(count)
        following = decoding(lambda: next(records, _END))
        while True:
            record = following()
            if record is _END:
                return
            yield record

    return items


_END = object()


class DecodedTrace(TraceSource):
    """Documents already decoded (a list of maps, as ``velk.db.load_trace``
    returns them), walked as a stored trace is: each thread's records, then
    the frames of interest."""

    def __init__(self, documents: Sequence[Any]) -> None:
        self._documents = list(documents)
        self.record_total = None
        for document in self._documents:
            if isinstance(document, dict) and isinstance(document.get("trace_id"), str):
                self.trace_id = document["trace_id"]
                break

    def documents(self, seqs: Optional[Sequence[int]] = None) -> Iterator[SourceDocument]:
        wanted = None if seqs is None else set(seqs)
        for position, document in enumerate(self._documents, start=1):
            if wanted is None or position in wanted:
                yield SourceDocument(position, position, self._entries(document))

    @staticmethod
    def _entries(document: Any) -> Callable[[], Iterator[Tuple[Any, ...]]]:
        def entries() -> Iterator[Tuple[Any, ...]]:
            if not isinstance(document, dict):
                yield ("document", document)
                return
            frames = document.get("frames")
            if isinstance(frames, dict):
                for thread_key, records in frames.items():
                    if isinstance(records, list):
                        yield ("records", _list_of(thread_key, records))
            interest = document.get("frames_of_interest")
            if isinstance(interest, list):
                yield ("records", _list_of(None, interest))
            for key, value in document.items():
                if not (key == "frames" and isinstance(value, dict)) and not (
                    key == "frames_of_interest" and isinstance(value, list)
                ):
                    yield ("field", key, value)

        return entries


def _list_of(key: Any, records: List[Any]) -> RecordList:
    position = iter(records)

    def skip(count: int) -> None:
        for _ in range(count):
            next(position)

    return RecordList(key, len(records), lambda: position, lambda: next(position), skip)


def trace_source(documents: Union[TraceSource, Sequence[Any]]) -> TraceSource:
    """``documents`` as a ``TraceSource``: itself, or decoded documents wrapped."""
    return documents if isinstance(documents, TraceSource) else DecodedTrace(documents)


# The type of the record that says what a trace's budget left out.
TRACE_CUT_TYPE = "trace_cut"


class TraceCut(NamedTuple):
    """What a trace's budget left out: ``calls`` and ``records`` (None when
    unknown), why (``reason``: "records" or "bytes", and its ``limit``) and
    which end was kept (``kept``: "first" or "last")."""

    calls: Optional[int]
    records: Optional[int]
    reason: Optional[str]
    limit: Optional[int]
    kept: Optional[str]

    def describe(self) -> str:
        """One line for a reader."""
        what = "records" if self.reason != "bytes" else "bytes of records"
        limit = "{:,} {}".format(self.limit, what) if isinstance(self.limit, int) else "its budget"
        if self.kept == "last":
            return "cut at {}: the oldest {} records were dropped, the last ones kept".format(
                limit, "{:,}".format(self.records) if self.records is not None else "?"
            )
        return "cut at {}: {} later calls were left out".format(
            limit, "{:,}".format(self.calls) if self.calls is not None else "its"
        )


def trace_cut_of(record: Dict[str, Any]) -> TraceCut:
    reason = record.get("reason")
    kept = record.get("kept")
    return TraceCut(
        count(record.get("calls_left_out")),
        count(record.get("records_left_out")),
        reason if isinstance(reason, str) else None,
        count(record.get("limit")),
        kept if isinstance(kept, str) else None,
    )


def add_cut(info: "TraceInfo", record: Dict[str, Any]) -> None:
    """Keeps in ``info`` what a trace-cut record says, when it counts more
    than the one kept so far (each part of a cut trace repeats the count)."""
    cut = trace_cut_of(record)
    if info.cut is None or (cut.records or 0) >= (info.cut.records or 0):
        info.cut = cut


class TraceInfo:
    """What the documents of a trace say about the trace as a whole."""

    def __init__(self) -> None:
        self.trace_id: Optional[str] = None
        self.sources: List[str] = []
        self.command_line_args: Optional[List[str]] = None
        self.current_commit_sha: Optional[str] = None
        self.main_thread_ids: List[int] = []
        self.version: Optional[str] = None
        self.documents = 0
        self.document_timestamps: List[float] = []
        # What its budget left out (the latest count), None for a whole trace.
        self.cut: Optional[TraceCut] = None


def document_info(info: TraceInfo, fields: Dict[Any, Any]) -> None:
    """Adds to ``info`` what one document (a map: its fields other than the
    lists of records) says about its trace."""
    info.documents += 1
    if info.trace_id is None and isinstance(fields.get("trace_id"), str):
        info.trace_id = fields["trace_id"]
    meta = fields.get("meta")
    if isinstance(meta, dict):
        source = meta.get("source")
        if isinstance(source, str) and source not in info.sources:
            info.sources.append(source)
        if info.version is None and isinstance(meta.get("version"), str):
            info.version = meta["version"]
    if info.command_line_args is None and isinstance(fields.get("command_line_args"), list):
        info.command_line_args = [str(arg) for arg in fields["command_line_args"]]
    if info.current_commit_sha is None and isinstance(fields.get("current_commit_sha"), str):
        info.current_commit_sha = fields["current_commit_sha"]
    main_id = native_id(fields.get("main_thread_id"))
    if main_id is not None and main_id not in info.main_thread_ids:
        info.main_thread_ids.append(main_id)
    stamp = timestamp(fields)
    if stamp is not None:
        info.document_timestamps.append(stamp)


def record_name(record: Dict[str, Any]) -> str:
    """The qualified name of a frame record (its code name when the
    qualified one is missing), "?" when it has neither as text."""
    for key in ("qualname", "co_name"):
        name = record.get(key)
        if isinstance(name, str) and name:
            return name
    return "?"


def timestamp(record: Dict[str, Any]) -> Optional[float]:
    """The record's time in seconds since the epoch, None when it has no
    usable one."""
    value = record.get("timestamp")
    if type(value) is float:  # the usual case, checked first
        return value if -_MAX_TIMESTAMP <= value <= _MAX_TIMESTAMP else None  # also false for nan
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    if not -_MAX_TIMESTAMP <= value <= _MAX_TIMESTAMP:
        return None
    return float(value)


def native_id(value: Any) -> Optional[int]:
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    return None


class RaisedException(NamedTuple):
    """The exception a function ended with: ``type`` ("module.QualName") and
    ``message`` (its text, cut like other texts), each None when the
    interpreter said that the function raised but not what."""

    type: Optional[str]
    message: Optional[str]


def raised_exception(record: Optional[Dict[str, Any]]) -> Optional[RaisedException]:
    """The exception of a return (or end-of-test) record, None when the
    function returned normally."""
    if not record:
        return None
    exception = record.get("exception")
    if isinstance(exception, dict):
        kind = exception.get("type")
        message = exception.get("message")
        return RaisedException(kind if isinstance(kind, str) else None, message if isinstance(message, str) else None)
    if exception is None:
        return None
    # Something is there but not in the usual form: the function raised all the same.
    return RaisedException(None, None)


def task_of(record: Optional[Dict[str, Any]]) -> Optional[str]:
    """The asyncio task a call record names (a call made in another task
    than the one the trace started in), None when it names none."""
    task = record.get("task") if record else None
    return task if isinstance(task, str) else None
