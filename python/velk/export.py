"""A trace as trace-event JSON (``velk export``), and the conversion of
recorded values to JSON that the export and the page share.

The export has a "B" and an "E" event per call, "i" events for the frames
of interest and "M" events naming the threads, with times in microseconds
from the start of the trace. A call that raised carries ``exception``
(``{"type", "message"}``) on its "E" event instead of a return value; a
generator or coroutine resumed by the interpreter has ``resumed: true`` on
its "B" event. ``write_chrome`` writes the events one at a time as the
records are read again (see ``velk.calltree``): the JSON is never held
whole.
"""

from __future__ import annotations

import json
import math
from typing import Any, Dict, Iterator, Optional, Sequence, TextIO, Union

from .calltree import MISSING, Advancing, Call, Mark, RecordCursor, TraceCalls, build_calls, walk
from .reading import FRAME_OF_INTEREST_KEYS, RaisedException, TraceSource, task_of

__all__ = [
    "export_chrome",
    "write_chrome",
    "jsonable",
    "exception_fields",
    "caller_line",
    "caller_frame_id",
    "interest_fields",
    "micros",
    "path_value",
    "record_at",
]

_PLAIN = (str, int, bool, type(None))
_MAX_DEPTH = 64


def jsonable(value: Any, depth: int = 0) -> Any:
    """A decoded trace value in a form JSON can hold exactly as shown:
    binary and non-finite numbers become the recorded-object form
    ``{"__type__", "repr"}``, map keys become text."""
    kind = type(value)
    if kind in _PLAIN:
        return value
    if kind is dict and depth < _MAX_DEPTH:
        result = {}
        for key, item in value.items():
            if type(key) is not str:
                key = _key_text(key)
            result[key] = item if type(item) in _PLAIN else jsonable(item, depth + 1)
        return result
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, int):
        return value
    if isinstance(value, float):
        if math.isfinite(value):
            return value
        return {"__type__": "float", "repr": repr(value)}
    if depth > _MAX_DEPTH:
        return {"__type__": type(value).__name__, "repr": "..."}
    if isinstance(value, dict):
        return {
            key if isinstance(key, str) else _key_text(key): jsonable(item, depth + 1) for key, item in value.items()
        }
    if isinstance(value, (list, tuple)):
        return [jsonable(item, depth + 1) for item in value]
    if isinstance(value, (bytes, bytearray, memoryview)):
        return {"__type__": "bytes", "repr": repr(bytes(value))}
    return {"__type__": type(value).__name__, "repr": repr(value)}


def _key_text(key: Any) -> str:
    if isinstance(key, (bytes, bytearray)):
        return repr(bytes(key))
    if isinstance(key, float) and not math.isfinite(key):
        return repr(key)
    return str(key) if isinstance(key, (int, float, bool)) or key is None else repr(key)


def exception_fields(exception: RaisedException) -> Dict[str, Optional[str]]:
    return {"type": exception.type, "message": exception.message}


def caller_line(record: Optional[Dict[str, Any]]) -> Optional[int]:
    site = record.get("user_code_call_site") if record else None
    if isinstance(site, dict):
        line = site.get("line_number")
        if isinstance(line, int) and not isinstance(line, bool):
            return line
    return None


def caller_frame_id(record: Optional[Dict[str, Any]]) -> Any:
    site = record.get("user_code_call_site") if record else None
    return site.get("call_frame_id") if isinstance(site, dict) else None


def interest_fields(record: Dict[str, Any]) -> Dict[str, Any]:
    """The plugin's own fields of a frame of interest."""
    return {str(key): jsonable(value) for key, value in record.items() if key not in FRAME_OF_INTEREST_KEYS}


def micros(stamp: Optional[float], start: float) -> float:
    """``stamp`` in microseconds from ``start`` (a time not known: the start)."""
    return 0.0 if stamp is None else round((stamp - start) * 1e6, 3)


def path_value(call: Call) -> Any:
    """A call's path as its record holds it (None when it holds none)."""
    return None if call.path is MISSING else call.path


def record_at(cursor: RecordCursor, index: Optional[int]) -> Optional[Dict[str, Any]]:
    """The record at ``index`` (None for no index, or a record that is not a map)."""
    if index is None:
        return None
    record = cursor.get(index)
    return record if isinstance(record, dict) else None


def _thread_events(trace: TraceCalls, thread: Any, pid: int) -> Iterator[Dict[str, Any]]:
    tid = thread.tid
    start = trace.start
    last = 0.0
    cursor = trace.cursor(thread)
    try:
        for kind, item in walk(thread.roots):
            if kind == "mark":
                assert isinstance(item, Mark)
                ts = max(micros(item.time, start), last)
                args = interest_fields(item.record)
                if item.record.get("subtype") is not None:
                    args["subtype"] = jsonable(item.record.get("subtype"))
                args["frame_id"] = jsonable(item.record.get("frame_id"))
                line = caller_line(item.record)
                if line is not None:
                    args["caller_line"] = line
                event = {"ph": "i", "s": "t", "name": item.name, "cat": "velk", "ts": ts, "pid": pid, "tid": tid}
                event["args"] = args
            elif kind == "begin":
                assert isinstance(item, Call)
                ts = max(micros(item.start, start), last)
                call = record_at(cursor, item.call_at)
                frame_id = item.frame_id if item.call_at is None else (call or {}).get("frame_id")
                args = {"path": jsonable(path_value(item)), "frame_id": jsonable(frame_id)}
                if item.call_at is not None:
                    args["arguments"] = jsonable(call.get("locals") if call is not None else None)
                    line = caller_line(call)
                    if line is not None:
                        args["caller_line"] = line
                    if item.resumed:
                        args["resumed"] = True
                    task = task_of(call)
                    if task is not None:
                        args["task"] = task
                else:
                    args["unmatched"] = "the call was made before recording started"
                event = {"ph": "B", "name": item.name, "cat": "python", "ts": ts, "pid": pid, "tid": tid, "args": args}
            else:
                assert isinstance(item, Call)
                ts = max(micros(item.end, start), last)
                args = {}
                ret_at = item.ret_at
                if ret_at is not None:
                    ret = record_at(cursor, ret_at) or {}
                    exception = item.exception
                    if exception is not None:
                        # The recorded return value of a call that raised is
                        # always None, which is not what happened.
                        args["exception"] = exception_fields(exception)
                    else:
                        args["return_value"] = jsonable(ret.get("arg"))
                    args["locals"] = jsonable(ret.get("locals"))
                    args["return_path"] = jsonable(ret.get("path"))
                else:
                    args["unmatched"] = "no return was recorded"
                event = {"ph": "E", "name": item.name, "cat": "python", "ts": ts, "pid": pid, "tid": tid, "args": args}
            last = ts
            yield event
    finally:
        cursor.close()


def _events(trace: TraceCalls) -> Iterator[Dict[str, Any]]:
    pid = 1
    yield {"ph": "M", "pid": pid, "tid": 0, "name": "process_name", "args": {"name": _process_name(trace)}}
    for index, thread in enumerate(trace.threads):
        yield {"ph": "M", "pid": pid, "tid": thread.tid, "name": "thread_name", "args": {"name": thread.name}}
        yield {"ph": "M", "pid": pid, "tid": thread.tid, "name": "thread_sort_index", "args": {"sort_index": index}}
    for thread in trace.threads:
        yield from _thread_events(trace, thread, pid)


def _other_data(trace: TraceCalls) -> Dict[str, Any]:
    info = trace.info
    return {
        "trace_id": info.trace_id,
        "source": ", ".join(info.sources) if info.sources else None,
        "command_line_args": info.command_line_args,
        "current_commit_sha": info.current_commit_sha,
        "main_thread_id": info.main_thread_ids[0] if info.main_thread_ids else None,
        "start_timestamp": trace.start,
        "documents": info.documents,
        "records": trace.record_count,
        "format_version": info.version,
        "cut": info.cut._asdict() if info.cut is not None else None,
    }


def export_chrome(documents: Union[TraceSource, Sequence[Any]], progress: Optional[Advancing] = None) -> Dict[str, Any]:
    """The trace as a trace-event JSON object, built whole (``write_chrome``
    writes it without holding it).

    ``ts`` is in microseconds from the trace's first record (its time in
    seconds since the epoch is ``otherData.start_timestamp``); ``pid`` is 1
    and ``tid`` the thread's native id (a stable number for a thread known
    only by name). ``otherData.cut`` says what a trace's budget left out (the
    calls and records left out, the reason and limit, which end was kept;
    None for a whole trace).
    """
    trace = build_calls(documents, progress)
    return {"traceEvents": list(_events(trace)), "displayTimeUnit": "ms", "otherData": _other_data(trace)}


def _process_name(trace: TraceCalls) -> str:
    args = trace.info.command_line_args
    if args:
        return " ".join(args)
    if trace.info.sources:
        return trace.info.sources[0]
    return "python"


def _json(data: Any) -> str:
    # allow_nan=False: every value went through jsonable, and the output
    # must be JSON that a browser's JSON.parse takes.
    return json.dumps(data, ensure_ascii=True, allow_nan=False, separators=(",", ":"))


def write_chrome(
    documents: Union[TraceSource, Sequence[Any]], stream: TextIO, progress: Optional[Advancing] = None
) -> int:
    """Writes the trace-event JSON to ``stream``, one event at a time;
    returns the event count."""
    trace = build_calls(documents, progress)
    stream.write('{"traceEvents":[')
    count = 0
    for event in _events(trace):
        if count:
            stream.write(",")
        stream.write(_json(event))
        count += 1
    stream.write('],"displayTimeUnit":"ms","otherData":')
    stream.write(_json(_other_data(trace)))
    stream.write("}")
    return count
