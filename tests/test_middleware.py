"""The WSGI middleware against real servers, a real HTTP client and SQLite:
one trace per request, streamed and closed bodies, a response that is the
application's own, and the serving thread's profile hook.

The applications are served by the standard library's wsgiref server on
127.0.0.1 in a thread of the test (a threading variant for concurrent
requests); every server is shut down, and its request threads joined, before
a test reads the database, so each trace has been saved by then.
"""

from __future__ import annotations

import sys
import threading
from typing import Any, Callable, Dict, Iterator, List

import pytest

from velk.middleware import VelkMiddleware

from native_support import BACKENDS
from middleware_support import TIMEOUT, serve, Response, fetch, run_in_thread, start_response_recorder, wsgi_environ, stored_traces, assert_request_boundaries, show_item, item_app, make_chunk, streaming_app_for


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
