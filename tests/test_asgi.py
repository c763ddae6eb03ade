"""The ASGI middleware under real servers (uvicorn and hypercorn, in child
processes on 127.0.0.1) serving a plain ASGI callable, a Starlette and a
FastAPI application (tests/asgi_support.py), and driven in-process through
the ASGI interface where a server would only hide what is checked.

Which backend records is the suite's: monitoring on 3.12 and later, the
profile hook before and when the suite runs with VELK_BACKEND=profile (the
servers inherit it); the in-process interleaving test names both.
"""

from __future__ import annotations

import asyncio
import contextlib
import os
import re
import socket
import sqlite3
import subprocess
import sys
import time
import uuid
from typing import Any, Callable, Dict, Iterator, List, Optional

import pytest

import velk.db
from velk.asgi import TRACE_ID_SCOPE_KEY, TRACE_ID_STATE_KEY, VelkASGIMiddleware, request_source

from asgi_support import (
    GRACEFUL,
    TIMEOUT,
    Server,
    Trace,
    body_words,
    fetch,
    fetch_all,
    http_request,
    running,
    stored_traces,
    wait_for_traces,
)
from native_support import BACKENDS

COMBINATIONS = [
    ("uvicorn", "plain"),
    ("uvicorn", "starlette"),
    ("uvicorn", "fastapi"),
    ("hypercorn", "plain"),
    ("hypercorn", "starlette"),
    ("hypercorn", "fastapi"),
]

# What the served requests carry, and one secret of the server's environment.
SECRETS = {
    "query": "Pa55word-q",
    "bearer": "bearer-tok-9",
    "cookie": "cookie-val-7",
    "form": "Form-pw-55",
    "environment": "env-api-token-3",
}


class Served:
    """A server of the module, and its database."""

    def __init__(self, server: Server, db_path: str, name: str) -> None:
        self.server = server
        self.db_path = db_path
        self.name = name

    @property
    def port(self) -> int:
        return self.server.port


@pytest.fixture(scope="module", params=COMBINATIONS, ids=["-".join(c) for c in COMBINATIONS])
def served(request: Any, tmp_path_factory: Any) -> Iterator[Served]:
    """One server per combination for the tests that only add requests;
    each test finds its own traces by their ids or sources."""
    server_name, flavor = request.param
    directory = str(tmp_path_factory.mktemp("{}-{}".format(server_name, flavor)))
    db_path = os.path.join(directory, "traces.sqlite3")
    env = dict(os.environ, MY_API_TOKEN=SECRETS["environment"])
    with running(server_name, flavor, db_path, directory, env=env) as server:
        yield Served(server, db_path, "{}-{}".format(server_name, flavor))


def served_backend() -> str:
    """The backend the servers record with: the suite's (they inherit
    VELK_BACKEND), monitoring where the interpreter has it otherwise."""
    chosen = os.environ.get("VELK_BACKEND", "").strip().lower()
    if chosen in ("profile", "monitoring"):
        return chosen
    return "monitoring" if sys.version_info >= (3, 12) else "profile"


def told_of_a_return_by_exception(exception: Dict[str, Any]) -> Optional[Dict[str, Any]]:
    """The "exception" of a return by exception, as the servers' backend can
    know it. The monitoring events name the exception, and so does the
    profile hook up to 3.11 (velk reads it as the frame's evaluation ends);
    the interpreter's profile hook is told nothing of it on 3.12 (the return
    looks like one of None) and on 3.13 only that the frame raised, not what.
    Which task's exception it was plays no part: each request has its own
    trace and the frame's own exception."""
    if served_backend() == "monitoring" or sys.version_info < (3, 12):
        return exception
    if sys.version_info < (3, 13):
        return None
    return {"type": None, "message": None}


def traces_named(db_path: str, source: str) -> List[Trace]:
    """The traces of ``source``, once there is one (saves follow responses)."""
    deadline = time.monotonic() + TIMEOUT
    while True:
        try:
            found = [trace for trace in stored_traces(db_path).values() if trace.source == source]
        except velk.db.VelkDatabaseError:
            found = []  # made, not yet written
        if found:
            return found
        assert time.monotonic() < deadline, "no trace of {}".format(source)
        time.sleep(0.05)


def local_values(trace: Trace, name: str) -> set:
    return {
        record["locals"][name]
        for record in trace.records
        if record["type"] == "frame" and isinstance(record.get("locals"), dict) and name in record["locals"]
    }


# --- many requests on one thread ----------------------------------------------

# What a request of a meeting group calls, in order (resumptions aside).
MEETING_CALLS = {
    "plain": ["app", "meet", "before_meeting", "after_meeting", "_respond"],
    "starlette": ["meeting", "meet", "before_meeting", "after_meeting"],
    "fastapi": ["meeting", "meet", "before_meeting", "after_meeting"],
}


def test_concurrent_requests_on_one_loop_each_hold_their_own_calls(served: Served) -> None:
    count = 200
    group = uuid.uuid4().hex[:8]
    # Every handler waits until all the others are inside it: their
    # coroutines take turns on the event loop's one thread.
    responses = fetch_all(served.port, [http_request("/meet/{}/{}?of={}".format(group, n, count)) for n in range(count)])

    trace_ids = []
    for number, response in enumerate(responses):
        assert response.status == 200, response
        value, trace_id = body_words(response)
        assert int(value) == number + number * 10
        trace_ids.append(trace_id)
    assert len(set(trace_ids)) == count
    traces = wait_for_traces(served.db_path, trace_ids)
    assert len([t for t in traces.values() if (t.source or "").startswith("GET /meet/{}/".format(group))]) == count
    for number, trace_id in enumerate(trace_ids):
        trace = traces[trace_id]
        assert trace.source == "GET /meet/{}/{}".format(group, number)
        assert [call["locals"] for call in trace.frames("before_meeting", "call")] == [{"number": number}]
        assert [call["locals"] for call in trace.frames("after_meeting", "call")] == [
            {"number": number, "seen": number * 10}
        ]
        assert [ret["arg"] for ret in trace.frames("after_meeting", "return")] == [number + number * 10]
        # Its handler ran (and was resumed) in this trace only, with its own
        # number, in its own task: no call of another task is in it.
        assert trace.frames("meet", "call") and local_values(trace, "number") == {number}
        assert not [record for record in trace.records if "task" in record]
        called = [r["co_name"] for r in trace.records if r["type"] == "frame" and r["event"] == "call"
                  and not r.get("resumed")]
        assert called == MEETING_CALLS[served.name.split("-")[1]]
        start, end = trace.of_interest("start_request"), trace.end
        assert [(s["subtype"], s["scope_type"], s["method"], s["path"]) for s in start] == [
            ("asgi", "http", "GET", "/meet/{}/{}".format(group, number))
        ]
        assert (end["subtype"], end["status"], end["disconnected"]) == ("asgi", 200, False)
        assert end["duration_ms"] >= 0 and start[0]["timestamp"] <= end["timestamp"]


# --- failures, disconnections, WebSockets ------------------------------------------


def test_a_request_that_raises_is_traced_with_its_exception_and_status_500(served: Served) -> None:
    response = fetch(served.port, "/fail")

    assert response.status == 500
    [trace] = traces_named(served.db_path, "GET /fail")
    assert [call["locals"] for call in trace.frames("failing_view", "call")] == [{"number": 7}]
    expected = {"type": "asgi_support.ViewError", "message": "the view failed for 7"}
    [raised] = trace.frames("failing_view", "return")
    assert raised.get("exception") == told_of_a_return_by_exception(expected)
    assert raised["arg"] is None
    # The end of the request always says it.
    assert (trace.end["status"], trace.end["exception"]) == (500, expected)
    # The exception reached the server unchanged: it logged it.
    assert "asgi_support.ViewError: the view failed for 7" in served.server.errors()


def test_work_handed_to_a_thread_in_a_copy_of_the_request_s_context(served: Served) -> None:
    response = fetch(served.port, "/threaded/5")

    assert response.status == 200
    text, number, in_a_worker, trace_id = body_words(response)
    assert (text, number, in_a_worker) == ("threaded", "5", "True")
    trace = wait_for_traces(served.db_path, [trace_id])[trace_id]
    calls = trace.frames("in_a_thread", "call")
    if served_backend() == "monitoring":
        # The monitoring events reach every thread: the worker runs in a copy
        # of the request's context (asyncio.to_thread, the frameworks'
        # thread pool), which belongs to the request's trace.
        assert [call["locals"] for call in calls] == [{"number": 5}]
        assert calls[0]["thread"] != "MainThread"
    else:
        # The profile hook is in the loop's thread alone.
        assert calls == []
    assert trace.end["status"] == 200


def test_a_client_that_goes_away_leaves_a_complete_trace_marked_disconnected(served: Served) -> None:
    client = socket.create_connection(("127.0.0.1", served.port), timeout=TIMEOUT)
    try:
        client.sendall(http_request("/hold"))
        trace_id = served.server.line("holding").split()[1]
    finally:
        client.close()

    trace = wait_for_traces(served.db_path, [trace_id])[trace_id]
    assert trace.source == "GET /hold"
    # What the handler did after the client left is in it, then its end.
    assert [call["locals"] for call in trace.frames("client_gone", "call")] == [{"number": 3}]
    assert trace.end["disconnected"] is True


def test_a_websocket_connection_is_one_trace(served: Served) -> None:
    from websockets.sync.client import connect

    with connect("ws://127.0.0.1:{}/chat".format(served.port), open_timeout=TIMEOUT) as websocket:
        trace_id = websocket.recv(timeout=TIMEOUT)
        websocket.send("hello there")
        assert websocket.recv(timeout=TIMEOUT) == "HELLO THERE"

    trace = wait_for_traces(served.db_path, [trace_id])[trace_id]
    assert [t.source for t in stored_traces(served.db_path).values()].count("WEBSOCKET /chat") == 1
    assert trace.source == "WEBSOCKET /chat"
    assert [call["locals"] for call in trace.frames("echo", "call")] == [{"text": "hello there"}]
    [start] = trace.of_interest("start_request")
    assert (start["scope_type"], start["path"]) == ("websocket", "/chat")
    assert "method" not in start
    assert (trace.end["status"], trace.end["close_code"], trace.end["disconnected"]) == (101, 1000, False)


# --- secrets ----------------------------------------------------------------------


def test_what_a_request_carries_reaches_neither_the_database_nor_show_nor_export(served: Served) -> None:
    response = fetch(
        served.port,
        "/login?password={}&page=1".format(SECRETS["query"]),
        method="POST",
        headers={
            "Authorization": "Bearer " + SECRETS["bearer"],
            "Cookie": "sid=" + SECRETS["cookie"],
            "Content-Type": "application/x-www-form-urlencoded",
        },
        body="note=hello&passwd={}".format(SECRETS["form"]).encode(),
    )
    assert response.status == 200, response
    trace_id = body_words(response)[1]
    trace = wait_for_traces(served.db_path, [trace_id])[trace_id]
    # The handler's copies were recorded, masked.
    [call] = trace.frames("login", "return")
    assert call["locals"]["user"] == "password=<redacted>&page=1"
    assert call["locals"]["chosen"] == "<redacted>"
    assert call["locals"]["header"] == "<redacted>"  # the whole header is a secret value

    outputs = {}
    for command in (["show"], ["export", "-o", "-"]):
        shown = subprocess.run([sys.executable, "-m", "velk", *command, "--db", served.db_path, trace_id],
                               capture_output=True, timeout=TIMEOUT)
        assert shown.returncode == 0, shown.stderr
        outputs[command[0]] = shown.stdout
    with open(served.db_path, "rb") as handle:
        outputs["database file"] = handle.read()
    outputs["documents"] = b"".join(velk.db.load_trace_documents(served.db_path, trace_id))
    assert b"note=hello" in outputs["export"]
    for where, data in outputs.items():
        for name, secret in SECRETS.items():
            assert secret.encode() not in data, "the {} secret is in the {}".format(name, where)


# --- lifespan, shutdown and the saves -------------------------------------------------


def lock_database(path: str) -> Any:
    connection = sqlite3.connect(path, timeout=0, isolation_level=None)
    connection.execute("BEGIN EXCLUSIVE")
    return connection


@pytest.mark.parametrize("server_name", ["uvicorn", "hypercorn"])
@pytest.mark.parametrize(
    "flavor, with_lifespan", [("plain", True), ("plain", False), ("fastapi", True)],
    ids=["lifespan", "no-lifespan", "fastapi-lifespan"],
)
def test_lifespan_passes_through_and_a_graceful_shutdown_saves_every_pending_trace(
    server_name: str, flavor: str, with_lifespan: bool, tmp_path: Any
) -> None:
    db_path = str(tmp_path / "traces.sqlite3")
    # Held locked until the server was told to stop: every save is still pending then.
    lock = lock_database(db_path)
    server = Server(server_name, flavor, db_path, str(tmp_path), with_lifespan=with_lifespan)
    try:
        responses = fetch_all(server.port, [http_request("/item/{}".format(n)) for n in range(10)])
        server.process.terminate()
    finally:
        lock.execute("ROLLBACK")
        lock.close()
    status = server.stop()

    assert status in GRACEFUL, server.errors()
    assert [body_words(response)[:2] for response in responses] == [["item", str(n)] for n in range(10)]
    trace_ids = {body_words(response)[2] for response in responses}
    traces = stored_traces(db_path)
    # One trace per request, none for the lifespan.
    assert set(traces) == trace_ids
    for trace in traces.values():
        assert not trace.frames("on_startup") and not trace.frames("on_shutdown")
        assert len(trace.frames("show_item", "call")) == 1


@pytest.mark.parametrize("part_size", [0, 256], ids=["whole", "in-parts"])
def test_the_save_runs_off_the_event_loop(part_size: int, tmp_path: Any) -> None:
    db_path = str(tmp_path / "traces.sqlite3")
    lock = lock_database(db_path)
    # A save on the loop, or a stop that waited there for the parts the
    # writer thread cannot write yet, would hold it for the whole busy
    # timeout, far longer than the client waits for the second response.
    options = {"sqlite_busy_timeout": 10 * TIMEOUT, "part_size": part_size}
    server = Server("uvicorn", "plain", db_path, str(tmp_path), options=options)
    try:
        first = fetch(server.port, "/item/1")
        # The first request's save waits for the lock; the loop serves on.
        second = fetch(server.port, "/item/2")
        assert [first.status, second.status] == [200, 200]
        assert not os.path.getsize(db_path)  # nothing could be written yet
    finally:
        lock.execute("ROLLBACK")
        lock.close()
        status = server.stop()
    assert status in GRACEFUL, server.errors()
    traces = stored_traces(db_path)
    assert set(traces) == {body_words(first)[2], body_words(second)[2]}
    for trace_id, trace in traces.items():
        documents = velk.db.load_trace_documents(db_path, trace_id)
        assert len(documents) > 1 if part_size else len(documents) == 1
        assert [call["locals"] for call in trace.frames("show_item", "call")] == [{"number": int(trace.source[-1])}]
        assert trace.end["status"] == 200


def test_keep_failed_and_slow_requests_only(tmp_path: Any) -> None:
    db_path = str(tmp_path / "traces.sqlite3")
    options = {"keep_requests": "failed", "slow_ms": 1000}
    with running("uvicorn", "starlette", db_path, str(tmp_path), options=options) as server:
        fast = fetch(server.port, "/item/1")
        failed = fetch(server.port, "/fail")
        slow = fetch(server.port, "/slow/1500")
        missing = fetch(server.port, "/nowhere")

    assert [r.status for r in (fast, failed, slow, missing)] == [200, 500, 200, 404]
    traces = stored_traces(db_path)
    assert sorted(trace.source for trace in traces.values()) == ["GET /fail", "GET /slow/1500"]
    assert body_words(slow)[1] in traces
    by_source = {trace.source: trace for trace in traces.values()}
    assert by_source["GET /slow/1500"].end["duration_ms"] >= 1500
    assert by_source["GET /fail"].end["status"] == 500


# --- in-process: the ASGI interface --------------------------------------------------


def handled(number: int) -> int:
    return number


def handled_after(number: int) -> int:
    return -number


class Exchange:
    """What one in-process request sent; its receive gives ``messages`` one by one."""

    def __init__(self, messages: Optional[List[Dict[str, Any]]] = None) -> None:
        self.messages = list(messages or [{"type": "http.request", "body": b"", "more_body": False}])
        self.sent: List[Dict[str, Any]] = []

    async def receive(self) -> Dict[str, Any]:
        if self.messages:
            return self.messages.pop(0)
        return {"type": "http.disconnect"}

    async def send(self, message: Dict[str, Any]) -> None:
        self.sent.append(message)


def http_scope(path: str = "/", method: str = "GET", query: bytes = b"", headers: Any = ()) -> Dict[str, Any]:
    return {"type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1", "method": method, "path": path,
            "raw_path": path.encode(), "root_path": "", "query_string": query, "headers": list(headers)}


async def answer(send: Callable[..., Any], text: str, status: int = 200) -> None:
    await send({"type": "http.response.start", "status": status, "headers": []})
    await send({"type": "http.response.body", "body": text.encode()})


def serve_one(middleware: VelkASGIMiddleware, scope: Dict[str, Any], exchange: "Exchange") -> None:
    """Serves one request in-process, then waits until its trace is written."""

    async def main() -> None:
        await middleware(scope, exchange.receive, exchange.send)
        await middleware.flush()

    asyncio.run(main())


def in_pieces(body: bytes, chunk: int) -> List[Dict[str, Any]]:
    """The http.request messages that bring ``body``, ``chunk`` bytes each."""
    return [{"type": "http.request", "body": body[i:i + chunk], "more_body": i + chunk < len(body)}
            for i in range(0, len(body), chunk)]


@pytest.mark.parametrize("backend", BACKENDS)
def test_interleaved_requests_in_process_hold_their_own_calls(backend: str, tmp_path: Any) -> None:
    count = 50
    db_path = str(tmp_path / "traces.sqlite3")

    async def main() -> List[Exchange]:
        everyone = asyncio.Event()
        arrived: List[int] = []

        async def app(scope: Dict[str, Any], receive: Any, send: Any) -> None:
            number = int(scope["path"].rsplit("/", 1)[1])
            handled(number)
            arrived.append(number)
            if len(arrived) == count:
                everyone.set()
            await everyone.wait()
            handled_after(number)
            await answer(send, scope[TRACE_ID_SCOPE_KEY])

        middleware = VelkASGIMiddleware(app, db_path=db_path, backend=backend)
        exchanges = [Exchange() for _ in range(count)]
        await asyncio.gather(*(middleware(http_scope("/n/{}".format(n)), e.receive, e.send)
                               for n, e in enumerate(exchanges)))
        await middleware.flush()
        return exchanges

    exchanges = asyncio.run(main())
    traces = stored_traces(db_path)
    assert len(traces) == count
    for number, exchange in enumerate(exchanges):
        trace = traces[exchange.sent[1]["body"].decode()]
        assert trace.source == "GET /n/{}".format(number)
        assert [c["locals"] for c in trace.frames("handled", "call")] == [{"number": number}]
        assert [c["locals"] for c in trace.frames("handled_after", "call")] == [{"number": number}]
        assert local_values(trace, "number") == {number}


@pytest.mark.parametrize(
    "scope, expected",
    [
        ({"type": "http", "method": "GET", "path": "/orders/7", "query_string": b"token=s3cret"}, "GET /orders/7"),
        ({"type": "http", "method": "POST", "path": "/cart", "root_path": "/shop"}, "POST /shop/cart"),
        # A server that already put the root path into the path.
        ({"type": "http", "method": "GET", "path": "/shop/cart", "root_path": "/shop"}, "GET /shop/cart"),
        ({"type": "http", "method": "GET", "path": ""}, "GET /"),
        ({"type": "websocket", "path": "/chat", "query_string": b"auth=x"}, "WEBSOCKET /chat"),
        ({"type": "http", "method": "GET", "path": "/caf\u00e9"}, "GET /caf\u00e9"),
        ({"type": "http", "method": "GET", "path": "/a\nb\x1b[31m"}, "GET /a\\nb\\x1b[31m"),
        ({"type": "http", "path": "/no-method"}, "/no-method"),
    ],
)
def test_request_source(scope: Dict[str, Any], expected: str) -> None:
    assert request_source(scope) == expected


def plain_app(scope: Any, receive: Any, send: Any) -> Any:
    return answer(send, "ok")


@pytest.mark.parametrize(
    "options, error",
    [
        ({"include_frames": "tests/"}, TypeError),
        ({"sqlite_busy_timeout": -1}, ValueError),
        ({"source": "mine"}, TypeError),
        ({"threading": True}, TypeError),
        ({"keep_requests": "some"}, ValueError),
        ({"keep_requests": "failed", "slow_ms": -1}, ValueError),
        ({"keep_requests": "failed", "slow_ms": "500"}, TypeError),
        ({"slow_ms": 500}, ValueError),  # slow requests among which others?
        ({"keep_requests": "failed", "part_size": 1024}, ValueError),
        ({"keep": "failed"}, ValueError),
        ({"backend": "nothing"}, ValueError),
    ],
)
def test_wrong_options_fail_when_the_middleware_is_made(options: Dict[str, Any], error: type) -> None:
    with pytest.raises(error):
        VelkASGIMiddleware(plain_app, **options)


def test_not_an_application_is_refused() -> None:
    with pytest.raises(TypeError):
        VelkASGIMiddleware(None)  # type: ignore[arg-type]


def test_the_application_gets_a_copy_of_the_scope_with_the_trace_id(tmp_path: Any) -> None:
    seen: List[Dict[str, Any]] = []

    async def app(scope: Dict[str, Any], receive: Any, send: Any) -> None:
        seen.append(scope)
        await answer(send, "ok")

    scope = http_scope("/state")
    scope["state"] = {"pool": "the lifespan's"}
    original = dict(scope, state=dict(scope["state"]))
    middleware = VelkASGIMiddleware(app, db_path=str(tmp_path / "traces.sqlite3"))

    serve_one(middleware, scope, Exchange())
    [given] = seen
    trace_id = given[TRACE_ID_SCOPE_KEY]
    assert given["state"] == {"pool": "the lifespan's", TRACE_ID_STATE_KEY: trace_id}
    assert scope == original  # the server's scope is left as it was
    assert list(stored_traces(str(tmp_path / "traces.sqlite3"))) == [trace_id]


def test_an_exception_goes_on_unchanged_and_the_lifespan_is_not_traced(tmp_path: Any) -> None:
    raised: List[BaseException] = []

    async def app(scope: Dict[str, Any], receive: Any, send: Any) -> None:
        if scope["type"] == "lifespan":
            message = await receive()
            await send({"type": message["type"] + ".complete"})
            return
        error = LookupError("not here")
        raised.append(error)
        raise error

    db_path = str(tmp_path / "traces.sqlite3")
    middleware = VelkASGIMiddleware(app, db_path=db_path)
    lifespan = Exchange([{"type": "lifespan.startup"}])
    request = Exchange()

    async def main() -> Optional[BaseException]:
        await middleware({"type": "lifespan", "asgi": {"version": "3.0"}}, lifespan.receive, lifespan.send)
        try:
            await middleware(http_scope("/raises"), request.receive, request.send)
        except LookupError as error:
            caught = error
        else:
            return None
        await middleware.flush()
        return caught

    caught = asyncio.run(main())
    assert caught is raised[0]
    assert lifespan.sent == [{"type": "lifespan.startup.complete"}]
    [trace] = stored_traces(db_path).values()
    assert trace.source == "GET /raises"
    assert (trace.end["status"], trace.end["exception"]) == (500, {"type": "LookupError", "message": "not here"})


def test_a_trace_that_cannot_start_serves_the_request_untraced(
    tmp_path: Any, monkeypatch: Any, velk_log: Callable[[], List[Any]]
) -> None:
    from velk.profiler import Profiler

    def refuse(self: Any) -> None:
        raise RuntimeError("velk cannot record here")

    monkeypatch.setattr(Profiler, "start", refuse)
    db_path = str(tmp_path / "traces.sqlite3")
    middleware = VelkASGIMiddleware(lambda scope, receive, send: answer(send, "served"), db_path=db_path)
    exchange = Exchange()
    asyncio.run(middleware(http_scope("/untraced"), exchange.receive, exchange.send))

    assert exchange.sent[1]["body"] == b"served"
    assert not os.path.exists(db_path)
    [warning] = velk_log()
    assert "GET /untraced is served without a trace" in warning.getMessage()


def test_a_trace_that_cannot_be_saved_is_said_and_the_next_save_waits_and_warns(
    tmp_path: Any, monkeypatch: Any, velk_log: Callable[[], List[Any]]
) -> None:
    import tempfile

    (tmp_path / "blocker").write_text("not a directory")
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "blocker" / "temp"))
    db_path = str(tmp_path / "blocker" / "traces.sqlite3")
    trace_ids: List[str] = []

    async def app(scope: Dict[str, Any], receive: Any, send: Any) -> None:
        trace_ids.append(scope[TRACE_ID_SCOPE_KEY])
        await answer(send, "fine")

    middleware = VelkASGIMiddleware(app, db_path=db_path, sqlite_busy_timeout=0)
    exchanges = [Exchange(), Exchange()]

    async def main() -> None:
        for number, exchange in enumerate(exchanges):
            await middleware(http_scope("/lost/{}".format(number)), exchange.receive, exchange.send)
            await middleware.flush()

    asyncio.run(main())
    assert [exchange.sent[1]["body"] for exchange in exchanges] == [b"fine", b"fine"]
    # The first was queued to the writer thread, which tells of it as of a
    # part the hook saved (a line on stderr, and lost_traces()); the
    # database's saves then wait for their outcome, and the middleware warns
    # of the second.
    [lost] = [lost for lost in velk.db.lost_traces() if lost.database == db_path]
    assert lost.trace_id == trace_ids[0] and "is not a directory" in lost.reason
    [warning] = velk_log()
    assert "GET /lost/1" in warning.getMessage() and "could not be saved" in warning.getMessage()
    assert trace_ids[1] in warning.getMessage()
    assert isinstance(warning.exc_info[1], velk.db.DatabaseUnwritable)


def copy_of(data: bytes) -> bytes:
    return data


@pytest.mark.parametrize("chunk", [1, 7, 1000])
def test_a_form_body_received_in_pieces_is_masked_before_the_application_has_it(chunk: int, tmp_path: Any) -> None:
    body = b"note=hello&passwd=piece-pw-1&token=piece-tok-2"
    messages = in_pieces(body, chunk)

    async def app(scope: Dict[str, Any], receive: Any, send: Any) -> None:
        received = b""
        while True:
            message = await receive()
            received = copy_of(received + message["body"])
            if not message["more_body"]:
                break
        await answer(send, "ok")

    db_path = str(tmp_path / "traces.sqlite3")
    middleware = VelkASGIMiddleware(app, db_path=db_path)
    headers = [(b"content-type", b"application/x-www-form-urlencoded"),
               (b"content-length", str(len(body)).encode())]
    serve_one(middleware, http_scope("/form", "POST", headers=headers), Exchange(messages))
    [trace] = stored_traces(db_path).values()
    copies = [ret["arg"] for ret in trace.frames("copy_of", "return")]
    assert copies[-1] == b"note=hello&passwd=<redacted>&token=<redacted>"
    # A field counts as read once what ends it has come: from the message
    # that brings its end on, the application's copies are masked.
    for copy in copies:
        assert b"piece-pw-1&" not in copy and not copy.endswith(b"piece-tok-2")


def copied_secret(value: str, where: Dict[str, Any]) -> str:
    return value


@pytest.mark.parametrize("chunk, with_length", [(5, True), (5, False), (1000, True)],
                         ids=["pieces", "pieces-unknown-length", "whole"])
def test_a_json_body_s_secrets_are_masked_wherever_the_application_copies_them(
    chunk: int, with_length: bool, tmp_path: Any
) -> None:
    import json

    body = json.dumps({"user": "ann", "auth": {"password": "json-pw-77"}, "note": "hello"}).encode()
    messages = in_pieces(body, chunk)

    async def app(scope: Dict[str, Any], receive: Any, send: Any) -> None:
        received = b""
        while True:
            message = await receive()
            received += message["body"]
            if not message["more_body"]:
                break
        document = json.loads(received)
        # Under a name that says nothing of what it holds.
        copied_secret(document["auth"]["password"], document)
        await answer(send, "ok")

    db_path = str(tmp_path / "traces.sqlite3")
    middleware = VelkASGIMiddleware(app, db_path=db_path)
    headers = [(b"content-type", b"application/json; charset=utf-8")]
    if with_length:
        headers.append((b"content-length", str(len(body)).encode()))
    serve_one(middleware, http_scope("/json", "POST", headers=headers), Exchange(messages))
    [trace] = stored_traces(db_path).values()
    [call] = trace.frames("copied_secret", "call")
    assert call["locals"]["value"] == "<redacted>"
    assert call["locals"]["where"]["user"] == "ann"
    # Only the server's double (recorded: it is a test's code, where a real
    # server's is an installed package's) had the body before the middleware.
    seen = [record for record in trace.records if "json-pw-77" in repr(record)]
    assert {record.get("qualname") for record in seen} <= {"test_asgi.Exchange.receive"}


def test_past_the_limit_of_waiting_saves_traces_are_dropped_with_a_warning(
    tmp_path: Any, monkeypatch: Any, velk_log: Callable[[], List[Any]]
) -> None:
    import velk.asgi

    monkeypatch.setattr(velk.asgi, "PENDING_SAVES_LIMIT", 3)
    # velk's writer takes one more save while it writes one: the middleware's
    # drain then waits with the next, and the traces after it wait in the
    # middleware, up to its limit.
    monkeypatch.setattr(velk.db, "QUEUE_BYTES", 1)
    requests = 12
    db_path = str(tmp_path / "traces.sqlite3")

    async def app(scope: Dict[str, Any], receive: Any, send: Any) -> None:
        if scope["type"] == "lifespan":
            while True:
                message = await receive()
                await send({"type": message["type"] + ".complete"})
                if message["type"] == "lifespan.shutdown":
                    return
        await answer(send, "ok")

    middleware = VelkASGIMiddleware(app, db_path=db_path, sqlite_busy_timeout=10 * TIMEOUT)
    lock = lock_database(db_path)

    async def main() -> int:
        lifespan = asyncio.Queue()  # type: asyncio.Queue[Dict[str, Any]]
        started = asyncio.Event()

        async def lifespan_send(message: Dict[str, Any]) -> None:
            started.set()

        task = asyncio.ensure_future(middleware({"type": "lifespan"}, lifespan.get, lifespan_send))
        await lifespan.put({"type": "lifespan.startup"})
        await started.wait()
        # The saves wait for the lock: the requests end faster than their traces are saved.
        for number in range(requests):
            exchange = Exchange()
            await middleware(http_scope("/r/{}".format(number)), exchange.receive, exchange.send)
            assert exchange.sent[1]["body"] == b"ok"
        lock.execute("ROLLBACK")
        lock.close()
        await middleware.flush()
        stored = len(stored_traces(db_path))
        exchange = Exchange()
        await middleware(http_scope("/after"), exchange.receive, exchange.send)
        await lifespan.put({"type": "lifespan.shutdown"})
        await task
        return stored

    stored = asyncio.run(main())
    # At most: the one the writer writes, the one it holds, the one the drain
    # hands it, those the drain took with that one (the limit's worth at
    # most) and the limit's worth waiting in the middleware. Which of them
    # the drain took together depends on when its thread ran.
    dropped = requests - stored
    assert dropped >= requests - (1 + 1 + 1 + 2 + 3)
    # Each time the limit is reached a warning, and once there is room again
    # one that counts those dropped meanwhile.
    messages = [record.getMessage() for record in velk_log()]
    assert messages and len(messages) % 2 == 0
    for reached, counted in zip(messages[::2], messages[1::2]):
        assert "more than 3 traces wait to be saved" in reached
        assert re.fullmatch(r"velk: \d+ traces were dropped while too many waited to be saved", counted)
    assert sum(int(counted.split()[1]) for counted in messages[1::2]) == dropped
    assert len(stored_traces(db_path)) == stored + 1


class Gone(Exchange):
    """A server whose client left: its send fails from the ``fail_at``th message on."""

    def __init__(self, fail_at: int) -> None:
        super().__init__()
        self.fail_at = fail_at

    async def send(self, message: Dict[str, Any]) -> None:
        if len(self.sent) >= self.fail_at:
            raise ConnectionResetError("the client is gone")
        await super().send(message)


@pytest.mark.parametrize(
    "exchange, disconnected, raises",
    [
        # The client left while the application waited for it.
        (Exchange([{"type": "http.disconnect"}]), True, None),
        # The response could not be sent whole.
        (Gone(fail_at=1), True, ConnectionResetError),
        # What servers answer to a receive after the response: no disconnection.
        (Exchange([{"type": "http.request", "body": b"", "more_body": False}]), False, None),
    ],
    ids=["disconnect-received", "send-failed", "disconnect-after-the-response"],
)
def test_a_client_that_left_is_marked_as_disconnected(
    exchange: Exchange, disconnected: bool, raises: Optional[type], tmp_path: Any
) -> None:
    async def app(scope: Dict[str, Any], receive: Any, send: Any) -> None:
        first = await receive()
        if first["type"] == "http.request":
            await answer(send, "answered")
        handled(len(first["type"]))
        await receive()  # the disconnection, at the end of every exchange

    db_path = str(tmp_path / "traces.sqlite3")
    middleware = VelkASGIMiddleware(app, db_path=db_path)

    async def main() -> Optional[BaseException]:
        try:
            await middleware(http_scope("/leaving"), exchange.receive, exchange.send)
        except Exception as error:
            return error
        finally:
            await middleware.flush()
        return None

    error = asyncio.run(main())
    assert type(error) is raises if raises else error is None
    [trace] = stored_traces(db_path).values()
    assert trace.end["disconnected"] is disconnected
