"""Reading stored traces: the records of decoded trace documents, their
fields in the form the readers use, and what a trace says about itself.

A trace is one or more documents (see ``velk.db.load_trace``); every reader
(``show``, ``export``, ``view``, ``traces``) walks them through this module,
so a record a hostile or older file holds in an odd form is understood the
same way everywhere: a field of the wrong type counts as absent.
"""

from __future__ import annotations

import os
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Sequence, Union

from . import db as _db

__all__ = [
    "FRAME_OF_INTEREST_KEYS",
    "TRACE_CUT_TYPE",
    "TraceCut",
    "trace_cut_of",
    "TEST_OUTCOMES",
    "RaisedException",
    "PlacedRecord",
    "TraceInfo",
    "load",
    "frame_records",
    "records_of",
    "count_records",
    "trace_info",
    "record_name",
    "timestamp",
    "native_id",
    "raised_exception",
    "is_resumed",
    "task_of",
    "test_outcome",
    "listed_outcome",
]

# Keys that every frame of interest has; the others are its plugin's fields.
FRAME_OF_INTEREST_KEYS = frozenset(
    ("frame_id", "timestamp", "thread", "thread_native_id", "user_code_call_site", "type", "subtype")
)

# What the pytest plugin stores as the "outcome" of a test's end record.
TEST_OUTCOMES = ("passed", "failed", "skipped", "xfailed", "xpassed", "error")

# Times further than this from the epoch (about 31,700 years) are not times
# a trace was recorded at: a record holding one is treated as having none,
# so that the distance between two times always fits a float.
_MAX_TIMESTAMP = 1e12


def load(location: Union[str, "os.PathLike[str]", None], trace_id: str) -> List[Dict[str, Any]]:
    """The decoded documents of one trace, from the database at ``location``
    (any form ``velk.db.normalize_location`` takes; None for the default)."""
    return _db.load_trace(_db.normalize_location(location), trace_id)


class PlacedRecord(NamedTuple):
    """A record and what its place in the document says: whether it is in a
    thread's list of "frames" (else in "frames_of_interest") and the native
    thread id that list is kept under (None when it is not a number)."""

    record: Dict[str, Any]
    in_thread_list: bool
    list_native_id: Optional[int]


def frame_records(document: Any) -> Iterator[PlacedRecord]:
    """Every record of one decoded document: each thread's records, then
    the frames of interest (so that a thread's number is known before a
    frame of interest names the thread only by its name). Whatever is not a
    record is skipped."""
    if not isinstance(document, dict):
        return
    frames = document.get("frames")
    if isinstance(frames, dict):
        for thread_key, records in frames.items():
            list_id = native_id(thread_key)
            for record in records if isinstance(records, list) else ():
                if isinstance(record, dict):
                    yield PlacedRecord(record, True, list_id)
    interest = document.get("frames_of_interest")
    for record in interest if isinstance(interest, list) else ():
        if isinstance(record, dict):
            yield PlacedRecord(record, False, None)


def records_of(documents: Sequence[Any]) -> Iterator[Dict[str, Any]]:
    """Every record of the documents of a trace, documents in order."""
    for document in documents:
        for placed in frame_records(document):
            yield placed.record


def count_records(documents: Sequence[Any]) -> int:
    """How many records the documents hold (without looking at them)."""
    total = 0
    for document in documents:
        if not isinstance(document, dict):
            continue
        interest = document.get("frames_of_interest")
        total += len(interest) if isinstance(interest, list) else 0
        frames = document.get("frames")
        if isinstance(frames, dict):
            total += sum(len(records) for records in frames.values() if isinstance(records, list))
    return total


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


def _count(value: Any) -> Optional[int]:
    return value if isinstance(value, int) and not isinstance(value, bool) and value >= 0 else None


def trace_cut_of(record: Dict[str, Any]) -> TraceCut:
    reason = record.get("reason")
    kept = record.get("kept")
    return TraceCut(
        _count(record.get("calls_left_out")),
        _count(record.get("records_left_out")),
        reason if isinstance(reason, str) else None,
        _count(record.get("limit")),
        kept if isinstance(kept, str) else None,
    )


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


def trace_info(documents: Sequence[Any]) -> TraceInfo:
    info = TraceInfo()
    for document in documents:
        if not isinstance(document, dict):
            continue
        info.documents += 1
        if info.trace_id is None and isinstance(document.get("trace_id"), str):
            info.trace_id = document["trace_id"]
        meta = document.get("meta")
        if isinstance(meta, dict):
            source = meta.get("source")
            if isinstance(source, str) and source not in info.sources:
                info.sources.append(source)
            if info.version is None and isinstance(meta.get("version"), str):
                info.version = meta["version"]
        if info.command_line_args is None and isinstance(document.get("command_line_args"), list):
            info.command_line_args = [str(arg) for arg in document["command_line_args"]]
        if info.current_commit_sha is None and isinstance(document.get("current_commit_sha"), str):
            info.current_commit_sha = document["current_commit_sha"]
        main_id = native_id(document.get("main_thread_id"))
        if main_id is not None and main_id not in info.main_thread_ids:
            info.main_thread_ids.append(main_id)
        stamp = timestamp(document)
        if stamp is not None:
            info.document_timestamps.append(stamp)
        interest = document.get("frames_of_interest")
        for record in interest if isinstance(interest, list) else ():
            if isinstance(record, dict) and record.get("type") == TRACE_CUT_TYPE:
                cut = trace_cut_of(record)
                if info.cut is None or (cut.records or 0) >= (info.cut.records or 0):
                    info.cut = cut
    return info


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


def is_resumed(record: Optional[Dict[str, Any]]) -> bool:
    """True for the call record of a generator or coroutine that the
    interpreter resumed (not a fresh call)."""
    return bool(record) and record.get("resumed") is True  # type: ignore[union-attr]


def task_of(record: Optional[Dict[str, Any]]) -> Optional[str]:
    """The asyncio task a call record names (a call made in another task
    than the one the trace started in), None when it names none."""
    task = record.get("task") if record else None
    return task if isinstance(task, str) else None


def test_outcome(documents: Sequence[Any]) -> Optional[str]:
    """The outcome the end record of a test's trace holds ("passed",
    "failed", ...), None for a trace that is not a test's or has no end."""
    outcome = None
    for record in records_of(documents):
        if record.get("type") == "end_test" and isinstance(record.get("outcome"), str):
            outcome = record["outcome"]
    return outcome


def listed_outcome(location: str, summary: Any) -> Optional[str]:
    """The outcome ``velk traces`` shows for a listed trace.

    Taken from the summary when the store reads it from the end record;
    otherwise from the trace's documents, which are loaded only for traces
    whose source is a test's (pytest's, or a node id), so that listing a
    database of long recorded programs stays cheap.
    """
    if hasattr(summary, "outcome"):
        outcome = summary.outcome
        return outcome if isinstance(outcome, str) else None
    source = summary.source
    if not isinstance(source, str) or not (source == "pytest" or "::" in source):
        return None
    try:
        return test_outcome(_db.load_trace(location, summary.trace_id))
    except _db.VelkDatabaseError:
        return None
