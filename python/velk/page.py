"""A trace as one self-contained HTML page (``velk view``): a timeline per
thread and a call tree, with each call's arguments, return value (or the
exception it raised) and locals. The page needs no network access; its
script and styles are in ``viewer_page.html``, and the trace is embedded as
JSON that no recorded text can break out of.
"""

from __future__ import annotations

import html
import json
import os
from typing import Any, Dict, List, Optional, Sequence, TextIO

from .calltree import NO_CALL, NO_RETURN, Advancing, Call, Mark, build_calls, walk
from .export import caller_frame_id, caller_line, exception_fields, interest_fields, jsonable, micros
from .reading import task_of

__all__ = ["NO_CALL", "NO_RETURN", "MARK", "RAISED", "RESUMED", "page_data", "render_page", "write_page", "embed_json"]

# Flags of a node of the page, besides NO_CALL and NO_RETURN.
MARK = 4  # a frame of interest
RAISED = 8  # the call ended with an exception
RESUMED = 16  # a generator or coroutine resumed by the interpreter

PAGE_TEMPLATE = "viewer_page.html"
_TITLE_TOKEN = "{{VELK_TITLE}}"
_DATA_TOKEN = "{{VELK_TRACE_DATA}}"


def page_data(documents: Sequence[Any], progress: Optional[Advancing] = None) -> Dict[str, Any]:
    """The trace in the compact form the page reads.

    Per thread, ``nodes`` lists calls and marks in tree order (a parent
    before its children, children in time order) as
    ``[start, end, name, path, parent, flags, caller_line]``: times in
    microseconds from the trace start, ``name`` and ``path`` indexes into
    the ``names`` and ``paths`` tables, ``parent`` the index of the
    enclosing call (-1 for none), ``flags`` NO_CALL | NO_RETURN | MARK |
    RAISED | RESUMED. ``values`` holds, at the same index, ``[arguments,
    return value, locals at return, frame id, caller frame id, exception]``
    for a call (``exception`` is ``{"type", "message"}`` or None) and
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
        for kind, item in walk(thread.roots):
            if kind == "end":
                parents.pop()
                continue
            parent = parents[-1]
            if kind == "mark":
                assert isinstance(item, Mark)
                ts = micros(item.time, start)
                nodes.append(
                    [ts, ts, intern(names, item.name), intern(paths, None), parent, MARK, caller_line(item.record)]
                )
                values.append(
                    {
                        "subtype": jsonable(item.record.get("subtype")),
                        "frame_id": jsonable(item.record.get("frame_id")),
                        "fields": interest_fields(item.record),
                    }
                )
                continue
            assert isinstance(item, Call)
            exception = item.exception
            flags = item.flags
            if exception is not None:
                flags |= RAISED
            if item.resumed:
                flags |= RESUMED
            parents.append(len(nodes))
            nodes.append(
                [
                    micros(item.start, start),
                    micros(item.end, start),
                    intern(names, item.name),
                    intern(paths, item.path),
                    parent,
                    flags,
                    caller_line(item.call),
                ]
            )
            values.append(
                [
                    jsonable(item.call.get("locals")) if item.call is not None else None,
                    jsonable(item.ret.get("arg")) if item.ret is not None and exception is None else None,
                    jsonable(item.ret.get("locals")) if item.ret is not None else None,
                    jsonable(item.frame_id),
                    jsonable(caller_frame_id(item.call)),
                    exception_fields(exception) if exception is not None else None,
                    task_of(item.call),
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
        "trace_id": info.trace_id,
        "sources": info.sources,
        "command_line_args": info.command_line_args,
        "current_commit_sha": info.current_commit_sha,
        "start_timestamp": start,
        "duration": micros(trace.end, start),
        "documents": info.documents,
        "cut": info.cut.describe() if info.cut is not None else None,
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


def template() -> str:
    """The page's HTML, with the places for the title and the data."""
    try:
        from importlib.resources import files

        return files(__package__).joinpath(PAGE_TEMPLATE).read_text(encoding="utf-8")
    except (ImportError, AttributeError, TypeError):  # pragma: no cover - unusual loaders
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), PAGE_TEMPLATE), encoding="utf-8") as page:
            return page.read()


def render_page(documents: Sequence[Any], progress: Optional[Advancing] = None, trace_id: Optional[str] = None) -> str:
    """The self-contained HTML page of one trace."""
    data = page_data(documents, progress)
    if trace_id is not None and data["trace_id"] is None:
        data["trace_id"] = trace_id
    title = "velk trace {}".format(data["trace_id"] or trace_id or "")
    page = template()
    page = page.replace(_TITLE_TOKEN, html.escape(title), 1)
    return page.replace(_DATA_TOKEN, embed_json(data), 1)


def write_page(
    documents: Sequence[Any], stream: TextIO, progress: Optional[Advancing] = None, trace_id: Optional[str] = None
) -> None:
    stream.write(render_page(documents, progress, trace_id))
