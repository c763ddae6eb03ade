"""Exporting traces as trace-event JSON and as an HTML page (velk.viewer)."""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import math
import re
import time
from typing import Any, Dict, List, Optional

import msgpack
import pytest

from companion_support import frame_record
from velk import db, viewer

START = 1700000000.0
MAIN = 4242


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

    def ret(self, qualname: str, frame_id: Optional[str], value: Any = None, **options: Any) -> None:
        stack = self._open.setdefault(options.get("native_id", MAIN), [])
        if frame_id in stack:
            del stack[stack.index(frame_id):]
        self.record("return", qualname, frame_id, arg=value, **options)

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


# ---------------------------------------------------------------- format rules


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


# ---------------------------------------------------------------- export


def test_export_calls_nest_with_arguments_return_values_and_marks():
    b = shop_trace()
    document = b.document()
    data = viewer.export_chrome([document])
    events = main_thread_events(data)
    records = document["frames"][MAIN]

    assert [(e["ph"], e["name"]) for e in events] == [
        ("B", "shop.main"), ("i", "start_request"), ("B", "shop.checkout"), ("B", "shop.price"),
        ("E", "shop.price"), ("B", "shop.price"), ("E", "shop.price"), ("E", "shop.checkout"),
        ("i", "end_request"), ("E", "shop.main"),
    ]
    frames = [e for e in events if e["ph"] in "BE"]
    assert [e["ts"] for e in frames] == [micros(r["timestamp"]) for r in records]
    assert all(e["cat"] == "python" for e in frames)

    checkout = slices(events)[1]
    assert checkout["depth"] == 1
    assert checkout["begin"]["args"]["arguments"] == records[1]["locals"]
    assert checkout["begin"]["args"]["path"] == "shop.py:10"
    assert checkout["begin"]["args"]["caller_line"] == 21
    assert checkout["end_event"]["args"]["return_value"] == 12.5

    request = [e for e in events if e["ph"] == "i"][0]
    assert request["s"] == "t"
    assert request["args"]["subtype"] == "http"
    assert request["args"]["url"] == "/cart"
    assert request["ts"] == micros(b.interest[0]["timestamp"])

    other = data["otherData"]
    assert other["trace_id"] == "trc_viewer"
    assert other["start_timestamp"] == START
    assert other["command_line_args"] == ["shop.py", "--fast"]
    metadata = {(e["name"], e["tid"]): e["args"] for e in data["traceEvents"] if e["ph"] == "M"}
    assert metadata[("thread_name", MAIN)] == {"name": "MainThread"}


def _return_without_call(b: TraceBuilder) -> None:
    # Recording started inside "app.run": its call is missing.
    with b.calling("app.step"):
        pass
    b.ret("app.run", "frm_outside", value="done")


def _two_returns_without_call(b: TraceBuilder) -> None:
    b.ret("app.inner", "frm_outside_1")
    with b.calling("app.step"):
        pass
    b.ret("app.outer", "frm_outside_2")


def _calls_without_return(b: TraceBuilder) -> None:
    b.call("app.serve")
    with b.calling("app.handle"):
        pass
    b.call("app.wait")


def _call_left_open_by_outer_return(b: TraceBuilder) -> None:
    outer = b.call("app.outer")
    b.call("app.generator")  # never returns: the outer frame returns instead
    b.ret("app.outer", outer)


def _return_without_call_while_calls_open(b: TraceBuilder) -> None:
    b.call("app.step")
    b.ret("app.run", "frm_outside")
    with b.calling("app.after"):
        pass


@pytest.mark.parametrize(
    "scenario, expected",
    [
        # (name, depth, call recorded, return recorded)
        (_return_without_call, [("app.run", 0, False, True), ("app.step", 1, True, True)]),
        (_two_returns_without_call, [("app.outer", 0, False, True), ("app.inner", 1, False, True),
                                     ("app.step", 1, True, True)]),
        (_calls_without_return, [("app.serve", 0, True, False), ("app.handle", 1, True, True),
                                 ("app.wait", 1, True, False)]),
        (_call_left_open_by_outer_return, [("app.outer", 0, True, True), ("app.generator", 1, True, False)]),
        (_return_without_call_while_calls_open, [("app.run", 0, False, True), ("app.step", 1, True, False),
                                                 ("app.after", 0, True, True)]),
    ],
    ids=lambda value: getattr(value, "__name__", None),
)
def test_unmatched_events_keep_begin_and_end_matched(scenario, expected):
    b = TraceBuilder()
    scenario(b)
    records = b.frames[MAIN]
    first, last = micros(records[0]["timestamp"]), micros(records[-1]["timestamp"])
    events = main_thread_events(viewer.export_chrome([b.document()]))  # checks the format's rules
    entries = slices(events)

    found = [(s["name"], s["depth"], "unmatched" not in s["begin"]["args"], "unmatched" not in s["end_event"]["args"])
             for s in entries]
    assert found == expected
    returns = {(r["qualname"], micros(r["timestamp"])) for r in records if r["event"] == "return"}
    for entry in entries:
        if "unmatched" in entry["begin"]["args"]:
            # Running before recording started: begins with the trace.
            assert entry["start"] == first and "arguments" not in entry["begin"]["args"]
        if "unmatched" in entry["end_event"]["args"]:
            # Ends with the trace, or with the return of a frame below it.
            assert entry["end"] == last or any(stamp == entry["end"] for _, stamp in returns)
            assert "return_value" not in entry["end_event"]["args"]
        else:
            assert (entry["name"], entry["end"]) in returns


def test_return_without_call_carries_its_return_value():
    b = TraceBuilder()
    _return_without_call(b)
    run = slices(main_thread_events(viewer.export_chrome([b.document()])))[0]
    assert run["end_event"]["args"]["return_value"] == "done"
    assert "before recording" in run["begin"]["args"]["unmatched"]


def test_calls_still_open_end_with_the_last_record_of_the_trace():
    b = TraceBuilder()
    b.call("app.serve")
    b.mark("start_test")
    with b.calling("app.worker", native_id=7, thread="worker"):  # the trace's last records
        pass
    events = check_chrome_rules(viewer.export_chrome([b.document()]))[(1, MAIN)]
    serve = slices(events)[0]
    # Still running when recording stopped, not when its thread last did something.
    assert serve["end"] == micros(b.frames[7][-1]["timestamp"])
    assert serve["end"] > micros(b.interest[-1]["timestamp"])
    assert serve["end_event"]["args"]["unmatched"] == "no return was recorded"


@pytest.mark.parametrize(
    "stamps",
    [
        [0.003, 0.001, 0.004, 0.002],  # records out of order
        [0.001, None, 0.003, 0.004],  # a record without a time
        [0.002, 0.002, 0.002, 0.002],  # all at once
        [0.004, 0.003, 0.002, 0.001],  # backwards
    ],
)
def test_times_never_go_back_within_a_thread(stamps):
    b = TraceBuilder()
    outer = b.call("app.outer")
    inner = b.call("app.inner")
    b.ret("app.inner", inner)
    b.ret("app.outer", outer)
    for record, stamp in zip(b.frames[MAIN], stamps):
        record["timestamp"] = None if stamp is None else START + stamp
    events = main_thread_events(viewer.export_chrome([b.document()]))  # checks monotonic time
    assert [e["name"] for e in events] == ["app.outer", "app.inner", "app.inner", "app.outer"]
    # Times count from the earliest recorded time.
    earliest = min(stamp for stamp in stamps if stamp is not None)
    assert events[0]["ts"] == pytest.approx((stamps[0] - earliest) * 1e6, abs=0.5)


def test_threads_each_get_their_events_and_names():
    b = TraceBuilder()
    with b.calling("app.main"):
        with b.calling("app.job", native_id=7, thread="worker-1"):
            b.mark("start_task", thread="worker-1", native_id=7)
        with b.calling("app.job", native_id=8, thread="worker-2"):
            pass
    data = viewer.export_chrome([b.document()])
    per_thread = check_chrome_rules(data)
    assert set(per_thread) == {(1, MAIN), (1, 7), (1, 8)}
    assert [e["name"] for e in per_thread[(1, 7)]] == ["app.job", "start_task", "app.job"]
    names = {e["tid"]: e["args"]["name"] for e in data["traceEvents"] if e["name"] == "thread_name"}
    assert names == {MAIN: "MainThread", 7: "worker-1", 8: "worker-2"}
    order = {e["tid"]: e["args"]["sort_index"] for e in data["traceEvents"] if e["name"] == "thread_sort_index"}
    assert order[MAIN] == 0  # the main thread first


def test_marks_of_threads_known_only_by_name():
    b = TraceBuilder()
    with b.calling("app.main"):
        b.mark("start_test", native_id=None, thread="MainThread")  # the main thread, by name
        b.mark("tick", native_id=None, thread="timer")  # a thread with no calls at all
    data = viewer.export_chrome([b.document()])
    per_thread = check_chrome_rules(data)
    assert [e["name"] for e in per_thread[(1, MAIN)]] == ["app.main", "start_test", "app.main"]
    (timer_tid,) = [e["tid"] for e in data["traceEvents"] if e["name"] == "thread_name" and e["args"]["name"] == "timer"]
    assert timer_tid != MAIN
    assert [e["name"] for e in per_thread[(1, timer_tid)]] == ["tick"]
    # The number stays the same from one export to the next.
    again = viewer.export_chrome([b.document()])
    assert [e for e in again["traceEvents"] if e.get("tid") == timer_tid]


def test_documents_of_one_trace_are_merged_in_order():
    b = TraceBuilder()
    outer = b.call("app.outer")
    with b.calling("app.first"):
        pass
    first_document = b.split()
    with b.calling("app.second"):
        pass
    b.ret("app.outer", outer, value=3)
    documents = [first_document, b.split()]
    data = viewer.export_chrome(documents)
    found = [(s["name"], s["depth"]) for s in slices(main_thread_events(data))]
    assert found == [("app.outer", 0), ("app.first", 1), ("app.second", 1)]
    assert slices(main_thread_events(data))[0]["end_event"]["args"]["return_value"] == 3
    assert data["otherData"]["documents"] == 2


@pytest.mark.parametrize(
    "value, shown",
    [
        (b"\x00\xffraw", {"__type__": "bytes", "repr": repr(b"\x00\xffraw")}),
        (float("nan"), {"__type__": "float", "repr": "nan"}),
        (float("-inf"), {"__type__": "float", "repr": "-inf"}),
        ({1: "one", None: "none"}, {"1": "one", "None": "none"}),
        ([1, [2.5, "x"]], [1, [2.5, "x"]]),
    ],
)
def test_values_become_strict_json(value, shown):
    b = TraceBuilder()
    with b.calling("app.f", {"value": value}, returns=value):
        pass
    data = viewer.export_chrome([b.document()])
    entry = slices(main_thread_events(data))[0]
    assert entry["begin"]["args"]["arguments"] == {"value": shown}
    assert entry["end_event"]["args"]["return_value"] == shown
    assert "NaN" not in json.dumps(data, allow_nan=False)


def test_frames_without_frame_ids_match_by_name():
    b = TraceBuilder()
    b.record("call", "app.outer", None)
    b.record("call", "app.inner", None)
    b.record("return", "app.inner", None, arg=1)
    b.record("return", "app.outer", None, arg=2)
    entries = slices(main_thread_events(viewer.export_chrome([b.document()])))
    assert [(s["name"], s["depth"], s["end_event"]["args"]["return_value"]) for s in entries] == [
        ("app.outer", 0, 2), ("app.inner", 1, 1)]


def test_empty_trace_exports_only_metadata():
    data = viewer.export_chrome([TraceBuilder().document()])
    assert check_chrome_rules(data) == {}
    assert {e["ph"] for e in data["traceEvents"]} == {"M"}


# ---------------------------------------------------------------- the page


HOSTILE = "</script><script>window.pwned = 1</script><!--<script>"

DATA_ELEMENT = re.compile(r'<script type="application/json" id="velk-data">(.*?)</script>', re.S)


def page_json(page: str) -> Dict[str, Any]:
    (text,) = DATA_ELEMENT.findall(page)
    return json.loads(text)


def test_page_data_cannot_end_its_script_element():
    b = TraceBuilder(trace_id="trc_<b>")
    with b.calling("app.f</script>", {"note": HOSTILE, HOSTILE: [HOSTILE]}, returns=HOSTILE):
        b.mark("start_test", name=HOSTILE)
    template = viewer._template()
    page = viewer.render_page([b.document()])

    (text,) = DATA_ELEMENT.findall(page)
    for forbidden in ("</", "<!--", "<script"):
        assert forbidden not in text
    assert page.lower().count("</script") == template.lower().count("</script")
    assert page.count("<script") == template.count("<script")
    assert "<title>velk trace trc_&lt;b&gt;</title>" in page

    data = json.loads(text)
    (thread,) = data["threads"]
    call_index = next(i for i, node in enumerate(thread["nodes"]) if not node[5] & viewer.MARK)
    arguments, returned = thread["values"][call_index][:2]
    assert arguments == {"note": HOSTILE, HOSTILE: [HOSTILE]}
    assert returned == HOSTILE
    assert data["names"][thread["nodes"][call_index][2]] == "app.f</script>"
    mark_index = next(i for i, node in enumerate(thread["nodes"]) if node[5] & viewer.MARK)
    assert thread["values"][mark_index]["fields"] == {"name": HOSTILE}


def test_page_is_self_contained():
    page = viewer.render_page([shop_trace().document()])
    assert "{{VELK" not in page
    # Nothing is fetched: no sources, links or imports of other files.
    assert not re.search(r"""<(script|img|link|iframe)[^>]*\s(src|href)=""", page, re.I)
    assert not re.search(r"url\(|@import|https?://", page)
    assert "default-src 'none'" in page


def test_page_data_tree():
    b = shop_trace()
    data = page_json(viewer.render_page([b.document()]))
    (thread,) = data["threads"]
    names = data["names"]
    rows = [(names[node[2]], node[4], node[5]) for node in thread["nodes"]]
    assert rows == [
        ("shop.main", -1, 0), ("start_request", 0, viewer.MARK), ("shop.checkout", 0, 0),
        ("shop.price", 2, 0), ("shop.price", 2, 0), ("end_request", 0, viewer.MARK),
    ]
    checkout = thread["nodes"][2]
    records = b.frames[MAIN]
    assert checkout[0] == micros(records[1]["timestamp"])
    assert checkout[1] == micros(records[6]["timestamp"])
    assert data["paths"][checkout[3]] == "shop.py:10"
    assert checkout[6] == 21
    assert thread["values"][3][:2] == [{"item": "apple"}, 5.0]
    assert thread["values"][5]["fields"] == {"status": 200}
    assert thread["calls"] == 4 and thread["main"] is True


# ---------------------------------------------------------------- commands


@pytest.fixture
def trace_db(tmp_path):
    path = str(tmp_path / "traces.sqlite3")
    b = shop_trace()
    first = b.split()
    with b.calling("shop.refund", {"order": 1}, returns=True):
        pass
    db.save_trace_in_sqlite(path, "trc_viewer", timeout=5, msgpack=msgpack.packb(first))
    db.save_trace_in_sqlite(path, "trc_viewer", timeout=5, msgpack=msgpack.packb(b.document()))
    return path


def namespace(**values: Any) -> argparse.Namespace:
    defaults = {"db": None, "output": None, "format": "chrome", "trace_id": "trc_viewer"}
    defaults.update(values)
    return argparse.Namespace(**defaults)


def test_export_command_writes_the_stored_trace(trace_db, tmp_path):
    output = tmp_path / "out.json"
    stderr = io.StringIO()
    status = viewer.command_export(namespace(db=trace_db, output=str(output)), stderr=stderr)
    assert status == 0
    data = json.loads(output.read_text(encoding="utf-8"))
    names = [s["name"] for s in slices(main_thread_events(data))]
    assert names == ["shop.main", "shop.checkout", "shop.price", "shop.price", "shop.refund"]
    assert data["otherData"]["documents"] == 2
    assert str(output) in stderr.getvalue()
    assert not list(tmp_path.glob(".*.tmp"))


def test_export_command_to_stdout(trace_db):
    stdout, stderr = io.StringIO(), io.StringIO()
    assert viewer.command_export(namespace(db=trace_db, output="-"), stdout=stdout, stderr=stderr) == 0
    check_chrome_rules(json.loads(stdout.getvalue()))
    assert stderr.getvalue() == ""


def test_view_command_writes_the_page(trace_db, tmp_path):
    output = tmp_path / "page.html"
    assert viewer.command_view(namespace(db=trace_db, output=str(output)), stderr=io.StringIO()) == 0
    data = page_json(output.read_text(encoding="utf-8"))
    assert data["trace_id"] == "trc_viewer"
    assert {"shop.refund", "shop.checkout"} <= set(data["names"])


@pytest.mark.parametrize(
    "handler, default_name",
    [(viewer.command_export, "velk-trc_viewer.json"), (viewer.command_view, "velk-trc_viewer.html")],
)
def test_commands_write_default_file_in_current_directory(handler, default_name, trace_db, tmp_path, monkeypatch):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    assert handler(namespace(db=trace_db), stderr=io.StringIO()) == 0
    assert [p.name for p in work.iterdir()] == [default_name]


@pytest.mark.parametrize("handler", [viewer.command_export, viewer.command_view])
@pytest.mark.parametrize(
    "case, message",
    [("unknown trace", "unknown trace: trc_nope"), ("missing db", "no velk database"),
     ("unwritable output", "cannot write")],
)
def test_commands_report_failures_with_status_2(handler, case, message, trace_db, tmp_path):
    args = namespace(db=trace_db, output=str(tmp_path / "out"))
    if case == "unknown trace":
        args.trace_id = "trc_nope"
    elif case == "missing db":
        args.db = str(tmp_path / "missing.sqlite3")
    else:
        args.output = str(tmp_path / "no" / "such" / "dir" / "out")
    stderr = io.StringIO()
    assert handler(args, stderr=stderr) == 2
    assert stderr.getvalue().startswith("velk: ")
    assert message in stderr.getvalue()
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(
    "argv, handler, attributes",
    [
        (["export", "trc_1", "-o", "x.json", "--db", "t.db"], viewer.command_export,
         {"trace_id": "trc_1", "output": "x.json", "db": "t.db", "format": "chrome"}),
        (["export", "--format", "chrome", "trc_2"], viewer.command_export, {"trace_id": "trc_2", "output": None}),
        (["view", "trc_3", "--output", "p.html"], viewer.command_view, {"trace_id": "trc_3", "output": "p.html"}),
        (["view", "trc_4"], viewer.command_view, {"trace_id": "trc_4", "output": None, "db": None}),
    ],
)
def test_add_commands_parses_the_subcommands(argv, handler, attributes):
    parser = argparse.ArgumentParser(prog="velk")
    viewer.add_commands(parser.add_subparsers(dest="command"))
    args = parser.parse_args(argv)
    assert args.handler is handler
    for name, value in attributes.items():
        assert getattr(args, name) == value


def test_export_rejects_unknown_formats(capsys):
    parser = argparse.ArgumentParser(prog="velk")
    viewer.add_commands(parser.add_subparsers(dest="command"))
    with pytest.raises(SystemExit):
        parser.parse_args(["export", "trc_1", "--format", "xml"])
    assert "invalid choice" in capsys.readouterr().err


# ---------------------------------------------------------------- progress


class Stream(io.StringIO):
    def __init__(self, terminal: bool) -> None:
        super().__init__()
        self.terminal = terminal

    def isatty(self) -> bool:
        return self.terminal


@pytest.mark.parametrize("handler", [viewer.command_export, viewer.command_view])
@pytest.mark.parametrize("terminal, minimum, shown", [(True, 1, True), (False, 1, False), (True, 10 ** 9, False)])
def test_progress_bar_only_on_a_terminal_for_large_traces(handler, terminal, minimum, shown, trace_db, tmp_path,
                                                          monkeypatch):
    monkeypatch.setattr(viewer, "PROGRESS_MIN_RECORDS", minimum)
    stderr = Stream(terminal)
    monkeypatch.setattr("sys.stderr", stderr)
    assert handler(namespace(db=trace_db, output=str(tmp_path / "out"))) == 0
    text = stderr.getvalue()
    assert ("100%" in text) is shown
    assert ("\r" in text) is shown
    assert text.splitlines()[-1].startswith("velk: wrote " + str(tmp_path / "out"))


def test_progress_counts_every_record():
    stream = Stream(True)
    b = shop_trace()
    document = b.document()
    total = sum(len(records) for records in document["frames"].values()) + len(document["frames_of_interest"])
    progress = viewer.Progress("exporting", total, stream, minimum=0)
    viewer.export_chrome([document], progress)
    progress.finish()
    assert progress.done == total
    assert stream.getvalue().rstrip().endswith("100% {0}/{0}".format(total))


# ---------------------------------------------------------------- size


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


def test_export_of_100000_events_takes_seconds():
    document = large_trace()
    events = sum(len(records) for records in document["frames"].values())
    assert events >= 100000
    began = time.perf_counter()
    data = viewer.export_chrome([document])
    text = json.dumps(data, allow_nan=False)
    elapsed = time.perf_counter() - began
    print("export of {} events: {:.2f} s, {:.1f} MB of JSON".format(events, elapsed, len(text) / 1e6))
    assert elapsed < 30
    per_thread = check_chrome_rules(data)
    assert sum(1 for e in per_thread[(1, MAIN)] if e["ph"] == "B") == events // 2

    began = time.perf_counter()
    page = viewer.render_page([document])
    print("page of {} events: {:.2f} s, {:.1f} MB".format(events, time.perf_counter() - began, len(page) / 1e6))
    assert page_json(page)["threads"][0]["calls"] == events // 2
