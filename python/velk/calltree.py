"""The calls of a trace, rebuilt from its recorded call and return events.

Every reader that shows calls (``show``, ``export``, ``view``) works on this
tree. A return whose call was not recorded (the function was running when
recording started) becomes a call that starts with the trace and encloses
what its thread did so far; a call without a return (still running when
recording stopped) ends with the trace; a call left open when an outer frame
returns ends with that return. Times never go backwards within a thread.
"""

from __future__ import annotations

import heapq
import zlib
from typing import Any, Dict, Iterator, List, Optional, Protocol, Sequence, Set, Tuple, Union

from .reading import (
    TRACE_CUT_TYPE,
    RaisedException,
    TraceInfo,
    frame_records,
    is_resumed,
    native_id,
    raised_exception,
    record_name,
    timestamp,
    trace_info,
)

__all__ = [
    "NO_CALL",
    "NO_RETURN",
    "Call",
    "Mark",
    "ThreadCalls",
    "TraceCalls",
    "build_calls",
    "walk",
]

# Flags of a call.
NO_CALL = 1  # the call event is not in the trace: started before recording
NO_RETURN = 2  # the return event is not in the trace: ended by the trace's end or an outer return


class Advancing(Protocol):
    def advance(self, steps: int = 1) -> None: ...


class Mark:
    """A frame of interest at one point of a thread."""

    __slots__ = ("time", "record")

    def __init__(self, time_: float, record: Dict[str, Any]) -> None:
        self.time = time_
        self.record = record

    @property
    def name(self) -> str:
        kind = self.record.get("type")
        return kind if isinstance(kind, str) else str(kind)


class Call:
    """One call of a function, rebuilt from its call and return events."""

    __slots__ = ("start", "end", "name", "path", "frame_id", "call", "ret", "flags", "children")

    def __init__(
        self,
        start: float,
        name: str,
        path: Any,
        frame_id: Any,
        call: Optional[Dict[str, Any]],
    ) -> None:
        self.start = start
        self.end = start
        self.name = name
        self.path = path
        self.frame_id = frame_id
        self.call = call
        self.ret: Optional[Dict[str, Any]] = None
        self.flags = 0
        # Calls and marks, in time order.
        self.children: List[Union["Call", Mark]] = []

    @property
    def exception(self) -> Optional[RaisedException]:
        """What the call raised, None when it returned (or its end was not recorded)."""
        return raised_exception(self.ret)

    @property
    def resumed(self) -> bool:
        """A generator or coroutine resumed by the interpreter, not a fresh call."""
        return is_resumed(self.call)

    @property
    def duration(self) -> float:
        return self.end - self.start


class ThreadCalls:
    """The calls of one thread: ``roots`` holds the outermost calls and the
    marks made outside any call, in time order."""

    def __init__(self, tid: int, name: str, native_id: Optional[int]) -> None:
        self.tid = tid
        self.name = name
        self.native_id = native_id
        self.roots: List[Union[Call, Mark]] = []
        self.call_count = 0
        self.mark_count = 0
        self.main = False


class TraceCalls:
    """The rebuilt calls of every thread of a trace (see ``build_calls``)."""

    def __init__(self, info: TraceInfo) -> None:
        self.threads: List[ThreadCalls] = []
        self.start = 0.0  # seconds since the epoch
        self.end = 0.0
        self.info = info
        self.record_count = 0


class _ThreadInput:
    def __init__(self, key: Tuple[Any, ...], name: Optional[str], native_id: Optional[int]) -> None:
        self.key = key
        self.name = name
        self.native_id = native_id
        # (place in the documents, record): equal times keep that order.
        self.frames: List[Tuple[int, Dict[str, Any]]] = []
        self.interest: List[Tuple[int, Dict[str, Any]]] = []


def _by_thread(documents: Sequence[Any]) -> Tuple[List[_ThreadInput], int]:
    """The records of all documents sorted by thread, documents in order."""
    threads: Dict[Tuple[Any, ...], _ThreadInput] = {}
    by_name: Dict[str, Tuple[Any, ...]] = {}
    count = 0

    def thread_for(record: Dict[str, Any], fallback: Optional[int]) -> _ThreadInput:
        native = native_id(record.get("thread_native_id"))
        if native is None:
            native = fallback
        name = record.get("thread") if isinstance(record.get("thread"), str) else None
        if native is None and name is not None and name in by_name:
            key = by_name[name]
        elif native is not None:
            key = ("native", native)
        else:
            key = ("name", name)
        thread = threads.get(key)
        if thread is None:
            thread = threads[key] = _ThreadInput(key, name, native)
        if thread.name is None and name is not None:
            thread.name = name
        if name is not None and native is not None and name not in by_name:
            by_name[name] = key
        return thread

    for document in documents:
        for record, in_thread_list, list_native_id in frame_records(document):
            count += 1
            if record.get("type") == TRACE_CUT_TYPE:
                continue  # the trace's own, of no thread (see TraceInfo.cut)
            thread = thread_for(record, list_native_id)
            if in_thread_list or record.get("type") == "frame":
                # A call or return (in the frames of interest: one of the
                # thread that records them).
                thread.frames.append((count, record))
            else:
                thread.interest.append((count, record))
    return list(threads.values()), count


def _clamped_times(
    records: List[Tuple[int, Dict[str, Any]]], floor: float
) -> Iterator[Tuple[float, int, Dict[str, Any]]]:
    last = floor
    for place, record in records:
        stamp = timestamp(record)
        if stamp is None or stamp < last:
            stamp = last
        last = stamp
        yield stamp, place, record


def _frame_matches(node: Call, frame_id: Any, record: Dict[str, Any]) -> bool:
    # The identifiers and names come from a decoded document: any value, compared as such.
    if frame_id is not None:
        return bool(node.frame_id == frame_id)
    return node.frame_id is None and node.call is not None and bool(node.call.get("co_name") == record.get("co_name"))


def _tid_for(thread: _ThreadInput, used: Set[int]) -> int:
    if thread.native_id is not None:
        return thread.native_id
    # A stable number for a thread known only by its name.
    tid = zlib.crc32((thread.name or "").encode("utf-8", "backslashreplace")) & 0x7FFFFFFF
    while tid in used:
        tid = (tid + 1) & 0x7FFFFFFF
    return tid


def build_calls(documents: Sequence[Any], progress: Optional[Advancing] = None) -> TraceCalls:
    """Rebuilds the call tree of every thread from the decoded documents of
    one trace (as ``velk.db.load_trace`` returns them). ``progress`` is
    advanced once per record."""
    inputs, count = _by_thread(documents)
    info = trace_info(documents)
    result = TraceCalls(info)
    result.record_count = count

    stamps = [
        stamp
        for thread in inputs
        for records in (thread.frames, thread.interest)
        for stamp in (timestamp(record) for _, record in records)
        if stamp is not None
    ]
    if stamps:
        result.start, result.end = min(stamps), max(stamps)
    elif info.document_timestamps:
        result.start = result.end = min(info.document_timestamps)
    start, end = result.start, result.end

    main_ids = set(info.main_thread_ids)
    # The main thread first, then the others in order of appearance.
    inputs.sort(key=lambda thread: 0 if thread.native_id in main_ids else 1)
    used = {thread.native_id for thread in inputs if thread.native_id is not None}
    for thread in inputs:
        tid = _tid_for(thread, used)
        used.add(tid)
        calls = ThreadCalls(tid, thread.name if thread.name is not None else "thread {}".format(tid), thread.native_id)
        calls.main = thread.native_id is not None and thread.native_id in main_ids
        _build_thread(calls, thread, start, end, progress)
        result.threads.append(calls)
    return result


def _build_thread(
    calls: ThreadCalls, thread: _ThreadInput, start: float, end: float, progress: Optional[Advancing]
) -> None:
    roots = calls.roots
    stack: List[Call] = []
    last = start
    merged = heapq.merge(
        _clamped_times(thread.frames, start), _clamped_times(thread.interest, start), key=lambda entry: entry[:2]
    )
    for stamp, _, record in merged:
        if progress is not None:
            progress.advance()
        if stamp < last:
            stamp = last
        last = stamp
        siblings = stack[-1].children if stack else roots
        if record.get("type") != "frame":
            siblings.append(Mark(stamp, record))
            calls.mark_count += 1
            continue
        event = record.get("event")
        if event == "call":
            node = Call(stamp, record_name(record), record.get("path"), record.get("frame_id"), record)
            siblings.append(node)
            stack.append(node)
            calls.call_count += 1
        elif event == "return":
            frame_id = record.get("frame_id")
            position = len(stack) - 1
            while position >= 0 and not _frame_matches(stack[position], frame_id, record):
                position -= 1
            if position >= 0:
                # Calls left open above the returning one end with it.
                for node in stack[position + 1 :]:
                    node.end = stamp
                    node.flags |= NO_RETURN
                node = stack[position]
                node.end = stamp
                node.ret = record
                del stack[position:]
            else:
                # Its call came before the recording: it encloses everything
                # this thread did so far, and whatever is still open ends now.
                for node in stack:
                    node.end = stamp
                    node.flags |= NO_RETURN
                del stack[:]
                node = Call(start, record_name(record), record.get("path"), frame_id, None)
                node.end = stamp
                node.ret = record
                node.flags |= NO_CALL
                node.children = list(roots)
                roots[:] = [node]
                calls.call_count += 1
        # Other events (none are recorded today) are left out.
    for node in stack:
        node.end = max(end, last)
        node.flags |= NO_RETURN


def walk(items: List[Union[Call, Mark]]) -> Iterator[Tuple[str, Union[Call, Mark]]]:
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
