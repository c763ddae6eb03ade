"""The calls of a trace, rebuilt from its recorded call and return events.

Every reader that shows calls (``show``, ``export``, ``view``) works on this
tree. A return whose call was not recorded (the function was running when
recording started) becomes a call that starts with the trace and encloses
what its thread did so far; a call without a return (still running when
recording stopped) ends with the trace; a call left open when an outer frame
returns ends with that return. Times never go backwards within a thread.

The tree is built in one walk over the trace's records (``build_calls``),
which keeps of each call only what places it (its times, name, path, flags,
the exception it raised and where its records are), never the records
themselves: the arguments, return values and locals are read again, for
the calls a reader shows, by a second walk (``RecordCursor``) that decodes
only those records. The frames of interest (``Mark``) are few and kept
whole.
"""

from __future__ import annotations

import math
import zlib
from typing import Any, Dict, Iterator, List, Optional, Protocol, Sequence, Set, Tuple, Union

from .reading import (
    _MAX_TIMESTAMP,
    TRACE_CUT_TYPE,
    RaisedException,
    TraceInfo,
    TraceSource,
    add_cut,
    document_info,
    native_id,
    raised_exception,
    record_name,
    timestamp,
    trace_source,
)

__all__ = [
    "NO_CALL",
    "NO_RETURN",
    "MISSING",
    "Call",
    "Mark",
    "ThreadCalls",
    "TraceCalls",
    "RecordCursor",
    "build_calls",
    "walk",
]

# Flags of a call.
NO_CALL = 1  # the call event is not in the trace: started before recording
NO_RETURN = 2  # the return event is not in the trace: ended by the trace's end or an outer return

# The index of no record: a call still open at the end of the trace.
_AT_END = math.inf


class _Missing:
    """The path of a call whose record has none (shown as "?", exported as null)."""

    def __repr__(self) -> str:
        return "MISSING"


MISSING: Any = _Missing()


class Advancing(Protocol):
    def advance(self, steps: int = 1) -> None: ...


class Mark:
    """A frame of interest at one point of a thread."""

    __slots__ = ("time", "record", "at")

    def __init__(self, time_: Optional[float], record: Dict[str, Any], at: int) -> None:
        self.time = time_
        self.record = record
        self.at = at  # the record's index in the trace

    @property
    def name(self) -> str:
        kind = self.record.get("type")
        return kind if isinstance(kind, str) else str(kind)


class Call:
    """One call of a function, rebuilt from its call and return events.

    ``call_at`` and ``end_at`` are the indexes (see ``build_calls``) of its
    call record (None without one) and of the record that ended it (its
    return, or the return of an outer frame with NO_RETURN; infinite for a
    call open at the end). ``frame_id`` is kept for a call without a call
    record only; the others' is in their call record."""

    __slots__ = (
        "start",
        "end",
        "name",
        "path",
        "frame_id",
        "call_at",
        "end_at",
        "flags",
        "children",
        "exception",
        "resumed",
        "_match",
    )

    def __init__(self, start: Optional[float], name: str, path: Any, call_at: Optional[int]) -> None:
        self.start = start
        self.end = start
        self.name = name
        self.path = path
        self.frame_id: Any = None
        self.call_at = call_at
        self.end_at: Union[int, float] = _AT_END
        self.flags = 0
        # Calls and marks, in time order (a shared empty tuple until the first).
        self.children: Union[Tuple[()], List[Union["Call", Mark]]] = ()
        self.exception: Optional[RaisedException] = None
        self.resumed = False
        self._match: Any = None  # what a return must carry to end this call, while open

    @property
    def duration(self) -> float:
        assert self.start is not None and self.end is not None
        return self.end - self.start

    @property
    def ret_at(self) -> Optional[int]:
        """The index of its return record, None when it has none."""
        return None if self.flags & NO_RETURN or self.end_at == _AT_END else int(self.end_at)

    def add(self, item: Union["Call", Mark]) -> None:
        if not self.children:
            self.children = [item]
        else:
            self.children.append(item)


class ThreadCalls:
    """The calls of one thread: ``roots`` holds the outermost calls and the
    marks made outside any call, in time order; ``seqs`` the documents that
    hold its records."""

    def __init__(self, tid: int, name: str, native_id: Optional[int]) -> None:
        self.tid = tid
        self.name = name
        self.native_id = native_id
        self.roots: List[Union[Call, Mark]] = []
        self.call_count = 0
        self.mark_count = 0
        self.main = False
        self.seqs: List[int] = []


class TraceCalls:
    """The rebuilt calls of every thread of a trace (see ``build_calls``).

    ``source`` is what the records can be read from again (``cursor``);
    ``documents`` the (seq, first index, end index) of each document walked;
    ``marks`` every frame of interest, whatever thread it belongs to."""

    def __init__(self, info: TraceInfo, source: TraceSource) -> None:
        self.threads: List[ThreadCalls] = []
        self.start = 0.0  # seconds since the epoch
        self.end = 0.0
        self.info = info
        self.record_count = 0
        self.source = source
        self.documents: List[Tuple[int, int, int]] = []
        self.marks: List[Mark] = []

    def cursor(self, thread: Optional[ThreadCalls] = None) -> "RecordCursor":
        """A second walk over the records (of ``thread``'s documents only)."""
        if thread is None:
            return RecordCursor(self.source, self.documents)
        chosen = set(thread.seqs)
        return RecordCursor(self.source, [entry for entry in self.documents if entry[0] in chosen])


class _ThreadInput:
    """A thread while the records are walked: its open calls and the calls
    and marks it has so far."""

    def __init__(self, key: Tuple[Any, ...], name: Optional[str], native_id: Optional[int]) -> None:
        self.key = key
        self.name = name
        self.native_id = native_id
        self.roots: List[Union[Call, Mark]] = []
        self.stack: List[Call] = []
        self.call_count = 0
        self.mark_count = 0
        self.last_frame: Optional[float] = None  # the clamped time of its last call or return
        self.last_mark: Optional[float] = None  # of its last frame of interest
        # Frames of interest of "frames_of_interest": placed by time once
        # every call is known.
        self.interest: List[Mark] = []
        self.seqs: List[int] = []


def _later(stamp: Optional[float], last: Optional[float]) -> Optional[float]:
    """A record's time, never before the one before it (None: the start of
    the trace, known once every record has been seen)."""
    if stamp is None or (last is not None and stamp < last):
        return last
    return stamp


def _name_key(record: Dict[str, Any]) -> Any:
    return ("by name", record.get("co_name"))


class _Builder:
    """The walk of ``build_calls``: records go in one at a time."""

    def __init__(self, info: TraceInfo) -> None:
        self.info = info
        self.threads: Dict[Tuple[Any, ...], _ThreadInput] = {}
        self.by_name: Dict[str, Tuple[Any, ...]] = {}
        self.texts: Dict[Any, Any] = {}
        self.earliest: Optional[float] = None
        self.latest: Optional[float] = None
        self.count = 0
        # Calls and marks whose time is the trace's start, set at the finish.
        self.at_start: List[Call] = []
        self.at_end: List[Call] = []
        self.timeless_marks: List[Mark] = []
        self.seq = 0
        # The thread of the last record, by its thread fields: the records
        # of one thread come in runs.
        self._last: Tuple[Any, Any, Any, Optional[_ThreadInput]] = (None, None, None, None)

    def _text(self, value: Any) -> Any:
        # One object for each name and path however many calls share it.
        if isinstance(value, str):
            return self.texts.setdefault(value, value)
        return value

    def thread_for(self, record: Dict[str, Any], fallback: Optional[int]) -> _ThreadInput:
        given, name_given = record.get("thread_native_id"), record.get("thread")
        last_given, last_name, last_fallback, last_thread = self._last
        if (
            last_thread is not None
            and type(given) is int
            and given == last_given
            and type(name_given) is str
            and name_given == last_name
            and fallback == last_fallback
        ):
            return last_thread
        thread = self._thread_for(record, fallback)
        self._last = (given, name_given, fallback, thread)
        return thread

    def _thread_for(self, record: Dict[str, Any], fallback: Optional[int]) -> _ThreadInput:
        native = native_id(record.get("thread_native_id"))
        if native is None:
            native = fallback
        name = record.get("thread") if isinstance(record.get("thread"), str) else None
        if native is None and name is not None and name in self.by_name:
            key = self.by_name[name]
        elif native is not None:
            key = ("native", native)
        else:
            key = ("name", name)
        thread = self.threads.get(key)
        if thread is None:
            thread = self.threads[key] = _ThreadInput(key, name, native)
        if thread.name is None and name is not None:
            thread.name = name
        if name is not None and native is not None and name not in self.by_name:
            self.by_name[name] = key
        return thread

    def record(self, record: Any, at: int, in_thread_list: bool, list_native_id: Optional[int]) -> Optional[Mark]:
        """Takes one record; returns the Mark it made, if it is a frame of interest."""
        if not isinstance(record, dict):
            return None
        self.count += 1
        if record.get("type") == TRACE_CUT_TYPE:
            add_cut(self.info, record)  # the trace's own, of no thread
            return None
        thread = self.thread_for(record, list_native_id)
        if not thread.seqs or thread.seqs[-1] != self.seq:
            thread.seqs.append(self.seq)
        stamp = record.get("timestamp")
        if type(stamp) is not float or not -_MAX_TIMESTAMP <= stamp <= _MAX_TIMESTAMP:
            stamp = timestamp(record)
        if stamp is not None:
            if self.earliest is None or stamp < self.earliest:
                self.earliest = stamp
            if self.latest is None or stamp > self.latest:
                self.latest = stamp
        is_frame = record.get("type") == "frame"
        if not in_thread_list and not is_frame:
            # A frame of interest of "frames_of_interest": placed among the
            # thread's calls by its time once they are all known.
            thread.last_mark = _later(stamp, thread.last_mark)
            mark = Mark(thread.last_mark, record, at)
            thread.interest.append(mark)
            thread.mark_count += 1
            if mark.time is None:
                self.timeless_marks.append(mark)
            return mark
        last = thread.last_frame
        if stamp is None or (last is not None and stamp < last):
            stamp = last
        thread.last_frame = stamp
        stack = thread.stack
        if not is_frame:
            mark = Mark(stamp, record, at)
            (stack[-1].add(mark) if stack else thread.roots.append(mark))
            thread.mark_count += 1
            if mark.time is None:
                self.timeless_marks.append(mark)
            return mark
        event = record.get("event")
        if event == "call":
            name = record.get("qualname")
            if type(name) is not str or not name:
                name = record_name(record)
            path = record.get("path", MISSING)
            texts = self.texts
            node = Call(
                stamp, texts.setdefault(name, name), texts.setdefault(path, path) if type(path) is str else path, at
            )
            frame_id = record.get("frame_id")
            node._match = frame_id if frame_id is not None else _name_key(record)
            node.resumed = record.get("resumed") is True
            if node.start is None:
                self.at_start.append(node)
            (stack[-1].add(node) if stack else thread.roots.append(node))
            stack.append(node)
            thread.call_count += 1
        elif event == "return":
            frame_id = record.get("frame_id")
            wanted = frame_id if frame_id is not None else _name_key(record)
            position = len(stack) - 1
            if position >= 0 and type(wanted) is str and stack[-1]._match == wanted:
                # The usual case: the innermost open call returns.
                node = stack.pop()
                node.end = stamp
                node.end_at = at
                node._match = None
                if stamp is None:
                    self.at_end.append(node)
                if "exception" in record:
                    node.exception = raised_exception(record)
                return None
            while position >= 0 and not _matches(stack[position]._match, wanted):
                position -= 1
            if position >= 0:
                # Calls left open above the returning one end with it.
                for open_call in stack[position + 1 :]:
                    self._close(open_call, stamp, at, NO_RETURN)
                node = stack[position]
                self._close(node, stamp, at, 0)
                node.exception = raised_exception(record)
                del stack[position:]
            else:
                # Its call came before the recording: it encloses everything
                # this thread did so far, and whatever is still open ends now.
                for open_call in stack:
                    self._close(open_call, stamp, at, NO_RETURN)
                del stack[:]
                node = Call(None, self._text(record_name(record)), self._text(record.get("path", MISSING)), None)
                node.frame_id = frame_id
                node.flags |= NO_CALL
                self.at_start.append(node)
                self._close(node, stamp, at, 0)
                node.exception = raised_exception(record)
                node.children = list(thread.roots)
                thread.roots[:] = [node]
                thread.call_count += 1
        # Other events (none are recorded today) are left out.
        return None

    def _close(self, node: Call, stamp: Optional[float], at: int, flags: int) -> None:
        node.end = stamp
        node.end_at = at
        node.flags |= flags
        node._match = None
        if stamp is None:
            self.at_end.append(node)  # no time so far: the start of the trace
            node.end = None


def _matches(expected: Any, given: Any) -> bool:
    # The identifiers and names come from a decoded document: any value, compared as such.
    try:
        return bool(expected == given)
    except Exception:
        return False


def _key(item: Union[Call, Mark], start: float) -> Tuple[float, float]:
    """Where an item stands in its thread's time: (time, index)."""
    if isinstance(item, Mark):
        return (start if item.time is None else item.time, item.at)
    if item.call_at is None:
        return (-math.inf, -math.inf)  # without a call record: it starts with the trace
    return (start if item.start is None else item.start, item.call_at)


def _place_mark(roots: List[Union[Call, Mark]], mark: Mark, start: float) -> None:
    """Puts a frame of interest of "frames_of_interest" where it happened:
    inside the innermost call open at its time, after what came before it."""
    key = _key(mark, start)
    siblings: List[Union[Call, Mark]] = roots
    while True:
        low, high = 0, len(siblings)
        while low < high:
            middle = (low + high) // 2
            if _key(siblings[middle], start) < key:
                low = middle + 1
            else:
                high = middle
        before = siblings[low - 1] if low > 0 else None
        if isinstance(before, Call):
            end = (start if before.end is None else before.end, before.end_at)
            if key < end:
                if not before.children:
                    before.children = []
                siblings = before.children
                continue
        siblings.insert(low, mark)
        return


def _tid_for(thread: _ThreadInput, used: Set[int]) -> int:
    if thread.native_id is not None:
        return thread.native_id
    # A stable number for a thread known only by its name.
    tid = zlib.crc32((thread.name or "").encode("utf-8", "backslashreplace")) & 0x7FFFFFFF
    while tid in used:
        tid = (tid + 1) & 0x7FFFFFFF
    return tid


def build_calls(documents: Union[TraceSource, Sequence[Any]], progress: Optional[Advancing] = None) -> TraceCalls:
    """Rebuilds the call tree of every thread of a trace: ``documents`` is a
    ``TraceSource`` or its decoded documents (as ``velk.db.load_trace``
    returns them). Every record gets an index, its place in the walk, by
    which the second walk (``TraceCalls.cursor()``) finds it again.
    ``progress`` is advanced once per record."""
    source = trace_source(documents)
    info = TraceInfo()
    result = TraceCalls(info, source)
    builder = _Builder(info)
    index = 0
    for document in source.documents():
        first = index
        builder.seq = document.seq
        fields: Dict[Any, Any] = {}
        is_map = True
        for entry in document.entries():
            if entry[0] == "field":
                fields[entry[1]] = entry[2]
            elif entry[0] == "document":
                is_map = False
            else:
                records = entry[1]
                in_thread_list = records.key is not None
                list_id = native_id(records.key) if in_thread_list else None
                take = builder.record
                marks = result.marks
                for record in records.items():
                    mark = take(record, index, in_thread_list, list_id)
                    if mark is not None:
                        marks.append(mark)
                    index += 1
                    if progress is not None and isinstance(record, dict):
                        progress.advance()
        if is_map:
            document_info(info, fields)
        result.documents.append((document.seq, first, index))
    result.record_count = builder.count

    if builder.earliest is not None and builder.latest is not None:
        result.start, result.end = builder.earliest, builder.latest
    elif info.document_timestamps:
        result.start = result.end = min(info.document_timestamps)
    start, end = result.start, result.end
    for node in builder.at_start:
        node.start = start
    for node in builder.at_end:
        node.end = start
    for mark in builder.timeless_marks:
        mark.time = start

    inputs = list(builder.threads.values())
    main_ids = set(info.main_thread_ids)
    # The main thread first, then the others in order of appearance.
    inputs.sort(key=lambda thread: 0 if thread.native_id in main_ids else 1)
    used = {thread.native_id for thread in inputs if thread.native_id is not None}
    for thread in inputs:
        tid = _tid_for(thread, used)
        used.add(tid)
        calls = ThreadCalls(tid, thread.name if thread.name is not None else "thread {}".format(tid), thread.native_id)
        calls.main = thread.native_id is not None and thread.native_id in main_ids
        last = max((t for t in (thread.last_frame, thread.last_mark) if t is not None), default=start)
        for node in thread.stack:
            node.end = max(end, last)
            node.flags |= NO_RETURN
            node._match = None
        for mark in thread.interest:
            _place_mark(thread.roots, mark, start)
        calls.roots = thread.roots
        calls.seqs = thread.seqs
        calls.call_count = thread.call_count
        calls.mark_count = thread.mark_count
        result.threads.append(calls)
    return result


class RecordCursor:
    """The second walk of a trace: the records at the indexes a reader asks
    for, in increasing order (``get``), decoded; every other record is
    skipped without being built, and only the documents given are read
    (those of one thread, see ``TraceCalls.cursor``)."""

    def __init__(self, source: TraceSource, documents: List[Tuple[int, int, int]]) -> None:
        self._source = source
        self._documents = documents
        self._firsts = {seq: first for seq, first, _ in documents}
        self._lists: Optional[Iterator[Tuple[int, int, Any]]] = None
        self._list: Optional[Tuple[int, int, Any]] = None
        self._next = 0  # the index of the next record of the current list
        self._position = -1

    def _walk(self) -> Iterator[Tuple[int, int, Any]]:
        """(first index, count, list) of each list of records, in order."""
        for document in self._source.documents([seq for seq, _, _ in self._documents]):
            index = self._firsts.get(document.seq, 0)
            for entry in document.entries():
                if entry[0] != "records":
                    continue
                records = entry[1]
                yield index, records.count, records
                index += records.count

    def get(self, index: int) -> Any:
        """The record at ``index`` (which must be past the last one asked for)."""
        if index <= self._position:
            raise ValueError("records are read in the order of their indexes")
        if self._lists is None:
            self._lists = self._walk()
        while True:
            if self._list is not None:
                first, count, records = self._list
                if index < first + count:
                    records.skip(index - self._next)
                    self._next = index + 1
                    self._position = index
                    return records.read()
                records.skip(first + count - self._next)
                self._list = None
            found = next(self._lists, None)
            if found is None:
                raise LookupError("no record {} in the trace".format(index))
            self._list = found
            self._next = found[0]

    def close(self) -> None:
        if self._lists is not None:
            self._lists.close()  # type: ignore[attr-defined]
            self._lists = None


def walk(items: Sequence[Union[Call, Mark]]) -> Iterator[Tuple[str, Union[Call, Mark]]]:
    """("begin", call), ("mark", mark) and ("end", call) in time order,
    depth first, without recursion (a trace may nest thousands deep)."""
    stack: List[Tuple[Optional[Call], Iterator[Union[Call, Mark]]]] = [(None, iter(items))]
    while stack:
        owner, children = stack[-1]
        item = next(children, None)
        if item is None:
            stack.pop()
            if owner is not None:
                yield "end", owner
        elif isinstance(item, Mark):
            yield "mark", item
        else:
            yield "begin", item
            stack.append((item, iter(item.children)))
