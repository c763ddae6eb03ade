"""The ASGI applications of tests/test_asgi.py and the server that runs one
in a child process (``serve``), and the test's side: starting it, talking
to it over HTTP and WebSocket, reading its traces.

The same routes are written three ways: a plain ASGI callable, a Starlette
application and a FastAPI one. Their handlers call the module's functions
below (``show_item``, ``before_meeting``...), which the traces record,
with the request's own values as arguments.

    /item/N             "item N TRACE_ID"
    /meet/GROUP/N?of=K  waits until K requests of GROUP are inside, then "N TRACE_ID"
    /fail               raises ViewError
    /hold               prints "holding TRACE_ID", then waits until the client goes
    /slow/MS            sleeps MS milliseconds (a slow request), then "slow TRACE_ID"
    /threaded/N         calls in_a_thread(N) in a worker thread, then "threaded N TRACE_ID"
    /login?...          (POST) copies what the request carries into plain locals
    /chat               a WebSocket: sends the trace id, echoes one text, closes
"""

# No "from __future__ import annotations": FastAPI reads the handlers'
# annotations as classes.
import asyncio
import contextlib
import json
import os
import queue
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Tuple

TIMEOUT = 60  # seconds: every wait of the tests, generous for a loaded machine

HERE = os.path.dirname(os.path.abspath(__file__))


# --- what the handlers call (recorded) --------------------------------------


class ViewError(Exception):
    pass


def show_item(number: int) -> str:
    return "item {}".format(number)


def before_meeting(number: int) -> int:
    return number * 10


def after_meeting(number: int, seen: int) -> int:
    return number + seen


def failing_view(number: int) -> None:
    raise ViewError("the view failed for {}".format(number))


def client_gone(number: int) -> int:
    return number


def echo(text: str) -> str:
    return text.upper()


def slow_step(milliseconds: int) -> int:
    return milliseconds


def in_a_thread(number: int) -> str:
    return "threaded {} {}".format(number, threading.current_thread().name != "MainThread")


def on_startup() -> str:
    return "started"


def on_shutdown() -> str:
    return "stopped"


def login(query: str, authorization: str, cookies: str, body: bytes) -> str:
    # Copies under names that say nothing of what they hold.
    user = query
    header = authorization
    crumbs = cookies
    fields = urllib.parse.parse_qs(body.decode())
    chosen = fields["passwd"][0]
    pairs = [("Authorization", header), ("Accept", "text/plain")]
    return "{} {} {} {} {}".format(len(user), len(header), len(crumbs), len(chosen), len(pairs))


# Requests of a meeting group wait for each other: their coroutines take
# turns on the loop's one thread.
_groups: Dict[str, Tuple[List[int], asyncio.Event]] = {}


async def meet(group: str, number: int, of: int) -> int:
    seen = before_meeting(number)
    arrived, everyone = _groups.setdefault(group, ([], asyncio.Event()))
    arrived.append(number)
    if len(arrived) >= of:
        everyone.set()
    await everyone.wait()
    return after_meeting(number, seen)


async def slow(milliseconds: int) -> None:
    slow_step(milliseconds)
    await asyncio.sleep(milliseconds / 1000)


# --- the plain ASGI callable ------------------------------------------------


async def _respond(send: Callable[..., Any], status: int, text: str) -> None:
    body = text.encode()
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-type", b"text/plain"), (b"content-length", str(len(body)).encode())]})
    await send({"type": "http.response.body", "body": body})


async def _read_body(receive: Callable[..., Any]) -> bytes:
    body = b""
    while True:
        message = await receive()
        body += message.get("body", b"")
        if not message.get("more_body"):
            return body


def plain_app(with_lifespan: bool) -> Callable[..., Any]:
    async def app(scope: Dict[str, Any], receive: Callable[..., Any], send: Callable[..., Any]) -> None:
        if scope["type"] == "lifespan":
            if not with_lifespan:
                raise RuntimeError("this application has no lifespan")
            while True:
                message = await receive()
                if message["type"] == "lifespan.startup":
                    on_startup()
                    await send({"type": "lifespan.startup.complete"})
                elif message["type"] == "lifespan.shutdown":
                    on_shutdown()
                    await send({"type": "lifespan.shutdown.complete"})
                    return
        trace_id = scope.get("velk.trace_id", "-")
        parts = scope["path"].strip("/").split("/")
        query = dict(urllib.parse.parse_qsl(scope["query_string"].decode()))
        if scope["type"] == "websocket":
            await receive()  # websocket.connect
            await send({"type": "websocket.accept"})
            await send({"type": "websocket.send", "text": trace_id})
            message = await receive()
            await send({"type": "websocket.send", "text": echo(message["text"])})
            await send({"type": "websocket.close", "code": 1000})
            return
        if parts[0] == "item":
            await _respond(send, 200, "{} {}".format(show_item(int(parts[1])), trace_id))
        elif parts[0] == "meet":
            met = await meet(parts[1], int(parts[2]), int(query["of"]))
            await _respond(send, 200, "{} {}".format(met, trace_id))
        elif parts[0] == "fail":
            failing_view(7)
        elif parts[0] == "hold":
            print("holding", trace_id, flush=True)
            while (await receive())["type"] != "http.disconnect":
                pass
            client_gone(3)
        elif parts[0] == "slow":
            await slow(int(parts[1]))
            await _respond(send, 200, "slow {}".format(trace_id))
        elif parts[0] == "threaded":
            text = await asyncio.to_thread(in_a_thread, int(parts[1]))
            await _respond(send, 200, "{} {}".format(text, trace_id))
        elif parts[0] == "login":
            headers = {name.decode(): value.decode() for name, value in scope["headers"]}
            body = await _read_body(receive)
            login(scope["query_string"].decode(), headers.get("authorization", ""), headers.get("cookie", ""), body)
            await _respond(send, 200, "welcome {}".format(trace_id))
        else:
            await _respond(send, 404, "not found")

    return app


# --- Starlette and FastAPI ----------------------------------------------------


def _lifespan() -> Any:
    @contextlib.asynccontextmanager
    async def lifespan(app: Any) -> Any:
        on_startup()
        yield
        on_shutdown()

    return lifespan


def starlette_app() -> Any:
    from starlette.applications import Starlette
    from starlette.responses import PlainTextResponse
    from starlette.routing import Route, WebSocketRoute

    async def item(request: Any) -> Any:
        text = show_item(int(request.path_params["number"]))
        return PlainTextResponse("{} {}".format(text, request.state.velk_trace_id))

    async def meeting(request: Any) -> Any:
        met = await meet(request.path_params["group"], int(request.path_params["number"]),
                         int(request.query_params["of"]))
        return PlainTextResponse("{} {}".format(met, request.state.velk_trace_id))

    async def fail(request: Any) -> Any:
        failing_view(7)

    async def hold(request: Any) -> Any:
        print("holding", request.state.velk_trace_id, flush=True)
        while (await request.receive())["type"] != "http.disconnect":
            pass
        client_gone(3)
        return PlainTextResponse("gone")

    async def slow_route(request: Any) -> Any:
        await slow(int(request.path_params["ms"]))
        return PlainTextResponse("slow {}".format(request.state.velk_trace_id))

    async def login_route(request: Any) -> Any:
        body = await request.body()
        login(request.url.query, request.headers.get("authorization", ""), request.headers.get("cookie", ""), body)
        return PlainTextResponse("welcome {}".format(request.state.velk_trace_id))

    def threaded(request: Any) -> Any:  # a plain function: Starlette runs it in its thread pool
        text = in_a_thread(int(request.path_params["number"]))
        return PlainTextResponse("{} {}".format(text, request.state.velk_trace_id))

    async def chat(websocket: Any) -> None:
        await websocket.accept()
        await websocket.send_text(websocket.scope["velk.trace_id"])
        await websocket.send_text(echo(await websocket.receive_text()))
        await websocket.close()

    return Starlette(
        routes=[
            Route("/item/{number}", item),
            Route("/meet/{group}/{number}", meeting),
            Route("/fail", fail),
            Route("/hold", hold),
            Route("/slow/{ms}", slow_route),
            Route("/threaded/{number}", threaded),
            Route("/login", login_route, methods=["POST"]),
            WebSocketRoute("/chat", chat),
        ],
        lifespan=_lifespan(),
    )


def fastapi_app() -> Any:
    from fastapi import FastAPI, Request, WebSocket
    from fastapi.responses import PlainTextResponse

    app = FastAPI(lifespan=_lifespan())

    @app.get("/item/{number}", response_class=PlainTextResponse)
    async def item(number: int, request: Request) -> str:
        return "{} {}".format(show_item(number), request.state.velk_trace_id)

    @app.get("/meet/{group}/{number}", response_class=PlainTextResponse)
    async def meeting(group: str, number: int, of: int, request: Request) -> str:
        return "{} {}".format(await meet(group, number, of), request.state.velk_trace_id)

    @app.get("/fail")
    async def fail() -> None:
        failing_view(7)

    @app.get("/hold", response_class=PlainTextResponse)
    async def hold(request: Request) -> str:
        print("holding", request.state.velk_trace_id, flush=True)
        while (await request.receive())["type"] != "http.disconnect":
            pass
        client_gone(3)
        return "gone"

    @app.get("/slow/{ms}", response_class=PlainTextResponse)
    async def slow_route(ms: int, request: Request) -> str:
        await slow(ms)
        return "slow {}".format(request.state.velk_trace_id)

    @app.get("/threaded/{number}", response_class=PlainTextResponse)
    def threaded(number: int, request: Request) -> str:  # a plain function: run in the thread pool
        return "{} {}".format(in_a_thread(number), request.state.velk_trace_id)

    @app.post("/login", response_class=PlainTextResponse)
    async def login_route(request: Request) -> str:
        body = await request.body()
        login(request.url.query, request.headers.get("authorization", ""), request.headers.get("cookie", ""), body)
        return "welcome {}".format(request.state.velk_trace_id)

    @app.websocket("/chat")
    async def chat(websocket: WebSocket) -> None:
        await websocket.accept()
        await websocket.send_text(websocket.scope["velk.trace_id"])
        await websocket.send_text(echo(await websocket.receive_text()))
        await websocket.close()

    return app


def traced_app(flavor: str, with_lifespan: bool, db_path: str, options: Dict[str, Any]) -> Any:
    """The application behind the middleware: FastAPI's as its documentation
    says (``add_middleware``, inside the framework's error handling), the
    others wrapped."""
    from velk.asgi import VelkASGIMiddleware

    if flavor == "fastapi":
        app = fastapi_app()
        app.add_middleware(VelkASGIMiddleware, db_path=db_path, **options)
        return app
    inner = plain_app(with_lifespan) if flavor == "plain" else starlette_app()
    return VelkASGIMiddleware(inner, db_path=db_path, **options)


# --- the server process -----------------------------------------------------


def serve(server: str, flavor: str, db_path: str, options_json: str, with_lifespan: bool) -> None:
    """Serves the application behind the middleware on 127.0.0.1 until
    SIGTERM or SIGINT (the server's graceful shutdown); prints "port N"
    once its socket listens."""
    app = traced_app(flavor, with_lifespan, db_path, json.loads(options_json))
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1024)
    print("port", listener.getsockname()[1], flush=True)
    if server == "uvicorn":
        import uvicorn

        config = uvicorn.Config(app, lifespan="auto", log_level="warning", access_log=False)
        uvicorn.Server(config).run(sockets=[listener])
    else:
        from hypercorn.asyncio import serve as hypercorn_serve
        from hypercorn.config import Config

        config = Config()
        config.bind = ["fd://{}".format(listener.detach())]
        config.backlog = 1024
        config.accesslog = None
        asyncio.run(hypercorn_serve(app, config))


# --- the test's side -------------------------------------------------------------


RUNNER = "import sys; sys.path.insert(0, sys.argv[1]); import asgi_support; asgi_support.serve(*sys.argv[2:6], sys.argv[6] == 'lifespan')"


#: The exit status of a server after its graceful shutdown: uvicorn ends by
#: the SIGTERM it handled (raised again once it has shut down), hypercorn
#: returns.
GRACEFUL = (0, -signal.SIGTERM)


class Server:
    """A server process running ``serve``; its stdout lines are read as they come."""

    def __init__(self, server: str, flavor: str, db_path: str, directory: str, options: Optional[Dict[str, Any]] = None,
                 with_lifespan: bool = True, env: Optional[Dict[str, str]] = None) -> None:
        from storage_support import default_signals

        self.errors_path = os.path.join(directory, "server-{}.err".format(os.getpid()))
        self._errors = open(self.errors_path, "wb")
        self.process = subprocess.Popen(
            [sys.executable, "-c", RUNNER, HERE, server, flavor, db_path, json.dumps(options or {}),
             "lifespan" if with_lifespan else "none"],
            cwd=directory,
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=self._errors,
            preexec_fn=default_signals(),
        )
        self._lines: "queue.Queue[Optional[str]]" = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        words = self.line("port").split()
        self.port = int(words[1])

    def _read(self) -> None:
        assert self.process.stdout is not None
        for raw in self.process.stdout:
            self._lines.put(raw.decode(errors="replace").rstrip("\n"))
        self._lines.put(None)

    def line(self, prefix: str) -> str:
        """The next line of the server's output that starts with ``prefix``."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            try:
                line = self._lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("the server printed no {!r} line; stderr: {}".format(prefix, self.errors()))
            if line is None:
                raise AssertionError("the server ended; stderr: {}".format(self.errors()))
            if line.startswith(prefix):
                return line

    def errors(self) -> str:
        with open(self.errors_path, "rb") as handle:
            return handle.read().decode(errors="replace")

    def stop(self) -> int:
        """Ends the server as a supervisor does (SIGTERM: its graceful
        shutdown) and returns its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=TIMEOUT)
        finally:
            self.close()

    def close(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait(timeout=TIMEOUT)
        self._reader.join(TIMEOUT)
        if self.process.stdout is not None:
            self.process.stdout.close()
        self._errors.close()


@contextlib.contextmanager
def running(*args: Any, **kwargs: Any) -> Iterator[Server]:
    """A Server for the block, stopped gracefully at its end."""
    server = Server(*args, **kwargs)
    try:
        yield server
    except BaseException:
        server.close()
        raise
    status = server.stop()
    assert status in GRACEFUL, "the server ended with {}; stderr: {}".format(status, server.errors())


class Response(NamedTuple):
    status: int
    body: bytes


def _parse(raw: bytes) -> Response:
    head, _, body = raw.partition(b"\r\n\r\n")
    status_line, *header_lines = head.split(b"\r\n")
    headers = dict(line.split(b":", 1) for line in header_lines if b":" in line)
    headers = {name.strip().lower(): value.strip() for name, value in headers.items()}
    if headers.get(b"transfer-encoding") == b"chunked":
        decoded = b""
        while body:
            size_text, _, rest = body.partition(b"\r\n")
            size = int(size_text, 16)
            if size == 0:
                break
            decoded += rest[:size]
            body = rest[size + 2:]
        body = decoded
    return Response(int(status_line.split()[1]), body)


async def _exchange(port: int, request: bytes) -> Response:
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    try:
        writer.write(request)
        await writer.drain()
        return _parse(await reader.read())
    finally:
        writer.close()


def http_request(path: str, method: str = "GET", headers: Optional[Dict[str, str]] = None, body: bytes = b"") -> bytes:
    lines = ["{} {} HTTP/1.1".format(method, path), "Host: 127.0.0.1", "Connection: close",
             "Content-Length: {}".format(len(body))]
    lines += ["{}: {}".format(name, value) for name, value in (headers or {}).items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def fetch_all(port: int, requests: List[bytes]) -> List[Response]:
    """Sends every request on a connection of its own, all at once; their
    responses in order."""

    async def exchange_all() -> List[Response]:
        return list(await asyncio.wait_for(
            asyncio.gather(*(_exchange(port, request) for request in requests)), TIMEOUT))

    return asyncio.run(exchange_all())


def fetch(port: int, path: str, **kwargs: Any) -> Response:
    return fetch_all(port, [http_request(path, **kwargs)])[0]


def body_words(response: Response) -> List[str]:
    return response.body.decode().split()


# --- reading the traces ---------------------------------------------------------


class Trace(NamedTuple):
    trace_id: str
    source: Optional[str]
    records: List[Dict[str, Any]]

    def frames(self, co_name: str, event: Optional[str] = None) -> List[Dict[str, Any]]:
        return [record for record in self.records if record["type"] == "frame" and record["co_name"] == co_name
                and (event is None or record["event"] == event)]

    def of_interest(self, kind: str) -> List[Dict[str, Any]]:
        return [record for record in self.records if record["type"] == kind]

    @property
    def end(self) -> Dict[str, Any]:
        (end,) = self.of_interest("end_request")
        return end


def stored_traces(db_path: str) -> Dict[str, Trace]:
    import velk.db

    if not os.path.exists(db_path):
        return {}
    traces = {}
    for summary in velk.db.list_traces(db_path):
        records: List[Dict[str, Any]] = []
        for document in velk.db.load_trace(db_path, summary.trace_id):
            records.extend(document["frames_of_interest"])
            for thread_records in document["frames"].values():
                records.extend(thread_records)
        traces[summary.trace_id] = Trace(summary.trace_id, summary.source, records)
    return traces


def wait_for_traces(db_path: str, trace_ids: List[str]) -> Dict[str, Trace]:
    """The stored traces once all of ``trace_ids`` are there (they are saved
    after their responses, by another thread)."""
    import velk.db

    deadline = time.monotonic() + TIMEOUT
    while True:
        try:
            traces = stored_traces(db_path)
        except velk.db.VelkDatabaseError:
            traces = {}  # made, not yet written
        if all(trace_id in traces for trace_id in trace_ids):
            return traces
        assert time.monotonic() < deadline, "the traces {} were not saved".format(
            [trace_id for trace_id in trace_ids if trace_id not in traces])
        time.sleep(0.05)
