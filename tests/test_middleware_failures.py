"""The WSGI middleware when something fails: the application (its error goes
on unchanged, the trace is saved) and the save (the records go to a file,
the response is untouched, later requests are saved again)."""

from __future__ import annotations

import contextlib
import sqlite3
import sys
from typing import Any, Callable, Dict, Iterator, List, Tuple

import pytest

from velk import db as velk_db
from velk.middleware import VelkMiddleware

from middleware_support import serve, fetch, run_in_thread, start_response_recorder, wsgi_environ, stored_traces, assert_request_boundaries, item_app, make_chunk, ViewError, failing_view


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
