"""The velk command line.

    velk run [--db PATH] [--threading] [--lightweight-repr] script.py [args...]
    velk traces [--db PATH]
    velk show [--db PATH] TRACE_ID
    velk export [--db PATH] TRACE_ID --format chrome [-o FILE]
    velk view [--db PATH] TRACE_ID [-o FILE]

``run`` executes a script as ``python script.py args...`` would, with every
call of its own code recorded, and saves the trace. ``traces`` lists the
stored traces and ``show`` prints one as a call tree per thread. ``export``
writes a trace as Chrome trace-event JSON and ``view`` writes a
self-contained HTML page with a timeline and a call tree.

Exit status: that of the script for ``run`` (1 when it raised), 0 for the
others, and 2 for a usage error, a missing script, an unknown trace or a
database that is missing or not velk's.
"""

from __future__ import annotations

import argparse
import os
import runpy
import sys
import threading
import time
import traceback
from typing import Any, Dict, Iterable, List, Optional, Sequence, TextIO, Tuple

from . import db as _db

__all__ = ["main", "render_value", "render_trace", "build_parser"]

PROGRAM = "velk"
EXIT_USAGE = 2

# Keys that every frame of interest has; "show" prints only the others.
_FRAME_OF_INTEREST_KEYS = frozenset(
    ("frame_id", "timestamp", "thread", "thread_native_id", "user_code_call_site", "type", "subtype")
)


class CommandError(Exception):
    """A failure reported as one line on stderr with exit status 2."""


# ---------------------------------------------------------------- rendering


def _cut(text: str, limit: int) -> str:
    if len(text) <= limit:
        return text
    return text[: max(limit - 3, 0)] + "..."


def _is_object_form(value: Dict[Any, Any]) -> bool:
    # The serializer's form for objects MessagePack has no type for.
    return (
        len(value) == 2
        and isinstance(value.get("__type__"), str)
        and isinstance(value.get("repr"), str)
    )


def _render(value: Any, depth: int, items: int) -> str:
    if isinstance(value, dict):
        if _is_object_form(value):
            return value["repr"]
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


def render_value(value: Any, limit: int = 80, items: int = 5) -> str:
    """A short one-line rendering of a decoded trace value.

    Texts are quoted, objects recorded by their ``repr`` show that text,
    containers show at most ``items`` entries and two levels, and the whole
    is cut to ``limit`` characters. Line breaks are escaped.
    """
    text = _render(value, 0, items)
    text = text.replace("\r", "\\r").replace("\n", "\\n")
    return _cut(text, limit)


def _thread_key(record: Dict[str, Any]) -> Tuple[Any, Any]:
    return (record.get("thread"), record.get("thread_native_id"))


def _records(document: Dict[str, Any]) -> Iterable[Dict[str, Any]]:
    for record in document.get("frames_of_interest") or ():
        if isinstance(record, dict):
            yield record
    frames = document.get("frames") or {}
    if isinstance(frames, dict):
        for thread_records in frames.values():
            for record in thread_records or ():
                if isinstance(record, dict):
                    yield record


def _call_line(record: Dict[str, Any]) -> str:
    name = record.get("qualname") or record.get("co_name") or "?"
    line = "{} ({})".format(name, record.get("path", "?"))
    arguments = record.get("locals")
    if isinstance(arguments, dict) and not _is_object_form(arguments):
        pairs = ["{}={}".format(key, render_value(value, limit=40)) for key, value in arguments.items()]
        if pairs:
            line += " " + " ".join(pairs)
    elif arguments is not None:
        line += " " + render_value(arguments, limit=40)
    return line


def _interest_line(record: Dict[str, Any]) -> str:
    parts = ["*", str(record.get("type"))]
    if record.get("subtype") is not None:
        parts.append(str(record["subtype"]))
    for key, value in record.items():
        if key not in _FRAME_OF_INTEREST_KEYS:
            parts.append("{}={}".format(key, render_value(value, limit=60)))
    return " ".join(parts)


def render_trace(trace_id: str, documents: Sequence[Dict[str, Any]]) -> List[str]:
    """The lines that ``velk show`` prints for the documents of one trace."""
    threads: Dict[Tuple[Any, Any], List[Dict[str, Any]]] = {}
    sources: List[str] = []
    main_thread_ids = set()
    count = 0
    for document in documents:
        if not isinstance(document, dict):
            continue
        meta = document.get("meta")
        if isinstance(meta, dict) and isinstance(meta.get("source"), str):
            if meta["source"] not in sources:
                sources.append(meta["source"])
        if document.get("main_thread_id") is not None:
            main_thread_ids.add(document["main_thread_id"])
        for record in _records(document):
            threads.setdefault(_thread_key(record), []).append(record)
            count += 1

    lines = [
        "trace {}: {} document{}, {} record{}{}".format(
            trace_id,
            len(documents),
            "" if len(documents) == 1 else "s",
            count,
            "" if count == 1 else "s",
            ", source " + ", ".join(sources) if sources else "",
        )
    ]
    # The main thread first, then the others in order of appearance.
    order = sorted(threads, key=lambda key: 0 if key[1] in main_thread_ids else 1)
    for key in order:
        name, native_id = key
        lines.append(
            "thread {}{}".format(name, "" if native_id is None else " (native id {})".format(native_id))
        )
        stack: List[Any] = []
        for record in threads[key]:
            kind = record.get("type")
            event = record.get("event")
            if kind != "frame":
                lines.append("  " * (len(stack) + 1) + _interest_line(record))
            elif event == "call":
                lines.append("  " * (len(stack) + 1) + _call_line(record))
                stack.append(record.get("frame_id"))
            elif event == "return":
                frame_id = record.get("frame_id")
                result = "-> " + render_value(record.get("arg"))
                if frame_id is not None and frame_id in stack:
                    # Pops the frame and whatever was left open above it.
                    del stack[len(stack) - 1 - stack[::-1].index(frame_id):]
                    lines.append("  " * (len(stack) + 2) + result)
                else:
                    name_text = record.get("qualname") or record.get("co_name") or "?"
                    lines.append(
                        "  " * (len(stack) + 1)
                        + "{} ({}) {}".format(name_text, record.get("path", "?"), result)
                    )
    return lines


# ---------------------------------------------------------------- commands


def _exit_status(code: Any, stderr: TextIO) -> int:
    """The status Python would exit with for ``sys.exit(code)``."""
    if code is None:
        return 0
    if isinstance(code, int):
        return code
    print(code, file=stderr)
    return 1


def _print_script_traceback(error: BaseException, script: str, stderr: TextIO) -> None:
    # Leave out velk's and runpy's frames, as Python shows a script's error.
    tb = error.__traceback__
    walker = tb
    while walker is not None and walker.tb_frame.f_code.co_filename != script:
        walker = walker.tb_next
    traceback.print_exception(type(error), error, walker if walker is not None else tb, file=stderr)


def _join_threads() -> None:
    # The interpreter waits for non-daemon threads before it exits; the
    # trace should hold what they do too.
    current = threading.current_thread()
    for thread in threading.enumerate():
        if thread is not current and not thread.daemon and thread is not threading.main_thread():
            thread.join()


def _check_database_usable(path: str) -> None:
    # Before the script runs: finding out only at the save would lose the trace.
    if not _db.can_save_to(path):
        raise CommandError("{} is not a velk database".format(path))


def command_run(args: argparse.Namespace, stderr: TextIO) -> int:
    from .profiler import Profiler

    script = args.script
    if not os.path.isfile(script):
        raise CommandError("no such script: {}".format(script))
    db_path = os.path.abspath(args.db) if args.db else _db.default_db_path()
    _check_database_usable(db_path)
    profiler = Profiler(
        db_path,
        source="run " + script,
        threading=args.threading,
        lightweight_repr=args.lightweight_repr,
    )

    saved_argv, saved_path0 = sys.argv, sys.path[0] if sys.path else None
    sys.argv = [script] + list(args.args)
    script_dir = os.path.dirname(os.path.abspath(script))
    if sys.path:
        sys.path[0] = script_dir
    else:
        sys.path.append(script_dir)
    status = 0
    try:
        try:
            profiler.start()
        except ImportError as error:
            raise CommandError("the native module velk._velk cannot be loaded ({})".format(error))
        try:
            runpy.run_path(script, run_name="__main__")
            _join_threads()
        except SystemExit as exit_request:
            profiler.stop()
            status = _exit_status(exit_request.code, stderr)
        except KeyboardInterrupt as error:
            profiler.stop()
            _print_script_traceback(error, script, stderr)
            status = 130
        except BaseException as error:
            profiler.stop()
            _print_script_traceback(error, script, stderr)
            status = 1
        else:
            profiler.stop()
    finally:
        sys.argv = saved_argv
        if saved_path0 is not None and sys.path:
            sys.path[0] = saved_path0

    try:
        profiler.save()
    except _db.VelkDatabaseError as error:
        raise CommandError(str(error))
    print("{}: saved trace {} to {}".format(PROGRAM, profiler.trace_id, db_path), file=stderr)
    return status


def _database_path(args: argparse.Namespace) -> str:
    return os.path.abspath(args.db) if args.db else _db.default_db_path()


def command_traces(args: argparse.Namespace, stdout: TextIO) -> int:
    summaries = list(_db.list_traces(_database_path(args)))
    if args.latest:
        if not summaries:
            raise CommandError("no traces stored yet")
        newest = max(summaries, key=lambda summary: summary.created_at)
        print(newest.trace_id, file=stdout)
        return 0
    for summary in summaries:
        created = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(summary.created_at))
        records = "?" if summary.record_count is None else str(summary.record_count)
        print(
            "{}  {}  {}  {} records".format(
                summary.trace_id, created, summary.source if summary.source is not None else "-", records
            ),
            file=stdout,
        )
    return 0


def command_show(args: argparse.Namespace, stdout: TextIO) -> int:
    documents = _db.load_trace(_database_path(args), args.trace_id)
    for line in render_trace(args.trace_id, documents):
        print(line, file=stdout)
    return 0


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROGRAM, description="Record every call of your Python code and read the traces."
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    db_help = "trace database (default: .velk/db.sqlite3 in the current directory)"

    run = commands.add_parser("run", help="run a script and save its trace")
    run.add_argument("--db", metavar="PATH", help=db_help)
    run.add_argument("--threading", action="store_true", help="also record threads the script starts")
    run.add_argument(
        "--lightweight-repr", action="store_true", help="record values cheaply (type names, lengths)"
    )
    run.add_argument("script", help="the Python script to run")
    run.add_argument("args", nargs=argparse.REMAINDER, help="arguments passed to the script")

    traces = commands.add_parser("traces", help="list the stored traces")
    traces.add_argument("--db", metavar="PATH", help=db_help)
    traces.add_argument("--latest", action="store_true", help="print only the id of the newest trace")

    show = commands.add_parser("show", help="print the call tree of one trace")
    show.add_argument("--db", metavar="PATH", help=db_help)
    show.add_argument("trace_id", metavar="TRACE_ID")

    from . import viewer

    viewer.add_commands(commands)
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line; returns the exit status."""
    parser = build_parser()
    try:
        args = parser.parse_args(argv)
    except SystemExit as error:
        # argparse has printed its message; --help ends with 0.
        return _exit_status(error.code, sys.stderr)
    try:
        if args.command == "run":
            return command_run(args, sys.stderr)
        if args.command == "traces":
            return command_traces(args, sys.stdout)
        if getattr(args, "handler", None) is not None:
            return args.handler(args)
        return command_show(args, sys.stdout)
    except (CommandError, _db.VelkDatabaseError) as error:
        message = error.args[0] if error.args else str(error)
        print("{}: {}".format(PROGRAM, message), file=sys.stderr)
        return EXIT_USAGE


if __name__ == "__main__":
    sys.exit(main())
