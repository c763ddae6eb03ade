"""A trace as one self-contained HTML page (``velk view``): a timeline per
thread and a call tree, with each call's arguments, return value (or the
exception it raised) and locals. The page needs no network access; its
script and styles are in ``viewer_page.html``, and the trace is embedded as
JSON that no recorded text can break out of.

A browser holds the whole page in memory and builds its tree at once, so a
page holds at most ``NODE_LIMIT`` calls and frames of interest, and the
values of calls up to ``VALUE_BYTES`` of JSON: past that, it holds the
outer levels of calls whole and the first calls (in time) of the level
that does not fit, leaving out the rest (each call whose calls are left
out says how many) and then the values of the last calls, and the page
says what it left out (``velk export`` writes everything). ``write_page`` reads the records of the calls
it shows once more (see ``velk.calltree``), never the values of the whole
trace at once.
"""

from __future__ import annotations

import html
import io
import json
import os
from typing import Any, Dict, List, Optional, Sequence, TextIO, Tuple, Union

from .calltree import NO_CALL, NO_RETURN, Advancing, Call, Mark, ThreadCalls, TraceCalls, build_calls
from .export import (
    caller_frame_id,
    caller_line,
    exception_fields,
    interest_fields,
    jsonable,
    micros,
    path_value,
    record_at,
)
from .reading import TraceSource, task_of

__all__ = [
    "NO_CALL",
    "NO_RETURN",
    "MARK",
    "RAISED",
    "RESUMED",
    "VALUES_LEFT_OUT",
    "NODE_LIMIT",
    "VALUE_BYTES",
    "page_data",
    "render_page",
    "write_page",
    "embed_json",
]

# Flags of a node of the page, besides NO_CALL and NO_RETURN.
MARK = 4  # a frame of interest
RAISED = 8  # the call ended with an exception
RESUMED = 16  # a generator or coroutine resumed by the interpreter
VALUES_LEFT_OUT = 32  # its values are not in the page (past VALUE_BYTES)

# What a page holds at most: nodes (calls and frames of interest) and bytes
# of their values as JSON. benchmarks/bench_storage.py measures a page of
# this size in Chromium.
NODE_LIMIT = 300_000
VALUE_BYTES = 96 * 1024 * 1024

PAGE_TEMPLATE = "viewer_page.html"
_TITLE_TOKEN = "{{VELK_TITLE}}"
_DATA_TOKEN = "{{VELK_TRACE_DATA}}"


def _json(data: Any) -> str:
    return json.dumps(data, ensure_ascii=True, allow_nan=False, separators=(",", ":"))


def _safe(text: str) -> str:
    """JSON text that is safe inside an HTML ``<script>`` element: no "<"
    (so neither "</script>" nor "<!--" in a user value can end or change
    the element) and no line separators (``ensure_ascii`` escapes them)."""
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def embed_json(data: Any) -> str:
    """``data`` as JSON text that is safe inside an HTML ``<script>`` element."""
    return _safe(_json(data))


def _levels(trace: TraceCalls) -> List[int]:
    """How many nodes each depth holds, over every thread."""
    counts: List[int] = []
    for thread in trace.threads:
        stack: List[Tuple[Sequence[Union[Call, Mark]], int]] = [(thread.roots, 0)]
        while stack:
            items, depth = stack.pop()
            if items:
                while len(counts) <= depth:
                    counts.append(0)
                counts[depth] += len(items)
                for item in items:
                    if isinstance(item, Call) and item.children:
                        stack.append((item.children, depth + 1))
    return counts


def _deepest_level(counts: List[int], limit: int) -> Tuple[Optional[int], int]:
    """The depth of the last level the page holds, and how many nodes of it
    fit (the levels above it fit whole); (None, 0) when every node fits."""
    total = 0
    for depth, count in enumerate(counts):
        if total + count > limit:
            return depth, limit - total
        total += count
    return None, 0


def _count_calls(items: Sequence[Union[Call, Mark]]) -> Tuple[int, int]:
    """The calls and marks among ``items`` and below them."""
    calls = marks = 0
    stack = [iter(items)]
    while stack:
        item = next(stack[-1], None)
        if item is None:
            stack.pop()
        elif isinstance(item, Mark):
            marks += 1
        else:
            calls += 1
            if item.children:
                stack.append(iter(item.children))
    return calls, marks


class _Budget:
    """What is still allowed into the page, and what was left out of it."""

    def __init__(self, trace: TraceCalls, node_limit: int, value_bytes: int) -> None:
        # The last level held, and how many of its nodes (the first in time).
        self.deepest, self.last_level_left = _deepest_level(_levels(trace), node_limit)
        self.value_bytes = value_bytes
        self.calls_left_out = 0
        self.marks_left_out = 0
        self.values_left_out = 0

    def note(self) -> Optional[Dict[str, Any]]:
        if not (self.calls_left_out or self.marks_left_out or self.values_left_out):
            return None
        return {
            "calls": self.calls_left_out,
            "marks": self.marks_left_out,
            "values": self.values_left_out,
            "depth": self.deepest,
        }


def _thread_page(
    trace: TraceCalls, thread: ThreadCalls, budget: _Budget, intern: "_Interned"
) -> Tuple[List[List[Any]], List[str]]:
    """The nodes of one thread in tree order (a parent before its children,
    children in time order) and the JSON text of their values; see
    ``page_data`` for their form. The records of the calls are read once,
    in their order, and what the page shows of them kept (within the
    budget of bytes) until the nodes are in order."""
    start = trace.start
    deepest = budget.deepest
    nodes: List[List[Any]] = []
    items: List[Union[Call, Mark]] = []
    # (items, position, parent node index, depth)
    stack: List[List[Any]] = [[thread.roots, 0, -1, 0]]
    while stack:
        frame = stack[-1]
        siblings, position, parent, depth = frame
        if position >= len(siblings):
            stack.pop()
            continue
        frame[1] += 1
        item = siblings[position]
        if deepest is not None and depth >= deepest:
            if depth > deepest or budget.last_level_left <= 0:
                calls, marks = _count_calls([item])
                budget.calls_left_out += calls
                budget.marks_left_out += marks
                if parent >= 0:
                    nodes[parent][7] += calls
                continue
            budget.last_level_left -= 1
        index = len(nodes)
        items.append(item)
        if isinstance(item, Mark):
            ts = micros(item.time, start)
            nodes.append(
                [ts, ts, intern("names", item.name), intern("paths", None), parent, MARK, caller_line(item.record), 0]
            )
            continue
        flags = item.flags
        if item.exception is not None:
            flags |= RAISED
        if item.resumed:
            flags |= RESUMED
        nodes.append(
            [
                micros(item.start, start),
                micros(item.end, start),
                intern("names", item.name),
                intern("paths", path_value(item)),
                parent,
                flags,
                None,  # the caller's line, from the call record below
                0,  # the calls below it left out, counted as they are met
            ]
        )
        if item.children:
            stack.append([item.children, 0, index, depth + 1])

    # What the page shows of each record, as JSON text in one string a
    # record (a call's arguments, a line break, its frame ids; a return's
    # value, a line break, its locals: compact JSON holds no line break),
    # read in the order of the records.
    wanted = sorted(
        at for item in items if isinstance(item, Call) for at in (item.call_at, item.ret_at) if at is not None
    )
    shown: Dict[int, Optional[str]] = {}
    lines: Dict[int, Any] = {}
    cursor = trace.cursor(thread)
    try:
        for at in wanted:
            record = record_at(cursor, at) or {}
            if record.get("event") == "call":
                text = "{}\n{},{}\n{}".format(
                    _json(jsonable(record.get("locals"))),
                    _json(jsonable(record.get("frame_id"))),
                    _json(jsonable(caller_frame_id(record))),
                    _json(task_of(record)),
                )
                lines[at] = caller_line(record)
            else:
                text = "{}\n{}".format(_json(jsonable(record.get("arg"))), _json(jsonable(record.get("locals"))))
            if len(text) > budget.value_bytes:
                budget.value_bytes = 0  # later values would not fit either: the page stays in order
                shown[at] = None
            else:
                budget.value_bytes -= len(text)
                shown[at] = text
    finally:
        cursor.close()

    values: List[str] = []
    for node, item in zip(nodes, items):
        if isinstance(item, Mark):
            values.append(
                _json(
                    {
                        "subtype": jsonable(item.record.get("subtype")),
                        "frame_id": jsonable(item.record.get("frame_id")),
                        "fields": interest_fields(item.record),
                    }
                )
            )
            continue
        if item.call_at is not None:
            node[6] = lines.get(item.call_at)
        call = (
            shown.get(item.call_at)
            if item.call_at is not None
            else "null\n{},null\nnull".format(_json(jsonable(item.frame_id)))
        )
        ret = shown.get(item.ret_at) if item.ret_at is not None else "null\nnull"
        if call is None or ret is None:
            budget.values_left_out += 1
            node[5] |= VALUES_LEFT_OUT
            values.append("null")
            continue
        arguments, frame_ids, task = call.split("\n")
        value, ret_locals = ret.split("\n")
        exception = item.exception
        if exception is not None:
            value = "null"
        values.append(
            "[{},{},{},{},{},{}]".format(
                arguments,
                value,
                ret_locals,
                frame_ids,
                _json(exception_fields(exception)) if exception is not None else "null",
                task,
            )
        )
    return nodes, values


class _Interned:
    """The names and paths of a page, each given a number once."""

    def __init__(self) -> None:
        self.tables: Dict[str, Dict[str, int]] = {"names": {}, "paths": {}}

    def __call__(self, table_name: str, text: Any) -> int:
        table = self.tables[table_name]
        text = text if isinstance(text, str) else ("" if text is None else str(text))
        index = table.get(text)
        if index is None:
            index = table[text] = len(table)
        return index


def _head(trace: TraceCalls, trace_id: Optional[str]) -> Dict[str, Any]:
    info = trace.info
    return {
        "trace_id": info.trace_id if info.trace_id is not None else trace_id,
        "sources": info.sources,
        "command_line_args": info.command_line_args,
        "current_commit_sha": info.current_commit_sha,
        "start_timestamp": trace.start,
        "duration": micros(trace.end, trace.start),
        "documents": info.documents,
        "records": trace.record_count,
        "cut": info.cut.describe() if info.cut is not None else None,
    }


def _thread_head(thread: ThreadCalls) -> Dict[str, Any]:
    return {"tid": thread.tid, "name": thread.name, "main": thread.main, "calls": thread.call_count}


def page_data(
    documents: Union[TraceSource, Sequence[Any]],
    progress: Optional[Advancing] = None,
    node_limit: int = NODE_LIMIT,
    value_bytes: int = VALUE_BYTES,
) -> Dict[str, Any]:
    """The trace in the compact form the page reads (built whole; see
    ``write_page``).

    Per thread, ``nodes`` lists calls and marks in tree order (a parent
    before its children, children in time order) as
    ``[start, end, name, path, parent, flags, caller_line, left_out]``:
    times in microseconds from the trace start, ``name`` and ``path``
    indexes into the ``names`` and ``paths`` tables, ``parent`` the index
    of the enclosing call (-1 for none), ``flags`` NO_CALL | NO_RETURN |
    MARK | RAISED | RESUMED | VALUES_LEFT_OUT, ``left_out`` how many calls
    below it the page leaves out. ``values`` holds, at the same index,
    ``[arguments, return value, locals at return, frame id, caller frame id,
    exception, task]`` for a call (``exception`` is ``{"type", "message"}``
    or None; ``task`` the asyncio task it ran in when not the trace's own),
    ``{"subtype", "frame_id", "fields"}`` for a mark, or None when the page
    leaves them out. ``left_out`` (None when nothing is) counts the
    calls, marks and values the page leaves out and gives the deepest level
    it holds (in part); ``cut`` says in one line what the trace's budget
    left out (None for a whole trace).
    """
    trace = build_calls(documents, progress)
    data = _head(trace, None)
    budget = _Budget(trace, node_limit, value_bytes)
    intern = _Interned()
    threads = []
    for thread in trace.threads:
        nodes, values = _thread_page(trace, thread, budget, intern)
        entry = _thread_head(thread)
        entry.update(nodes=nodes, values=[json.loads(text) for text in values])
        threads.append(entry)
    data.update(threads=threads, names=list(intern.tables["names"]), paths=list(intern.tables["paths"]))
    data["left_out"] = budget.note()
    return data


def template() -> str:
    """The page's HTML, with the places for the title and the data."""
    try:
        from importlib.resources import files

        return files(__package__).joinpath(PAGE_TEMPLATE).read_text(encoding="utf-8")
    except (ImportError, AttributeError, TypeError):  # pragma: no cover - unusual loaders
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), PAGE_TEMPLATE), encoding="utf-8") as page:
            return page.read()


def write_page(
    documents: Union[TraceSource, Sequence[Any]],
    stream: TextIO,
    progress: Optional[Advancing] = None,
    trace_id: Optional[str] = None,
    node_limit: int = NODE_LIMIT,
    value_bytes: int = VALUE_BYTES,
) -> None:
    """Writes the self-contained HTML page of one trace, thread by thread."""
    trace = build_calls(documents, progress)
    head = _head(trace, trace_id)
    title = "velk trace {}".format(head["trace_id"] or trace_id or "")
    page = template()
    before, _, after = page.replace(_TITLE_TOKEN, html.escape(title), 1).partition(_DATA_TOKEN)
    stream.write(before)
    stream.write(_safe(_json(head))[:-1] + ',"threads":[')
    budget = _Budget(trace, node_limit, value_bytes)
    intern = _Interned()
    for number, thread in enumerate(trace.threads):
        if number:
            stream.write(",")
        nodes, values = _thread_page(trace, thread, budget, intern)
        stream.write(_safe(_json(_thread_head(thread)))[:-1] + ',"values":[')
        for position, text in enumerate(values):
            if position:
                stream.write(",")
            stream.write(_safe(text))
        stream.write('],"nodes":' + _safe(_json(nodes)) + "}")
    stream.write(
        '],"names":{},"paths":{},"left_out":{}}}'.format(
            _safe(_json(list(intern.tables["names"]))),
            _safe(_json(list(intern.tables["paths"]))),
            _safe(_json(budget.note())),
        )
    )
    stream.write(after)


def render_page(
    documents: Union[TraceSource, Sequence[Any]],
    progress: Optional[Advancing] = None,
    trace_id: Optional[str] = None,
    node_limit: int = NODE_LIMIT,
    value_bytes: int = VALUE_BYTES,
) -> str:
    """The self-contained HTML page of one trace, as one text."""
    buffer = io.StringIO()
    write_page(documents, buffer, progress, trace_id, node_limit, value_bytes)
    return buffer.getvalue()
