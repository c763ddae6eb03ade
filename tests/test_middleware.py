"""The WSGI middleware against real servers, a real HTTP client and SQLite.

The applications are served by the standard library's wsgiref server on
127.0.0.1 in a thread of the test (a threading variant for concurrent
requests); every server is shut down, and its request threads joined, before
a test reads the database, so each trace has been saved by then.
"""

from __future__ import annotations

import contextlib
import http.client
import os
import socketserver
import sqlite3
import sys
import threading
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Tuple
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server

import msgpack
import pytest

from velk import db as velk_db
from velk import serialize
from velk.middleware import TRACE_ID_ENVIRON_KEY, VelkMiddleware, request_source

from native_support import BACKENDS

TIMEOUT = 10  # seconds, for every network wait and thread join


# --- serving and fetching ---------------------------------------------------


class QuietHandler(WSGIRequestHandler):
    def log_message(self, format: str, *args: Any) -> None:
        pass


class ThreadingWSGIServer(socketserver.ThreadingMixIn, WSGIServer):
    daemon_threads = False
    block_on_close = True  # server_close() joins the request threads


@contextlib.contextmanager
def serve(app: Callable[..., Any], threaded: bool = False) -> Iterator[int]:
    """Serves ``app`` on 127.0.0.1 and yields the port; on exit the server is
    stopped and every request it took is finished."""
    server_class = ThreadingWSGIServer if threaded else WSGIServer
    server = make_server("127.0.0.1", 0, app, server_class=server_class, handler_class=QuietHandler)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05})
    thread.start()
    try:
        yield server.server_address[1]
    finally:
        server.shutdown()
        server.server_close()
        thread.join(TIMEOUT)
        assert not thread.is_alive(), "the test server did not stop"


class Response(NamedTuple):
    status: int
    headers: List[Tuple[str, str]]
    body: bytes


def fetch(port: int, path: str, method: str = "GET", headers: Optional[Dict[str, str]] = None) -> Response:
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=TIMEOUT)
    try:
        connection.request(method, path, headers=headers or {})
        response = connection.getresponse()
        return Response(response.status, response.getheaders(), response.read())
    finally:
        connection.close()


def run_in_thread(function: Callable[[], Any]) -> Any:
    """Runs ``function`` in a new thread (as a server would) and returns its
    result, or raises its exception here."""
    outcome: Dict[str, Any] = {}

    def target() -> None:
        try:
            outcome["result"] = function()
        except BaseException as error:  # handed to the test thread
            outcome["error"] = error

    thread = threading.Thread(target=target)
    thread.start()
    thread.join(TIMEOUT)
    assert not thread.is_alive(), "the request thread did not finish"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


def start_response_recorder() -> Tuple[List[Any], Callable[..., Callable[[bytes], None]]]:
    calls: List[Any] = []

    def start_response(status: str, headers: List[Tuple[str, str]], exc_info: Any = None) -> Callable[[bytes], None]:
        calls.append((status, headers))
        return lambda data: None

    return calls, start_response


def wsgi_environ(path: str = "/", method: str = "GET", query: str = "") -> Dict[str, Any]:
    return {
        "REQUEST_METHOD": method,
        "SCRIPT_NAME": "",
        "PATH_INFO": path,
        "QUERY_STRING": query,
        "SERVER_NAME": "127.0.0.1",
        "SERVER_PORT": "80",
        "SERVER_PROTOCOL": "HTTP/1.1",
        "wsgi.url_scheme": "http",
        "wsgi.errors": sys.stderr,
    }


# --- reading stored traces --------------------------------------------------


class Trace(NamedTuple):
    trace_id: str
    source: Optional[str]
    documents: List[Dict[str, Any]]

    @property
    def records(self) -> List[Dict[str, Any]]:
        records: List[Dict[str, Any]] = []
        for document in self.documents:
            records.extend(document["frames_of_interest"])
            for thread_records in document["frames"].values():
                records.extend(thread_records)
        return records

    def frames(self, co_name: str, event: str) -> List[Dict[str, Any]]:
        return [
            record
            for record in self.records
            if record["type"] == "frame" and record["co_name"] == co_name and record["event"] == event
        ]

    def of_interest(self, kind: str) -> List[Dict[str, Any]]:
        return [record for record in self.records if record["type"] == kind]


def stored_traces(db_path: str) -> Dict[str, Trace]:
    return {
        summary.trace_id: Trace(summary.trace_id, summary.source, velk_db.load_trace(db_path, summary.trace_id))
        for summary in velk_db.list_traces(db_path)
    }


def assert_request_boundaries(trace: Trace, path: str) -> None:
    """One start_request and one end_request of the same frame, the start
    first of all records of the trace."""
    starts, ends = trace.of_interest("start_request"), trace.of_interest("end_request")
    assert len(starts) == 1 and len(ends) == 1, [r["type"] for r in trace.records]
    assert starts[0]["frame_id"] == ends[0]["frame_id"]
    assert starts[0]["subtype"] == ends[0]["subtype"] == "wsgi"
    assert starts[0]["path"] == path
    assert trace.records[0] is starts[0]


@pytest.fixture
def db_path(tmp_path: Any) -> str:
    return str(tmp_path / "traces.sqlite3")


# --- the applications -------------------------------------------------------


def show_item(item: int) -> bytes:
    return "item {}".format(item).encode()


def item_app(environ: Dict[str, Any], start_response: Callable[..., Any]) -> List[bytes]:
    """/item/<n>: the body is "item <n> <trace id>"."""
    item = int(environ["PATH_INFO"].rsplit("/", 1)[-1])
    body = show_item(item) + b" " + environ.get(TRACE_ID_ENVIRON_KEY, "-").encode()
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [body]


def make_chunk(index: int) -> bytes:
    return "chunk {};".format(index).encode()


def release_stream(produced: List[int]) -> None:
    produced.append(-1)


def streaming_app_for(produced: List[int], count: int = 3) -> Callable[..., Iterator[bytes]]:
    """A generator application: chunk i is made only when the server asks for
    it; its clean-up runs when the body is closed."""

    def streaming_app(environ: Dict[str, Any], start_response: Callable[..., Any]) -> Iterator[bytes]:
        start_response("200 OK", [("Content-Type", "text/plain")])
        try:
            for index in range(count):
                produced.append(index)
                yield make_chunk(index)
        finally:
            release_stream(produced)

    return streaming_app


class ViewError(Exception):
    pass


def failing_view(raised: List[BaseException]) -> None:
    error = ViewError("the view failed")
    raised.append(error)
    raise error


# --- one trace per request --------------------------------------------------


def test_each_request_is_stored_as_its_own_trace(db_path: str) -> None:
    items = [3, 1, 4, 1, 5]
    with serve(VelkMiddleware(item_app, db_path=db_path)) as port:
        responses = [fetch(port, "/item/{}".format(item)) for item in items]

    traces = stored_traces(db_path)
    assert len(traces) == len(items)
    for item, response in zip(items, responses):
        assert response.status == 200
        text, trace_id = response.body.decode().rsplit(" ", 1)
        assert text == "item {}".format(item)
        trace = traces[trace_id]
        assert trace.source == "GET /item/{}".format(item)
        assert [document["meta"]["source"] for document in trace.documents] == [trace.source]
        calls, returns = trace.frames("show_item", "call"), trace.frames("show_item", "return")
        assert [call["locals"] for call in calls] == [{"item": item}]
        assert [ret["arg"] for ret in returns] == [show_item(item)]
        assert calls[0]["frame_id"] == returns[0]["frame_id"]
        # The application itself is recorded, called once, by this request.
        assert len(trace.frames("item_app", "call")) == 1
        assert_request_boundaries(trace, "/item/{}".format(item))


def test_concurrent_requests_only_hold_their_own_calls(db_path: str) -> None:
    count = 4
    # Every request waits inside the application until all are there, so the
    # requests are recorded at the same time, each in its own server thread.
    barrier = threading.Barrier(count, timeout=TIMEOUT)

    def meeting_app(environ: Dict[str, Any], start_response: Callable[..., Any]) -> List[bytes]:
        barrier.wait()
        return item_app(environ, start_response)

    responses: Dict[int, Response] = {}

    def client(item: int) -> None:
        responses[item] = fetch(port, "/item/{}".format(item))

    with serve(VelkMiddleware(meeting_app, db_path=db_path), threaded=True) as port:
        clients = [threading.Thread(target=client, args=(item,)) for item in range(count)]
        for thread in clients:
            thread.start()
        for thread in clients:
            thread.join(TIMEOUT)

    assert sorted(responses) == list(range(count))
    traces = stored_traces(db_path)
    assert len(traces) == count
    for item, response in responses.items():
        assert response.status == 200, response.body
        trace = traces[response.body.decode().rsplit(" ", 1)[1]]
        assert trace.source == "GET /item/{}".format(item)
        recorded_items = [r["locals"]["item"] for r in trace.records if r["type"] == "frame" and "item" in r["locals"]]
        assert recorded_items and set(recorded_items) == {item}
        assert len(trace.frames("meeting_app", "call")) == 1
        assert len({record["thread_native_id"] for record in trace.records}) == 1
        assert_request_boundaries(trace, "/item/{}".format(item))


# --- streaming and closing --------------------------------------------------


def test_streaming_response_is_recorded_until_the_body_is_closed(db_path: str) -> None:
    produced: List[int] = []
    with serve(VelkMiddleware(streaming_app_for(produced), db_path=db_path)) as port:
        response = fetch(port, "/stream")

    assert response.status == 200
    assert response.body == b"chunk 0;chunk 1;chunk 2;"
    assert produced == [0, 1, 2, -1]
    (trace,) = stored_traces(db_path).values()
    assert trace.source == "GET /stream"
    assert [call["locals"] for call in trace.frames("make_chunk", "call")] == [{"index": i} for i in range(3)]
    assert [ret["arg"] for ret in trace.frames("make_chunk", "return")] == [make_chunk(i) for i in range(3)]
    # The generator's clean-up runs in close(), which still belongs to the trace.
    assert len(trace.frames("release_stream", "call")) == 1
    assert_request_boundaries(trace, "/stream")


def test_body_is_passed_on_chunk_by_chunk_not_buffered(db_path: str) -> None:
    produced: List[int] = []
    middleware = VelkMiddleware(streaming_app_for(produced), db_path=db_path)

    def request() -> List[Any]:
        _, start_response = start_response_recorder()
        body = middleware(wsgi_environ("/stream"), start_response)
        seen = [list(produced)]
        iterator = iter(body)
        for _ in range(2):
            next(iterator)
            seen.append(list(produced))
        body.close()  # the client went away after two chunks
        seen.append(list(produced))
        return seen

    assert run_in_thread(request) == [[], [0], [0, 1], [0, 1, -1]]
    (trace,) = stored_traces(db_path).values()
    assert [call["locals"] for call in trace.frames("make_chunk", "call")] == [{"index": 0}, {"index": 1}]
    assert len(trace.frames("release_stream", "call")) == 1


class ClosingBody:
    """A response iterable that is not a generator but has close()."""

    def __init__(self, chunks: List[bytes]) -> None:
        self.chunks = chunks
        self.closed = 0

    def __iter__(self) -> Iterator[bytes]:
        return iter(self.chunks)

    def close(self) -> None:
        self.closed += 1


def test_close_of_the_application_body_is_called_once_and_recorded(db_path: str) -> None:
    bodies: List[ClosingBody] = []

    def app(environ: Dict[str, Any], start_response: Callable[..., Any]) -> ClosingBody:
        start_response("200 OK", [("Content-Type", "text/plain")])
        bodies.append(ClosingBody([b"a", b"b"]))
        return bodies[-1]

    with serve(VelkMiddleware(app, db_path=db_path)) as port:
        response = fetch(port, "/closing")

    assert response.body == b"ab"
    assert [body.closed for body in bodies] == [1]
    (trace,) = stored_traces(db_path).values()
    assert len(trace.frames("close", "call")) == 1


# --- the response is the application's own -----------------------------------


def single_chunk_app(environ: Dict[str, Any], start_response: Callable[..., Any]) -> List[bytes]:
    # No Content-Length: wsgiref adds one for a body of exactly one chunk.
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"one chunk"]


def many_chunks_app(environ: Dict[str, Any], start_response: Callable[..., Any]) -> List[bytes]:
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"first ", b"second ", b"third"]


def generator_app(environ: Dict[str, Any], start_response: Callable[..., Any]) -> Iterator[bytes]:
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", "6")])
    yield b"gen"
    yield b"era"


def created_app(environ: Dict[str, Any], start_response: Callable[..., Any]) -> List[bytes]:
    start_response(
        "201 Created",
        [("Content-Type", "application/json"), ("Location", "/things/9"), ("X-Request-Kind", "create")],
    )
    return [b'{"id": 9}']


def no_content_app(environ: Dict[str, Any], start_response: Callable[..., Any]) -> List[bytes]:
    start_response("204 No Content", [])
    return []


def write_callable_app(environ: Dict[str, Any], start_response: Callable[..., Any]) -> List[bytes]:
    write = start_response("200 OK", [("Content-Type", "text/plain")])
    write(b"written early, ")
    return [b"returned late"]


@pytest.mark.parametrize(
    "app",
    [single_chunk_app, many_chunks_app, generator_app, created_app, no_content_app, write_callable_app],
)
def test_response_is_the_same_as_without_the_middleware(app: Callable[..., Any], db_path: str) -> None:
    def without_date(response: Response) -> Response:
        return response._replace(headers=[(k, v) for k, v in response.headers if k.lower() != "date"])

    with serve(app) as port:
        plain = without_date(fetch(port, "/same"))
    with serve(VelkMiddleware(app, db_path=db_path)) as port:
        traced = without_date(fetch(port, "/same"))

    assert traced == plain
    (trace,) = stored_traces(db_path).values()
    assert trace.source == "GET /same"
    # (A generator application raises a "call" at each resumption.)
    assert trace.frames(app.__name__, "call")


# --- failures of the application ----------------------------------------------


def test_application_error_propagates_and_the_trace_is_saved(db_path: str) -> None:
    raised: List[BaseException] = []
    caught: List[BaseException] = []

    def app(environ: Dict[str, Any], start_response: Callable[..., Any]) -> List[bytes]:
        failing_view(raised)
        return [b"never"]

    middleware = VelkMiddleware(app, db_path=db_path)

    def outer(environ: Dict[str, Any], start_response: Callable[..., Any]) -> Any:
        try:
            return middleware(environ, start_response)
        except BaseException as error:
            caught.append(error)
            raise

    with serve(outer) as port:
        response = fetch(port, "/broken")

    assert response.status == 500  # wsgiref's own error page
    assert len(raised) == 1 and caught == raised  # the very same exception
    (trace,) = stored_traces(db_path).values()
    assert trace.source == "GET /broken"
    assert len(trace.frames("failing_view", "call")) == 1
    # A return by exception carries no value.
    assert [ret["arg"] for ret in trace.frames("failing_view", "return")] == [None]
    assert_request_boundaries(trace, "/broken")


def stream_that_fails(environ: Dict[str, Any], start_response: Callable[..., Any]) -> Iterator[bytes]:
    start_response("200 OK", [("Content-Type", "text/plain")])
    yield make_chunk(0)
    failing_view(environ["test.raised"])


def call_that_fails(environ: Dict[str, Any], start_response: Callable[..., Any]) -> List[bytes]:
    failing_view(environ["test.raised"])
    return []


@pytest.mark.parametrize("app", [call_that_fails, stream_that_fails])
def test_failed_request_removes_the_hook_and_saves(app: Callable[..., Any], db_path: str) -> None:
    middleware = VelkMiddleware(app, db_path=db_path)
    raised: List[BaseException] = []

    def request() -> Tuple[BaseException, Any]:
        environ = wsgi_environ("/fails")
        environ["test.raised"] = raised
        _, start_response = start_response_recorder()
        body = None
        try:
            body = middleware(environ, start_response)
            for _ in body:
                pass
        except ViewError as error:
            caught = error
        else:
            raise AssertionError("the application's error was swallowed")
        finally:
            if body is not None:
                body.close()  # what a server does after an error in the body
        return caught, sys.getprofile()

    caught, profile_after = run_in_thread(request)
    assert raised == [caught]
    assert profile_after is None
    (trace,) = stored_traces(db_path).values()
    assert len(trace.frames("failing_view", "call")) == 1
    assert_request_boundaries(trace, "/fails")


# --- failures of the save -------------------------------------------------------


def lock_database(path: str) -> Any:
    connection = sqlite3.connect(path, timeout=0, isolation_level=None)
    connection.execute("BEGIN EXCLUSIVE")
    return connection


def foreign_database(path: str) -> Any:
    with contextlib.closing(sqlite3.connect(path)) as connection:
        connection.execute("CREATE TABLE accounts (name TEXT)")
        connection.commit()
    return None


def file_in_place_of_directory(path: str) -> Any:
    with open(path, "w") as handle:
        handle.write("not a directory")
    return None


@pytest.fixture
def temp_dir(tmp_path: Any, monkeypatch: Any) -> Any:
    """The temporary directory, where unsaved records go when the database's directory cannot take them."""
    import tempfile

    directory = tmp_path / "temp"
    directory.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(directory))
    return directory


def unsaved_file(trace_id: str) -> str:
    [entry] = [entry for entry in velk_db.unsaved_traces() if entry.trace_id == trace_id]
    return entry.file


@pytest.mark.parametrize(
    "break_database, relative_path, reason",
    [
        (lock_database, "traces.sqlite3", "locked"),
        (foreign_database, "traces.sqlite3", "not a velk database"),
        (file_in_place_of_directory, "blocker/traces.sqlite3", "not a directory"),
    ],
    ids=["locked", "not-a-velk-database", "unwritable-path"],
)
def test_failed_save_keeps_the_records_in_a_file_and_the_response_is_untouched(
    break_database: Callable[[str], Any],
    relative_path: str,
    reason: str,
    tmp_path: Any,
    temp_dir: Any,
    velk_log: Callable[[], List[Any]],
    capsys: Any,
) -> None:
    path = str(tmp_path / relative_path)
    broken = break_database(str(tmp_path / relative_path.split("/")[0]))
    try:
        with serve(VelkMiddleware(item_app, db_path=path, sqlite_busy_timeout=0)) as port:
            response = fetch(port, "/item/7")
    finally:
        if broken is not None:
            broken.execute("ROLLBACK")
            broken.close()

    assert response.status == 200
    text, trace_id = response.body.decode().rsplit(" ", 1)
    assert text == "item 7"
    # The records were not lost, so nothing is logged as a failure.
    assert velk_log() == []
    [line] = capsys.readouterr().err.splitlines()
    assert trace_id in line and reason in line and unsaved_file(trace_id) in line
    later = str(tmp_path / "later.sqlite3")
    velk_db.import_unsaved(unsaved_file(trace_id), later)
    assert stored_traces(later)[trace_id].source == "GET /item/7"


def test_save_that_finds_no_place_at_all_is_logged(
    tmp_path: Any, velk_log: Callable[[], List[Any]], monkeypatch: Any
) -> None:
    import tempfile

    file_in_place_of_directory(str(tmp_path / "blocker"))
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path / "blocker" / "temp"))
    path = str(tmp_path / "blocker" / "traces.sqlite3")
    with serve(VelkMiddleware(item_app, db_path=path, sqlite_busy_timeout=0)) as port:
        response = fetch(port, "/item/7")

    assert response.status == 200
    trace_id = response.body.decode().rsplit(" ", 1)[1]
    warnings = velk_log()
    assert len(warnings) == 1
    message = warnings[0].getMessage()
    assert trace_id in message and "GET /item/7" in message
    assert warnings[0].exc_info is not None and isinstance(warnings[0].exc_info[1], velk_db.DatabaseUnwritable)


def test_requests_after_a_locked_database_are_saved_again(db_path: str, temp_dir: Any, capsys: Any) -> None:
    middleware = VelkMiddleware(item_app, db_path=db_path, sqlite_busy_timeout=0)
    with serve(middleware) as port:
        first = fetch(port, "/item/1")
    lock = lock_database(db_path)
    try:
        with serve(middleware) as port:
            lost = fetch(port, "/item/2")
    finally:
        lock.execute("ROLLBACK")
        lock.close()
    with serve(middleware) as port:
        third = fetch(port, "/item/3")

    assert [r.status for r in (first, lost, third)] == [200, 200, 200]
    sources = sorted(trace.source for trace in stored_traces(db_path).values())
    assert sources == ["GET /item/1", "GET /item/3"]
    lost_id = lost.body.decode().rsplit(" ", 1)[1]
    [line] = capsys.readouterr().err.splitlines()
    assert lost_id in line
    velk_db.import_unsaved(unsaved_file(lost_id), db_path)
    sources = sorted(trace.source for trace in stored_traces(db_path).values())
    assert sources == ["GET /item/1", "GET /item/2", "GET /item/3"]


# --- the serving thread's profile hook ---------------------------------------------


def after_the_request() -> int:
    return 42


@pytest.mark.parametrize("backend", BACKENDS)
def test_hook_lives_for_the_request_only_and_a_previous_function_comes_back(
    db_path: str, velk_log: Callable[[], List[Any]], backend: str
) -> None:
    seen: List[Any] = []

    def app(environ: Dict[str, Any], start_response: Callable[..., Any]) -> List[bytes]:
        seen.append(type(sys.getprofile()).__name__)
        start_response("200 OK", [])
        return [b"ok"]

    def python_profile_function(frame: Any, event: str, arg: Any) -> None:
        pass

    middleware = VelkMiddleware(app, db_path=db_path, backend=backend)

    def requests() -> Any:
        sys.setprofile(python_profile_function)
        for _ in range(2):
            _, start_response = start_response_recorder()
            body = middleware(wsgi_environ("/hooked"), start_response)
            assert b"".join(body) == b"ok"
            body.close()
            seen.append(sys.getprofile())
            after_the_request()
        return None

    run_in_thread(requests)
    # The monitoring events leave the thread's profile function alone.
    during = "VelkProfiler" if backend == "profile" else "function"
    assert seen == [during, python_profile_function, during, python_profile_function]
    traces = stored_traces(db_path)
    assert len(traces) == 2
    for trace in traces.values():
        assert len(trace.frames("app", "call")) == 1
        assert trace.frames("after_the_request", "call") == []
    assert velk_log() == []


# --- the source label -------------------------------------------------------------


@pytest.mark.parametrize(
    "environ, expected",
    [
        ({"REQUEST_METHOD": "GET", "PATH_INFO": "/orders/7", "QUERY_STRING": "token=s3cret"}, "GET /orders/7"),
        ({"REQUEST_METHOD": "POST", "SCRIPT_NAME": "/shop", "PATH_INFO": "/cart"}, "POST /shop/cart"),
        ({"REQUEST_METHOD": "GET", "SCRIPT_NAME": "", "PATH_INFO": ""}, "GET /"),
        ({"REQUEST_METHOD": "GET", "SCRIPT_NAME": "/shop", "PATH_INFO": ""}, "GET /shop"),
        # PEP 3333 texts are bytes as latin-1: a UTF-8 path reads as itself.
        ({"REQUEST_METHOD": "GET", "PATH_INFO": "/caf\u00c3\u00a9"}, "GET /caf\u00e9"),
        ({"REQUEST_METHOD": "GET", "PATH_INFO": "/\u00e9t\u00e9"}, "GET /\u00e9t\u00e9"),
        ({"REQUEST_METHOD": "GET", "PATH_INFO": "/a\nb\x00c"}, "GET /a\\nb\\x00c"),
        ({"PATH_INFO": "/no-method"}, "/no-method"),
    ],
)
def test_request_source(environ: Dict[str, Any], expected: str) -> None:
    assert request_source(environ) == expected


def test_source_never_holds_the_query_string_or_headers(db_path: str) -> None:
    secret = "s3cret-value"
    with serve(VelkMiddleware(item_app, db_path=db_path)) as port:
        response = fetch(
            port,
            "/item/5?token={0}&next=%2Fitem%2F6".format(secret),
            method="POST",
            headers={"Authorization": "Bearer " + secret, "Cookie": "session=" + secret},
        )

    assert response.status == 200
    (trace,) = stored_traces(db_path).values()
    assert trace.source == "POST /item/5"
    assert [document["meta"]["source"] for document in trace.documents] == ["POST /item/5"]


# --- options -------------------------------------------------------------------------


def long_text(size: int) -> str:
    return "x" * size


def long_text_app(environ: Dict[str, Any], start_response: Callable[..., Any]) -> List[bytes]:
    start_response("200 OK", [])
    return [long_text(500).encode()]


def returned_text(trace: Trace) -> Any:
    (ret,) = trace.frames("long_text", "return")
    return ret["arg"]


def as_recorded(dump: Callable[[Any], bytes], value: Any) -> Any:
    """``value`` as the trace holds it when ``dump`` serialised it."""
    return msgpack.unpackb(dump(value), raw=False)


@pytest.mark.parametrize(
    "options, observe, expected",
    [
        ({}, returned_text, as_recorded(serialize.dump_msgpack, "x" * 500)),
        ({"lightweight_repr": True}, returned_text, as_recorded(serialize.dump_msgpack_lightweight_repr, "x" * 500)),
        (
            {"ignore_frames": ["tests/test_middleware.py"]},
            lambda trace: [record["type"] for record in trace.records],
            ["start_request", "end_request"],
        ),
        (
            {"include_frames": ["wsgiref/handlers.py"]},
            lambda trace: len(trace.frames("start_response", "call")),
            1,
        ),
        ({}, lambda trace: len(trace.frames("start_response", "call")), 0),
    ],
    ids=["full-values", "lightweight-repr", "ignore-frames", "include-frames", "library-dropped"],
)
def test_options_reach_the_profiler(
    options: Dict[str, Any], observe: Callable[[Trace], Any], expected: Any, db_path: str
) -> None:
    with serve(VelkMiddleware(long_text_app, db_path=db_path, **options)) as port:
        assert fetch(port, "/long").status == 200
    (trace,) = stored_traces(db_path).values()
    assert observe(trace) == expected


@pytest.mark.parametrize(
    "options, error",
    [
        ({"include_frames": "tests/"}, TypeError),
        ({"ignore_frames": ["ok", 3]}, TypeError),
        ({"sqlite_busy_timeout": -1}, ValueError),
        ({"sqlite_busy_timeout": "60"}, TypeError),
        ({"keep_requests": "some"}, ValueError),
        ({"keep_requests": "failed", "slow_ms": -1}, ValueError),
        ({"keep_requests": "failed", "slow_ms": True}, TypeError),
        ({"slow_ms": 100}, ValueError),
        # A part saved while the request runs could not be taken back.
        ({"keep_requests": "failed", "part_size": 1 << 20}, ValueError),
        ({"keep": "failed"}, ValueError),
    ],
)
def test_wrong_options_fail_when_the_middleware_is_made(options: Dict[str, Any], error: type) -> None:
    with pytest.raises(error):
        VelkMiddleware(item_app, **options)


def test_not_an_application_is_refused() -> None:
    with pytest.raises(TypeError):
        VelkMiddleware(None)  # type: ignore[arg-type]


def test_database_path_is_fixed_when_the_middleware_is_made(tmp_path: Any, monkeypatch: Any) -> None:
    monkeypatch.chdir(tmp_path)
    default = VelkMiddleware(item_app)
    relative = VelkMiddleware(item_app, db_path="here.sqlite3")
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path / "elsewhere")

    def request() -> None:
        _, start_response = start_response_recorder()
        for middleware in (default, relative):
            body = middleware(wsgi_environ("/item/2"), start_response)
            list(body)
            body.close()

    run_in_thread(request)
    for path in (tmp_path / ".velk" / "db.sqlite3", tmp_path / "here.sqlite3"):
        assert [trace.source for trace in stored_traces(str(path)).values()] == ["GET /item/2"]


# --- a framework application ---------------------------------------------------------


def load_order(order_id: int) -> Dict[str, Any]:
    return {"id": order_id, "lines": order_id * 2}


def test_flask_application(db_path: str) -> None:
    flask = pytest.importorskip("flask", reason="Flask is not installed; this case serves a Flask app")
    app = flask.Flask("velk_middleware_test")

    @app.route("/orders/<int:order_id>")
    def show_order(order_id: int) -> Any:
        return flask.jsonify(load_order(order_id))

    @app.route("/report")
    def report() -> Any:
        def lines() -> Iterator[str]:
            for number in range(2):
                yield "line {}\n".format(make_chunk(number).decode())

        return flask.Response(lines(), mimetype="text/plain")

    app.wsgi_app = VelkMiddleware(app.wsgi_app, db_path=db_path)  # type: ignore[method-assign]
    with serve(app) as port:
        orders = [fetch(port, "/orders/{}".format(n)) for n in (1, 2)]
        report_response = fetch(port, "/report")
        missing = fetch(port, "/nowhere")

    assert [response.status for response in orders] == [200, 200]
    assert [flask.json.loads(response.body) for response in orders] == [load_order(1), load_order(2)]
    assert report_response.body == b"line chunk 0;\nline chunk 1;\n"
    assert missing.status == 404

    traces = {trace.source: trace for trace in stored_traces(db_path).values()}
    assert sorted(traces) == ["GET /nowhere", "GET /orders/1", "GET /orders/2", "GET /report"]
    for order_id in (1, 2):
        trace = traces["GET /orders/{}".format(order_id)]
        assert [call["locals"]["order_id"] for call in trace.frames("show_order", "call")] == [order_id]
        assert [ret["arg"] for ret in trace.frames("load_order", "return")] == [load_order(order_id)]
        assert_request_boundaries(trace, "/orders/{}".format(order_id))
    report_trace = traces["GET /report"]
    assert [call["locals"]["index"] for call in report_trace.frames("make_chunk", "call")] == [0, 1]
    assert traces["GET /nowhere"].frames("show_order", "call") == []


# --- secrets ----------------------------------------------------------------


SERVER_SCRIPT = '''
import sys
from wsgiref.simple_server import WSGIRequestHandler, make_server
from velk.middleware import VelkMiddleware

class Quiet(WSGIRequestHandler):
    def log_message(self, *args):
        pass

def login(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"welcome"]

server = make_server("127.0.0.1", 0, VelkMiddleware(login, db_path=sys.argv[1]), handler_class=Quiet)
print(server.server_address[1], flush=True)
server.handle_request()
server.server_close()
'''

SECRETS = {
    "query": "hunter2-in-the-query",
    "bearer": "bearer-token-0f9e8d7c",
    "cookie": "cookie-session-a1b2c3",
    "environment": "api-token-from-the-os-environment",
}


def test_secrets_of_a_request_reach_neither_the_database_nor_the_export(tmp_path: Any) -> None:
    import subprocess

    db_path = str(tmp_path / "traces.sqlite3")
    env = dict(os.environ, MY_API_TOKEN=SECRETS["environment"])
    script = tmp_path / "login_server.py"  # a file: code run from a string is never recorded
    script.write_text(SERVER_SCRIPT)
    server = subprocess.Popen([sys.executable, str(script), db_path], stdout=subprocess.PIPE, env=env, text=True)
    try:
        port = int(server.stdout.readline())
        response = fetch(port, "/login?user=ada&password=" + SECRETS["query"], headers={
            "Authorization": "Bearer " + SECRETS["bearer"], "Cookie": "session=" + SECRETS["cookie"]})
        assert (response.status, response.body) == (200, b"welcome")
        assert server.wait(timeout=TIMEOUT) == 0
    finally:
        if server.poll() is None:
            server.kill()
        server.stdout.close()

    [summary] = velk_db.list_traces(db_path)
    documents = velk_db.load_trace_documents(db_path, summary.trace_id)
    stored = b"".join(documents)
    with open(db_path, "rb") as handle:
        raw = handle.read()
    export = subprocess.run([sys.executable, "-m", "velk", "export", "--db", db_path, "-o", "-", summary.trace_id],
                            capture_output=True, timeout=TIMEOUT)
    assert export.returncode == 0
    # The request did reach the trace: its environ is there, redacted.
    assert b"/login" in stored and b"<redacted>" in stored
    for name, secret in SECRETS.items():
        for where, data in (("documents", stored), ("database file", raw), ("export", export.stdout)):
            assert secret.encode() not in data, "the {} secret is in the {}".format(name, where)


# --- keeping only failed or slow requests -------------------------------------------


def outcome_app(environ: Dict[str, Any], start_response: Callable[..., Any]) -> Iterator[bytes]:
    """/ok, /missing (404), /unavailable (503), /raises (before answering),
    /breaks (in the middle of its body)."""
    path = environ["PATH_INFO"]
    if path == "/raises":
        failing_view([])
    status = {"/missing": "404 Not Found", "/unavailable": "503 Service Unavailable"}.get(path, "200 OK")
    start_response(status, [("Content-Type", "text/plain")])
    yield make_chunk(0)
    if path == "/breaks":
        failing_view([])


OUTCOME_PATHS = ["/ok", "/missing", "/unavailable", "/raises", "/breaks"]
FAILED_PATHS = ["/breaks", "/raises", "/unavailable"]


@pytest.mark.parametrize(
    "options, kept",
    [
        ({}, OUTCOME_PATHS),
        ({"keep_requests": "failed"}, FAILED_PATHS),
        # Every request takes 0 ms or more; none takes a million seconds.
        ({"keep_requests": "failed", "slow_ms": 0}, OUTCOME_PATHS),
        ({"keep_requests": "failed", "slow_ms": 10**9}, FAILED_PATHS),
    ],
    ids=["all", "failed", "failed-or-slower-than-0", "failed-or-very-slow"],
)
def test_only_the_requests_asked_for_are_kept(options: Dict[str, Any], kept: List[str], db_path: str) -> None:
    statuses = {}
    with serve(VelkMiddleware(outcome_app, db_path=db_path, **options)) as port:
        for path in OUTCOME_PATHS:
            try:
                statuses[path] = fetch(port, path).status
            except http.client.HTTPException:
                statuses[path] = None  # the body broke off
    assert statuses["/ok"] == 200 and statuses["/missing"] == 404 and statuses["/raises"] == 500

    assert sorted(trace.source for trace in stored_traces(db_path).values()) == sorted("GET " + p for p in kept)

