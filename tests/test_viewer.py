"""Exporting traces as trace-event JSON (velk.export) and as an HTML page (velk.page)."""

from __future__ import annotations

import contextlib
import io
import json
import math
import re
from typing import Any, Dict, List, Optional

import msgpack
import pytest

from reader_support import (
    DATA_ELEMENT,
    HOSTILE,
    MAIN,
    START,
    TraceBuilder,
    check_chrome_rules,
    large_trace,
    main_thread_events,
    micros,
    page_json,
    shop_trace,
    slices,
)
from velk import cli, db
from velk.export import export_chrome
from velk.page import MARK, RAISED, RESUMED, VALUES_LEFT_OUT, page_data, render_page, template

# ---------------------------------------------------------------- export


def test_export_calls_nest_with_arguments_return_values_and_marks():
    b = shop_trace()
    document = b.document()
    data = export_chrome([document])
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
    events = main_thread_events(export_chrome([b.document()]))  # checks the format's rules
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
    run = slices(main_thread_events(export_chrome([b.document()])))[0]
    assert run["end_event"]["args"]["return_value"] == "done"
    assert "before recording" in run["begin"]["args"]["unmatched"]


def test_calls_still_open_end_with_the_last_record_of_the_trace():
    b = TraceBuilder()
    b.call("app.serve")
    b.mark("start_test")
    with b.calling("app.worker", native_id=7, thread="worker"):  # the trace's last records
        pass
    events = check_chrome_rules(export_chrome([b.document()]))[(1, MAIN)]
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
    events = main_thread_events(export_chrome([b.document()]))  # checks monotonic time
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
    data = export_chrome([b.document()])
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
    data = export_chrome([b.document()])
    per_thread = check_chrome_rules(data)
    assert [e["name"] for e in per_thread[(1, MAIN)]] == ["app.main", "start_test", "app.main"]
    (timer_tid,) = [e["tid"] for e in data["traceEvents"] if e["name"] == "thread_name" and e["args"]["name"] == "timer"]
    assert timer_tid != MAIN
    assert [e["name"] for e in per_thread[(1, timer_tid)]] == ["tick"]
    # The number stays the same from one export to the next.
    again = export_chrome([b.document()])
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
    data = export_chrome(documents)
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
    data = export_chrome([b.document()])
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
    entries = slices(main_thread_events(export_chrome([b.document()])))
    assert [(s["name"], s["depth"], s["end_event"]["args"]["return_value"]) for s in entries] == [
        ("app.outer", 0, 2), ("app.inner", 1, 1)]


def test_empty_trace_exports_only_metadata():
    data = export_chrome([TraceBuilder().document()])
    assert check_chrome_rules(data) == {}
    assert {e["ph"] for e in data["traceEvents"]} == {"M"}


# ---------------------------------------------------------------- the page


def test_page_data_cannot_end_its_script_element():
    b = TraceBuilder(trace_id="trc_<b>")
    with b.calling("app.f</script>", {"note": HOSTILE, HOSTILE: [HOSTILE]}, returns=HOSTILE):
        b.mark("start_test", name=HOSTILE)
    page_template = template()
    page = render_page([b.document()])

    (text,) = DATA_ELEMENT.findall(page)
    for forbidden in ("</", "<!--", "<script"):
        assert forbidden not in text
    assert page.lower().count("</script") == page_template.lower().count("</script")
    assert page.count("<script") == page_template.count("<script")
    assert "<title>velk trace trc_&lt;b&gt;</title>" in page

    data = json.loads(text)
    (thread,) = data["threads"]
    call_index = next(i for i, node in enumerate(thread["nodes"]) if not node[5] & MARK)
    arguments, returned = thread["values"][call_index][:2]
    assert arguments == {"note": HOSTILE, HOSTILE: [HOSTILE]}
    assert returned == HOSTILE
    assert data["names"][thread["nodes"][call_index][2]] == "app.f</script>"
    mark_index = next(i for i, node in enumerate(thread["nodes"]) if node[5] & MARK)
    assert thread["values"][mark_index]["fields"] == {"name": HOSTILE}


def test_page_is_self_contained():
    page = render_page([shop_trace().document()])
    assert "{{VELK" not in page
    # Nothing is fetched: no sources, links or imports of other files.
    assert not re.search(r"""<(script|img|link|iframe)[^>]*\s(src|href)=""", page, re.I)
    assert not re.search(r"url\(|@import|https?://", page)
    assert "default-src 'none'" in page


def test_page_data_tree():
    b = shop_trace()
    data = page_json(render_page([b.document()]))
    (thread,) = data["threads"]
    names = data["names"]
    rows = [(names[node[2]], node[4], node[5]) for node in thread["nodes"]]
    assert rows == [
        ("shop.main", -1, 0), ("start_request", 0, MARK), ("shop.checkout", 0, 0),
        ("shop.price", 2, 0), ("shop.price", 2, 0), ("end_request", 0, MARK),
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


def run_cli(capsys, *argv):
    status = cli.main(list(argv))
    captured = capsys.readouterr()
    return status, captured.out, captured.err


def test_export_command_writes_the_stored_trace(capsys, trace_db, tmp_path):
    output = tmp_path / "out.json"
    status, _, err = run_cli(capsys, "export", "--db", trace_db, "-o", str(output), "trc_viewer")
    assert status == 0
    data = json.loads(output.read_text(encoding="utf-8"))
    names = [s["name"] for s in slices(main_thread_events(data))]
    assert names == ["shop.main", "shop.checkout", "shop.price", "shop.price", "shop.refund"]
    assert data["otherData"]["documents"] == 2
    assert str(output) in err
    assert not list(tmp_path.glob(".*.tmp"))


def test_export_command_to_stdout(capsys, trace_db):
    status, out, err = run_cli(capsys, "export", "--db", trace_db, "--format", "chrome", "-o", "-", "trc_viewer")
    assert (status, err) == (0, "")
    check_chrome_rules(json.loads(out))


def test_view_command_writes_the_page(capsys, trace_db, tmp_path):
    output = tmp_path / "page.html"
    assert run_cli(capsys, "view", "--db", trace_db, "--output", str(output), "trc_viewer")[0] == 0
    data = page_json(output.read_text(encoding="utf-8"))
    assert data["trace_id"] == "trc_viewer"
    assert {"shop.refund", "shop.checkout"} <= set(data["names"])


@pytest.mark.parametrize("command, default_name", [("export", "velk-trc_viewer.json"), ("view", "velk-trc_viewer.html")])
def test_commands_write_default_file_in_current_directory(capsys, command, default_name, trace_db, tmp_path,
                                                          monkeypatch):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    assert run_cli(capsys, command, "trc_viewer", "--db", trace_db)[0] == 0
    assert [p.name for p in work.iterdir()] == [default_name]


@pytest.mark.parametrize("command", ["export", "view"])
@pytest.mark.parametrize(
    "case, message",
    [("unknown trace", "unknown trace: trc_nope"), ("missing db", "no velk database"),
     ("unwritable output", "cannot write")],
)
def test_commands_report_failures_with_status_2(capsys, command, case, message, trace_db, tmp_path):
    database, trace_id, output = trace_db, "trc_viewer", str(tmp_path / "out")
    if case == "unknown trace":
        trace_id = "trc_nope"
    elif case == "missing db":
        database = str(tmp_path / "missing.sqlite3")
    else:
        output = str(tmp_path / "no" / "such" / "dir" / "out")
    status, out, err = run_cli(capsys, command, "--db", database, "-o", output, trace_id)
    assert (status, out) == (2, "")
    assert err.startswith("velk: ") and len(err.splitlines()) == 1
    assert message in err
    assert not (tmp_path / "out").exists()


def test_export_rejects_unknown_formats(capsys):
    status, _, err = run_cli(capsys, "export", "trc_1", "--format", "xml")
    assert status == 2 and "invalid choice" in err


# ---------------------------------------------------------------- progress


class Stream(io.StringIO):
    def __init__(self, terminal: bool) -> None:
        super().__init__()
        self.terminal = terminal

    def isatty(self) -> bool:
        return self.terminal


@pytest.mark.parametrize("command", ["export", "view"])
@pytest.mark.parametrize("terminal, minimum, shown", [(True, 1, True), (False, 1, False), (True, 10 ** 9, False)])
def test_progress_bar_only_on_a_terminal_for_large_traces(command, terminal, minimum, shown, trace_db, tmp_path,
                                                          monkeypatch):
    monkeypatch.setattr(cli, "PROGRESS_MIN_RECORDS", minimum)
    stderr = Stream(terminal)
    monkeypatch.setattr("sys.stderr", stderr)
    assert cli.main([command, "--db", trace_db, "-o", str(tmp_path / "out"), "trc_viewer"]) == 0
    text = stderr.getvalue()
    assert ("100%" in text) is shown
    assert ("\r" in text) is shown
    assert text.splitlines()[-1].startswith("velk: wrote " + str(tmp_path / "out"))


def test_progress_counts_every_record():
    stream = Stream(True)
    b = shop_trace()
    document = b.document()
    total = sum(len(records) for records in document["frames"].values()) + len(document["frames_of_interest"])
    progress = cli.Progress("exporting", total, stream, minimum=0)
    export_chrome([document], progress)
    progress.finish()
    assert progress.done == total
    assert stream.getvalue().rstrip().endswith("100% {0}/{0}".format(total))


# ---------------------------------------------------------------- size


def test_export_and_page_of_100000_events_hold_every_call():
    # How long this takes is measured by the benchmarks, not here.
    document = large_trace()
    events = sum(len(records) for records in document["frames"].values())
    assert events >= 100000
    data = export_chrome([document])
    per_thread = check_chrome_rules(data)
    assert sum(1 for e in per_thread[(1, MAIN)] if e["ph"] == "B") == events // 2
    assert page_json(render_page([document]))["threads"][0]["calls"] == events // 2


# ---------------------------------------------------------------- what the page leaves out


def batches_trace(batches: int = 50, items: int = 20) -> TraceBuilder:
    b = TraceBuilder()
    with b.calling("shop.main", returns=0):
        for batch in range(batches):
            with b.calling("shop.batch", {"batch": batch}, returns=batch):
                for item in range(items):
                    with b.calling("shop.item", {"item": item, "text": "t" * 100}, returns=item):
                        pass
    return b


def test_page_larger_than_its_limit_holds_the_outer_levels_and_says_what_it_leaves_out():
    data = page_data([batches_trace().document()], node_limit=100)
    (thread,) = data["threads"]
    names, nodes = data["names"], thread["nodes"]
    assert len(nodes) == len(thread["values"]) == 100
    # main and its 50 batches whole, then the first 49 items in time.
    assert [names[node[2]] for node in nodes].count("shop.batch") == 50
    items = [thread["values"][i][0] for i, node in enumerate(nodes) if names[node[2]] == "shop.item"]
    assert [value["item"] for value in items] == list(range(20)) * 2 + list(range(9))
    assert data["left_out"] == {"calls": 1051 - 100, "marks": 0, "values": 0, "depth": 2}
    batches = [node for node in nodes if names[node[2]] == "shop.batch"]
    assert [node[7] for node in batches[:4]] == [0, 0, 11, 20]
    assert sum(node[7] for node in nodes) == 1051 - 100
    # Every node still has its parent in the page.
    assert all(node[4] < index for index, node in enumerate(nodes))


def test_page_leaves_out_the_values_past_its_budget():
    data = page_data([batches_trace(batches=2, items=10).document()], value_bytes=600)
    (thread,) = data["threads"]
    kept = [value for value in thread["values"] if value is not None]
    left = [node for node in thread["nodes"] if node[5] & VALUES_LEFT_OUT]
    assert kept and left and len(kept) + len(left) == len(thread["nodes"])
    assert all(value is None for node, value in zip(thread["nodes"], thread["values"]) if node[5] & VALUES_LEFT_OUT)
    assert data["left_out"] == {"calls": 0, "marks": 0, "values": len(left), "depth": None}


def test_page_and_export_of_a_trace_within_the_limit_leave_nothing_out():
    document = batches_trace(batches=3, items=3).document()
    assert page_data([document])["left_out"] is None
    assert export_chrome([document])["otherData"]["cut"] is None


def test_a_cut_trace_says_so_in_the_page_and_the_export():
    b = shop_trace()
    cut = b.mark("trace_cut", calls_left_out=120, records_left_out=240, reason="records", limit=1000)
    document = b.document()
    assert page_data([document])["cut"] == "cut at 1,000 records: 120 later calls were left out"
    assert export_chrome([document])["otherData"]["cut"] == {
        "calls": cut["calls_left_out"], "records": cut["records_left_out"], "reason": "records", "limit": 1000,
        "kept": None,
    }
    # The trace's own record, of no call: not among the calls of a thread.
    data = page_data([document])
    assert "trace_cut" not in [data["names"][node[2]] for thread in data["threads"] for node in thread["nodes"]]


# ---------------------------------------------------------------- raised and resumed


@pytest.mark.parametrize(
    "exception",
    [{"type": "shop.OutOfStock", "message": "tea: wanted 3"}, {"type": None, "message": None}],
    ids=["known", "unknown"],
)
def test_a_call_that_raised_carries_its_exception_not_a_return_value(exception):
    b = TraceBuilder()
    outer = b.call("shop.checkout", locals={"cart": ["tea"]})
    inner = b.call("shop.reserve", locals={"sku": "tea"})
    b.ret("shop.reserve", inner)["exception"] = exception
    b.ret("shop.checkout", outer, value=False)
    b.record("call", "shop.stock", "frm_gen")["resumed"] = True
    b.ret("shop.stock", "frm_gen", value=3)

    entries = slices(main_thread_events(export_chrome([b.document()])))
    checkout, reserve, stock = entries
    assert reserve["end_event"]["args"]["exception"] == exception
    assert "return_value" not in reserve["end_event"]["args"]
    assert checkout["end_event"]["args"]["return_value"] is False
    assert "exception" not in checkout["end_event"]["args"]
    assert stock["begin"]["args"]["resumed"] is True
    assert "resumed" not in checkout["begin"]["args"]

    data = page_data([b.document()])
    (thread,) = data["threads"]
    flags = {data["names"][node[2]]: node[5] for node in thread["nodes"]}
    assert flags == {"shop.checkout": 0, "shop.reserve": RAISED, "shop.stock": RESUMED}
    values = {data["names"][node[2]]: value for node, value in zip(thread["nodes"], thread["values"])}
    assert values["shop.reserve"][5] == exception
    assert values["shop.reserve"][1] is None
    assert values["shop.checkout"][1] is False and values["shop.checkout"][5] is None
