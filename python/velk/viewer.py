"""Exporting a trace to the Chrome trace-event format and to an HTML page.

    velk export TRACE_ID [--format chrome] [-o FILE] [--db PATH]
    velk view TRACE_ID [-o FILE] [--db PATH]

``export`` writes the trace as trace-event JSON: a "B" and an "E" event per
call, "i" events for the frames of interest and "M" events naming the
threads, with times in microseconds from the start of the trace.

``view`` writes one self-contained HTML page (no network access needed) with
a timeline per thread and a call tree: expand calls, click one to see its
arguments, return value and locals, search calls by name.

Both first rebuild the calls of each thread from the recorded events. A
return whose call was not recorded (the function was running when recording
started) becomes a call that starts with the trace; a call without a return
(still running when recording stopped) ends with the trace; a call left open
when an outer frame returns ends with that return. Times never go backwards
within a thread.
"""

from __future__ import annotations

import argparse
import heapq
import html
import json
import math
import os
import re
import sys
import time
import zlib
from typing import Any, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, TextIO, Tuple, Union

from . import db as _db

__all__ = [
    "Call",
    "Mark",
    "ThreadCalls",
    "Progress",
    "build_calls",
    "export_chrome",
    "write_chrome",
    "page_data",
    "render_page",
    "write_page",
    "add_commands",
    "command_export",
    "command_view",
]

PROGRAM = "velk"
EXIT_USAGE = 2

# Flags of a call, also used by the page.
NO_CALL = 1  # the call event is not in the trace: started before recording
NO_RETURN = 2  # the return event is not in the trace: ended by the trace's end or an outer return
MARK = 4  # a frame of interest (page data only)

# Below this many records a command finishes too fast for a progress bar.
PROGRESS_MIN_RECORDS = 20000

PAGE_TEMPLATE = "viewer_page.html"
_TITLE_TOKEN = "{{VELK_TITLE}}"
_DATA_TOKEN = "{{VELK_TRACE_DATA}}"

# Keys every frame of interest has; the others are the plugin's fields.
_INTEREST_KEYS = frozenset(
    ("frame_id", "timestamp", "thread", "thread_native_id", "user_code_call_site", "type", "subtype")
)


# ---------------------------------------------------------------- progress


class Progress:
    """A progress bar on a terminal's stderr; silent anywhere else.

    Shown only when ``stream`` is a terminal and there are at least
    ``minimum`` steps. Redraws at most every 0.1 s.
    """

    WIDTH = 30

    def __init__(
        self,
        label: str,
        total: int,
        stream: Optional[TextIO] = None,
        minimum: Optional[int] = None,
    ) -> None:
        self.label = label
        self.total = max(int(total), 0)
        self.stream = sys.stderr if stream is None else stream
        limit = PROGRESS_MIN_RECORDS if minimum is None else minimum
        try:
            on_terminal = bool(self.stream.isatty())
        except (AttributeError, ValueError):
            on_terminal = False
        self.enabled = on_terminal and self.total >= limit and self.total > 0
        self.done = 0
        self._last_draw = 0.0
        self._drawn = False

    def advance(self, steps: int = 1) -> None:
        self.done += steps
        if not self.enabled:
            return
        now = time.monotonic()
        if now - self._last_draw >= 0.1 or self.done >= self.total:
            self._last_draw = now
            self._draw()

    def _draw(self) -> None:
        fraction = min(self.done / self.total, 1.0) if self.total else 1.0
        filled = int(round(fraction * self.WIDTH))
        self.stream.write(
            "\r{} [{}{}] {:3d}% {}/{}".format(
                self.label,
                "#" * filled,
                "." * (self.WIDTH - filled),
                int(fraction * 100),
                min(self.done, self.total),
                self.total,
            )
        )
        self.stream.flush()
        self._drawn = True

    def finish(self) -> None:
        if not self.enabled:
            return
        self.done = max(self.done, self.total)
        self._draw()
        self.stream.write("\n")
        self.stream.flush()


# ---------------------------------------------------------------- the calls


class Mark:
    """A frame of interest at one point of a thread."""

    __slots__ = ("time", "record")

    def __init__(self, time_: float, record: Dict[str, Any]) -> None:
        self.time = time_
        self.record = record

    @property
    def name(self) -> str:
        return str(self.record.get("type"))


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

    def __init__(self) -> None:
        self.threads: List[ThreadCalls] = []
        self.start = 0.0  # seconds since the epoch
        self.end = 0.0
        self.info: Dict[str, Any] = {}
        self.record_count = 0


def _record_name(record: Dict[str, Any]) -> str:
    name = record.get("qualname") or record.get("co_name")
    return name if isinstance(name, str) and name else "?"


# Times further than this from the epoch (about 31,700 years) are not times
# a trace was recorded at: a record holding one is treated as having none,
# so that the distance between two times always fits a float.
_MAX_TIMESTAMP = 1e12


def _timestamp(record: Dict[str, Any]) -> Optional[float]:
    value = record.get("timestamp")
    if type(value) is float:  # the usual case, checked first
        return value if -_MAX_TIMESTAMP <= value <= _MAX_TIMESTAMP else None  # also false for nan
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        return None
    if not -_MAX_TIMESTAMP <= value <= _MAX_TIMESTAMP:
        return None
    return float(value)


def _native_id(value: Any) -> Optional[int]:
    if isinstance(value, int) and not isinstance(value, bool):
        return value
    return None


class _ThreadInput:
    def __init__(self, key: Tuple[Any, ...], name: Optional[str], native_id: Optional[int]) -> None:
        self.key = key
        self.name = name
        self.native_id = native_id
        self.frames: List[Dict[str, Any]] = []
        self.interest: List[Dict[str, Any]] = []


def _gather(documents: Sequence[Any]) -> Tuple[List[_ThreadInput], Dict[str, Any], int]:
    """Sorts the records of all documents by thread, documents in order."""
    threads: Dict[Tuple[Any, ...], _ThreadInput] = {}
    by_name: Dict[str, Tuple[Any, ...]] = {}
    info: Dict[str, Any] = {
        "trace_id": None,
        "sources": [],
        "command_line_args": None,
        "current_commit_sha": None,
        "main_thread_ids": [],
        "version": None,
        "documents": 0,
        "document_timestamps": [],
    }
    count = 0

    def thread_for(record: Dict[str, Any], fallback: Optional[int]) -> _ThreadInput:
        native = _native_id(record.get("thread_native_id"))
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
        if not isinstance(document, dict):
            continue
        info["documents"] += 1
        if info["trace_id"] is None and isinstance(document.get("trace_id"), str):
            info["trace_id"] = document["trace_id"]
        meta = document.get("meta")
        if isinstance(meta, dict):
            source = meta.get("source")
            if isinstance(source, str) and source not in info["sources"]:
                info["sources"].append(source)
            if info["version"] is None and isinstance(meta.get("version"), str):
                info["version"] = meta["version"]
        if info["command_line_args"] is None and isinstance(document.get("command_line_args"), list):
            info["command_line_args"] = [str(arg) for arg in document["command_line_args"]]
        if info["current_commit_sha"] is None and isinstance(document.get("current_commit_sha"), str):
            info["current_commit_sha"] = document["current_commit_sha"]
        main_id = _native_id(document.get("main_thread_id"))
        if main_id is not None and main_id not in info["main_thread_ids"]:
            info["main_thread_ids"].append(main_id)
        stamp = _timestamp(document)
        if stamp is not None:
            info["document_timestamps"].append(stamp)

        frames = document.get("frames")
        if isinstance(frames, dict):
            for thread_key, records in frames.items():
                fallback = _native_id(thread_key)
                for record in records if isinstance(records, list) else ():
                    if isinstance(record, dict):
                        thread_for(record, fallback).frames.append(record)
                        count += 1
        interest = document.get("frames_of_interest")
        for record in interest if isinstance(interest, list) else ():
            if not isinstance(record, dict):
                continue
            count += 1
            if record.get("type") == "frame":
                # A call or return of the thread that records frames of interest.
                thread_for(record, None).frames.append(record)
            else:
                thread_for(record, None).interest.append(record)
    return list(threads.values()), info, count


def _clamped_times(records: List[Dict[str, Any]], floor: float) -> Iterator[Tuple[float, int, Dict[str, Any]]]:
    last = floor
    for index, record in enumerate(records):
        stamp = _timestamp(record)
        if stamp is None or stamp < last:
            stamp = last
        last = stamp
        yield stamp, index, record


def _frame_matches(node: Call, frame_id: Any, record: Dict[str, Any]) -> bool:
    if frame_id is not None:
        return node.frame_id == frame_id
    return node.frame_id is None and node.call is not None and node.call.get("co_name") == record.get("co_name")


def _tid_for(thread: _ThreadInput, used: set) -> int:
    if thread.native_id is not None:
        return thread.native_id
    # A stable number for a thread known only by its name.
    tid = zlib.crc32((thread.name or "").encode("utf-8", "backslashreplace")) & 0x7FFFFFFF
    while tid in used:
        tid = (tid + 1) & 0x7FFFFFFF
    return tid


def build_calls(documents: Sequence[Any], progress: Optional[Progress] = None) -> TraceCalls:
    """Rebuilds the call tree of every thread from the decoded documents of
    one trace (as ``velk.db.load_trace`` returns them)."""
    inputs, info, count = _gather(documents)
    result = TraceCalls()
    result.info = info
    result.record_count = count

    stamps = [
        stamp
        for thread in inputs
        for records in (thread.frames, thread.interest)
        for stamp in (_timestamp(record) for record in records)
        if stamp is not None
    ]
    if stamps:
        result.start, result.end = min(stamps), max(stamps)
    elif info["document_timestamps"]:
        result.start = result.end = min(info["document_timestamps"])
    start, end = result.start, result.end

    main_ids = set(info["main_thread_ids"])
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
    calls: ThreadCalls, thread: _ThreadInput, start: float, end: float, progress: Optional[Progress]
) -> None:
    roots = calls.roots
    stack: List[Call] = []
    last = start
    merged = heapq.merge(
        ((stamp, 0, index, record) for stamp, index, record in _clamped_times(thread.frames, start)),
        ((stamp, 1, index, record) for stamp, index, record in _clamped_times(thread.interest, start)),
    )
    for stamp, _, _, record in merged:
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
            node = Call(stamp, _record_name(record), record.get("path"), record.get("frame_id"), record)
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
                node = Call(start, _record_name(record), record.get("path"), frame_id, None)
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


# ---------------------------------------------------------------- values


_PLAIN = (str, int, bool, type(None))


def _jsonable(value: Any, depth: int = 0) -> Any:
    """A decoded trace value in a form JSON can hold exactly as shown."""
    kind = type(value)
    if kind in _PLAIN:
        return value
    if kind is dict and depth < 64:
        result = {}
        for key, item in value.items():
            if type(key) is not str:
                key = _key_text(key)
            result[key] = item if type(item) in _PLAIN else _jsonable(item, depth + 1)
        return result
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        if math.isfinite(value):
            return value
        return {"__type__": "float", "repr": repr(value)}
    if depth > 64:
        return {"__type__": type(value).__name__, "repr": "..."}
    if isinstance(value, dict):
        return {
            key if isinstance(key, str) else _key_text(key): _jsonable(item, depth + 1)
            for key, item in value.items()
        }
    if isinstance(value, (list, tuple)):
        return [_jsonable(item, depth + 1) for item in value]
    if isinstance(value, (bytes, bytearray, memoryview)):
        return {"__type__": "bytes", "repr": repr(bytes(value))}
    return {"__type__": type(value).__name__, "repr": repr(value)}


def _key_text(key: Any) -> str:
    if isinstance(key, (bytes, bytearray)):
        return repr(bytes(key))
    if isinstance(key, float) and not math.isfinite(key):
        return repr(key)
    return str(key) if isinstance(key, (int, float, bool)) or key is None else repr(key)


def _caller_line(record: Optional[Dict[str, Any]]) -> Optional[int]:
    site = record.get("user_code_call_site") if record else None
    if isinstance(site, dict):
        line = site.get("line_number")
        if isinstance(line, int) and not isinstance(line, bool):
            return line
    return None


def _caller_frame_id(record: Optional[Dict[str, Any]]) -> Any:
    site = record.get("user_code_call_site") if record else None
    return site.get("call_frame_id") if isinstance(site, dict) else None


def _interest_fields(record: Dict[str, Any]) -> Dict[str, Any]:
    return {str(key): _jsonable(value) for key, value in record.items() if key not in _INTEREST_KEYS}


def _micros(stamp: float, start: float) -> float:
    return round((stamp - start) * 1e6, 3)


# ---------------------------------------------------------------- chrome


def _walk(items: List[Union[Call, Mark]]) -> Iterator[Tuple[str, Union[Call, Mark]]]:
    """("begin", call), ("mark", mark) and ("end", call) in time order."""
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


def export_chrome(documents: Sequence[Any], progress: Optional[Progress] = None) -> Dict[str, Any]:
    """The trace as a Chrome trace-event JSON object.

    ``ts`` is in microseconds from the trace's first record (its time in
    seconds since the epoch is ``otherData.start_timestamp``); ``pid`` is 1
    and ``tid`` the thread's native id (a stable number for a thread known
    only by name).
    """
    trace = build_calls(documents, progress)
    pid = 1
    start = trace.start
    events: List[Dict[str, Any]] = [
        {"ph": "M", "pid": pid, "tid": 0, "name": "process_name", "args": {"name": _process_name(trace)}}
    ]
    for index, thread in enumerate(trace.threads):
        events.append({"ph": "M", "pid": pid, "tid": thread.tid, "name": "thread_name", "args": {"name": thread.name}})
        events.append(
            {"ph": "M", "pid": pid, "tid": thread.tid, "name": "thread_sort_index", "args": {"sort_index": index}}
        )
    for thread in trace.threads:
        tid = thread.tid
        last = 0.0
        for kind, item in _walk(thread.roots):
            if kind == "mark":
                assert isinstance(item, Mark)
                ts = max(_micros(item.time, start), last)
                args = _interest_fields(item.record)
                if item.record.get("subtype") is not None:
                    args["subtype"] = _jsonable(item.record.get("subtype"))
                args["frame_id"] = _jsonable(item.record.get("frame_id"))
                caller = _caller_line(item.record)
                if caller is not None:
                    args["caller_line"] = caller
                events.append(
                    {"ph": "i", "s": "t", "name": item.name, "cat": "velk", "ts": ts, "pid": pid, "tid": tid, "args": args}
                )
            elif kind == "begin":
                assert isinstance(item, Call)
                ts = max(_micros(item.start, start), last)
                args = {"path": _jsonable(item.path), "frame_id": _jsonable(item.frame_id)}
                if item.call is not None:
                    args["arguments"] = _jsonable(item.call.get("locals"))
                    caller = _caller_line(item.call)
                    if caller is not None:
                        args["caller_line"] = caller
                else:
                    args["unmatched"] = "the call was made before recording started"
                events.append(
                    {"ph": "B", "name": item.name, "cat": "python", "ts": ts, "pid": pid, "tid": tid, "args": args}
                )
            else:
                assert isinstance(item, Call)
                ts = max(_micros(item.end, start), last)
                args = {}
                if item.ret is not None:
                    args["return_value"] = _jsonable(item.ret.get("arg"))
                    args["locals"] = _jsonable(item.ret.get("locals"))
                    args["return_path"] = _jsonable(item.ret.get("path"))
                else:
                    args["unmatched"] = "no return was recorded"
                events.append(
                    {"ph": "E", "name": item.name, "cat": "python", "ts": ts, "pid": pid, "tid": tid, "args": args}
                )
            last = ts
    info = trace.info
    return {
        "traceEvents": events,
        "displayTimeUnit": "ms",
        "otherData": {
            "trace_id": info["trace_id"],
            "source": ", ".join(info["sources"]) if info["sources"] else None,
            "command_line_args": info["command_line_args"],
            "current_commit_sha": info["current_commit_sha"],
            "main_thread_id": info["main_thread_ids"][0] if info["main_thread_ids"] else None,
            "start_timestamp": start,
            "documents": info["documents"],
            "records": trace.record_count,
            "format_version": info["version"],
        },
    }


def _process_name(trace: TraceCalls) -> str:
    args = trace.info.get("command_line_args")
    if args:
        return " ".join(args)
    if trace.info["sources"]:
        return trace.info["sources"][0]
    return "python"


def _dump_json(data: Any, stream: TextIO) -> None:
    # allow_nan=False: every value went through _jsonable, and the output
    # must be JSON that a browser's JSON.parse takes.
    json.dump(data, stream, ensure_ascii=True, allow_nan=False, separators=(",", ":"))


def write_chrome(documents: Sequence[Any], stream: TextIO, progress: Optional[Progress] = None) -> int:
    """Writes the trace-event JSON to ``stream``; returns the event count."""
    data = export_chrome(documents, progress)
    _dump_json(data, stream)
    return len(data["traceEvents"])


# ---------------------------------------------------------------- the page


def page_data(documents: Sequence[Any], progress: Optional[Progress] = None) -> Dict[str, Any]:
    """The trace in the compact form the page reads.

    Per thread, ``nodes`` lists calls and marks in tree order (a parent
    before its children, children in time order) as
    ``[start, end, name, path, parent, flags, caller_line]``: times in
    microseconds from the trace start, ``name`` and ``path`` indexes into
    the ``names`` and ``paths`` tables, ``parent`` the index of the
    enclosing call (-1 for none), ``flags`` NO_CALL | NO_RETURN | MARK.
    ``values`` holds, at the same index, ``[arguments, return value,
    locals at return, frame id, caller frame id]`` for a call and
    ``{"subtype", "frame_id", "fields"}`` for a mark.
    """
    trace = build_calls(documents, progress)
    names: Dict[str, int] = {}
    paths: Dict[str, int] = {}

    def intern(table: Dict[str, int], text: Any) -> int:
        text = text if isinstance(text, str) else ("" if text is None else str(text))
        index = table.get(text)
        if index is None:
            index = table[text] = len(table)
        return index

    threads = []
    start = trace.start
    for thread in trace.threads:
        nodes: List[List[Any]] = []
        values: List[Any] = []
        parents: List[int] = [-1]
        for kind, item in _walk(thread.roots):
            if kind == "end":
                parents.pop()
                continue
            parent = parents[-1]
            if kind == "mark":
                assert isinstance(item, Mark)
                ts = _micros(item.time, start)
                nodes.append([ts, ts, intern(names, item.name), intern(paths, None), parent, MARK, _caller_line(item.record)])
                values.append(
                    {
                        "subtype": _jsonable(item.record.get("subtype")),
                        "frame_id": _jsonable(item.record.get("frame_id")),
                        "fields": _interest_fields(item.record),
                    }
                )
                continue
            assert isinstance(item, Call)
            parents.append(len(nodes))
            nodes.append(
                [
                    _micros(item.start, start),
                    _micros(item.end, start),
                    intern(names, item.name),
                    intern(paths, item.path),
                    parent,
                    item.flags,
                    _caller_line(item.call),
                ]
            )
            values.append(
                [
                    _jsonable(item.call.get("locals")) if item.call is not None else None,
                    _jsonable(item.ret.get("arg")) if item.ret is not None else None,
                    _jsonable(item.ret.get("locals")) if item.ret is not None else None,
                    _jsonable(item.frame_id),
                    _jsonable(_caller_frame_id(item.call)),
                ]
            )
        threads.append(
            {
                "tid": thread.tid,
                "name": thread.name,
                "main": thread.main,
                "calls": thread.call_count,
                "nodes": nodes,
                "values": values,
            }
        )
    info = trace.info
    return {
        "trace_id": info["trace_id"],
        "sources": info["sources"],
        "command_line_args": info["command_line_args"],
        "current_commit_sha": info["current_commit_sha"],
        "start_timestamp": start,
        "duration": _micros(trace.end, start),
        "documents": info["documents"],
        "records": trace.record_count,
        "names": list(names),
        "paths": list(paths),
        "threads": threads,
    }


def embed_json(data: Any) -> str:
    """JSON text that is safe inside an HTML ``<script>`` element: no "<"
    (so neither "</script>" nor "<!--" in a user value can end or change
    the element) and no line separators."""
    text = json.dumps(data, ensure_ascii=True, allow_nan=False, separators=(",", ":"))
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def _template() -> str:
    try:
        from importlib.resources import files

        return files(__package__).joinpath(PAGE_TEMPLATE).read_text(encoding="utf-8")
    except (ImportError, AttributeError, TypeError):  # pragma: no cover - unusual loaders
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), PAGE_TEMPLATE), encoding="utf-8") as page:
            return page.read()


def render_page(documents: Sequence[Any], progress: Optional[Progress] = None, trace_id: Optional[str] = None) -> str:
    """The self-contained HTML page of one trace."""
    data = page_data(documents, progress)
    if trace_id is not None and data["trace_id"] is None:
        data["trace_id"] = trace_id
    title = "velk trace {}".format(data["trace_id"] or trace_id or "")
    page = _template()
    page = page.replace(_TITLE_TOKEN, html.escape(title), 1)
    return page.replace(_DATA_TOKEN, embed_json(data), 1)


def write_page(documents: Sequence[Any], stream: TextIO, progress: Optional[Progress] = None, trace_id: Optional[str] = None) -> None:
    stream.write(render_page(documents, progress, trace_id))


# ---------------------------------------------------------------- commands


def _safe_file_part(trace_id: str) -> str:
    return re.sub(r"[^A-Za-z0-9._-]", "_", trace_id) or "trace"


def _database_path(args: argparse.Namespace) -> str:
    return _db.normalize_location(getattr(args, "db", None))


def _fail(stderr: TextIO, message: str) -> int:
    print("{}: {}".format(PROGRAM, message), file=stderr)
    return EXIT_USAGE


def _load(args: argparse.Namespace) -> List[Dict[str, Any]]:
    return _db.load_trace(_database_path(args), args.trace_id)


def _count_records(documents: Iterable[Any]) -> int:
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


def _write_output(path: str, write: Callable[[TextIO], Any], stdout: TextIO) -> Any:
    if path == "-":
        return write(stdout)
    directory = os.path.dirname(os.path.abspath(path))
    temporary = os.path.join(directory, ".{}.{}.tmp".format(os.path.basename(path), os.getpid()))
    try:
        with open(temporary, "w", encoding="utf-8", newline="\n") as stream:
            result = write(stream)
        os.replace(temporary, path)
    except BaseException:
        try:
            os.remove(temporary)
        except OSError:
            pass
        raise
    return result


def _write_trace(
    args: argparse.Namespace,
    extension: str,
    activity: str,
    write: Callable[[List[Dict[str, Any]], TextIO, "Progress"], Any],
    stdout: Optional[TextIO],
    stderr: Optional[TextIO],
) -> Tuple[int, Any]:
    """Loads the trace of ``args`` and writes it with ``write`` to the output
    file (default ``velk-TRACE_ID.EXTENSION``). Returns the exit status, the
    output's name and what ``write`` returned."""
    stdout = sys.stdout if stdout is None else stdout
    stderr = sys.stderr if stderr is None else stderr
    output = args.output or "velk-{}.{}".format(_safe_file_part(args.trace_id), extension)
    try:
        documents = _load(args)
        progress = Progress(activity, _count_records(documents), stderr)
        result = _write_output(output, lambda stream: write(documents, stream, progress), stdout)
        progress.finish()
    except _db.VelkDatabaseError as error:
        return _fail(stderr, error.args[0] if error.args else str(error)), None
    except OSError as error:
        return _fail(stderr, "cannot write {}: {}".format(output, error.strerror or error)), None
    return 0, (output, result)


def command_export(args: argparse.Namespace, stdout: Optional[TextIO] = None, stderr: Optional[TextIO] = None) -> int:
    """``velk export``: the trace as trace-event JSON. Returns the exit status."""
    status, written = _write_trace(args, "json", "exporting", write_chrome, stdout, stderr)
    if status == 0 and written[0] != "-":
        print("{}: wrote {} ({} events)".format(PROGRAM, *written), file=sys.stderr if stderr is None else stderr)
    return status


def command_view(args: argparse.Namespace, stdout: Optional[TextIO] = None, stderr: Optional[TextIO] = None) -> int:
    """``velk view``: the trace as a self-contained HTML page. Returns the exit status."""

    def write(documents: List[Dict[str, Any]], stream: TextIO, progress: "Progress") -> None:
        write_page(documents, stream, progress, args.trace_id)

    status, written = _write_trace(args, "html", "building page", write, stdout, stderr)
    if status == 0 and written[0] != "-":
        print("{}: wrote {}".format(PROGRAM, written[0]), file=sys.stderr if stderr is None else stderr)
    return status


def add_commands(subparsers: Any) -> None:
    """Adds ``export`` and ``view`` to the command line's subparsers; each
    sets ``handler`` (called with the parsed arguments, returns the exit
    status)."""
    db_help = "trace database (default: .velk/db.sqlite3 in the current directory)"

    export = subparsers.add_parser("export", help="write a trace as Chrome trace-event JSON")
    export.add_argument("--db", metavar="PATH", help=db_help)
    export.add_argument("--format", choices=["chrome"], default="chrome", help="output format (default: chrome)")
    export.add_argument(
        "-o", "--output", metavar="FILE", help="output file, - for stdout (default: velk-TRACE_ID.json)"
    )
    export.add_argument("trace_id", metavar="TRACE_ID")
    export.set_defaults(handler=command_export)

    view = subparsers.add_parser("view", help="write a trace as a self-contained HTML page")
    view.add_argument("--db", metavar="PATH", help=db_help)
    view.add_argument("-o", "--output", metavar="FILE", help="output file (default: velk-TRACE_ID.html)")
    view.add_argument("trace_id", metavar="TRACE_ID")
    view.set_defaults(handler=command_view)
