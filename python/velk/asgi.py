"""ASGI middleware: one velk trace per HTTP request and per WebSocket connection.

    from velk.asgi import VelkASGIMiddleware

    app = VelkASGIMiddleware(app, db_path="traces.sqlite3")

Each request gets a profiler of its own, started in the task that serves
it: its trace holds the calls made in that task's context (the task's own,
and those of the tasks it starts, which copy the context), and nothing of
the other requests that share the event loop's thread. Its source is the
request's method and path, ``"GET /orders/7"``, or ``"WEBSOCKET /chat"``
for a WebSocket connection; the query string and the headers never go into
it. Its ``start_request`` record holds the scope's type, the method and
the path; its ``end_request`` record the response's status (500 when the
application raised before answering), ``duration_ms``, ``disconnected``
(the client went away before the response was complete), a WebSocket's
``close_code`` and the ``exception`` the application raised. The trace id
is in the scope the application gets, as ``scope["velk.trace_id"]`` and as
``scope["state"]["velk_trace_id"]`` (``request.state.velk_trace_id`` in
Starlette and FastAPI).

Lifespan events pass through, untraced. The recording stops in the
request's task when the application returns; the trace's document is
then built in the loop's default executor and handed to velk's writer
thread (``velk.db``), never saved on the event loop; the parts the
profiler's hook saves with a ``part_size`` go to the writer too, and the
request's stop does not wait for them. At the lifespan's shutdown the
middleware waits (without blocking the loop) for the saves still pending;
without lifespan, each request's task waits for its own.

Secrets are kept out as by the WSGI middleware (``velk.secrets``): what the
request carries (its credentials, cookies' values, sensitive query
parameters and headers, and the sensitive fields of a form or JSON body as
the application receives it) is replaced wherever the trace meets it.

The response is the application's own and its exceptions go on unchanged. A
trace the database refuses goes to a file of unsaved records (velk's writer
says so on stderr), and one that cannot be saved while the middleware
waits for it is a warning on the ``"velk"`` logger; velk failing to start a
trace serves the request untraced.
"""

from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import os
import threading
import time
from typing import Any, Awaitable, Callable, Deque, Dict, Mapping, MutableMapping, Optional, Tuple, Union

from . import db as _db
from . import secrets as _secrets
from .middleware import BodyWatch, RequestTraces, body_is_watched, content_length, logger
from .profiler import Profiler
from .utils import escape

__all__ = ["VelkASGIMiddleware", "TRACE_ID_SCOPE_KEY", "TRACE_ID_STATE_KEY", "request_source"]

TRACE_ID_SCOPE_KEY = "velk.trace_id"
TRACE_ID_STATE_KEY = "velk_trace_id"

Scope = MutableMapping[str, Any]
Message = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[Message]]
Send = Callable[[Message], Awaitable[None]]
ASGIApplication = Callable[[Scope, Receive, Send], Awaitable[None]]

# The message of the exception in an end record is cut to this many characters.
EXCEPTION_MESSAGE_LIMIT = 500

_SHUTDOWN_MESSAGES = ("lifespan.shutdown.complete", "lifespan.shutdown.failed")

#: The most traces that wait to be saved; past it, those of the requests
#: that end are dropped (with a warning) until the saves catch up.
PENDING_SAVES_LIMIT = 1000


def request_source(scope: Mapping[str, Any]) -> str:
    """The source label of a request: ``"METHOD /path"``, ``"WEBSOCKET
    /path"`` for a WebSocket connection; never the query string or a header."""
    given = scope.get("method")
    if scope.get("type") == "websocket":
        method = "WEBSOCKET"
    else:
        method = escape(given.strip()) if isinstance(given, str) else ""
    given = scope.get("path")
    path = given if isinstance(given, str) else ""
    root = scope.get("root_path")
    # Servers differ on whether the path already holds the root path.
    if isinstance(root, str) and root and not path.startswith(root):
        path = root + path
    path = escape(path) or "/"
    return "{} {}".format(method, path) if method else path


def _header(scope: Mapping[str, Any], name: bytes) -> str:
    headers = scope.get("headers")
    if isinstance(headers, (list, tuple)):
        for pair in headers:
            if isinstance(pair, (list, tuple)) and len(pair) == 2 and pair[0] == name:
                value = pair[1]
                return bytes(value).decode("latin-1") if isinstance(value, (bytes, bytearray)) else ""
    return ""


def _exception_record(error: BaseException) -> Dict[str, Optional[str]]:
    """The type and message of an exception, read without running the
    program's code."""
    from .serialize import exception_text, type_name

    message = exception_text(error)
    if message is not None and len(message) > EXCEPTION_MESSAGE_LIMIT:
        message = message[: EXCEPTION_MESSAGE_LIMIT - 3] + "..."
    return {"type": type_name(error), "message": message}


class _Saves:
    """The saves of finished requests, off the event loop, in order.

    Each builds its trace's document and hands it to velk's writer thread,
    which commits the documents queued together in one transaction (the
    cost of a save is mostly the database's commit). They are done by one
    drain at a time, which runs in the loop's default executor while saves
    are pending and ends when none is left: it never holds more than one of
    the application's executor threads, even while velk's queue of saves is
    full or a locked database makes the saves wait, and ``asyncio.run``
    (which the servers run their loop with) waits for it before it returns;
    the writer writes what is queued before the interpreter exits.

    ``flush`` waits until the saves submitted so far are written
    (``written``): the drain takes what is pending at once, queues its
    saves, then waits for the writer once for all who wait, so that waiting
    requests do not cost one commit each. Without an asyncio loop (trio),
    the drain runs in a worker thread of the middleware's own. Past
    ``PENDING_SAVES_LIMIT`` waiting traces, new ones are dropped, with a
    warning, until the saves catch up.
    """

    def __init__(self, written: Callable[[], None]) -> None:
        self._written = written
        self._lock = threading.Lock()
        # (a save, or None) and (None, or what to call once all before it are written)
        self._pending: Deque[Tuple[Optional[Callable[[], None]], Optional[Callable[[], None]]]] = collections.deque()
        self._draining = False
        self._own_executor: Optional[concurrent.futures.ThreadPoolExecutor] = None
        self._pid = os.getpid()
        self._dropped = 0

    def submit(self, save: Callable[[], None], description: str) -> None:
        self._add((save, None), description)

    def _add(self, item: Tuple[Optional[Callable[[], None]], Optional[Callable[[], None]]], description: str) -> None:
        with self._lock:
            if self._pid != os.getpid():
                # A forked child: its parent's drain does not run here.
                self._pid, self._draining, self._own_executor = os.getpid(), False, None
                self._pending.clear()
            if description and len(self._pending) >= PENDING_SAVES_LIMIT:
                # The database takes them slower than they come: memory stays bounded.
                self._dropped += 1
                if self._dropped == 1:
                    logger.warning(
                        "velk: more than %d traces wait to be saved; the trace of %s and the next ones are dropped"
                        " until there is room",
                        PENDING_SAVES_LIMIT,
                        description,
                    )
                return
            if self._dropped:
                logger.warning("velk: %d traces were dropped while too many waited to be saved", self._dropped)
                self._dropped = 0
            self._pending.append(item)
            if self._draining:
                return
            self._draining = True
        try:
            self._start_drain()
        except RuntimeError:
            # No thread can be started any more (the interpreter exits):
            # what is left is saved here and now.
            self._drain()

    def _start_drain(self) -> None:
        try:
            loop: Optional[asyncio.AbstractEventLoop] = asyncio.get_running_loop()
        except RuntimeError:
            loop = None
        if loop is not None:
            loop.run_in_executor(None, self._drain)
            return
        if self._own_executor is None:
            self._own_executor = concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="velk-save")
        self._own_executor.submit(self._drain)

    def _drain(self) -> None:
        while True:
            with self._lock:
                if not self._pending:
                    self._draining = False
                    return
                batch = list(self._pending)
                self._pending.clear()
            waiting = []
            for save, then in batch:
                if save is not None:
                    try:
                        save()
                    except Exception:
                        logger.warning("velk: a save of a trace failed", exc_info=True)
                if then is not None:
                    waiting.append(then)
            if waiting:
                try:
                    self._written()
                except Exception:
                    logger.warning("velk: the saves of traces could not be waited for", exc_info=True)
                for then in waiting:
                    try:
                        then()
                    except Exception:  # the loop that waited is closed
                        logger.warning("velk: a wait for the saves of traces could not be ended", exc_info=True)

    async def flush(self, block: bool = True) -> None:
        """Waits until the saves submitted so far are written, without
        blocking an asyncio event loop; under another loop (trio) it blocks
        the thread, or, unless ``block``, returns at once."""
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            if block:
                finished = threading.Event()
                self._add((None, finished.set), "")
                finished.wait()
            return
        done = loop.create_future()

        def set_done() -> None:
            if not done.done():
                done.set_result(None)

        def mark_done() -> None:
            loop.call_soon_threadsafe(set_done)

        self._add((None, mark_done), "")
        await done


class _Request:
    """The recording of one request or WebSocket connection: what the
    application sends and receives, watched on their way."""

    __slots__ = (
        "profiler",
        "source",
        "started",
        "watch",
        "status",
        "accepted",
        "response_complete",
        "disconnected",
        "close_code",
        "error",
        "_receive",
        "_send",
    )

    def __init__(self, profiler: Profiler, source: str, receive: Receive, send: Send, started: float) -> None:
        self.profiler = profiler
        self.source = source
        self.started = started
        self._receive = receive
        self._send = send
        self.watch: Optional[BodyWatch] = None
        self.status: Optional[int] = None
        self.accepted = False
        self.response_complete = False
        self.disconnected = False
        self.close_code: Optional[int] = None
        self.error: Optional[BaseException] = None

    async def receive(self) -> Message:
        message = await self._receive()
        try:
            kind = message.get("type") if isinstance(message, dict) else None
            if kind == "http.request":
                if self.watch is not None:
                    # Before the application has the bytes.
                    self.watch.seen(message.get("body"), not message.get("more_body", False))
            elif kind == "http.disconnect":
                if not self.response_complete:
                    self.disconnected = True
            elif kind == "websocket.disconnect":
                if not self.response_complete:
                    self.disconnected = True
                code = message.get("code", 1005)
                self.close_code = code if isinstance(code, int) else None
        except Exception:
            logger.warning("velk: a message that %s received could not be read", self.source, exc_info=True)
        return message

    async def send(self, message: Message) -> None:
        try:
            self._sending(message)
        except Exception:
            logger.warning("velk: a message that %s sent could not be read", self.source, exc_info=True)
        try:
            await self._send(message)
        except OSError:
            # The server could not deliver it: the client is gone before
            # it had the whole response.
            self.disconnected = True
            raise

    def _sending(self, message: Message) -> None:
        kind = message.get("type") if isinstance(message, dict) else None
        if kind in ("http.response.start", "websocket.http.response.start"):
            status = message.get("status")
            if isinstance(status, int) and not isinstance(status, bool):
                self.status = status
        elif kind == "http.response.body":
            if not message.get("more_body", False):
                self.response_complete = True
        elif kind == "websocket.accept":
            self.accepted = True
            self.status = 101
        elif kind == "websocket.close":
            self.response_complete = True
            code = message.get("code", 1000)
            self.close_code = code if isinstance(code, int) else None
            if not self.accepted and self.status is None:
                self.status = 403  # what servers answer to a connection closed before it is accepted

    def end_record(self, duration_ms: float) -> Dict[str, Any]:
        record: Dict[str, Any] = {"duration_ms": duration_ms, "disconnected": self.disconnected}
        error = self.error
        if error is not None:
            record["exception"] = _exception_record(error)
        if self.status is not None:
            record["status"] = self.status
        elif error is not None and not isinstance(error, asyncio.CancelledError):
            record["status"] = 500  # what the server answers for it
        if self.close_code is not None:
            record["close_code"] = self.close_code
        return record

    def failed(self, record: Dict[str, Any]) -> bool:
        status = record.get("status")
        if isinstance(status, int) and status >= 500:
            return True
        return self.error is not None and not isinstance(self.error, asyncio.CancelledError)


class VelkASGIMiddleware:
    """Wraps an ASGI application and saves one trace per HTTP request and
    per WebSocket connection.

    ``db_path`` defaults to ``.velk/db.sqlite3`` below the current directory
    at the time the middleware is made. ``options`` are those of
    ``velk.Profiler`` (``include_frames``, ``ignore_frames``, ``redact``,
    ``secrets``, ``lightweight_repr``, ``max_value_length``, ``max_items``,
    ``max_records``, ``max_trace_bytes``, ``keep``, ``backend``,
    ``sqlite_busy_timeout``, ...) except ``source`` and ``threading``; a
    wrong one raises here, not at the first request. ``part_size`` is 0
    here unless given: each trace is saved whole, off the event loop; with
    a size, its parts are queued to velk's writer thread as the request
    runs (the loop waits only while velk's queue of saves is full).

    ``keep_requests="failed"`` keeps only the traces of the requests that
    failed: the application raised (a cancellation is no failure), or the
    status was 500 or more; ``slow_ms=N`` then also keeps those that took N
    milliseconds or more. The others' records are dropped unsaved.
    """

    def __init__(
        self,
        app: ASGIApplication,
        db_path: Union[str, "os.PathLike[str]", None] = None,
        *,
        keep_requests: str = "all",
        slow_ms: Optional[float] = None,
        **options: Any,
    ) -> None:
        if not callable(app):
            raise TypeError("app must be an ASGI application (a callable), not {}".format(type(app).__name__))
        self.app = app
        self._traces = RequestTraces("VelkASGIMiddleware", db_path, options, keep_requests, slow_ms, True)
        db_path = self._traces.db_path
        self._saves = _Saves(lambda: _db.flush(db_path))
        self._flushed_at_shutdown = False
        self.db_path = self._traces.db_path
        self.options = self._traces.options

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        kind = scope.get("type")
        if kind == "lifespan":
            await self.app(scope, receive, self._lifespan_send(send))
            return
        if kind not in ("http", "websocket"):
            await self.app(scope, receive, send)
            return
        started = time.perf_counter()
        source = request_source(scope)
        traces = self._traces
        profiler: Optional[Profiler] = None
        try:
            # What the request carries (its credentials, cookies, sensitive
            # parameters) is kept out of its trace wherever it goes.
            known = _secrets.scope_secrets(scope, traces.patterns) if traces.redacting else []
            profiler = traces.new_profiler(source, known)
            profiler.start()
            request = _Request(profiler, source, receive, send, started)
            traced_scope = self._traced_scope(scope, request)
        except Exception:
            logger.warning("velk: %s is served without a trace", source, exc_info=True)
            if profiler is not None and profiler.native_profiler is not None:
                profiler.stop()
            await self.app(scope, receive, send)
            return
        try:
            self._request_started({"scope_type": kind, "method": scope.get("method"), "path": scope.get("path")})
            await self.app(traced_scope, request.receive, request.send)
        except BaseException as error:
            request.error = error
            raise
        finally:
            if self._finish(request) and not self._flushed_at_shutdown:
                await self._saved(request)

    def _traced_scope(self, scope: Scope, request: _Request) -> Scope:
        """The scope the application gets: a copy (the server's stays as it
        is) with the trace id; a form's or JSON body is watched."""
        trace_id = request.profiler.trace_id
        traced = dict(scope)
        traced[TRACE_ID_SCOPE_KEY] = trace_id
        state = scope.get("state")
        if state is None or isinstance(state, dict):
            traced["state"] = dict(state or {})
            traced["state"][TRACE_ID_STATE_KEY] = trace_id
        if self._traces.redacting:
            content_type = _header(scope, b"content-type")
            length = content_length(_header(scope, b"content-length"))
            if body_is_watched(content_type, length):
                request.watch = BodyWatch(request.profiler, content_type, length, self._traces.patterns)
        return traced

    def _finish(self, request: _Request) -> bool:
        """Ends the request's records and stops them (in its task, where
        they were started), then hands the save over; True when there is
        one to wait for."""
        try:
            record = request.end_record((time.perf_counter() - request.started) * 1000.0)
            try:
                self._request_ended(record)
            finally:
                # The parts the hook queued (part_size) are the writer's to
                # write: the save, in the executor, waits for them.
                request.profiler.stop(flush=False)
            if self._traces.keeps(request.failed(record), record["duration_ms"]):
                profiler, source, traces = request.profiler, request.source, self._traces
                self._saves.submit(lambda: traces.save(profiler, source, wait=False), source)
                return True
        except Exception:
            logger.warning("velk: the trace of %s could not be ended", request.source, exc_info=True)
        return False

    async def _saved(self, request: _Request) -> None:
        """Waits, off the loop, until the request's trace is saved: without
        a lifespan to wait for the saves at shutdown, the request's task is
        what a server's graceful shutdown waits for (uvicorn ends by the
        signal it was stopped with, its executor threads unjoined). The
        response has been sent by then."""
        try:
            await self._saves.flush(block=False)
        except asyncio.CancelledError:
            if request.error is None:
                raise
            # The application's own exception goes on, not the cancellation of this wait.
        except Exception:
            logger.warning("velk: the save of the trace of %s could not be waited for", request.source, exc_info=True)

    # The "asgi" plugin of velk.plugins turns the calls of these two methods
    # (by their names and this file) into the trace's start_request and
    # end_request records, read from ``boundary``: keep the names, the file
    # and the parameter.

    def _request_started(self, boundary: Dict[str, Any]) -> None:
        return None

    def _request_ended(self, boundary: Dict[str, Any]) -> None:
        return None

    def _lifespan_send(self, send: Send) -> Send:
        """The server's ``send`` for the lifespan: before the application
        says that it has shut down, the pending saves are done."""

        async def send_after_the_saves(message: Message) -> None:
            kind = message.get("type") if isinstance(message, dict) else None
            if kind == "lifespan.startup.complete":
                # From now on the shutdown waits for the saves, not each request.
                self._flushed_at_shutdown = True
            elif kind in _SHUTDOWN_MESSAGES:
                try:
                    await self._saves.flush()
                except Exception:
                    logger.warning("velk: the pending traces could not be waited for", exc_info=True)
            await send(message)

        return send_after_the_saves

    async def flush(self) -> None:
        """Waits, without blocking the event loop, for the traces of the
        requests that ended so far to be saved (for a server without
        lifespan events, before it stops)."""
        await self._saves.flush()
