"""The WSGI middleware's options and labels: the source of a request's
trace, the recording options, secrets kept out, and keeping only the failed
or slow requests."""

from __future__ import annotations

import http.client
import os
import sys
from typing import Any, Callable, Dict, Iterator, List

import msgpack
import pytest

from velk import db as velk_db
from velk import serialize
from velk.middleware import VelkMiddleware, request_source

from middleware_support import TIMEOUT, serve, fetch, run_in_thread, start_response_recorder, wsgi_environ, Trace, stored_traces, item_app, make_chunk, failing_view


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
            {"ignore_frames": ["tests/test_middleware_options.py"]},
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
