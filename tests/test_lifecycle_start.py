"""The profiler's first use in real programs: what it imports before the
program runs on, and many threads or requests starting to trace at once.
"""
from __future__ import annotations

import ast
import os
import subprocess
import sys
import threading
import types

import pytest

import velk
import velk.db

from native_support import decode
from storage_support import TIMEOUT, child_env, default_signals, velk as velk_command
from lifecycle_support import run_python, frame_records, called


# ---------------------------------------------------------------- first use


def test_core_waits_for_a_module_another_thread_is_still_importing(velk_native, companion, monkeypatch):
    # A module that sys.modules already holds but whose code is still running
    # in another thread lacks the attributes it has not set yet. The import
    # system marks it with __spec__._initializing and waits for it in
    # _bootstrap._lock_unlock_module; here that wait completes the module.
    import importlib._bootstrap as bootstrap

    partial = types.ModuleType("velk.git")
    partial.__spec__ = types.SimpleNamespace(name="velk.git", _initializing=True)
    waited_for = []
    real_wait = bootstrap._lock_unlock_module

    def wait_for_module(name):
        waited_for.append(name)
        if name == "velk.git":
            partial.COMMIT_SHA = "0123456789abcdef0123456789abcdef01234567"
            partial.__spec__._initializing = False
        return real_wait(name)

    monkeypatch.setattr(bootstrap, "_lock_unlock_module", wait_for_module)
    monkeypatch.setitem(sys.modules, "velk.git", partial)
    owner = companion({})
    velk_native.register_profiler(owner)
    velk_native.register_noop_profiler()
    document = decode(owner.native_profiler.build_trace())
    assert "velk.git" in waited_for
    assert document["current_commit_sha"] == partial.COMMIT_SHA


def test_profiler_start_imports_what_the_core_uses(tmp_path):
    result = run_python(
        """
        import sys, velk
        profiler = velk.Profiler("traces.sqlite3")
        profiler.start()
        loaded = [name in sys.modules for name in ("velk.serialize", "velk.git", "velk.version", "velk.db")]
        profiler.stop()
        print(loaded)
        """,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[True, True, True, True]"


# What only the readers (show, export, view) use, and zipfile, which only an
# archive to run needs: velk run leaves them to the commands that use them.
NOT_IMPORTED_FOR_A_RUN = ("velk.reading", "velk.calltree", "velk.rendering", "velk.export", "velk.page", "zipfile")


def test_a_program_under_velk_run_finds_only_what_recording_and_saving_need_imported(tmp_path):
    (tmp_path / "prog.py").write_text("import sys\nprint(sorted(sys.modules))\n")
    plain = subprocess.run([sys.executable, "prog.py"], cwd=str(tmp_path), env=child_env(), capture_output=True,
                           text=True, timeout=TIMEOUT)
    status, out, err = velk_command("run", "--db", "t.sqlite3", "prog.py", cwd=str(tmp_path))
    assert (plain.returncode, status) == (0, 0), plain.stderr + err
    added = set(ast.literal_eval(out)) - set(ast.literal_eval(plain.stdout))
    # What a save at the program's end uses is there before it starts.
    assert {"velk._velk", "velk.db", "velk.fallback", "velk.serialize", "velk.sqlite_store"} <= added
    expected_absent = set(NOT_IMPORTED_FOR_A_RUN)
    if "importlib.metadata" in added:
        # velk's version came from importlib.metadata (velk runs from a
        # checkout, without its metadata beside it), which imports zipfile.
        expected_absent.discard("zipfile")
    assert sorted(added & expected_absent) == []


def test_threads_that_start_tracing_at_once_all_save_their_traces(tmp_path):
    # A fresh interpreter, so that the first trace of every thread is also
    # the first use of velk's modules in the process.
    result = run_python(
        """
        import threading, velk
        THREADS = 32
        barrier = threading.Barrier(THREADS)
        ids = [None] * THREADS
        def work(n):
            return sum(range(n))
        def traced(index):
            barrier.wait()
            with velk.trace("traces.sqlite3", source="thread {}".format(index)) as profiler:
                work(index)
            ids[index] = profiler.trace_id
        threads = [threading.Thread(target=traced, args=(i,)) for i in range(THREADS)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        print("\\n".join(ids))
        """,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert "velk" not in result.stderr, result.stderr
    trace_ids = result.stdout.split()
    assert len(set(trace_ids)) == 32
    stored = {summary.trace_id for summary in velk.db.list_traces(str(tmp_path / "traces.sqlite3"))}
    assert stored == set(trace_ids)
    for trace_id in trace_ids:
        assert called(frame_records(tmp_path / "traces.sqlite3", trace_id)) == ["work"]


SERVED_APP = """
import os, velk.middleware
DB = os.environ["VELK_TEST_DB"]
def view(path):
    return path.encode()
def app(environ, start_response):
    body = view(environ["PATH_INFO"])
    start_response("200 OK", [("Content-Type", "text/plain"), ("Content-Length", str(len(body)))])
    return [body]
application = velk.middleware.VelkMiddleware(app, db_path=DB)
"""

SERVERS = {
    "wsgiref": [
        "-c",
        "import socketserver, sys, app; from wsgiref.simple_server import WSGIServer, make_server\n"
        "class Server(socketserver.ThreadingMixIn, WSGIServer): daemon_threads = True\n"
        "server = make_server('127.0.0.1', int(sys.argv[1]), app.application, server_class=Server)\n"
        "server.serve_forever()",
    ],
    "waitress": ["-m", "waitress", "--host=127.0.0.1", "--port={port}", "--threads=16", "app:application"],
    "gunicorn": ["-m", "gunicorn", "--bind=127.0.0.1:{port}", "--workers=1", "--threads=16", "app:application"],
}


def _free_port():
    import socket

    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _get(port, path, timeout=30.0):
    import http.client

    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


@pytest.mark.parametrize("server", sorted(SERVERS))
def test_concurrent_first_requests_each_get_their_trace(tmp_path, server):
    pytest.importorskip(server if server != "wsgiref" else "wsgiref")
    import time
    from concurrent.futures import ThreadPoolExecutor as Pool

    (tmp_path / "app.py").write_text(SERVED_APP)
    db_path = tmp_path / "requests.sqlite3"
    port = _free_port()
    args = [arg.format(port=port) for arg in SERVERS[server]]
    if server == "wsgiref":
        args.append(str(port))
    env = dict(os.environ, VELK_TEST_DB=str(db_path), PYTHONPATH=str(tmp_path))
    # Stopped by SIGTERM below, whatever the test run inherited.
    process = subprocess.Popen(
        [sys.executable, *args], cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        preexec_fn=default_signals(),
    )
    try:
        # Wait until the server answers a connection (not a request: the
        # first requests must be the concurrent ones).
        import socket

        deadline = time.monotonic() + 60
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                assert process.poll() is None, process.communicate()[1]
                assert time.monotonic() < deadline, "the server did not start"
                time.sleep(0.05)
        barrier = threading.Barrier(32)

        def request(index):
            barrier.wait()
            return _get(port, "/item/{}".format(index))

        with Pool(max_workers=32) as pool:
            responses = list(pool.map(request, range(32)))
        # A trace is saved once its response has been sent: wait for the
        # saves (or for the deadline, after which the test reports what it
        # found) before stopping the server.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if db_path.exists() and len(velk.db.list_traces(str(db_path))) >= 32:
                break
            time.sleep(0.05)
    finally:
        process.terminate()
        _, stderr = process.communicate(timeout=60)
    assert responses == [(200, "/item/{}".format(i).encode()) for i in range(32)]
    assert "velk" not in stderr.replace("velk.middleware", ""), stderr
    summaries = velk.db.list_traces(str(db_path))
    assert sorted(s.source for s in summaries) == sorted("GET /item/{}".format(i) for i in range(32))
    for summary in summaries:
        assert called(frame_records(db_path, summary.trace_id)).count("view") == 1
