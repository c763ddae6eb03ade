"""Trace documents built record by record, and the checks the readers'
tests share (the trace-event format's rules, the page's embedded data).

Documents are decoded maps as ``velk.db.load_trace`` returns them; the
clock moves 1 ms a record unless told otherwise.
"""

from __future__ import annotations

import contextlib
import json
import math
import re
from typing import Any, Dict, List, Optional

from companion_support import MAIN_THREAD_ID, frame_record

START = 1700000000.0
MAIN = MAIN_THREAD_ID


class TraceBuilder:
    """Builds a trace document record by record, the clock moving 1 ms a record."""

    def __init__(self, trace_id: str = "trc_viewer", start: float = START, step: float = 0.001) -> None:
        self.trace_id = trace_id
        self.now = start
        self.step = step
        self.frames: Dict[int, List[Dict[str, Any]]] = {}
        self.interest: List[Dict[str, Any]] = []
        self._ids = 0
        self._open: Dict[int, List[str]] = {}

    def _tick(self) -> float:
        stamp = self.now
        self.now += self.step
        return stamp

    def frame_id(self) -> str:
        self._ids += 1
        return "frm_{:08d}".format(self._ids)

    def record(self, event: str, qualname: Optional[str], frame_id: Optional[str], *, path: str = "shop.py:10",
               arg: Any = None, locals: Any = None, thread: str = "MainThread", native_id: int = MAIN,
               caller_line: Optional[int] = None, timestamp: Optional[float] = None,
               co_name: Optional[str] = None) -> Dict[str, Any]:
        stack = self._open.setdefault(native_id, [])
        site = None
        if caller_line is not None:
            site = {"call_frame_id": stack[-1] if stack else None, "line_number": caller_line}
        record = frame_record(
            event, qualname, frame_id, path=path, co_name=co_name, arg=arg, locals=locals, thread=thread,
            thread_native_id=native_id, timestamp=self._tick() if timestamp is None else timestamp,
            user_code_call_site=site,
        )
        self.frames.setdefault(native_id, []).append(record)
        return record

    def call(self, qualname: str, **options: Any) -> str:
        frame = options.pop("frame_id", None) or self.frame_id()
        self.record("call", qualname, frame, **options)
        self._open.setdefault(options.get("native_id", MAIN), []).append(frame)
        return frame

    def ret(self, qualname: str, frame_id: Optional[str], value: Any = None, **options: Any) -> Dict[str, Any]:
        stack = self._open.setdefault(options.get("native_id", MAIN), [])
        if frame_id in stack:
            del stack[stack.index(frame_id):]
        return self.record("return", qualname, frame_id, arg=value, **options)

    @contextlib.contextmanager
    def calling(self, qualname: str, args: Optional[Dict[str, Any]] = None, returns: Any = None,
                **options: Any):
        frame = self.call(qualname, locals=args, **options)
        yield frame
        self.ret(qualname, frame, returns, **{k: v for k, v in options.items() if k in ("thread", "native_id")})

    def mark(self, kind: str, subtype: Optional[str] = None, *, thread: str = "MainThread",
             native_id: Optional[int] = MAIN, **fields: Any) -> Dict[str, Any]:
        record = {
            "frame_id": self.frame_id(),
            "timestamp": self._tick(),
            "thread": thread,
            "thread_native_id": native_id,
            "user_code_call_site": None,
            "type": kind,
        }
        if subtype is not None:
            record["subtype"] = subtype
        record.update(fields)
        self.interest.append(record)
        return record

    def document(self, source: str = "tests") -> Dict[str, Any]:
        return {
            "command_line_args": ["shop.py", "--fast"],
            "current_commit_sha": "0123456789abcdef",
            "frames": {tid: list(records) for tid, records in self.frames.items()},
            "frames_of_interest": list(self.interest),
            "main_thread_id": MAIN,
            "meta": {"version": "0.1.0", "source": source, "use_frame_boundaries": True},
            "timestamp": START,
            "trace_id": self.trace_id,
        }

    def split(self) -> List[Dict[str, Any]]:
        """The records so far as a document; the builder starts the next one."""
        document = self.document()
        self.frames, self.interest = {}, []
        return document


def shop_trace(builder: Optional[TraceBuilder] = None) -> TraceBuilder:
    b = builder or TraceBuilder()
    with b.calling("shop.main", {"argv": ["shop.py"]}, returns=0):
        b.mark("start_request", "http", url="/cart")
        with b.calling("shop.checkout", {"cart": ["apple", "pear"], "user": {"__type__": "User", "repr": "User(7)"}},
                       returns=12.5, caller_line=21):
            with b.calling("shop.price", {"item": "apple"}, returns=5.0, caller_line=33):
                pass
            with b.calling("shop.price", {"item": "pear"}, returns=7.5, caller_line=33):
                pass
        b.mark("end_request", "http", status=200)
    return b


HOSTILE = "</script><script>window.pwned = 1</script><!--<script>"

DATA_ELEMENT = re.compile(r'<script type="application/json" id="velk-data">(.*?)</script>', re.S)


def page_json(page: str) -> Dict[str, Any]:
    """The data a page embeds."""
    (text,) = DATA_ELEMENT.findall(page)
    return json.loads(text)


def large_trace(batches: int = 50, items: int = 999) -> Dict[str, Any]:
    """One main call, ``batches`` batch calls of ``items`` item calls each."""
    b = TraceBuilder(trace_id="trc_large", step=0.00001)
    with b.calling("shop.main", {"batches": batches}, returns=None):
        for batch in range(batches):
            with b.calling("shop.process_batch", {"batch": batch}, returns=items, caller_line=40):
                for item in range(items):
                    with b.calling("shop.handle_item", {"item": item, "sku": "sku-{}".format(item)},
                                   returns=item * 2, caller_line=52):
                        pass
    return b.document()


def check_chrome_rules(data: Dict[str, Any]) -> Dict[Any, List[Dict[str, Any]]]:
    """Asserts the rules the trace-event format sets; returns the non-metadata
    events per (pid, tid)."""
    assert set(data) >= {"traceEvents", "displayTimeUnit"}
    assert data["displayTimeUnit"] in ("ms", "ns")
    # The JSON must parse strictly (no NaN or Infinity).
    def refuse(constant: str) -> None:
        raise AssertionError("non-standard JSON constant {}".format(constant))
    json.loads(json.dumps(data, allow_nan=False), parse_constant=refuse)

    required = {
        "B": {"name", "ts", "pid", "tid", "cat"},
        "E": {"ts", "pid", "tid"},
        "i": {"name", "ts", "pid", "tid", "s"},
        "M": {"name", "pid", "tid", "args"},
    }
    per_thread: Dict[Any, List[Dict[str, Any]]] = {}
    named_threads = set()
    for event in data["traceEvents"]:
        phase = event.get("ph")
        assert phase in required, event
        missing = required[phase] - set(event)
        assert not missing, (missing, event)
        if phase == "M":
            assert event["name"] in ("process_name", "thread_name", "thread_sort_index"), event
            if event["name"] == "thread_name":
                assert isinstance(event["args"]["name"], str)
                named_threads.add((event["pid"], event["tid"]))
            continue
        assert isinstance(event["ts"], (int, float)) and math.isfinite(event["ts"]), event
        if phase == "i":
            assert event["s"] in ("t", "p", "g")
        per_thread.setdefault((event["pid"], event["tid"]), []).append(event)

    for thread, events in per_thread.items():
        assert thread in named_threads, "no thread_name for {}".format(thread)
        stamps = [event["ts"] for event in events]
        assert stamps == sorted(stamps), "time goes back in thread {}".format(thread)
        stack: List[str] = []
        for event in events:
            if event["ph"] == "B":
                stack.append(event["name"])
            elif event["ph"] == "E":
                assert stack, "E without B in thread {}: {}".format(thread, event)
                opened = stack.pop()
                if "name" in event:
                    assert event["name"] == opened, (opened, event)
        assert not stack, "B without E in thread {}: {}".format(thread, stack)
    return per_thread


def slices(events: List[Dict[str, Any]]) -> List[Dict[str, Any]]:
    """The B/E pairs as {name, start, end, depth, begin, end_event}, in B order."""
    result, stack = [], []
    for event in events:
        if event["ph"] == "B":
            entry = {"name": event["name"], "start": event["ts"], "depth": len(stack), "begin": event}
            stack.append(entry)
            result.append(entry)
        elif event["ph"] == "E":
            entry = stack.pop()
            entry["end"] = event["ts"]
            entry["end_event"] = event
    return result


def micros(stamp: float) -> float:
    return round((stamp - START) * 1e6, 3)


def main_thread_events(data: Dict[str, Any]) -> List[Dict[str, Any]]:
    return check_chrome_rules(data)[(1, MAIN)]
