"""The velk command line.

    velk run [--db PATH] [--busy-timeout SECONDS] [--threading] [--lightweight-repr] script.py [args...]
    velk traces [--db PATH]
    velk show [--db PATH] TRACE_ID
    velk export [--db PATH] TRACE_ID --format chrome [-o FILE]
    velk view [--db PATH] TRACE_ID [-o FILE]
    velk import FILE [--db PATH]
    velk copy --from DB --to DB [--since WHEN]

``run`` executes a script as ``python script.py args...`` would, with every
call of its own code recorded, and saves the trace. Before the script
starts it makes sure the database can be written (waiting up to the busy
timeout for another process's lock); a save that fails anyway puts the
records in a file of unsaved records that ``import`` loads later. SIGTERM
and SIGHUP save the trace and then end the process as the signal would
have. ``traces`` lists the stored traces and ``show`` prints one as a call
tree per thread. ``export`` writes a trace as Chrome trace-event JSON and
``view`` writes a self-contained HTML page with a timeline and a call tree.

Exit status: that of the script for ``run`` (1 when it raised, the signal's
when one ended it), 0 for the others, and 2 for a usage error, a missing
script, an unknown trace, a database that is missing, not velk's or cannot
be written, or a file that ``import`` cannot load.
"""

from __future__ import annotations

import argparse
import importlib
import math
import os
import runpy
import signal
import sys
import threading
import time
import traceback
from typing import Any, Callable, Dict, Iterable, List, Optional, Sequence, TextIO, Tuple

from . import db as _db
from . import fallback as _fallback
from .storage import shown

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


def _hashable(value: Any) -> Any:
    # A file written by someone else may hold a map or a list where a name
    # or a number belongs; it still names one thread or frame.
    try:
        hash(value)
    except TypeError:
        return render_value(value, limit=200)
    return value


def _thread_key(record: Dict[str, Any]) -> Tuple[Any, Any]:
    return (_hashable(record.get("thread")), _hashable(record.get("thread_native_id")))


def _records(document: Dict[str, Any]) -> Iterable[Dict[str, Any]]:
    interest = document.get("frames_of_interest")
    for record in interest if isinstance(interest, list) else ():
        if isinstance(record, dict):
            yield record
    frames = document.get("frames")
    if isinstance(frames, dict):
        for thread_records in frames.values():
            for record in thread_records if isinstance(thread_records, list) else ():
                if isinstance(record, dict):
                    yield record


def _text(value: Any, limit: int = 200) -> str:
    """A name or path of a record as text: itself when it is text, else a short rendering."""
    if isinstance(value, str):
        return value.replace("\r", "\\r").replace("\n", "\\n")
    return render_value(value, limit=limit)


def _name(record: Dict[str, Any]) -> str:
    name = record.get("qualname") or record.get("co_name") or "?"
    return _text(name)


def _call_line(record: Dict[str, Any]) -> str:
    line = "{} ({})".format(_name(record), _text(record.get("path", "?")))
    arguments = record.get("locals")
    if isinstance(arguments, dict) and not _is_object_form(arguments):
        pairs = [
            "{}={}".format(_text(key, 40), render_value(value, limit=40)) for key, value in arguments.items()
        ]
        if pairs:
            line += " " + " ".join(pairs)
    elif arguments is not None:
        line += " " + render_value(arguments, limit=40)
    return line


def _interest_line(record: Dict[str, Any]) -> str:
    parts = ["*", _text(record.get("type"), 60)]
    if record.get("subtype") is not None:
        parts.append(_text(record["subtype"], 60))
    for key, value in record.items():
        if not isinstance(key, str) or key not in _FRAME_OF_INTEREST_KEYS:
            parts.append("{}={}".format(_text(key, 40), render_value(value, limit=60)))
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
            main_thread_ids.add(_hashable(document["main_thread_id"]))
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
            "thread {}{}".format(
                _text(name), "" if native_id is None else " (native id {})".format(_text(native_id))
            )
        )
        stack: List[Any] = []
        for record in threads[key]:
            kind = record.get("type")
            event = record.get("event")
            if kind != "frame":
                lines.append("  " * (len(stack) + 1) + _interest_line(record))
            elif event == "call":
                lines.append("  " * (len(stack) + 1) + _call_line(record))
                stack.append(_hashable(record.get("frame_id")))
            elif event == "return":
                frame_id = _hashable(record.get("frame_id"))
                result = "-> " + render_value(record.get("arg"))
                if frame_id is not None and frame_id in stack:
                    # Pops the frame and whatever was left open above it.
                    del stack[len(stack) - 1 - stack[::-1].index(frame_id):]
                    lines.append("  " * (len(stack) + 2) + result)
                else:
                    lines.append(
                        "  " * (len(stack) + 1)
                        + "{} ({}) {}".format(_name(record), _text(record.get("path", "?")), result)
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


class _SaveOnSignal:
    """Saves the trace when SIGTERM or SIGHUP ends ``velk run``, then ends the
    process as the signal would have (its default action: the parent sees
    the same status as without velk).

    A handler is installed only for a signal whose disposition is the
    default one: an ignored SIGHUP (``nohup``) stays ignored, and a handler
    the script installs replaces this one. Python runs the handler in the
    main thread between two bytecodes, which may be in the middle of velk's
    own save: then the save goes on and the signal is acted on after it.
    """

    SIGNALS = tuple(getattr(signal, name) for name in ("SIGTERM", "SIGHUP") if hasattr(signal, name))

    def __init__(self, stop: Callable[[], None], save: Callable[[], None]) -> None:
        self._stop = stop
        self._save = save
        self.pending: Optional[int] = None
        self.saving = False
        self.saved = False
        self._installed: List[int] = []

    def install(self) -> None:
        for number in self.SIGNALS:
            try:
                if signal.getsignal(number) == signal.SIG_DFL:
                    signal.signal(number, self._handle)
                    self._installed.append(number)
            except (OSError, RuntimeError, ValueError):
                pass  # not the main thread, or a signal this system lacks

    def uninstall(self) -> None:
        for number in self._installed:
            try:
                if signal.getsignal(number) == self._handle:
                    signal.signal(number, signal.SIG_DFL)
            except (OSError, RuntimeError, ValueError):
                pass
        self._installed = []

    def _handle(self, number: int, frame: Any) -> None:
        if self.pending is None:
            self.pending = number
        if self.saving:
            return  # the save under way finishes first; see save()
        if not self.saved:
            self._stop()
            self.save()
        self.die()

    def save(self) -> None:
        """Saves once; a signal that comes meanwhile ends the process after it."""
        if self.saved or self.saving:
            return
        self.saving = True
        try:
            self._save()
        finally:
            self.saving = False
            self.saved = True
        if self.pending is not None:
            self.die()

    def die(self) -> None:
        number = self.pending
        if number is None:
            return
        signal.signal(number, signal.SIG_DFL)
        try:
            sys.stderr.flush()
        except Exception:
            pass
        if hasattr(signal, "pthread_sigmask"):
            signal.pthread_sigmask(signal.SIG_UNBLOCK, [number])
        os.kill(os.getpid(), number)
        # Only reached if the signal could not end the process.
        os._exit(128 + number)


def _load_native() -> None:
    try:
        importlib.import_module("velk._velk")
    except ImportError as error:
        raise CommandError("the native module velk._velk cannot be loaded ({})".format(error))


def command_run(args: argparse.Namespace, stderr: TextIO) -> int:
    from .profiler import Profiler

    script = args.script
    if not os.path.isfile(script):
        raise CommandError("no such script: {}".format(shown(script)))
    if args.busy_timeout < 0:
        raise CommandError("--busy-timeout must not be negative")
    db_path = _db.normalize_location(args.db)
    _load_native()
    # Before the script runs: finding out only at the save would cost a run.
    _db.check_database(db_path, args.busy_timeout)
    profiler = Profiler(
        db_path,
        source="run " + script,
        threading=args.threading,
        lightweight_repr=args.lightweight_repr,
        sqlite_busy_timeout=args.busy_timeout,
    )

    def save() -> None:
        try:
            profiler.save()
        except Exception as error:
            # The database refused the trace and no file of unsaved records
            # could be written either: say so, and keep the script's status.
            print(
                "{}: trace {} could not be saved in {} and no file could be written"
                " for its records ({}): they are lost".format(
                    PROGRAM, profiler.trace_id, shown(db_path), _db._reason(error)
                ),
                file=stderr,
            )
            return
        if not any(
            entry.trace_id == profiler.trace_id and entry.database == db_path for entry in _db.unsaved_traces()
        ):
            print("{}: saved trace {} to {}".format(PROGRAM, profiler.trace_id, shown(db_path)), file=stderr)

    on_signal = _SaveOnSignal(profiler.stop, save)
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
        except Exception as error:
            raise CommandError("recording cannot start ({}: {})".format(type(error).__name__, error))
        on_signal.install()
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
        on_signal.save()
    finally:
        on_signal.uninstall()
        sys.argv = saved_argv
        if saved_path0 is not None and sys.path:
            sys.path[0] = saved_path0
    return status


def _database_path(args: argparse.Namespace) -> str:
    return _db.normalize_location(args.db)


def _created_text(created_at: Optional[float]) -> str:
    if created_at is None:
        return "????-??-?? ??:??:??"
    try:
        return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(created_at))
    except (OverflowError, OSError, ValueError):
        return "????-??-?? ??:??:??"


def command_traces(args: argparse.Namespace, stdout: TextIO) -> int:
    summaries = list(_db.list_traces(_database_path(args)))
    if args.latest:
        if not summaries:
            raise CommandError("no traces stored yet")
        newest = max(summaries, key=lambda summary: -math.inf if summary.created_at is None else summary.created_at)
        print(newest.trace_id, file=stdout)
        return 0
    for summary in summaries:
        records = "?" if summary.record_count is None else str(summary.record_count)
        print(
            "{}  {}  {}  {} records".format(
                _text(summary.trace_id),
                _created_text(summary.created_at),
                _text(summary.source) if summary.source is not None else "-",
                records,
            ),
            file=stdout,
        )
    return 0


def command_show(args: argparse.Namespace, stdout: TextIO) -> int:
    documents = _db.load_trace(_database_path(args), args.trace_id)
    for line in render_trace(args.trace_id, documents):
        print(line, file=stdout)
    return 0


def command_import(args: argparse.Namespace, stderr: TextIO) -> int:
    path = args.file
    try:
        result = _db.import_unsaved(path, _db.normalize_location(args.db) if args.db else None, args.busy_timeout)
    except _fallback.NotAnUnsavedFile:
        raise CommandError("{} is not a file of unsaved velk records".format(shown(path)))
    except _fallback.DamagedUnsavedFile as error:
        raise CommandError("{} is damaged ({}); nothing was imported".format(shown(path), error))
    except IsADirectoryError:
        raise CommandError("{} is not a file of unsaved velk records".format(shown(path)))
    except OSError as error:
        raise CommandError("cannot read {} ({})".format(shown(path), error.strerror or error))
    note = ""
    if result.already_there:
        note += ", {} already there".format(result.already_there)
    if result.incomplete_tail:
        note += ", {} bytes of a part cut short left out".format(result.incomplete_tail)
    print(
        "{}: imported {} document{} of trace {} into {}{}".format(
            PROGRAM,
            result.added,
            "" if result.added == 1 else "s",
            shown(result.trace_id),
            shown(result.database),
            note,
        ),
        file=stderr,
    )
    return 0


def command_copy(args: argparse.Namespace) -> int:
    """``velk copy``: the traces of one database into another (SQLite files
    of several machines into one server, say); see ``velk.db.copy_traces``."""
    if args.busy_timeout < 0:
        raise CommandError("--busy-timeout must not be negative")
    since = None
    if args.since is not None:
        try:
            since = _db.parse_since(args.since)
        except ValueError as error:
            raise CommandError("--since: {}".format(error))
    source, target = _db.normalize_location(args.source), _db.normalize_location(args.target)
    result = _db.copy_traces(source, target, since=since, timeout=args.busy_timeout)
    for trace_id, reason in result.unreadable:
        print("{}: trace {} left out: {}".format(PROGRAM, shown(trace_id), reason), file=sys.stderr)
    print(
        "{}: copied {} document{} of {} trace{} from {} to {}{}".format(
            PROGRAM, result.added, "" if result.added == 1 else "s", result.traces - len(result.unreadable),
            "" if result.traces - len(result.unreadable) == 1 else "s", shown(source), shown(target),
            ", {} already there".format(result.already_there) if result.already_there else "",
        ),
        file=sys.stderr,
    )
    return EXIT_USAGE if result.unreadable else 0


def _add_copy_command(commands: Any, busy_help: str) -> None:
    copy = commands.add_parser("copy", help="copy the traces of one database into another")
    database = "an SQLite file or a postgresql:// URL"
    copy.add_argument("--from", dest="source", metavar="DB", required=True, help="database to read: " + database)
    copy.add_argument("--to", dest="target", metavar="DB", required=True, help="database to add to: " + database)
    copy.add_argument(
        "--since", metavar="WHEN", help="only traces created since WHEN: 12h, 7d, 2024-05-01, 2024-05-01T14:30"
    )
    copy.add_argument("--busy-timeout", metavar="SECONDS", type=int, default=60, help=busy_help)
    copy.set_defaults(handler=command_copy)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROGRAM, description="Record every call of your Python code and read the traces."
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    db_help = "trace database (default: .velk/db.sqlite3 in the current directory)"

    busy_help = "seconds to wait for another process's lock on the database (default: 60)"

    run = commands.add_parser("run", help="run a script and save its trace")
    run.add_argument("--db", metavar="PATH", help=db_help)
    run.add_argument("--busy-timeout", metavar="SECONDS", type=int, default=60, help=busy_help)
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

    load = commands.add_parser(
        "import", help="load a file of unsaved records (written when a save failed) into a database"
    )
    load.add_argument("file", metavar="FILE", help="the file named when the save failed")
    load.add_argument(
        "--db", metavar="PATH", help="database to load into (default: the one the trace was meant for)"
    )
    load.add_argument("--busy-timeout", metavar="SECONDS", type=int, default=60, help=busy_help)

    _add_copy_command(commands, busy_help)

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
        if args.command == "import":
            return command_import(args, sys.stderr)
        if getattr(args, "handler", None) is not None:
            return args.handler(args)
        return command_show(args, sys.stdout)
    except (CommandError, _db.VelkDatabaseError) as error:
        message = error.args[0] if error.args else str(error)
        print("{}: {}".format(PROGRAM, message), file=sys.stderr)
        return EXIT_USAGE


if __name__ == "__main__":
    sys.exit(main())
