"""WSGI middleware: one velk trace per request.

    from velk.middleware import VelkMiddleware

    app = VelkMiddleware(app, db_path="traces.sqlite3")

Every request gets a profiler of its own, registered in the thread that
serves it: the application's calls made in that thread, from the call of the
application until its response has been sent (a streaming body included),
are saved as one trace whose source is the request's method and path, e.g.
``"GET /orders/7"``. The query string and the headers never go into the
source. The trace id is also put into the environ as ``"velk.trace_id"``, so
that the application can log or return it.

Only the serving thread is recorded: threads that the application starts are
not. When the request is done the thread gets back the profile function it
had before (none, usually).

Secrets are kept out (``velk.secrets``): values under sensitive names are
stored as ``"<redacted>"`` (the request's query string, its
``Authorization`` and ``Cookie`` headers, the server's environment variables
such as ``MY_API_TOKEN`` in the ``environ`` argument), and what the request
carries (its credentials, its cookies' values, the values of its sensitive
query parameters and headers, and of the sensitive fields of a form or JSON
body as the application reads it) is replaced wherever the application
copies it, a local of another name included. ``redact=[...]`` adds name parts,
``redact=False`` records everything.

``keep_requests="failed"`` keeps only the traces of the requests that failed
(the application raised, or answered with a status of 500 or more) and, with
``slow_ms``, of those that took that many milliseconds or more; the others'
records are never saved. ``RequestTraces`` holds what this middleware and the
ASGI one (``velk.asgi``) share.

The response is the application's own: same status, headers and body, and an
exception of the application goes on unchanged. A trace that cannot be saved
(a locked database, a full disk) is reported as a warning on the ``"velk"``
logger and never breaks the response.
"""

from __future__ import annotations

# json reads a request's JSON body for its secrets (velk.secrets.body_secrets):
# imported with the middleware, so that no request has to import it.
import json  # noqa: F401
import logging
import os
import time
from typing import Any, Callable, Dict, Iterable, Iterator, Optional, Set, Union

from .utils import escape
from .db import normalize_location
from . import secrets as _secrets
from .profiler import Profiler

__all__ = ["VelkMiddleware", "TRACE_ID_ENVIRON_KEY", "KEEP_REQUESTS", "RequestTraces", "request_source", "status_code"]

TRACE_ID_ENVIRON_KEY = "velk.trace_id"

logger = logging.getLogger("velk")

WSGIApplication = Callable[..., Iterable[bytes]]


def _wsgi_text(value: Any) -> str:
    """A WSGI environ text (bytes decoded as latin-1) as readable text."""
    if not isinstance(value, str):
        return ""
    try:
        raw = value.encode("latin-1")
    except UnicodeEncodeError:  # already real text, not bytes-as-latin-1
        return value
    try:
        return raw.decode("utf-8")
    except UnicodeDecodeError:
        return value


def request_source(environ: Dict[str, Any]) -> str:
    """The source label of a request: ``"METHOD /script/name/path/info"``.

    Never holds the query string or a header.
    """
    method = escape(_wsgi_text(environ.get("REQUEST_METHOD")).strip())
    path = _wsgi_text(environ.get("SCRIPT_NAME")) + _wsgi_text(environ.get("PATH_INFO"))
    path = escape(path) or "/"
    return "{} {}".format(method, path) if method else path


class _Request:
    """The recording of one request, ended exactly once."""

    __slots__ = ("traces", "profiler", "source", "started", "status", "failed", "finished")

    def __init__(self, traces: "RequestTraces", profiler: Profiler, source: str) -> None:
        self.traces = traces
        self.profiler = profiler
        self.source = source
        self.started = time.perf_counter()
        self.status: Optional[str] = None
        self.failed = False
        self.finished = False

    def start_response(self, start_response: Callable[..., Any]) -> Callable[..., Any]:
        """The server's ``start_response``, noting the status the application gives it."""

        def noting_status(status: Any, headers: Any, *args: Any) -> Any:
            self.status = status if isinstance(status, str) else None
            return start_response(status, headers, *args)

        return noting_status

    def finish(self) -> None:
        """Stops recording, then saves the trace (when it is kept).

        Called in the serving thread (the usual case), its previous profile
        function is back at once; called in another thread (a server that
        closes responses elsewhere), the serving thread gives its hook back
        at its next call or return, and nothing more is recorded meanwhile.
        """
        if self.finished:
            return
        self.finished = True
        # Before the save: nothing the thread does from here on can end up
        # in a buffer that no one will build again.
        self.profiler.stop()
        status = status_code(self.status)
        failed = self.failed or (status is not None and status >= 500)
        if self.traces.keeps(failed, (time.perf_counter() - self.started) * 1000.0):
            self.traces.save(self.profiler, self.source)


class _TracedBody:
    """The application's response iterable; ends the recording when the body
    has been sent (closed, or used up when it has no ``close``)."""

    __slots__ = ("_body", "_request", "_iterator")

    def __init__(self, body: Iterable[bytes], request: _Request) -> None:
        self._body = body
        self._request = request
        self._iterator: Optional[Iterator[bytes]] = None

    def __iter__(self) -> "_TracedBody":
        return self

    def __next__(self) -> bytes:
        try:
            if self._iterator is None:
                self._iterator = iter(self._body)
            return next(self._iterator)
        except StopIteration:
            if not hasattr(self._body, "close"):
                self._request.finish()
            raise
        except BaseException:
            self._request.failed = True
            raise

    def close(self) -> None:
        try:
            close = getattr(self._body, "close", None)
            if close is not None:
                close()
        except BaseException:
            self._request.failed = True
            raise
        finally:
            self._request.finish()


class _SizedTracedBody(_TracedBody):
    """For a body with a length (a list of chunks): servers use the length,
    for example to set Content-Length, so the wrapper keeps it."""

    __slots__ = ()

    def __len__(self) -> int:
        return len(self._body)  # type: ignore[arg-type]


# Also every JSON type by another name (application/vnd.api+json, ...).
_SEARCHED_BODIES = ("application/x-www-form-urlencoded", "multipart/form-data", "application/json")


class BodyWatch:
    """What the application has read so far of a form's or a JSON body,
    searched for secrets (the values of fields with sensitive names) as it
    arrives: ``seen`` registers those it finds with the profiler before the
    application has the bytes, so that they are replaced wherever the trace
    meets them from then on. It stops watching past
    ``velk.secrets.LONGEST_BODY_SEARCHED`` bytes, at the body's end, and on
    any failure of its own (logged)."""

    __slots__ = ("_profiler", "_content_type", "_length", "_patterns", "_body", "_known", "watching")

    def __init__(self, profiler: Any, content_type: str, length: Optional[int], patterns: Any) -> None:
        self._profiler = profiler
        self._content_type = content_type
        self._length = length
        self._patterns = patterns
        self._body = bytearray()
        self._known: Set[str] = set()
        self.watching = True

    def seen(self, data: Any, at_end: bool) -> None:
        """``data`` is the next piece of the body; ``at_end`` when no more follows."""
        if not self.watching or not isinstance(data, (bytes, bytearray)):
            return
        try:
            self._body += data
            if len(self._body) > _secrets.LONGEST_BODY_SEARCHED:
                self.watching = False
                self._body = bytearray()
                return
            complete = at_end or (self._length is not None and len(self._body) >= self._length)
            found = _secrets.body_secrets(self._content_type, bytes(self._body), complete, self._patterns)
            new = [value for value in found if value not in self._known]
            if new:
                self._known.update(new)
                self._profiler.add_secrets(new)
            if complete:
                self.watching = False
                self._body = bytearray()
        except Exception:
            self.watching = False
            logger.warning("velk: the body of a request could not be searched for secrets", exc_info=True)


def content_length(text: str) -> Optional[int]:
    """A Content-Length header's value, None when absent or not a number."""
    try:
        return int(text)
    except ValueError:
        return None


def body_is_watched(content_type: str, length: Optional[int]) -> bool:
    """Whether a body of this type and length (None: unknown) is searched
    for secrets: a form or JSON, not larger than what is searched."""
    media_type = content_type.partition(";")[0].strip().lower()
    if media_type not in _SEARCHED_BODIES and not media_type.endswith("+json"):
        return False
    return length is None or 0 < length <= _secrets.LONGEST_BODY_SEARCHED


class _WatchedInput:
    """A request's ``wsgi.input`` as the application reads it: what it
    reads of a form or a JSON body goes through a BodyWatch before the
    application has it. Every other attribute is the stream's own."""

    def __init__(self, stream: Any, profiler: Any, content_type: str, length: Optional[int], patterns: Any) -> None:
        self._stream = stream
        self._watch = BodyWatch(profiler, content_type, length, patterns)

    def _seen(self, data: Any, at_end: bool) -> Any:
        self._watch.seen(data, at_end)
        return data

    def read(self, *args: Any, **kwargs: Any) -> Any:
        data = self._stream.read(*args, **kwargs)
        whole = not args and not kwargs or (args and (args[0] is None or args[0] < 0))
        return self._seen(data, bool(whole) or not data)

    def readline(self, *args: Any, **kwargs: Any) -> Any:
        data = self._stream.readline(*args, **kwargs)
        return self._seen(data, not data)

    def readlines(self, *args: Any, **kwargs: Any) -> Any:
        lines = self._stream.readlines(*args, **kwargs)
        for line in lines:
            self._seen(line, False)
        self._seen(b"", not args and not kwargs)
        return lines

    def __iter__(self) -> "_WatchedInput":
        return self

    def __next__(self) -> Any:
        try:
            line = next(self._stream)
        except StopIteration:
            self._seen(b"", True)
            raise
        return self._seen(line, False)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._stream, name)


def _watched_input(environ: Dict[str, Any], profiler: Profiler, patterns: Any) -> None:
    """Puts a _WatchedInput in place of a form's or a JSON body's stream."""
    content_type = _wsgi_text(environ.get("CONTENT_TYPE"))
    length = content_length(_wsgi_text(environ.get("CONTENT_LENGTH")))
    if "wsgi.input" in environ and body_is_watched(content_type, length):
        environ["wsgi.input"] = _WatchedInput(environ["wsgi.input"], profiler, content_type, length, patterns)


def status_code(status: Any) -> Optional[int]:
    """The number of a WSGI status line (``"404 Not Found"``), or of an
    ASGI status; None when there is none."""
    if isinstance(status, int) and not isinstance(status, bool):
        return status
    if isinstance(status, str):
        code = status.strip()[:3]
        if len(code) == 3 and code.isdigit():
            return int(code)
    return None


#: Whose traces a request middleware keeps: every request's, or only those
#: of the requests that failed and, with ``slow_ms``, that were slow.
KEEP_REQUESTS = ("all", "failed")

# Options each request sets for itself.
_FIXED_OPTIONS = ("source", "threading", "one_trace_per_test", "trace_id")


class RequestTraces:
    """What both request middlewares share: the profiler each request
    records with, the secrets it carries, which traces are kept and their
    save.

    ``keep_requests="failed"`` keeps only the traces of the requests that
    failed: the application raised, or answered with a status of 500 or
    more; ``slow_ms`` then also keeps those that took at least that many
    milliseconds. A trace is then saved whole when the request ends, so
    ``part_size`` must stay 0 (its default there): a part saved while the
    request runs could not be taken back.
    """

    def __init__(
        self,
        kind: str,
        db_path: Union[str, "os.PathLike[str]", None],
        options: Dict[str, Any],
        keep_requests: str = "all",
        slow_ms: Optional[float] = None,
        whole_traces: bool = False,
    ) -> None:
        for fixed in _FIXED_OPTIONS:
            if fixed in options:
                raise TypeError("{} does not take the option {!r}".format(kind, fixed))
        if keep_requests not in KEEP_REQUESTS:
            raise ValueError(
                "keep_requests must be one of {}, not {!r}".format(", ".join(KEEP_REQUESTS), keep_requests)
            )
        if slow_ms is not None:
            if isinstance(slow_ms, bool) or not isinstance(slow_ms, (int, float)):
                raise TypeError("slow_ms must be a number of milliseconds, not {}".format(type(slow_ms).__name__))
            if not slow_ms >= 0:
                raise ValueError("slow_ms must not be negative")
            if keep_requests == "all":
                raise ValueError("slow_ms chooses among the requests keep_requests='failed' leaves out")
        if options.get("keep") in KEEP_REQUESTS:
            # ``keep`` is the budget's (first or last records).
            raise ValueError("the requests whose traces are kept are chosen by keep_requests, not keep")
        options = dict(options)
        if keep_requests != "all" or whole_traces:
            part_size = options.setdefault("part_size", 0)
            if keep_requests != "all" and part_size != 0:
                raise ValueError("keep_requests='failed' saves each trace whole: part_size must be 0")
        self.db_path = normalize_location(db_path)
        self.options = options
        self.keep_requests = keep_requests
        self.slow_ms = slow_ms
        redact = options.get("redact", True)
        self.redacting = redact is not False and redact is not None
        self.patterns = _secrets.patterns_from(redact)
        # Checks the options now, not at the first request; each request's
        # profiler is a copy (the server's environment is read once).
        self._template = Profiler(self.db_path, source="GET /", threading=False, **options)

    def new_profiler(self, source: str, secrets: Iterable[str] = ()) -> Profiler:
        return self._template.for_trace(source, secrets)

    def keeps(self, failed: bool, duration_ms: float) -> bool:
        """Whether the trace of a request that ended so is saved."""
        if self.keep_requests == "all" or failed:
            return True
        return self.slow_ms is not None and duration_ms >= self.slow_ms

    def save(self, profiler: Profiler, source: str, wait: bool = True) -> None:
        """Saves a stopped request's trace (``wait=False``: hands it to
        velk's writer thread, see ``Profiler.save``); a failure is a warning
        on the ``"velk"`` logger (the records went to a file of unsaved
        records when they could, which the save says on stderr)."""
        try:
            profiler.save(wait=wait)
        except Exception:
            from .storage import shown

            logger.warning(
                "velk: the trace %s of %s could not be saved in %s",
                profiler.trace_id,
                source,
                shown(profiler.db_path),
                exc_info=True,
            )


class VelkMiddleware:
    """Wraps a WSGI application and saves one trace per request.

    ``db_path`` defaults to ``.velk/db.sqlite3`` below the current directory
    at the time the middleware is made. ``options`` are those of
    ``velk.Profiler`` (``include_frames``, ``ignore_frames``,
    ``lightweight_repr``, ``sqlite_busy_timeout``, ``part_size``,
    ``memory_ceiling``, ``max_value_length``, ``max_items``, ``redact``,
    ``secrets``, ``backend``, ``max_records``, ...), except ``source`` (each
    request's is its method and path) and ``threading`` (only the serving
    thread is recorded); a wrong one raises here, not at the first request.
    ``keep_requests="failed"`` (with ``slow_ms``) keeps only the traces of
    failed (or slow) requests; see ``RequestTraces``.
    """

    def __init__(
        self,
        app: WSGIApplication,
        db_path: Union[str, "os.PathLike[str]", None] = None,
        *,
        keep_requests: str = "all",
        slow_ms: Optional[float] = None,
        **options: Any,
    ) -> None:
        if not callable(app):
            raise TypeError("app must be a WSGI application (a callable), not {}".format(type(app).__name__))
        self.app = app
        self._traces = RequestTraces("VelkMiddleware", db_path, options, keep_requests, slow_ms)
        self.db_path = self._traces.db_path
        self.options = self._traces.options

    def __call__(self, environ: Dict[str, Any], start_response: Callable[..., Any]) -> Iterable[bytes]:
        source = request_source(environ)
        traces = self._traces
        try:
            # What the request carries (its credentials, cookies, sensitive
            # parameters) is kept out of its trace wherever it goes.
            known = _secrets.request_secrets(environ, traces.patterns) if traces.redacting else []
            profiler = traces.new_profiler(source, known)
            profiler.start()
            if traces.redacting:
                _watched_input(environ, profiler, traces.patterns)
        except Exception:
            logger.warning("velk: %s is served without a trace", source, exc_info=True)
            return self.app(environ, start_response)
        request = _Request(traces, profiler, source)
        environ[TRACE_ID_ENVIRON_KEY] = profiler.trace_id
        if traces.keep_requests != "all":
            start_response = request.start_response(start_response)
        try:
            body = self._traced_request(environ, start_response)
        except BaseException:
            request.failed = True
            request.finish()
            raise
        if hasattr(body, "__len__"):
            return _SizedTracedBody(body, request)
        return _TracedBody(body, request)

    def _traced_request(self, environ: Dict[str, Any], start_response: Callable[..., Any]) -> Iterable[bytes]:
        # The "wsgi" plugin of velk.plugins turns the call and the return of
        # this method (by its name and this file) into the trace's
        # start_request and end_request records, and reads ``environ`` from
        # its locals: keep the name, the file and the parameter.
        return self.app(environ, start_response)
