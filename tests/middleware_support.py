"""What the WSGI middleware's tests share: a real server on 127.0.0.1 and a
real HTTP client, the traces a test finds stored, and the applications
served."""

from __future__ import annotations

import contextlib
import http.client
import socketserver
import sys
import threading
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Tuple
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server

from velk import db as velk_db
from velk.middleware import TRACE_ID_ENVIRON_KEY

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
