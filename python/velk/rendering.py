"""A trace as text, for ``velk show``: one call tree per thread.

Each call is one line with its duration, name, file and line, and
arguments; a call that made no calls shows its return value (``->``) or
the exception it raised (``!!``) on the same line, one that did shows it
after them. Indentation stops growing at ``MAX_INDENT`` levels: deeper
lines say their depth instead (``[57]``), so that a deep recursion stays
readable. Every line is escaped before it is printed, so that no recorded
text (a name, a path, a value, a thread's name) can send control
characters to a terminal.
"""

from __future__ import annotations

import math
from typing import Any, Dict, Iterator, List, NamedTuple, Optional, Sequence, Set, Union

from .calltree import (
    MISSING,
    NO_CALL,
    NO_RETURN,
    Advancing,
    Call,
    Mark,
    RecordCursor,
    ThreadCalls,
    TraceCalls,
    build_calls,
)
from .reading import FRAME_OF_INTEREST_KEYS, RaisedException, TraceSource, task_of
from .serialize import CUT_KEY
from .utils import escape

__all__ = [
    "ShowOptions",
    "UnknownThread",
    "NoMatch",
    "render_value",
    "render_trace",
    "test_outcome",
    "format_duration",
    "escape",
    "fit",
    "MAX_INDENT",
    "VALUE_LIMIT",
]

MAX_INDENT = 16  # levels of indentation before lines say their depth
VALUE_LIMIT = 80  # characters of one value on a call's line
MESSAGE_LIMIT = 200  # characters of an exception's message
DURATION_WIDTH = 10

# Recorded values that the recording cut are {CUT_KEY: KIND, "length": N,
# "value": HEAD} (see velk.serialize).
RECORDED_CUT = "\u2026"  # where the recording cut a value
SHOWN_CUT = "..."  # where this display cut a text


class ShowOptions(NamedTuple):
    """What ``show`` prints: ``depth`` levels of calls (None: all),
    the threads named (or numbered) ``thread``, the calls whose name
    contains ``match`` (with their ancestors), lines of at most ``width``
    characters (0: any length)."""

    depth: Optional[int] = None
    thread: Optional[str] = None
    match: Optional[str] = None
    width: int = 0


class UnknownThread(LookupError):
    """``--thread`` names no thread of the trace."""


class NoMatch(LookupError):
    """``--match`` matches no call of the threads shown: an empty tree
    would look like a trace that recorded nothing."""


def _cut(text: str, limit: int) -> str:
    if limit <= 0 or len(text) <= limit:
        return text
    return text[: max(limit - len(SHOWN_CUT), 0)] + SHOWN_CUT


def fit(line: str, width: int) -> str:
    """An escaped line cut to ``width`` characters (0: as it is)."""
    return _cut(escape(line), width)


def _is_object_form(value: Dict[Any, Any]) -> bool:
    # The serializer's forms for objects MessagePack has no type for: by
    # their repr, by their structure (attributes, or a set's items), or by
    # their type alone (deeper than what is recorded).
    if not isinstance(value.get("__type__"), str):
        return False
    if len(value) == 1:
        return True
    if len(value) != 2:
        return False
    return (
        isinstance(value.get("repr"), str)
        or isinstance(value.get("attributes"), dict)
        or isinstance(value.get("items"), (list, dict))
    )


def _short_type(name: str) -> str:
    """A type's name as its objects' reprs say it: the qualified name's last part."""
    return name.rsplit(".", 1)[-1] or name


def _render_object(value: Dict[Any, Any], depth: int, items: int) -> str:
    name = _short_type(value["__type__"])
    if "repr" in value:
        return str(value["repr"])
    if "attributes" in value:
        attributes = value["attributes"]
        if depth >= 2:
            return "{}({})".format(name, RECORDED_CUT if attributes else "")
        parts = [
            "{}={}".format(
                key if isinstance(key, str) else _render(key, depth + 1, items), _render(item, depth + 1, items)
            )
            for key, item in list(attributes.items())[:items]
        ]
        if len(attributes) > items:
            parts.append("...")
        return "{}({})".format(name, ", ".join(parts))
    if "items" in value:
        kept = value["items"]
        length = None
        if isinstance(kept, dict):  # cut: {"__cut__": "set", "length": N, "value": [...]}
            length = kept.get("length")
            kept = kept.get("value") if isinstance(kept.get("value"), list) else []
        if depth >= 2:
            inner = RECORDED_CUT if kept else ""
        else:
            inner = ", ".join(_render(item, depth + 1, items) for item in kept[:items])
            if len(kept) > items or length is not None:
                inner = inner + ", " + RECORDED_CUT if inner else RECORDED_CUT
        text = "{" + inner + "}" if inner else name + "()"
        if name not in ("set",) and inner:
            text = "{}({})".format(name, text)
        return text + (" ({} items)".format(length) if isinstance(length, int) else "")
    # Recorded by its type alone, deeper than what was kept.
    return "{}({})".format(name, RECORDED_CUT)


def _cut_form(value: Dict[Any, Any]) -> Optional[str]:
    """The kind of a value the recording cut, None for any other map."""
    kind = value.get(CUT_KEY)
    if len(value) == 1 and kind == "size":
        return "size"
    if (
        len(value) == 3
        and isinstance(kind, str)
        and isinstance(value.get("length"), int)
        and not isinstance(value.get("length"), bool)
        and "value" in value
    ):
        return kind
    return None


def _render_cut(kind: str, value: Dict[Any, Any], depth: int, items: int) -> str:
    if kind == "size":
        # Left out: the value it belongs to reached its size limit.
        return RECORDED_CUT
    head = value["value"]
    length = value["length"]
    if kind == "int" and isinstance(head, str):
        return "{}{} ({} digits)".format(head, RECORDED_CUT, length)
    if kind == "str" and isinstance(head, str):
        text = repr(head)
        return "{}{}{} ({} chars)".format(text[:-1], RECORDED_CUT, text[-1], length)
    if kind == "bytes" and isinstance(head, (bytes, str)):
        text = repr(head if isinstance(head, bytes) else head.encode("utf-8", "backslashreplace"))
        return "{}{}{} ({} bytes)".format(text[:-1], RECORDED_CUT, text[-1], length)
    if kind in ("list", "tuple", "dict"):
        shown = _render(head, depth, items) if isinstance(head, (list, tuple, dict)) else ""
        opening, closing = {"list": ("[", "]"), "tuple": ("(", ")"), "dict": ("{", "}")}[kind]
        inner = shown[1:-1] if len(shown) >= 2 else ""
        inner = inner + ", " + RECORDED_CUT if inner else RECORDED_CUT
        return "{}{}{} ({} items)".format(opening, inner, closing, length)
    return "{} of {} cut: {}".format(kind, length, _render(head, depth, items))


def _render(value: Any, depth: int, items: int) -> str:
    if isinstance(value, dict):
        if _is_object_form(value):
            return _render_object(value, depth, items)
        kind = _cut_form(value)
        if kind is not None:
            return _render_cut(kind, value, depth, items)
        if depth >= 2:
            return "{...}" if value else "{}"
        parts = [
            "{}: {}".format(_render(key, depth + 1, items), _render(item, depth + 1, items))
            for key, item in list(value.items())[:items]
        ]
        if len(value) > items:
            parts.append("...")
        return "{" + ", ".join(parts) + "}"
    if isinstance(value, (list, tuple)):
        if depth >= 2:
            return "[...]" if value else "[]"
        parts = [_render(item, depth + 1, items) for item in list(value)[:items]]
        if len(value) > items:
            parts.append("...")
        return "[" + ", ".join(parts) + "]"
    return repr(value)


def render_value(value: Any, limit: int = VALUE_LIMIT, items: int = 5) -> str:
    """A short one-line rendering of a decoded trace value.

    Texts are quoted, objects recorded by their ``repr`` show that text,
    values the recording cut show their start and their full size (``'abc…'
    (70000 chars)``), containers show at most ``items`` entries and two
    levels, and the whole is cut to ``limit`` characters. Line breaks are
    escaped.
    """
    text = _render(value, 0, items)
    text = text.replace("\r", "\\r").replace("\n", "\\n")
    return _cut(text, limit)


def _text(value: Any, limit: int = 200) -> str:
    """A name or path of a record as text: itself when it is text, else a short rendering."""
    if isinstance(value, str):
        return _cut(value, limit)
    return render_value(value, limit=limit)


def format_duration(seconds: float) -> str:
    if not math.isfinite(seconds) or seconds < 0:
        return "?"
    if seconds < 1e-6:
        return "{:.0f} ns".format(seconds * 1e9)
    if seconds < 1e-3:
        return "{:.1f} us".format(seconds * 1e6)
    if seconds < 1:
        return "{:.2f} ms".format(seconds * 1e3)
    return "{:.2f} s".format(seconds)


def _exception_text(exception: RaisedException) -> str:
    if exception.type is None and exception.message is None:
        return "!! raised an exception"
    kind = exception.type if exception.type is not None else "an exception"
    if exception.message:
        return "!! raised {}: {}".format(kind, _cut(exception.message.replace("\n", "\\n"), MESSAGE_LIMIT))
    return "!! raised {}".format(kind)


class _Printer:
    def __init__(self, options: ShowOptions) -> None:
        self.options = options
        width = options.width
        self.value_limit = VALUE_LIMIT if width <= 0 else max(min(VALUE_LIMIT, width // 3), 12)
        self.match = options.match.lower() if options.match else None

    def prefix(self, depth: int, duration: str = "") -> str:
        column = duration.rjust(DURATION_WIDTH) + "  "
        if depth <= MAX_INDENT:
            return column + "  " * depth
        # The callers of this line, as a number: more spaces would push
        # the line off any screen.
        return column + "  " * MAX_INDENT + "[{}] ".format(depth)

    def arguments(self, record: Optional[Dict[str, Any]]) -> str:
        if record is None:
            return ""
        arguments = record.get("locals")
        if isinstance(arguments, dict) and not _is_object_form(arguments) and _cut_form(arguments) is None:
            pairs = [
                "{}={}".format(_text(key, 40), render_value(value, limit=self.value_limit))
                for key, value in arguments.items()
            ]
            return " " + " ".join(pairs) if pairs else ""
        if arguments is not None:
            return " " + render_value(arguments, limit=self.value_limit)
        return ""

    def outcome(self, call: Call, cursor: RecordCursor) -> str:
        if call.flags & NO_RETURN:
            return "[no return recorded]"
        exception = call.exception
        if exception is not None:
            return _exception_text(exception)
        ret_at = call.ret_at
        record = cursor.get(ret_at) if ret_at is not None else None
        value = record.get("arg") if isinstance(record, dict) else None
        return "-> " + render_value(value, limit=self.value_limit)

    def duration(self, call: Call) -> str:
        text = format_duration(call.duration)
        return (">" + text) if call.flags & NO_RETURN else text

    def head(self, call: Call, record: Optional[Dict[str, Any]]) -> str:
        path = _text("?" if call.path is MISSING else call.path)
        line = "{} ({})".format(_text(call.name), path)
        if call.flags & NO_CALL:
            line += " [called before recording started]"
        if call.resumed:
            line += " [resumed]"
        task = task_of(record)
        if task is not None:
            # Another asyncio task than the one the trace started in.
            line += " [task {}]".format(_text(task, 60))
        return line + self.arguments(record)

    def mark(self, mark: Mark) -> str:
        record = mark.record
        parts = ["*", _text(record.get("type"), 60)]
        if record.get("subtype") is not None:
            parts.append(_text(record["subtype"], 60))
        for key, value in record.items():
            if not isinstance(key, str) or key not in FRAME_OF_INTEREST_KEYS:
                parts.append("{}={}".format(_text(key, 40), render_value(value, limit=60)))
        return " ".join(parts)

    def keep(self, thread: ThreadCalls) -> Optional[Set[int]]:
        """With ``match``: the ids of the calls to print (the matching ones
        and their ancestors); None when every call is printed."""
        if self.match is None:
            return None
        kept: Set[int] = set()
        path: List[Call] = []
        stack: List[Any] = [iter(thread.roots)]
        while stack:
            item = next(stack[-1], None)
            if item is None:
                stack.pop()
                if path:
                    path.pop()
                continue
            if isinstance(item, Mark):
                continue
            if self.match in item.name.lower():
                kept.add(id(item))
                kept.update(id(ancestor) for ancestor in path)
            path.append(item)
            stack.append(iter(item.children))
        return kept

    def thread_lines(self, thread: ThreadCalls, cursor: RecordCursor) -> Iterator[str]:
        """The lines of one thread; ``cursor`` reads the records of the calls
        printed (in the order of the lines, which is theirs)."""
        kept = self.keep(thread)
        depth_limit = self.options.depth
        # (item, depth) to print; a Call already printed comes back as its closing line.
        stack: List[Any] = [(item, 0) for item in reversed(thread.roots)]
        while stack:
            item, depth = stack.pop()
            if isinstance(item, tuple):  # the closing line of a call with children shown
                call = item[1]
                yield self.prefix(depth + 1) + self.outcome(call, cursor)
                continue
            if isinstance(item, Mark):
                if kept is None:
                    yield self.prefix(depth) + self.mark(item)
                continue
            if kept is not None and id(item) not in kept:
                continue
            shown = [
                child
                for child in item.children
                if (depth_limit is None or depth + 1 < depth_limit)
                and (kept is None or (isinstance(child, Call) and id(child) in kept))
            ]
            shown_ids = {id(child) for child in shown}
            hidden = _count_calls([child for child in item.children if id(child) not in shown_ids])
            record = cursor.get(item.call_at) if item.call_at is not None else None
            line = self.prefix(depth, self.duration(item)) + self.head(
                item, record if isinstance(record, dict) else None
            )
            if hidden:
                line += " [+{} call{}]".format(hidden, "" if hidden == 1 else "s")
            if not shown:
                yield line + " " + self.outcome(item, cursor)
                continue
            yield line
            stack.append((("close", item), depth))
            for child in reversed(shown):
                stack.append((child, depth + 1))


def _count_calls(items: Sequence[Union[Call, Mark]]) -> int:
    """The calls among ``items`` and below them."""
    total = 0
    stack = [iter(items)]
    while stack:
        item = next(stack[-1], None)
        if item is None:
            stack.pop()
        elif isinstance(item, Call):
            total += 1
            if item.children:
                stack.append(iter(item.children))
    return total


def _selected_threads(trace: TraceCalls, name: Optional[str]) -> List[ThreadCalls]:
    if name is None:
        return trace.threads
    chosen = [thread for thread in trace.threads if name in (thread.name, str(thread.tid))]
    if not chosen:
        raise UnknownThread(
            "no thread {} in this trace; its threads: {}".format(
                escape(name), ", ".join(escape(thread.name) for thread in trace.threads) or "none"
            )
        )
    return chosen


def test_outcome(trace: TraceCalls) -> Optional[str]:
    """The outcome the last end record of a test's trace holds ("passed",
    "failed", ...), None for a trace that is not a test's or has no end."""
    outcome = None
    for mark in trace.marks:
        record = mark.record
        if record.get("type") == "end_test" and isinstance(record.get("outcome"), str):
            outcome = record["outcome"]
    return outcome


def render_trace(
    trace_id: str,
    documents: Union[TraceSource, Sequence[Any]],
    options: ShowOptions = ShowOptions(),
    progress: Optional[Advancing] = None,
) -> Iterator[str]:
    """The lines that ``velk show`` prints for one trace (a ``TraceSource``
    or its decoded documents), not yet escaped (see ``fit``). The records
    are walked once to place every call, then once more for the values of
    the calls printed: memory follows what is printed, not the trace's
    size. Raises ``UnknownThread`` (before the first line) when
    ``options.thread`` names no thread, ``NoMatch`` when ``options.match``
    matches no call of those threads."""
    trace = build_calls(documents, progress)
    threads = _selected_threads(trace, options.thread)
    if options.match and not any(_Printer(options).keep(thread) for thread in threads):
        raise NoMatch(
            "no call{} has {!r} in its name".format(
                "" if options.thread is None else " of thread " + options.thread, options.match
            )
        )
    return _lines(trace_id, trace, threads, options)


def _lines(trace_id: str, trace: TraceCalls, threads: List[ThreadCalls], options: ShowOptions) -> Iterator[str]:
    info = trace.info
    calls = sum(thread.call_count for thread in trace.threads)
    header = "trace {}: {} document{}, {} record{}, {} call{}, {}".format(
        trace_id,
        info.documents,
        "" if info.documents == 1 else "s",
        trace.record_count,
        "" if trace.record_count == 1 else "s",
        calls,
        "" if calls == 1 else "s",
        format_duration(trace.end - trace.start),
    )
    if info.sources:
        header += ", source " + ", ".join(info.sources)
    outcome = test_outcome(trace)
    if outcome is not None:
        header += ", " + outcome
    yield header
    if info.cut is not None:
        yield "trace " + info.cut.describe()
    printer = _Printer(options)
    for thread in threads:
        yield "thread {}{}".format(
            _text(thread.name), "" if thread.native_id is None else " (native id {})".format(thread.native_id)
        )
        cursor = trace.cursor(thread)
        try:
            yield from printer.thread_lines(thread, cursor)
        finally:
            cursor.close()
