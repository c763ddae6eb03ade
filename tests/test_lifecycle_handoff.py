"""Profile functions handed over and back: a profiler saved and put back by
the program, called as a Python function, and stopped while other threads
still run with its hook.
"""
from __future__ import annotations

import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest

import velk

from native_support import BACKENDS, all_records, decode, load
from lifecycle_support import run_python, frame_records, called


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
