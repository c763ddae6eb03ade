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

The response is the application's own: same status, headers and body, and an
exception of the application goes on unchanged. A trace that cannot be saved
(a locked database, a full disk) is reported as a warning on the ``"velk"``
logger and never breaks the response.
"""

from __future__ import annotations

import logging
import os
from typing import Any, Callable, Dict, Iterable, Iterator, Optional, Set, Union

from .utils import escape
from .db import normalize_location
from . import secrets as _secrets
from .profiler import Profiler

__all__ = ["VelkMiddleware", "TRACE_ID_ENVIRON_KEY", "request_source"]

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

    __slots__ = ("profiler", "source", "finished")

    def __init__(self, profiler: Profiler, source: str) -> None:
        self.profiler = profiler
        self.source = source
        self.finished = False

    def finish(self) -> None:
        """Stops recording, then saves the trace.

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
        try:
            self.profiler.save()
        except Exception:
            from .storage import shown

            logger.warning(
                "velk: the trace %s of %s could not be saved in %s",
                self.profiler.trace_id,
                self.source,
                shown(self.profiler.db_path),
                exc_info=True,
            )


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
        if self._iterator is None:
            self._iterator = iter(self._body)
        try:
            return next(self._iterator)
        except StopIteration:
            if not hasattr(self._body, "close"):
                self._request.finish()
            raise

    def close(self) -> None:
        try:
            close = getattr(self._body, "close", None)
            if close is not None:
                close()
        finally:
            self._request.finish()


class _SizedTracedBody(_TracedBody):
    """For a body with a length (a list of chunks): servers use the length,
    for example to set Content-Length, so the wrapper keeps it."""

    __slots__ = ()

    def __len__(self) -> int:
        return len(self._body)  # type: ignore[arg-type]


_SEARCHED_BODIES = ("application/x-www-form-urlencoded", "multipart/form-data", "application/json")


class _WatchedInput:
    """A request's ``wsgi.input`` as the application reads it: what it
    reads of a form or a JSON body is searched for secrets (the values of
    fields with sensitive names) before the application has it, and those
    are replaced wherever the trace meets them from then on. Every other
    attribute is the stream's own."""

    def __init__(
        self, stream: Any, profiler: Profiler, content_type: str, length: Optional[int], patterns: Any
    ) -> None:
        self._stream = stream
        self._profiler = profiler
        self._content_type = content_type
        self._length = length
        self._patterns = patterns
        self._body = bytearray()
        self._known: Set[str] = set()
        self._watching = True

    def _seen(self, data: Any, at_end: bool) -> Any:
        if not self._watching or not isinstance(data, (bytes, bytearray)):
            return data
        try:
            self._body += data
            if len(self._body) > _secrets.LONGEST_BODY_SEARCHED:
                self._watching = False
                self._body = bytearray()
                return data
            complete = at_end or (self._length is not None and len(self._body) >= self._length)
            found = _secrets.body_secrets(self._content_type, bytes(self._body), complete, self._patterns)
            new = [value for value in found if value not in self._known]
            if new:
                self._known.update(new)
                self._profiler.add_secrets(new)
            if complete:
                self._watching = False
                self._body = bytearray()
        except Exception:
            self._watching = False
            logger.warning("velk: the body of a request could not be searched for secrets", exc_info=True)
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
    if content_type.partition(";")[0].strip().lower() not in _SEARCHED_BODIES or "wsgi.input" not in environ:
        return
    try:
        length: Optional[int] = int(environ.get("CONTENT_LENGTH") or "")
    except ValueError:
        length = None
    if length is not None and not 0 < length <= _secrets.LONGEST_BODY_SEARCHED:
        return
    environ["wsgi.input"] = _WatchedInput(environ["wsgi.input"], profiler, content_type, length, patterns)


class VelkMiddleware:
    """Wraps a WSGI application and saves one trace per request.

    ``db_path`` defaults to ``.velk/db.sqlite3`` below the current directory
    at the time the middleware is made. ``options`` are those of
    ``velk.Profiler`` (``include_frames``, ``ignore_frames``,
    ``lightweight_repr``, ``sqlite_busy_timeout``, ``part_size``,
    ``memory_ceiling``, ``max_value_length``, ``max_items``, ``redact``),
    except ``source`` (each request's is its
    method and path) and ``threading`` (only the serving thread is
    recorded); a wrong one raises here, not at the first request.
    """

    def __init__(
        self,
        app: WSGIApplication,
        db_path: Union[str, "os.PathLike[str]", None] = None,
        **options: Any,
    ) -> None:
        if not callable(app):
            raise TypeError("app must be a WSGI application (a callable), not {}".format(type(app).__name__))
        for fixed in ("source", "threading", "one_trace_per_test", "trace_id"):
            if fixed in options:
                raise TypeError("VelkMiddleware does not take the option {!r}".format(fixed))
        self.app = app
        self.db_path = normalize_location(db_path)
        self.options = dict(options)
        self._new_profiler("GET /")  # checks the options now

    def _new_profiler(self, source: str, secrets: Iterable[str] = ()) -> Profiler:
        options = dict(self.options)
        options["secrets"] = list(options.get("secrets", ())) + list(secrets)
        return Profiler(self.db_path, source=source, threading=False, **options)

    def __call__(self, environ: Dict[str, Any], start_response: Callable[..., Any]) -> Iterable[bytes]:
        source = request_source(environ)
        try:
            # What the request carries (its credentials, cookies, sensitive
            # parameters) is kept out of its trace wherever it goes.
            redact = self.options.get("redact", True)
            redacting = redact is not False and redact is not None
            patterns = _secrets.patterns_from(redact)
            known = _secrets.request_secrets(environ, patterns) if redacting else []
            profiler = self._new_profiler(source, known)
            profiler.start()
            if redacting:
                _watched_input(environ, profiler, patterns)
        except Exception:
            logger.warning("velk: %s is served without a trace", source, exc_info=True)
            return self.app(environ, start_response)
        request = _Request(profiler, source)
        environ[TRACE_ID_ENVIRON_KEY] = profiler.trace_id
        try:
            body = self._traced_request(environ, start_response)
        except BaseException:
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
