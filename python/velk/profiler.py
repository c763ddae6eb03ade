"""The profiler object: what the native core is registered with and reads its settings from.

``velk._velk.register_profiler(profiler)`` reads, once, the attributes
``config``, ``db_path``, ``one_trace_per_test``, ``trace_id`` and
``source`` of a ``Profiler`` and sets ``native_profiler`` on it. Changing
the attributes afterwards has no effect on a running profiler.

``config`` holds:

``"filters"``
    ``{"include_frames": [...], "ignore_frames": [...]}``: fragments of file
    paths to record although the default filters drop them, and to drop
    although they would be recorded;
``"sqlite_busy_timeout"``
    seconds to wait for the database lock when saving;
``"threading"``
    also record threads started after ``start()``;
``"lightweight_repr"``
    record values in the cheap form (type names, lengths, short texts);
``"part_size"``
    bytes of records after which the records so far are saved as one part
    of the trace and memory is released (0: keep everything until the end);
``"memory_ceiling"``
    bytes of records that could not be saved (the database is locked or
    gone) after which recording stops, so that memory stays bounded
    (0: no ceiling);
``"value_options"``
    how values are recorded (``velk.serialize.Options``): the size past
    which a text or a container is cut, the names whose values are
    redacted, whether objects are recorded by the program's own ``repr``;
``"max_records"``, ``"max_trace_bytes"``, ``"keep_last"``
    the budget of one trace: past that many records or bytes of records
    (0: no bound) the trace takes no new calls (it counts them), or, with
    ``keep_last``, keeps its newest records and drops its oldest; a
    "trace_cut" record says what was left out;
``"share_values"``
    write a large value met before in the trace as a reference to it;
``"keep_outside_tests"``
    with ``one_trace_per_test``, also keep what runs outside any test
    (collection, fixtures between tests), saved when the profiler saves;
``"keep_tests"``
    with ``one_trace_per_test``, whose traces are saved: ``"all"`` or
    ``"failed"`` (read by the pytest plugin's test boundaries, see
    ``velk.plugins``);
``"plugins"`` (only when given)
    the plugin names to enable (see ``velk.plugins``).

The native module is imported only when a profiler starts, so this module
and the rest of the package work without it (reading stored traces).
"""

from __future__ import annotations

import copy
import importlib
import os
import sys
import threading as _threading
import time
from typing import TYPE_CHECKING, Any, Dict, Iterable, List, Optional, Union

from . import db as _db
from .db import normalize_location

if TYPE_CHECKING:
    from ._velk import VelkProfiler

__all__ = [
    "Profiler",
    "new_trace_id",
    "new_ulid",
    "CROCKFORD_ALPHABET",
    "DEFAULT_PART_SIZE",
    "DEFAULT_MEMORY_CEILING",
    "DEFAULT_MAX_RECORDS",
    "DEFAULT_MAX_TRACE_BYTES",
    "KEEP_RECORDS",
]

CROCKFORD_ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"


def new_ulid(timestamp_ms: Optional[int] = None) -> str:
    """A ULID: 48 bits of milliseconds since the epoch, then 80 random bits,
    as 26 characters of Crockford's base 32."""
    if timestamp_ms is None:
        timestamp_ms = time.time_ns() // 1_000_000
    if not 0 <= timestamp_ms < 2**48:
        raise ValueError("a ULID time must fit 48 bits")
    value = (timestamp_ms << 80) | int.from_bytes(os.urandom(10), "big")
    characters = []
    for _ in range(26):
        characters.append(CROCKFORD_ALPHABET[value & 0x1F])
        value >>= 5
    return "".join(reversed(characters))


def new_trace_id() -> str:
    """A new trace id: "trc_" followed by a ULID."""
    return "trc_" + new_ulid()


def _native_module() -> Any:
    # Through sys.modules (not the package attribute), so that the module in
    # use is always the one registered there.
    return importlib.import_module("velk._velk")


# The modules the native core imports while it records. They are imported
# before the hook is installed, so that no thread's first event has to
# import them while other threads start recording too.
_MODULES_THE_CORE_USES = (
    "velk.serialize",
    "velk.plugins",
    "velk.version",
    "velk.git",
    "velk.db",
    "threading",
    "logging",
    "inspect",
    "collections.abc",
)


def _import_what_the_core_uses() -> None:
    for name in _MODULES_THE_CORE_USES:
        importlib.import_module(name)


def _threading_profile_function() -> Any:
    """The profile function that ``threading`` installs in new threads."""
    getprofile = getattr(_threading, "getprofile", None)
    if getprofile is not None:
        return getprofile()
    return getattr(_threading, "_profile_hook", None)


#: How a profiler hears of calls and returns: "monitoring" records through
#: the interpreter's monitoring events (Python 3.12 and later), which stop
#: costing anything for code velk does not record after its first call;
#: "profile" through a profile hook in each thread; "auto" picks monitoring
#: where the interpreter has it.
BACKENDS = ("auto", "monitoring", "profile")
#: The sys.monitoring tool id velk takes.
MONITORING_TOOL_ID = 4
#: The environment variable that says what "auto" means: "profile" or
#: "monitoring" (where the interpreter has it); unset or "auto", monitoring
#: where the interpreter has it. An explicit backend always wins.
BACKEND_VARIABLE = "VELK_BACKEND"


def _monitoring_available() -> bool:
    return sys.version_info >= (3, 12) and hasattr(_native_module(), "_register_monitoring_profiler")


def _monitoring_tool_holder() -> Optional[str]:
    """The name of the tool that holds velk's monitoring tool id, if another does."""
    holder = sys.monitoring.get_tool(MONITORING_TOOL_ID)  # type: ignore[attr-defined]
    return None if holder in (None, "velk") else str(holder)


def _auto_backend() -> str:
    """What "auto" stands for here: VELK_BACKEND's value, "auto" when it is
    unset, and also (with a warning) when it holds anything else."""
    given = os.environ.get(BACKEND_VARIABLE, "")
    value = given.strip().lower()
    if value in ("", "auto", "monitoring", "profile"):
        return value or "auto"
    if given not in _refused_backend_values:
        _refused_backend_values.add(given)
        import logging

        logging.getLogger("velk").warning(
            "velk: %s=%r is not one of auto, monitoring, profile; it is left out", BACKEND_VARIABLE, given
        )
    return "auto"


_refused_backend_values: "set[str]" = set()


def _backend(value: Any) -> str:
    if not isinstance(value, str):
        raise TypeError("backend must be a str, not {}".format(type(value).__name__))
    if value not in BACKENDS:
        raise ValueError("backend must be one of {}, not {!r}".format(", ".join(BACKENDS), value))
    if value == "monitoring" and not _monitoring_available():
        raise ValueError(
            "backend 'monitoring' needs Python 3.12 or later (this is {}.{})".format(*sys.version_info[:2])
        )
    return value


#: A trace's records are saved as a part every so many bytes: small enough
#: that a long program's records, the part being built and the parts queued
#: for the writer stay within some 100 MB, large enough that a part costs
#: little beside the recording.
DEFAULT_PART_SIZE = 8 * 1024 * 1024
#: Which traces of tests are saved: every test's, or only those of failed ones.
KEEP_TESTS = ("all", "failed")
#: The budget of one trace, by default: enough for a typical test's or
#: program's trace whole, and a runaway one's first part.
DEFAULT_MAX_RECORDS = 1_000_000
DEFAULT_MAX_TRACE_BYTES = 256 * 1024 * 1024
#: What a trace past its budget keeps: its first records, or its last ones.
KEEP_RECORDS = ("first", "last")
#: The memory ceiling, in parts, when only ``part_size`` is given.
DEFAULT_CEILING_PARTS = 4
#: The memory ceiling with the default part size: what stays buffered while
#: parts cannot be saved (a database out of reach) before recording stops.
DEFAULT_MEMORY_CEILING = 256 * 1024 * 1024


def _value_options(
    max_value_length: Optional[int], max_items: Optional[int], redact: Any, call_repr: bool, secrets: Iterable[str]
) -> Any:
    from . import secrets as _secrets
    from . import serialize

    if isinstance(secrets, (str, bytes)):
        raise TypeError("secrets must be a list of secret values, not a single string")
    values = list(secrets)
    if redact is not False and redact is not None:
        # What the program is given in its environment: tokens and passwords.
        values.extend(_secrets.environment_secrets(_secrets.patterns_from(redact)))
    return serialize.options_from(
        serialize.MAX_VALUE_LENGTH if max_value_length is None else max_value_length,
        serialize.MAX_ITEMS if max_items is None else max_items,
        redact,
        call_repr,
        values,
    )


def _memory_ceiling(part_size: int, memory_ceiling: Optional[int]) -> int:
    """The ceiling asked for; else four parts, or the default ceiling with the
    default part size."""
    if memory_ceiling is not None:
        return memory_ceiling
    if part_size == DEFAULT_PART_SIZE:
        return DEFAULT_MEMORY_CEILING
    return part_size * DEFAULT_CEILING_PARTS


def _size(name: str, value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError("{} must be an int, not {}".format(name, type(value).__name__))
    if value < 0:
        raise ValueError("{} must not be negative".format(name))
    return value


def _fragments(name: str, values: Iterable[str]) -> List[str]:
    if isinstance(values, (str, bytes)):
        raise TypeError("{} must be a list of path fragments, not a single string".format(name))
    fragments = list(values)
    for fragment in fragments:
        if not isinstance(fragment, str):
            raise TypeError("{} must hold str path fragments, not {}".format(name, type(fragment).__name__))
    return fragments


class Profiler:
    """A call recorder: ``start()`` it, run code, ``stop()`` and ``save()``.

    ``db_path`` defaults to ``.velk/db.sqlite3`` below the current directory
    and is made absolute at once, so that a program that changes directory
    still saves where it was asked to. ``trace_id`` defaults to a new id; with
    ``one_trace_per_test`` the native core makes a new id for each test and
    this attribute keeps the initial one; ``keep_tests="failed"`` then saves
    only the traces of tests that failed.

    Values are recorded without running the program's code (see
    ``velk.serialize``); ``call_repr=True`` records objects by their own
    ``repr`` instead, which then runs inside the program. ``redact`` and
    ``secrets`` say what is kept out of the trace (see ``velk.secrets``):
    besides the values under sensitive names, the ``secrets`` given and the
    values of the environment variables with sensitive names are replaced
    wherever they occur. Each trace holds
    at most ``max_records`` records and ``max_trace_bytes`` bytes of them
    (None or 0: no bound); past that, ``keep="first"`` takes no more and
    counts what it leaves out, ``keep="last"`` keeps the newest records
    (each thread's) and drops the oldest.
    """

    native_profiler: Optional[VelkProfiler]

    def __init__(
        self,
        db_path: Union[str, "os.PathLike[str]", None] = None,
        *,
        source: str = "python",
        one_trace_per_test: bool = False,
        keep_tests: str = "all",
        threading: bool = False,
        lightweight_repr: bool = False,
        include_frames: Iterable[str] = (),
        ignore_frames: Iterable[str] = (),
        sqlite_busy_timeout: int = 60,
        part_size: int = DEFAULT_PART_SIZE,
        memory_ceiling: Optional[int] = None,
        max_value_length: Optional[int] = None,
        max_items: Optional[int] = None,
        redact: Any = True,
        secrets: Iterable[str] = (),
        call_repr: bool = False,
        max_records: Optional[int] = DEFAULT_MAX_RECORDS,
        max_trace_bytes: Optional[int] = DEFAULT_MAX_TRACE_BYTES,
        keep: str = "first",
        share_values: bool = True,
        keep_outside_tests: bool = False,
        plugins: Optional[Iterable[str]] = None,
        trace_id: Optional[str] = None,
        backend: str = "auto",
    ) -> None:
        if not isinstance(source, str):
            raise TypeError("source must be a str, not {}".format(type(source).__name__))
        if isinstance(sqlite_busy_timeout, bool) or not isinstance(sqlite_busy_timeout, int):
            raise TypeError("sqlite_busy_timeout must be an int (seconds)")
        if sqlite_busy_timeout < 0:
            raise ValueError("sqlite_busy_timeout must not be negative")
        if keep_tests not in KEEP_TESTS:
            raise ValueError("keep_tests must be one of {}, not {!r}".format(", ".join(KEEP_TESTS), keep_tests))
        if trace_id is not None and not isinstance(trace_id, str):
            raise TypeError("trace_id must be a str, not {}".format(type(trace_id).__name__))
        if keep not in KEEP_RECORDS:
            raise ValueError("keep must be one of {}, not {!r}".format(", ".join(KEEP_RECORDS), keep))
        config: Dict[str, Any] = {
            "filters": {
                "include_frames": _fragments("include_frames", include_frames),
                "ignore_frames": _fragments("ignore_frames", ignore_frames),
            },
            "sqlite_busy_timeout": sqlite_busy_timeout,
            "threading": bool(threading),
            "lightweight_repr": bool(lightweight_repr),
            "part_size": _size("part_size", part_size),
            "memory_ceiling": _size("memory_ceiling", _memory_ceiling(part_size, memory_ceiling)),
            "value_options": _value_options(max_value_length, max_items, redact, bool(call_repr), secrets),
            "max_records": _size("max_records", 0 if max_records is None else max_records),
            "max_trace_bytes": _size("max_trace_bytes", 0 if max_trace_bytes is None else max_trace_bytes),
            "keep_last": keep == "last",
            "share_values": bool(share_values),
            "keep_outside_tests": bool(keep_outside_tests),
            "keep_tests": keep_tests,
        }
        if plugins is not None:
            if isinstance(plugins, (str, bytes)):
                raise TypeError("plugins must be a list of plugin names, not a single string")
            from .plugins import selected_plugin_names

            config["plugins"] = list(plugins)
            selected_plugin_names(config)  # an unknown name fails here, not at start()
        self.config = config
        self.db_path = normalize_location(db_path)
        self.one_trace_per_test = bool(one_trace_per_test)
        self.trace_id = trace_id if trace_id is not None else new_trace_id()
        self.source = source
        self.requested_backend = _backend(backend)
        self.native_profiler = None
        self._threading_profile_before: Any = None
        self._queueing = False

    def for_trace(self, source: str, secrets: Iterable[str] = ()) -> "Profiler":
        """A new profiler, not started, with this one's settings, for another
        trace: a new id, ``source``, and ``secrets`` replaced besides this
        one's. Much cheaper than ``Profiler(...)`` for a trace per request:
        the settings were checked, and the environment's secrets found, once
        (when this one was made)."""
        if not isinstance(source, str):
            raise TypeError("source must be a str, not {}".format(type(source).__name__))
        if isinstance(secrets, (str, bytes)):
            raise TypeError("secrets must be a list of secret values, not a single string")
        from . import serialize

        other = copy.copy(self)
        other.config = dict(self.config)
        other.config["value_options"] = serialize.with_secret_values(self.config["value_options"], secrets)
        other.trace_id = new_trace_id()
        other.source = source
        other.native_profiler = None
        other._threading_profile_before = None
        return other

    def __call__(self, *args: Any, **kwargs: Any) -> None:
        """Does nothing. The native core only requires its profiler object to
        be callable; it never calls it."""
        return None

    def __repr__(self) -> str:
        from .storage import shown

        return "<velk.Profiler trace_id={!r} db_path={!r} source={!r}>".format(
            self.trace_id, shown(self.db_path), self.source
        )

    @property
    def threading(self) -> bool:
        return bool(self.config.get("threading"))

    @property
    def backend(self) -> str:
        """ "monitoring" or "profile": the backend that records (once
        started), or the one start() will use."""
        if self.native_profiler is not None:
            return str(getattr(self.native_profiler, "backend", "profile"))
        if self.requested_backend == "auto":
            if _auto_backend() == "profile":
                return "profile"
            if not _monitoring_available() or _monitoring_tool_holder() is not None:
                return "profile"
            return "monitoring"
        return self.requested_backend

    def start(self) -> None:
        """Record the calling thread (and, with ``threading``, new threads).

        Whatever profile function the thread had (another tool's, or an
        outer ``velk.trace``) is given back by ``stop()``.
        """
        native = _native_module()
        _import_what_the_core_uses()
        if self.backend == "monitoring":
            # Another tool holding velk's tool id is refused with a
            # RuntimeError naming it ("auto" chose the profile hook then).
            native._register_monitoring_profiler(self)
        else:
            self._threading_profile_before = _threading_profile_function()
            native.register_profiler(self)
        # The saves the hook makes (a test's end, a part) go to velk's writer
        # thread while recording: the program does not wait for them.
        if not self._queueing:
            _db.queued_saves(self.db_path, True)
            self._queueing = True

    def stop(self, *, flush: bool = True) -> None:
        """Stop recording: nothing more is buffered.

        The calling thread gets back the profile function it had before
        ``start()``; every other thread this profiler recorded gives its
        previous one back at its next call or return; ``threading`` goes back
        to the function it gave new threads before. What was recorded stays
        for ``save()``.

        The saves the hook queued (parts) are written before it returns;
        ``flush=False`` leaves them to velk's writer thread instead, for a
        caller that must not wait (an event loop): ``save()`` still stores
        its document after them.
        """
        native = self._native()
        native.stop()
        if self.threading and getattr(native, "backend", "profile") == "profile":
            _threading.setprofile(self._threading_profile_before)
        self._threading_profile_before = None
        if self._queueing:
            self._queueing = False
            _db.queued_saves(self.db_path, False)
            if flush:
                # What the hook queued is written before stop() returns.
                _db.flush(self.db_path)

    def add_secrets(self, secrets: Iterable[str]) -> None:
        """Replace these values wherever they occur in what is recorded from
        now on (a secret the program is handed after ``start()``: a
        password in a request's body). Values shorter than four characters
        are left to their names to hide."""
        if isinstance(secrets, (str, bytes)):
            raise TypeError("secrets must be a list of secret values, not a single string")
        values = list(secrets)
        for value in values:
            if not isinstance(value, str):
                raise TypeError("secrets must be str values, not {}".format(type(value).__name__))
        if self.native_profiler is not None:
            self.native_profiler.add_secrets(values)
            return
        from . import serialize

        self.config["value_options"] = serialize.with_secret_values(self.config["value_options"], values)

    def ensure_installed(self) -> bool:
        """Put the hook back in the calling thread if another tool replaced it.

        Returns False when the hook had to be put back (the profile function
        found there is given back by ``stop()``), True when it was in place.
        """
        native = self._native()
        if getattr(native, "backend", "profile") == "monitoring" or sys.getprofile() is native:
            return True
        native.register_threading_profiler(None, None, None)
        return False

    @property
    def current_trace_id(self) -> str:
        """The id the records are saved under now: ``trace_id`` at first,
        a new one per test with ``one_trace_per_test`` and in a forked child."""
        return str(self._native().trace_id)

    def _native(self) -> VelkProfiler:
        if self.native_profiler is None:
            raise RuntimeError("the profiler was never started")
        return self.native_profiler

    def save(self, *, wait: bool = True) -> None:
        """Store what was recorded since the last save or build in the
        database; returns once it is stored (or kept in a file of unsaved
        records), after every part saved before it.

        ``wait=False`` hands the document to velk's writer thread instead and
        returns once it is queued (``velk.db.flush()`` waits for it), as the
        hook's saves are while recording: many saves then share a commit. A
        queued save that the database refuses goes to a file of unsaved
        records, said on stderr as for the hook's saves, and the next saves
        into that database wait again until one succeeds."""
        native = self._native()
        if wait:
            with _db.waiting_saves():
                native.save_request_in_db()
            return
        _db.queued_saves(self.db_path, True)
        try:
            native.save_request_in_db()
        finally:
            _db.queued_saves(self.db_path, False)

    def build(self) -> bytes:
        """Take what was recorded since the last save or build, as a trace document."""
        return self._native().build_trace()
