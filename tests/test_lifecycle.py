"""The profiler in the life of real programs: many threads starting at once,
profile functions saved and put back, stopping, nesting, other tools, the
garbage collector, fork, failures of the hook and the interpreter's shutdown.
"""
from __future__ import annotations

import cProfile
import gc
import os
import subprocess
import sys
import textwrap
import threading
import types
import weakref
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import velk
import velk.db
from native_support import BACKENDS, REPORT_OCCURRENCES, all_records, decode, install_companion_doubles, load
from storage_support import default_signals

TESTS = Path(__file__).resolve().parent


def run_python(source: str, *, cwd: Path, timeout: float = 120, args=()) -> subprocess.CompletedProcess:
    """Runs a program in a fresh interpreter, from a file of its own."""
    script = cwd / "program.py"
    script.write_text(textwrap.dedent(source))
    return subprocess.run(
        [sys.executable, str(script), *args], cwd=cwd, capture_output=True, text=True, timeout=timeout
    )


def frame_records(db_path, trace_id):
    records = []
    for document in velk.db.load_trace(str(db_path), trace_id):
        records.extend(r for r in all_records(document) if r.get("type") == "frame")
    return records


def called(records):
    """The code names called in ``records``, in order."""
    return [r["co_name"] for r in records if r["event"] == "call"]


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


# ---------------------------------------------------------------- saved and put back


@pytest.mark.parametrize("backend", BACKENDS)
def test_saving_and_restoring_the_profile_function_goes_on_recording(tmp_path, backend):
    result = run_python(
        """
        import sys, threading, velk
        def unrecorded():
            return 1
        def recorded_after_restore():
            return 2
        def in_a_new_thread():
            return 3
        with velk.trace("traces.sqlite3", backend=sys.argv[1]) as profiler:
            saved = sys.getprofile()
            sys.setprofile(None)
            unrecorded()
            sys.setprofile(saved)
            recorded_after_restore()
            threading.setprofile(sys.getprofile())
            worker = threading.Thread(target=in_a_new_thread)
            worker.start()
            worker.join()
            threading.setprofile(None)
        print(profiler.trace_id)
        """,
        cwd=tmp_path,
        args=[backend],
    )
    assert result.returncode == 0, result.stderr
    names = called(frame_records(tmp_path / "traces.sqlite3", result.stdout.strip()))
    # The profile hook is the thread's profile function, which the program
    # took away for a while and handed to a new thread; the monitoring
    # events depend on neither (without threading, only the starting
    # thread is recorded).
    assert ("unrecorded" in names) == (backend == "monitoring")
    assert "recorded_after_restore" in names
    assert ("in_a_new_thread" in names) == (backend == "profile")


def test_profiler_as_python_level_function_records_like_the_hook(velk_native, companion):
    namespace = load("def leaf(x):\n    return x + 1\n")
    owner = companion({})
    velk_native.register_profiler(owner)
    native = sys.getprofile()
    sys.setprofile(None)
    sys.setprofile(native)
    namespace["leaf"](1)
    velk_native.register_noop_profiler()
    records = all_records(decode(owner.native_profiler.build_trace()))
    leaf = [(r["event"], r["co_name"]) for r in records if r.get("co_name") == "leaf"]
    assert leaf == [("call", "leaf"), ("return", "leaf")]


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "missing 3 required positional arguments"),
        ((None, 3, None), {}, "'int' object cannot be converted to 'str'"),
        ((None, "call", None), {}, "cannot be converted to 'frame'"),
        ((None, "call"), {"arg": None, "x": 1}, "unexpected keyword argument 'x'"),
    ],
    ids=["no-arguments", "event-not-str", "frame-not-a-frame", "unknown-keyword"],
)
def test_profiler_called_with_wrong_arguments(velk_native, companion, args, kwargs, message):
    owner = companion({})
    velk_native.register_profiler(owner)
    velk_native.register_noop_profiler()
    with pytest.raises(TypeError, match=message):
        owner.native_profiler(*args, **kwargs)


# ---------------------------------------------------------------- stop


def _previous_profile(frame, event, arg):
    return None


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("previous", [None, _previous_profile], ids=["none", "python-function"])
def test_stop_gives_the_thread_its_previous_profile_function_back(tmp_path, previous, backend):
    sys.setprofile(previous)
    try:
        with velk.trace(tmp_path / "traces.sqlite3", backend=backend):
            # The monitoring events leave the thread's profile function alone.
            expected = "VelkProfiler" if backend == "profile" else type(previous).__name__
            assert type(sys.getprofile()).__name__ == expected
        assert sys.getprofile() is previous
    finally:
        sys.setprofile(None)


def _pool_task(n):
    return sum(range(n))


def test_pool_threads_stop_recording_and_give_their_hook_back(tmp_path):
    pool = ThreadPoolExecutor(max_workers=2)
    try:
        with velk.trace(tmp_path / "traces.sqlite3", threading=True) as profiler:
            assert [pool.submit(_pool_task, 10).result() for _ in range(4)] == [45] * 4
        # The workers started during the trace; their next event hands the
        # hook back, and nothing they do afterwards is buffered.
        for _ in range(2000):
            pool.submit(_pool_task, 3).result()
        hooks = {pool.submit(sys.getprofile).result() for _ in range(20)}
        leftover = all_records(decode(profiler.native_profiler.build_trace()))
    finally:
        pool.shutdown()
    assert hooks == {None}
    assert leftover == []
    names = called(frame_records(tmp_path / "traces.sqlite3", profiler.trace_id))
    assert names.count("_pool_task") == 4


def test_thread_started_after_stop_is_not_hooked(tmp_path):
    seen = []
    with velk.trace(tmp_path / "traces.sqlite3", threading=True) as profiler:
        pass
    worker = threading.Thread(target=lambda: seen.append(sys.getprofile()))
    worker.start()
    worker.join()
    assert seen == [None]
    assert all_records(decode(profiler.native_profiler.build_trace())) == []


# ---------------------------------------------------------------- nesting and other tools


def _before():
    return 1


def _inside():
    return 2


def _after():
    return 3


def test_nested_traces_each_get_their_own_calls(tmp_path):
    db_path = tmp_path / "traces.sqlite3"
    with velk.trace(db_path) as outer:
        _before()
        with velk.trace(db_path) as inner:
            _inside()
        _after()
    outer_names = called(frame_records(db_path, outer.trace_id))
    inner_names = called(frame_records(db_path, inner.trace_id))
    assert "_before" in outer_names and "_after" in outer_names
    assert "_inside" not in outer_names
    assert "_inside" in inner_names
    assert "_before" not in inner_names and "_after" not in inner_names


def test_run_of_a_script_that_traces_a_block_keeps_recording_after_it(tmp_path):
    (tmp_path / "script.py").write_text(
        textwrap.dedent(
            """
            import velk
            def first():
                return 1
            def inner():
                return 2
            def last():
                return 3
            first()
            with velk.trace("inner.sqlite3"):
                inner()
            last()
            """
        )
    )
    result = subprocess.run(
        [sys.executable, "-m", "velk", "run", "--db", "run.sqlite3", "script.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    [summary] = velk.db.list_traces(str(tmp_path / "run.sqlite3"))
    names = called(frame_records(tmp_path / "run.sqlite3", summary.trace_id))
    assert {"first", "last"} <= set(names)
    assert "inner" not in names


def test_pytest_records_every_test_despite_traces_and_cprofile_inside_tests(tmp_path):
    (tmp_path / "test_suite.py").write_text(
        textwrap.dedent(
            """
            import cProfile, velk
            def work(n):
                return n * 2
            def test_first():
                assert work(1) == 2
            def test_with_its_own_trace():
                with velk.trace("own.sqlite3"):
                    assert work(2) == 4
            def test_with_cprofile():
                profile = cProfile.Profile()
                assert profile.runcall(work, 3) == 6
            def test_last():
                assert work(4) == 8
            """
        )
    )
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", "--velk", "--velk-db", "suite.sqlite3",
         "test_suite.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=180,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    db_path = tmp_path / "suite.sqlite3"
    traced_tests = [called(frame_records(db_path, s.trace_id))[0] for s in velk.db.list_traces(str(db_path))]
    assert traced_tests == ["test_first", "test_with_its_own_trace", "test_with_cprofile", "test_last"]
    # From 3.12 on cProfile uses the interpreter's monitoring API and leaves
    # the profile function alone.
    replaced = sys.version_info < (3, 12)
    assert ("VelkHookReplacedWarning" in result.stdout) == replaced, result.stdout


# ---------------------------------------------------------------- garbage collection


class _Marker:
    pass


def _returns_unseen_with_the_profiler_in_its_locals(native, owner, markers):
    marker = _Marker()
    markers.append(weakref.ref(marker))
    # The do-nothing hook replaces the profiler's: this frame's return is
    # never seen, so the profiler keeps the frame among the running calls.
    native.register_noop_profiler()


def test_cycle_through_a_held_frame_is_collected(velk_native, companion):
    owner = companion({})
    markers = []
    velk_native.register_profiler(owner)
    _returns_unseen_with_the_profiler_in_its_locals(velk_native, owner, markers)
    del owner
    gc.collect()
    assert markers[0]() is None


def _stops_its_own_trace(db_path, markers):
    profiler = velk.Profiler(db_path)
    profiler.start()
    marker = _Marker()
    markers.append(weakref.ref(marker))
    profiler.stop()
    profiler.save()


def test_function_that_stops_the_trace_with_the_profiler_in_its_locals_is_freed(tmp_path):
    markers = []
    _stops_its_own_trace(tmp_path / "traces.sqlite3", markers)
    gc.collect()
    assert markers[0]() is None


# ---------------------------------------------------------------- fork


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs os.fork")
def test_forked_child_records_a_trace_of_its_own(tmp_path):
    result = run_python(
        """
        import os, velk
        def before_fork():
            return 1
        def in_child():
            return 2
        def in_parent():
            return 3
        profiler = velk.Profiler("traces.sqlite3", source="forking")
        profiler.start()
        before_fork()
        pid = os.fork()
        if pid == 0:
            in_child()
            profiler.stop()
            profiler.save()
            print("child", os.getpid(), profiler.current_trace_id, flush=True)
            os._exit(0)
        os.waitpid(pid, 0)
        in_parent()
        profiler.stop()
        profiler.save()
        print("parent", os.getpid(), profiler.current_trace_id, flush=True)
        """,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr
    lines = dict((line.split()[0], line.split()[1:]) for line in result.stdout.splitlines())
    child_pid, child_trace = int(lines["child"][0]), lines["child"][1]
    parent_pid, parent_trace = int(lines["parent"][0]), lines["parent"][1]
    assert child_trace != parent_trace
    db_path = tmp_path / "traces.sqlite3"
    sources = {s.trace_id: s.source for s in velk.db.list_traces(str(db_path))}
    assert sources[parent_trace] == "forking"
    assert parent_trace in sources[child_trace]
    child_records = frame_records(db_path, child_trace)
    assert called(child_records) == ["in_child"]
    assert {r["thread_native_id"] for r in child_records} == {child_pid}
    [child_document] = velk.db.load_trace(str(db_path), child_trace)
    assert child_document["main_thread_id"] == child_pid
    parent_names = called(frame_records(db_path, parent_trace))
    assert "before_fork" in parent_names and "in_parent" in parent_names
    assert "in_child" not in parent_names
    assert {r["thread_native_id"] for r in frame_records(db_path, parent_trace)} == {parent_pid}


# ---------------------------------------------------------------- failures of the hook


def _serializer_failing_for(name):
    import msgpack

    def dump(value):
        if isinstance(value, dict) and name in value:
            raise ValueError("cannot encode")
        return msgpack.packb(value, default=repr)

    return dump


def test_failure_warning_names_the_place_and_never_the_values(velk_native, companion, install_module, velk_log):
    serializer = install_companion_doubles(install_module)
    serializer.dump_msgpack = _serializer_failing_for("secret_token")
    namespace = load("def login(secret_token):\n    return len(secret_token)\n", filename="/srv/app/auth.py")
    owner = companion({})
    velk_native.register_profiler(owner)
    namespace["login"]("hunter2-0xDEADBEEF")
    velk_native.register_noop_profiler()
    text = "\n".join(record.getMessage() for record in velk_log())
    assert "hunter2-0xDEADBEEF" not in text
    assert "/srv/app/auth.py" in text and "login" in text and "line: 1" in text
    assert velk_log() and all(record.exc_info[0] is ValueError for record in velk_log())


def test_a_failure_repeated_at_one_place_is_logged_with_its_count(velk_native, companion, install_module, velk_log):
    serializer = install_companion_doubles(install_module)
    serializer.dump_msgpack = _serializer_failing_for("doomed")
    namespace = load("def fails(doomed):\n    return doomed\n")
    owner = companion({})
    velk_native.register_profiler(owner)
    for i in range(50):
        namespace["fails"](i)
    velk_native.register_noop_profiler()
    # 50 calls and 50 returns: the first failure of each event, then the
    # tenth of each.
    counts = sorted(record.args[REPORT_OCCURRENCES] for record in velk_log())
    assert counts == [1, 1, 10, 10]


def test_thread_named_with_undecodable_bytes_is_recorded(velk_native, companion, velk_log):
    namespace = load("def work(n):\n    return n\n")
    owner = companion({"threading": True})
    velk_native.register_profiler(owner)
    name = "w-" + os.fsdecode(b"\xff")
    worker = threading.Thread(target=namespace["work"], args=(1,), name=name)
    worker.start()
    worker.join()
    velk_native.register_noop_profiler()
    records = [r for r in all_records(decode(owner.native_profiler.build_trace())) if r.get("co_name") == "work"]
    assert [r["event"] for r in records] == ["call", "return"]
    assert {r["thread"] for r in records} == {"w-\\udcff"}
    assert velk_log() == []


# ---------------------------------------------------------------- shutdown


def test_daemon_threads_recording_at_exit(tmp_path):
    # The interpreter ends daemon threads that are inside the hook at exit;
    # part of the sanitizer run, where any undefined behaviour is reported.
    result = run_python(
        """
        import threading, time, velk
        def work(values):
            return [v * 2 for v in values]
        def loop():
            while True:
                work(list(range(20)))
        profiler = velk.Profiler("traces.sqlite3", threading=True)
        profiler.start()
        for _ in range(4):
            threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.2)
        print("leaving", flush=True)
        """,
        cwd=tmp_path,
    )
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.strip() == "leaving"
    assert "runtime error" not in result.stderr and "Sanitizer" not in result.stderr, result.stderr[-3000:]
