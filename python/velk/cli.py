"""The velk command line.

    velk run [OPTIONS] script.py [args...] | -m module [args...]
    velk traces [--db PATH] [--latest] [--outcome OUTCOME] [--match TEXT] [--since WHEN] [--limit N]
    velk show [--db PATH] [--depth N] [--thread NAME] [--match TEXT] [--width N] [TRACE_ID]
    velk export [--db PATH] [--format chrome] [-o FILE] [TRACE_ID]
    velk view [--db PATH] [-o FILE] [TRACE_ID]
    velk import [--db PATH] [--busy-timeout SECONDS] FILE
    velk copy --from DB --to DB [--since WHEN]
    velk prune [--db PATH] [--older-than WHEN] [--outcome OUTCOME] [--match TEXT] [--keep N] [--all] [--dry-run]
    velk --version

``run`` runs a program as ``python`` would, with every call of its own code
recorded, and saves the trace. ``traces`` lists the stored traces (a test's
with its outcome), ``show`` prints one as a call tree per thread,
``export`` writes it as trace-event JSON and ``view`` as a self-contained
HTML page; ``import`` loads a file of unsaved records (written when a save
failed) into a database; ``copy`` adds the traces of one database to
another (SQLite files or PostgreSQL servers); ``prune`` deletes traces by
age, outcome, text or count and gives their space back. ``show``,
``export`` and ``view`` read the newest trace unless given an id, or the
start of one that no other id shares.

Each subcommand is a function ``command_NAME(args) -> exit status``,
registered on its parser with ``set_defaults(func=...)``; the options that
name the database come from one parent parser, and every database argument
goes through ``velk.db.normalize_location``.

Every mistake is one line on stderr. Options are never abbreviated
(``--dept`` is not ``--depth``), and an unknown one is named, with the
option it resembles. ``velk`` without a command prints the help on stderr
and exits with 2, as a usage error; ``velk --help`` prints it on stdout.

Exit status: that of the program for ``run`` (1 when it raised, the
signal's when one ended it), 0 for the others, 2 for a usage error, a
missing program, an unknown or ambiguous trace, an unknown thread, a
``--match`` that matches no call, a database that is missing, not velk's,
cannot be written or is named by a URL velk does not know, or a file that
``import`` cannot load, 1 when a reader runs out of memory (one line says
so), 130 when Ctrl-C (SIGINT) ended velk's own work, and 141 when the
reader of the output went away (``velk show ID | head``).
"""

from __future__ import annotations

import argparse
import math
import os
import re
import shutil
import sys
import time
from typing import TYPE_CHECKING, Any, Callable, Dict, List, NoReturn, Optional, Sequence, TextIO, Tuple

from . import db as _db
from . import fallback as _fallback
from .utils import escape, messages_to_duplicate_of_stderr, say
from .plugins import TEST_OUTCOMES
from .profiler import BACKENDS, DEFAULT_MAX_RECORDS, DEFAULT_MAX_TRACE_BYTES, Profiler
from .running import Program, RunError, exit_status, run_recorded
from .storage import shown
from .version import __version__

# The readers (show, export, view) and their modules are imported by the
# commands that use them: ``velk run`` starts without them, and the program
# it runs does not find them imported.
if TYPE_CHECKING:
    from .reading import StoredTrace

__all__ = [
    "main",
    "build_parser",
    "Progress",
    "CommandError",
    "UsageError",
    "PROGRAM",
    "EXIT_USAGE",
    "EXIT_INTERRUPTED",
    "EXIT_OUT_OF_MEMORY",
    "EXIT_CLOSED_PIPE",
]

PROGRAM = "velk"
EXIT_USAGE = 2
# What a shell reports for a program that Ctrl-C (SIGINT) ended.
EXIT_INTERRUPTED = 128 + 2
EXIT_OUT_OF_MEMORY = 1
# What a shell reports for a program that SIGPIPE ended: the reader of the
# output is gone, which is no failure of velk's.
EXIT_CLOSED_PIPE = 128 + 13

DB_HELP = "trace database: a path, sqlite:///PATH or a server URL (default: .velk/db.sqlite3 in the current directory)"
BUSY_HELP = "seconds to wait for another process's lock on the database (default: 60)"

# Below this many records a command finishes too fast for a progress bar.
PROGRESS_MIN_RECORDS = 20000


class CommandError(Exception):
    """A failure reported as one line on stderr with exit status 2."""


class UsageError(Exception):
    """A mistake in the command line itself, reported as one line that
    starts with the command (``velk show: ...``), with exit status 2."""

    def __init__(self, prog: str, message: str) -> None:
        super().__init__(message)
        self.prog = prog


def _message(error: BaseException) -> str:
    return str(error.args[0]) if error.args else str(error)


def database(args: argparse.Namespace) -> str:
    """The database of a command, as every velk function takes it."""
    return _db.normalize_location(getattr(args, "db", None))


# ---------------------------------------------------------------- progress


class Progress:
    """A progress bar on a terminal's stderr; silent anywhere else.

    Shown only when ``stream`` is a terminal and there are at least
    ``minimum`` steps. Redraws at most every 0.1 s.
    """

    WIDTH = 30

    def __init__(self, label: str, total: int, stream: Optional[TextIO] = None, minimum: Optional[int] = None) -> None:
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

    def finish(self) -> None:
        if not self.enabled:
            return
        self.done = max(self.done, self.total)
        self._draw()
        self.stream.write("\n")
        self.stream.flush()


# ---------------------------------------------------------------- run


def _redaction(args: argparse.Namespace) -> Any:
    if args.no_redact and args.redact:
        raise CommandError("--redact and --no-redact cannot be given together")
    if args.no_redact:
        return False
    return list(args.redact) if args.redact else True


def _cut_note(profiler: Profiler) -> str:
    """What the saved line adds for a trace its budget cut."""
    native = profiler.native_profiler
    left_out = getattr(native, "left_out", None) if native is not None else None
    if not left_out or not left_out.get("records"):
        return ""
    config = profiler.config
    if config.get("keep_last"):
        return " (cut: its first {:,} records were dropped, keeping the last ones)".format(left_out["records"])
    return " (cut at its budget of {:,} records or {:,} bytes: {:,} calls left out)".format(
        config.get("max_records", 0), config.get("max_trace_bytes", 0), left_out.get("calls", 0)
    )


def command_run(args: argparse.Namespace) -> int:
    """``velk run``: the program's exit status."""
    if args.module is None and not args.program:
        raise CommandError(
            "the script to run is missing: velk run [OPTIONS] script.py [args...] or -m module [args...]"
        )
    if args.module is not None:
        program = Program(None, args.module, args.program)
    else:
        program = Program(args.program[0], None, args.program[1:])
    if args.busy_timeout < 0:
        raise CommandError("--busy-timeout must not be negative")
    db_path = database(args)
    try:
        failed_to_compile = program.prepare(sys.stderr)
    except RunError as error:
        raise CommandError(_message(error)) from None
    if failed_to_compile is not None:
        return failed_to_compile
    try:
        __import__("velk._velk")
    except ImportError as error:
        raise CommandError("the native module velk._velk cannot be loaded ({})".format(error)) from None
    # Before the program runs: finding out only at the save would cost a run.
    _db.check_database(db_path, args.busy_timeout)
    options = {}
    if args.part_size is not None:
        options["part_size"] = args.part_size
    try:
        profiler = Profiler(
            db_path,
            source="run " + program.label,
            threading=args.threading,
            lightweight_repr=args.lightweight_repr,
            include_frames=args.include,
            ignore_frames=args.ignore,
            sqlite_busy_timeout=args.busy_timeout,
            max_value_length=args.max_value_length,
            max_items=args.max_items,
            redact=_redaction(args),
            call_repr=args.call_repr,
            max_records=args.max_records,
            max_trace_bytes=args.max_trace_bytes,
            keep="last" if args.keep_last else "first",
            backend=args.backend,
            **options,
        )
    except (TypeError, ValueError) as error:
        raise CommandError(str(error)) from None

    def lost(error: BaseException) -> None:
        # The database refused the trace and no file of unsaved records
        # could be written either: say so, and keep the program's status.
        say(
            "{}: trace {} could not be saved in {} and no file could be written"
            " for its records ({}): they are lost".format(
                PROGRAM, profiler.current_trace_id, shown(db_path), _db._reason(error)
            )
        )

    def save() -> None:
        try:
            profiler.save()
        except KeyboardInterrupt:
            # Ctrl-C twice: the records the save gave back go to a file now.
            try:
                _db.keep_unsaved(db_path, profiler.current_trace_id, profiler.build(), "the save was interrupted")
            except Exception as error:
                lost(error)
            return
        except Exception as error:
            lost(error)
            return
        trace_id = profiler.current_trace_id
        if not any(entry.trace_id == trace_id and entry.database == db_path for entry in _db.unsaved_traces()):
            say("{}: saved trace {} to {}{}".format(PROGRAM, trace_id, shown(db_path), _cut_note(profiler)))

    # The program owns sys.stderr from here on: velk's lines go to a
    # duplicate of what it is now.
    with messages_to_duplicate_of_stderr():
        try:
            return run_recorded(program, profiler, save)
        except RunError as error:
            raise CommandError(_message(error)) from None


# ---------------------------------------------------------------- traces


def _created_text(created_at: Optional[float]) -> str:
    if created_at is None:
        return "????-??-?? ??:??:??"
    try:
        return time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(created_at))
    except (OverflowError, OSError, ValueError):
        return "????-??-?? ??:??:??"


def _newest(location: str, summaries: Sequence[Any]) -> str:
    """The id of the trace saved last (of two saved at the same time, the
    one listed later)."""
    if not summaries:
        raise CommandError("no traces stored yet in {}".format(shown(location)))
    _, newest = max(
        enumerate(summaries),
        key=lambda pair: (-math.inf if pair[1].created_at is None else pair[1].created_at, pair[0]),
    )
    return str(newest.trace_id)


def _encodable(text: str) -> bool:
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return False  # bytes of the command line that are not UTF-8
    return True


def _chosen_trace(args: argparse.Namespace) -> StoredTrace:
    """The trace a reading command names, read from its database as a
    reader walks it: the newest without an id, else the one with that id,
    else the only one whose id starts with it."""
    from .reading import StoredTrace

    location = database(args)
    given = args.trace_id
    if given is None:
        return StoredTrace(location, _newest(location, list(_db.list_traces(location))))
    chosen = StoredTrace(location, given)
    if chosen.summary is not None or not given or not _encodable(given):
        return chosen  # an id no store holds: reading it says it is unknown
    starting = [
        summary.trace_id
        for summary in _db.list_traces(location, _db.TraceFilter(match=given))
        if summary.trace_id.startswith(given)
    ]
    if len(starting) > 1:
        raise CommandError(
            "{} is the start of {} trace ids; give more of it (velk traces lists them)".format(
                escape(shown(given)), len(starting)
            )
        )
    return StoredTrace(location, starting[0]) if starting else chosen


def _moment(option: str, text: Optional[str]) -> Optional[float]:
    if text is None:
        return None
    try:
        return _db.parse_since(text)
    except ValueError as error:
        raise CommandError("{}: {}".format(option, error)) from None


def _selection(args: argparse.Namespace, before: Optional[float] = None) -> _db.TraceFilter:
    return _db.TraceFilter(
        outcome=args.outcome,
        match=args.match,
        since=_moment("--since", getattr(args, "since", None)),
        before=before,
        limit=getattr(args, "limit", None),
    )


def trace_line(summary: _db.TraceSummary) -> str:
    """One line of ``velk traces``: id, time, source, records (and whether
    recording cut the trace short), and a test's outcome last."""
    records = "?" if summary.record_count is None else str(summary.record_count)
    line = "{}  {}  {}  {} records{}".format(
        summary.trace_id,
        _created_text(summary.created_at),
        summary.source if summary.source is not None else "-",
        records,
        " (cut)" if summary.cut else "",
    )
    if summary.outcome is not None:
        line += "  " + summary.outcome
    return line


def command_traces(args: argparse.Namespace) -> int:
    """``velk traces``: one line a trace, oldest first, from the stored
    summaries alone; a test's ends in its outcome."""
    location = database(args)
    selection = _selection(args)
    stdout = sys.stdout
    if args.latest:
        print(escape(_newest(location, list(_db.list_traces(location, selection._replace(limit=None))))), file=stdout)
        return 0
    for summary in _db.list_traces(location, selection):
        print(escape(trace_line(summary)), file=stdout)
    return 0


def _megabytes(size: Optional[int]) -> str:
    return "?" if size is None else "{:.1f} MB".format(size / 1e6)


def command_prune(args: argparse.Namespace) -> int:
    """``velk prune``: deletes the traces chosen by age, outcome, text or
    count, and gives their space back to the file system."""
    if args.match == "":
        raise CommandError("--match needs a text (an empty one is in every trace)")
    if not args.keep and args.older_than is None and args.outcome is None and args.match is None and not args.all:
        # Nothing chosen, or all but none kept: every trace would go.
        raise CommandError(
            "say which traces to delete (--older-than, --outcome, --match, --keep N), or --all for every one"
        )
    if args.busy_timeout < 0:
        raise CommandError("--busy-timeout must not be negative")
    location = database(args)
    selection = _selection(args, before=_moment("--older-than", args.older_than))
    if args.dry_run:
        chosen = list(_db.list_traces(location, selection))
        if args.keep is not None:
            chosen = chosen[: max(len(chosen) - args.keep, 0)]
        for summary in chosen:
            print(escape(trace_line(summary)), file=sys.stdout)
        print(
            "{}: would delete {} trace{} ({} stored)".format(
                PROGRAM,
                len(chosen),
                "" if len(chosen) == 1 else "s",
                _megabytes(sum(summary.stored_size or 0 for summary in chosen)),
            ),
            file=sys.stderr,
        )
        return 0
    result = _db.prune_traces(location, selection, keep=args.keep, timeout=args.busy_timeout)
    line = "{}: deleted {} trace{} ({} stored) from {}".format(
        PROGRAM, result.traces, "" if result.traces == 1 else "s", _megabytes(result.stored_bytes), shown(location)
    )
    if result.size_before is not None and result.size_after is not None:
        line += "; the file went from {} to {}".format(_megabytes(result.size_before), _megabytes(result.size_after))
    print(line, file=sys.stderr)
    return 0


# ---------------------------------------------------------------- show


def _terminal_width(stream: TextIO) -> int:
    try:
        if stream.isatty():
            return shutil.get_terminal_size().columns
    except (AttributeError, ValueError, OSError):
        pass
    return 0


def command_show(args: argparse.Namespace) -> int:
    """``velk show``: the call tree of one trace."""
    from .rendering import NoMatch, ShowOptions, UnknownThread, fit, render_trace

    stdout = sys.stdout
    width = args.width if args.width is not None else _terminal_width(stdout)
    options = ShowOptions(depth=args.depth, thread=args.thread, match=args.match, width=width)
    source = _chosen_trace(args)
    progress = Progress("reading", source.record_total or 0, sys.stderr)
    try:
        lines = render_trace(str(source.trace_id), source, options, progress)
    except (UnknownThread, NoMatch) as error:
        raise CommandError(_message(error)) from None
    progress.finish()
    for line in lines:
        stdout.write(fit(line, width) + "\n")
    stdout.flush()
    return 0


# ---------------------------------------------------------------- export, view


def _safe_file_part(trace_id: str) -> str:
    return re.sub(r"[^A-Za-z0-9._-]", "_", trace_id) or "trace"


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
    args: argparse.Namespace, extension: str, activity: str, write: Callable[[StoredTrace, TextIO, Progress], Any]
) -> Tuple[str, Any]:
    """Writes the trace of ``args`` with ``write`` to the output file
    (default ``velk-TRACE_ID.EXTENSION``), reading it from its database as
    it goes. Returns the output's name and what ``write`` returned."""
    source = _chosen_trace(args)
    args.trace_id = source.trace_id
    output = args.output or "velk-{}.{}".format(_safe_file_part(args.trace_id), extension)
    progress = Progress(activity, source.record_total or 0, sys.stderr)
    try:
        result = _write_output(output, lambda stream: write(source, stream, progress), sys.stdout)
    except OSError as error:
        if isinstance(error, BrokenPipeError):
            raise
        raise CommandError("cannot write {}: {}".format(shown(output), error.strerror or error)) from None
    progress.finish()
    return output, result


def command_export(args: argparse.Namespace) -> int:
    """``velk export``: the trace as trace-event JSON."""
    from .export import write_chrome

    output, events = _write_trace(args, "json", "exporting", write_chrome)
    if output != "-":
        say("{}: wrote {} ({} events)".format(PROGRAM, shown(output), events))
    return 0


def command_view(args: argparse.Namespace) -> int:
    """``velk view``: the trace as a self-contained HTML page."""
    from .page import write_page

    def write(source: StoredTrace, stream: TextIO, progress: Progress) -> None:
        write_page(source, stream, progress, args.trace_id)

    output, _ = _write_trace(args, "html", "building page", write)
    if output != "-":
        say("{}: wrote {}".format(PROGRAM, shown(output)))
    return 0


# ---------------------------------------------------------------- import


def command_import(args: argparse.Namespace) -> int:
    """``velk import``: loads a file of unsaved records into ``--db`` or the
    default database; the database the file names is only shown."""
    path = args.file
    try:
        result = _db.import_unsaved(path, database(args), args.busy_timeout)
    except _fallback.NotAnUnsavedFile:
        raise CommandError("{} is not a file of unsaved velk records".format(shown(path))) from None
    except _fallback.DamagedUnsavedFile as error:
        raise CommandError("{} is damaged ({}); nothing was imported".format(shown(path), error)) from None
    except IsADirectoryError:
        raise CommandError("{} is not a file of unsaved velk records".format(shown(path))) from None
    except OSError as error:
        raise CommandError("cannot read {} ({})".format(shown(path), error.strerror or error)) from None
    note = ""
    if result.already_there:
        note += ", {} already there".format(result.already_there)
    if result.incomplete_tail:
        note += ", {} bytes of a part cut short left out".format(result.incomplete_tail)
    if args.db is None and result.meant_for and result.meant_for != result.database:
        note += "; it was meant for {} (--db loads it there)".format(shown(result.meant_for))
    say(
        "{}: imported {} document{} of trace {} into {}{}".format(
            PROGRAM,
            result.added,
            "" if result.added == 1 else "s",
            shown(result.trace_id),
            shown(result.database),
            note,
        )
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
            raise CommandError("--since: {}".format(error)) from None
    source, target = _db.normalize_location(args.source), _db.normalize_location(args.target)
    result = _db.copy_traces(source, target, since=since, timeout=args.busy_timeout)
    for trace_id, reason in result.unreadable:
        say("{}: trace {} left out: {}".format(PROGRAM, shown(trace_id), reason))
    copied = result.traces - len(result.unreadable)
    say(
        "{}: copied {} document{} of {} trace{} from {} to {}{}".format(
            PROGRAM,
            result.added,
            "" if result.added == 1 else "s",
            copied,
            "" if copied == 1 else "s",
            shown(source),
            shown(target),
            ", {} already there".format(result.already_there) if result.already_there else "",
        )
    )
    return EXIT_USAGE if result.unreadable else 0


# ---------------------------------------------------------------- the parser


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError("{!r} is not a positive whole number".format(text))
    return value


def _not_negative(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("{!r} is not a whole number".format(text)) from None
    if value < 0:
        raise argparse.ArgumentTypeError("{} must not be negative".format(text))
    return value


def _examples(*lines: str) -> str:
    return "examples:\n" + "\n".join("  " + line for line in lines)


class _HelpFormatter(argparse.HelpFormatter):
    """Wraps each paragraph of a description to the terminal, but keeps
    the lines of the examples as they are written."""

    def _fill_text(self, text: str, width: int, indent: str) -> str:
        import textwrap

        paragraphs = []
        for paragraph in text.split("\n\n"):
            if paragraph.startswith("examples:"):
                paragraphs.append(textwrap.indent(paragraph, indent))
            else:
                paragraphs.append(super()._fill_text(paragraph, width, indent))
        return "\n\n".join(paragraphs)


class _Parser(argparse.ArgumentParser):
    """argparse's parser without abbreviated options (``--dept`` would
    silently be ``--depth``), whose mistakes end as one ``UsageError``
    line rather than the usage and a message."""

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        kwargs.setdefault("allow_abbrev", False)
        kwargs.setdefault("formatter_class", _HelpFormatter)
        super().__init__(*args, **kwargs)

    def error(self, message: str) -> NoReturn:
        # "argument --depth: ..." reads as "--depth: ...".
        raise UsageError(self.prog, re.sub(r"^argument ", "", message))


def database_parent(help_text: str = DB_HELP) -> argparse.ArgumentParser:
    """The parent parser of every subcommand that reads or writes a database."""
    parent = argparse.ArgumentParser(add_help=False)
    parent.add_argument("--db", metavar="PATH", help=help_text)
    return parent


TRACE_ID_HELP = "a trace id, or its first characters when no other id starts with them (default: the newest trace)"


def _add_run(commands: Any, db: argparse.ArgumentParser) -> None:
    run = commands.add_parser(
        "run",
        parents=[db],
        help="run a Python program and save its trace",
        usage="%(prog)s [OPTIONS] script.py [args...] | -m module [args...]",
        description="Runs a program as python would (same arguments, exit status and traceback), records every"
        " call of its own code and saves the trace. velk's options come before the program; every word after"
        " the script (or after -m MODULE) is the program's.",
        epilog=_examples(
            "velk run shop.py --items 3",
            "velk run --no-threading -m myapp.server --port 8000",
            "velk run --db postgresql://ci@db.example/traces -m pytest -q",
        ),
    )
    run.add_argument("--busy-timeout", metavar="SECONDS", type=int, default=60, help=BUSY_HELP)
    # Threads are recorded by default: a thread's calls cost what the main
    # thread's do, and a program whose work runs in threads would otherwise
    # show an empty tree.
    run.add_argument(
        "--threading",
        dest="threading",
        action="store_true",
        default=True,
        help="record the threads the program starts through threading, as well as the main one (the default)",
    )
    run.add_argument(
        "--no-threading",
        dest="threading",
        action="store_false",
        help="record the main thread only; the threads the program starts run unrecorded (by default they are"
        " recorded)",
    )
    run.add_argument(
        "--lightweight-repr",
        action="store_true",
        help="record values cheaply (type names, lengths, short texts)",
    )
    run.add_argument(
        "--call-repr",
        action="store_true",
        help="record objects by the program's own repr(), which then runs inside the program (by default velk"
        " reads objects without running any of their code)",
    )
    run.add_argument(
        "--max-records",
        metavar="N",
        type=_not_negative,
        default=DEFAULT_MAX_RECORDS,
        help="the trace takes at most N records; later calls are counted, not recorded (default: {:,}; 0: no"
        " bound)".format(DEFAULT_MAX_RECORDS),
    )
    run.add_argument(
        "--max-trace-bytes",
        metavar="BYTES",
        type=_not_negative,
        default=DEFAULT_MAX_TRACE_BYTES,
        help="the trace takes at most BYTES of records (default: {} MiB; 0: no bound)".format(
            DEFAULT_MAX_TRACE_BYTES >> 20
        ),
    )
    run.add_argument(
        "--keep-last",
        action="store_true",
        help="past the budget, keep the last records and drop the oldest instead of the other way round",
    )
    run.add_argument(
        "--include",
        metavar="FRAGMENT",
        action="append",
        default=[],
        help="also record code whose file name contains FRAGMENT (e.g. site-packages/mylib/); repeatable",
    )
    run.add_argument(
        "--ignore",
        metavar="FRAGMENT",
        action="append",
        default=[],
        help="never record code whose file name contains FRAGMENT; repeatable",
    )
    run.add_argument(
        "--redact",
        metavar="PART",
        action="append",
        default=[],
        help="also redact the values of names that contain PART (besides the default ones); repeatable",
    )
    run.add_argument("--no-redact", action="store_true", help="record every value, secrets included")
    run.add_argument(
        "--backend",
        choices=BACKENDS,
        default="auto",
        help="how calls are heard of: monitoring (Python 3.12+), profile, or auto (default: monitoring where"
        " the interpreter has it)",
    )
    run.add_argument(
        "--part-size",
        metavar="BYTES",
        type=_not_negative,
        default=None,
        help="save the records so far as a part of the trace after this many bytes (default: 8 MiB; 0: only at"
        " the end)",
    )
    run.add_argument(
        "--max-value-length",
        metavar="N",
        type=_positive,
        default=None,
        help="texts and bytes longer than this are cut, and marked with their size (default: 65536)",
    )
    run.add_argument(
        "--max-items",
        metavar="N",
        type=_positive,
        default=None,
        help="containers of more items than this are cut, and marked with their size (default: 1000)",
    )
    # The program's words are split off before parsing (see _split_run):
    # these two only document them.
    run.add_argument("-m", dest="module", metavar="MODULE", default=None, help="run a module, as python -m does")
    run.add_argument(
        "program",
        nargs="*",
        metavar="script.py [args...]",
        help="the script to run and its arguments (after -m MODULE: the module's arguments)",
    )
    run.set_defaults(func=command_run)


def _add_selection(parser: argparse.ArgumentParser) -> None:
    """The options that choose traces by a test's outcome and by text."""
    parser.add_argument("--outcome", choices=TEST_OUTCOMES, default=None, help="only the tests with this outcome")
    parser.add_argument(
        "--match", metavar="TEXT", default=None, help="only the traces whose id or source contains TEXT"
    )


def _add_traces(commands: Any, db: argparse.ArgumentParser) -> None:
    traces = commands.add_parser(
        "traces",
        parents=[db],
        help="list the stored traces",
        description="Lists the stored traces, oldest first: id, time, source, number of records and, for a"
        " test, its outcome.",
        epilog=_examples("velk traces", "velk show $(velk traces --latest)"),
    )
    traces.add_argument("--latest", action="store_true", help="print only the id of the newest trace")
    _add_selection(traces)
    traces.add_argument(
        "--since",
        metavar="WHEN",
        default=None,
        help="only traces started since WHEN: 12h, 7d, 2024-05-01, 2024-05-01T14:30",
    )
    traces.add_argument("--limit", metavar="N", type=_positive, default=None, help="only the newest N traces")
    traces.set_defaults(func=command_traces)


def _add_prune(commands: Any, db: argparse.ArgumentParser) -> None:
    prune = commands.add_parser(
        "prune",
        parents=[db],
        help="delete traces by age, outcome or count and give their space back",
        description="Deletes the traces that every option given chooses and gives their space back to the file"
        " system (SQLite) or the server (PostgreSQL).",
        epilog=_examples(
            "velk prune --older-than 7d", "velk prune --outcome passed --keep 100", "velk prune --all --dry-run"
        ),
    )
    prune.add_argument(
        "--older-than", metavar="WHEN", default=None, help="traces started before WHEN: 7d, 12h, 2024-05-01"
    )
    _add_selection(prune)
    prune.add_argument(
        "--keep", metavar="N", type=_not_negative, default=None, help="keep the newest N of the traces chosen"
    )
    prune.add_argument("--all", action="store_true", help="with no other option: delete every trace")
    prune.add_argument("--dry-run", action="store_true", help="list the traces that would be deleted, delete none")
    prune.add_argument("--busy-timeout", metavar="SECONDS", type=int, default=60, help=BUSY_HELP)
    prune.set_defaults(func=command_prune)


def _add_show(commands: Any, db: argparse.ArgumentParser) -> None:
    show = commands.add_parser(
        "show",
        parents=[db],
        help="print the call tree of one trace",
        description="Prints a trace as a call tree per thread: each call with its duration, arguments and"
        " return value or the exception it raised.",
        epilog=_examples(
            "velk show                       # the newest trace",
            "velk show --depth 2 trc_01J5XQ3M    # two levels of the trace whose id starts with trc_01J5XQ3M",
            "velk show --match checkout --thread MainThread",
        ),
    )
    show.add_argument(
        "--depth", metavar="N", type=_positive, default=None, help="print N levels of calls (default: all)"
    )
    show.add_argument(
        "--thread",
        metavar="NAME",
        default=None,
        help="print only the thread of this name or native id (default: every thread)",
    )
    show.add_argument(
        "--match",
        metavar="TEXT",
        default=None,
        help="print only the calls whose name contains TEXT (any case), with their callers",
    )
    show.add_argument(
        "--width",
        metavar="N",
        type=_not_negative,
        default=None,
        help="cut lines to N characters (default: the terminal's width; 0: never)",
    )
    show.add_argument("trace_id", metavar="TRACE_ID", nargs="?", default=None, help=TRACE_ID_HELP)
    show.set_defaults(func=command_show)


def _add_export(commands: Any, db: argparse.ArgumentParser) -> None:
    export = commands.add_parser(
        "export",
        parents=[db],
        help="write a trace as trace-event JSON",
        description="Writes a trace as trace-event JSON, which trace viewers open: a begin and an end event per"
        " call, with its arguments, return value or exception, and locals.",
        epilog=_examples(
            "velk export                  # writes velk-TRACE_ID.json",
            "velk export -o - trc_01J5XQ3M | gzip > trace.json.gz",
        ),
    )
    export.add_argument("--format", choices=["chrome"], default="chrome", help="output format (default: chrome)")
    export.add_argument(
        "-o", "--output", metavar="FILE", help="output file, - for stdout (default: velk-TRACE_ID.json)"
    )
    export.add_argument("trace_id", metavar="TRACE_ID", nargs="?", default=None, help=TRACE_ID_HELP)
    export.set_defaults(func=command_export)


def _add_view(commands: Any, db: argparse.ArgumentParser) -> None:
    view = commands.add_parser(
        "view",
        parents=[db],
        help="write a trace as a self-contained HTML page",
        description="Writes a trace as one HTML page that needs no network: a timeline per thread and a call"
        " tree; click a call for its arguments, return value and locals.",
        epilog=_examples(
            "velk view                    # writes velk-TRACE_ID.html", "velk view -o page.html trc_01J5XQ3M"
        ),
    )
    view.add_argument("-o", "--output", metavar="FILE", help="output file (default: velk-TRACE_ID.html)")
    view.add_argument("trace_id", metavar="TRACE_ID", nargs="?", default=None, help=TRACE_ID_HELP)
    view.set_defaults(func=command_view)


def _add_import(commands: Any) -> None:
    load = commands.add_parser(
        "import",
        parents=[database_parent("database to load into (default: .velk/db.sqlite3 in the current directory)")],
        help="load a file of unsaved records (written when a save failed) into a database",
        description="Loads a file of unsaved records, which velk writes when a database refuses a trace, into"
        " the database it was meant for or another one. Importing a file twice adds nothing the second time.",
        epilog=_examples(
            "velk import .velk/velk-unsaved-trc_01J5XQ3M-3f2a.velk", "velk import --db other.sqlite3 FILE"
        ),
    )
    load.add_argument("file", metavar="FILE", help="the file named when the save failed")
    load.add_argument("--busy-timeout", metavar="SECONDS", type=int, default=60, help=BUSY_HELP)
    load.set_defaults(func=command_import)


def _add_copy(commands: Any) -> None:
    copy = commands.add_parser(
        "copy",
        help="copy the traces of one database into another",
        description="Adds the traces of one database to another: SQLite files or PostgreSQL servers. Copying"
        " again adds only what is new.",
        epilog=_examples(
            "velk copy --from runner1.sqlite3 --to postgresql://ci@db.example/traces",
            "velk copy --from .velk/db.sqlite3 --to all.sqlite3 --since 7d",
        ),
    )
    database = "an SQLite file or a postgresql:// URL"
    copy.add_argument("--from", dest="source", metavar="DB", required=True, help="database to read: " + database)
    copy.add_argument("--to", dest="target", metavar="DB", required=True, help="database to add to: " + database)
    copy.add_argument(
        "--since",
        metavar="WHEN",
        help="only traces created since WHEN: 12h, 7d, 2024-05-01, 2024-05-01T14:30 (default: every trace)",
    )
    copy.add_argument("--busy-timeout", metavar="SECONDS", type=int, default=60, help=BUSY_HELP)
    copy.set_defaults(func=command_copy)


# Each adds one subcommand; a new one goes here.
SUBCOMMANDS: List[Callable[[Any, argparse.ArgumentParser], None]] = [
    _add_run,
    _add_traces,
    _add_show,
    _add_export,
    _add_view,
    lambda commands, _db_parent: _add_import(commands),
    lambda commands, _db_parent: _add_copy(commands),
    _add_prune,
]


def build_parser(run_only: bool = False) -> argparse.ArgumentParser:
    """The parser of the command line; ``run_only``: with the parser of
    ``run`` alone, which is all that a ``velk run`` line needs."""
    parser = _Parser(
        prog=PROGRAM,
        description="Record every call of your Python code and read the traces.",
        epilog="velk COMMAND --help describes a command. Without a command, velk prints this help on stderr and"
        " exits with status 2, as for any mistake in a command line.\n\n"
        + _examples("velk run shop.py", "velk show", "velk view", "pytest --velk"),
    )
    parser.add_argument("--version", action="version", version="{} {}".format(PROGRAM, __version__))
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True
    db = database_parent()
    for add in [_add_run] if run_only else SUBCOMMANDS:
        add(commands, db)
    return parser


def _subcommands(parser: argparse.ArgumentParser) -> Dict[str, argparse.ArgumentParser]:
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            return dict(action.choices)
    return {}


def _options(parser: argparse.ArgumentParser) -> List[str]:
    return [option for action in parser._actions for option in action.option_strings]


def _unknown_option(parser: argparse.ArgumentParser, option: str) -> UsageError:
    """The mistake of an option ``parser`` does not know, with the one it
    resembles most (in any case), if one resembles it closely."""
    import difflib

    known = {candidate.lower(): candidate for candidate in _options(parser) if candidate not in ("-h", "--help")}
    close = difflib.get_close_matches(option.lower(), list(known), n=1, cutoff=0.75)
    hint = " (did you mean {}?)".format(known[close[0]]) if close else ""
    return UsageError(parser.prog, "unknown option {}{}".format(escape(option), hint))


def _refuse_leftovers(parser: argparse.ArgumentParser, command: Optional[str], leftovers: List[str]) -> None:
    """What the parser did not take is a mistake: an unknown option is
    named with the option it resembles, before any other word (a trace id
    after it is not at fault)."""
    if not leftovers:
        return
    own = _subcommands(parser).get(command or "", parser)
    for word in leftovers:
        if word.startswith("-") and word != "-":
            raise _unknown_option(own, word.split("=", 1)[0])
    raise UsageError(
        own.prog,
        "unexpected argument{} {}".format("" if len(leftovers) == 1 else "s", escape(" ".join(leftovers))),
    )


def _check_command(parser: argparse.ArgumentParser, arguments: List[str]) -> None:
    """The first word must be a command or one of velk's own options. An
    option of a command before it (``velk --db x show``) would have its
    value taken for the command."""
    commands = _subcommands(parser)
    word = arguments[0]
    if word in commands:
        return
    if not word.startswith("-") or word == "-":
        import difflib

        close = difflib.get_close_matches(word, list(commands), n=1, cutoff=0.6)
        raise UsageError(
            PROGRAM,
            "unknown command {}{}; the commands are {}".format(
                escape(repr(word)), " (did you mean {}?)".format(close[0]) if close else "", ", ".join(commands)
            ),
        )
    option = word.split("=", 1)[0]
    if option in _options(parser):
        return
    command = next((later for later in arguments[1:] if later in commands), None)
    if command is not None and option in _options(commands[command]):
        raise UsageError(PROGRAM, "{} goes after the command: velk {} {} ...".format(option, command, option))
    raise _unknown_option(parser, option)


def _tolerant_output() -> None:
    # A recorded text the terminal's encoding cannot show is escaped, not a crash.
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            try:
                reconfigure(errors="backslashreplace")
            except (ValueError, OSError):
                pass


def _out_of_memory(args: argparse.Namespace) -> None:
    """Says, in one line, that a reader ran out of memory: what was being
    read, not a decoding error it is not."""
    trace_id = getattr(args, "trace_id", None)
    what = "reading trace {}".format(shown(trace_id)) if trace_id is not None else "running " + str(args.command)
    try:
        sys.stderr.write("{}: out of memory while {} (the process's memory limit was reached)\n".format(PROGRAM, what))
        sys.stderr.flush()
    except (MemoryError, OSError, ValueError):
        os.write(2, b"velk: out of memory\n")


def _silence_stdout() -> None:
    # Python flushes stdout at exit; into a closed pipe that fails again.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, AttributeError, ValueError):
        pass


# The options of run that take a value; the program's own start at the
# first other word (or after -m MODULE), as with python.
_RUN_VALUE_OPTIONS = {
    "--db",
    "--busy-timeout",
    "--include",
    "--ignore",
    "--redact",
    "--part-size",
    "--max-value-length",
    "--max-items",
    "--max-records",
    "--max-trace-bytes",
    "--backend",
}


def _split_run(arguments: List[str]) -> Tuple[List[str], Optional[str], List[str]]:
    """velk's own arguments, the module (``-m``) and the program's words
    of a command line: argparse would take a program's options (``velk run
    -m pytest -q``) for velk's."""
    if not arguments or arguments[0] != "run":
        return arguments, None, []
    position = 1
    while position < len(arguments):
        word = arguments[position]
        if word == "-m" or (word.startswith("-m") and not word.startswith("--")):
            module = arguments[position + 1] if word == "-m" and position + 1 < len(arguments) else word[2:]
            if not module:
                return arguments[: position + 1], None, []  # argparse says -m needs its module
            after = position + 2 if word == "-m" else position + 1
            return arguments[:position], module, arguments[after:]
        if word == "--":
            return arguments[:position], None, arguments[position + 1 :]
        if not word.startswith("-") or word == "-":
            return arguments[:position], None, arguments[position:]
        if word in _RUN_VALUE_OPTIONS:
            position += 2
        else:
            position += 1
    return arguments, None, []


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line; returns the exit status."""
    try:
        return _main(list(sys.argv[1:] if argv is None else argv))
    except KeyboardInterrupt:
        # Ctrl-C ends velk's own work as it ends a shell command: quietly.
        # (A program under ``velk run`` answers it itself; see running.py.)
        return EXIT_INTERRUPTED


def _main(arguments: List[str]) -> int:
    # A program's start under velk run does not wait for the parsers of the
    # other commands.
    parser = build_parser(run_only=arguments[:1] == ["run"])
    if not arguments:
        parser.print_help(sys.stderr)
        return EXIT_USAGE
    velk_arguments, module, program = _split_run(arguments)
    try:
        _check_command(parser, velk_arguments)
        args, leftovers = parser.parse_known_args(velk_arguments)
        _refuse_leftovers(parser, getattr(args, "command", None), leftovers)
    except UsageError as error:
        print("{}: {}".format(error.prog, escape(_message(error))), file=sys.stderr)
        return EXIT_USAGE
    except SystemExit as error:
        # --help and --version end with 0.
        return exit_status(error.code, sys.stderr)
    if args.func is command_run:
        args.module, args.program = module, program
    if args.func is not command_run:
        _tolerant_output()
    try:
        return int(args.func(args))
    except (CommandError, _db.VelkDatabaseError) as error:
        say("{}: {}".format(PROGRAM, _message(error)))
        return EXIT_USAGE
    except MemoryError:
        if args.func is command_run:
            raise
        _out_of_memory(args)
        return EXIT_OUT_OF_MEMORY
    except BrokenPipeError:
        if args.func is command_run:
            raise
        _silence_stdout()
        return EXIT_CLOSED_PIPE
