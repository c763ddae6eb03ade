"""The profiler beside itself and other tools: nested traces, a script that
traces a block, cProfile inside tests; and the garbage collector meeting the
frames it holds.
"""
from __future__ import annotations

import gc
import subprocess
import sys
import textwrap
import weakref


import velk
import velk.db

from lifecycle_support import frame_records, called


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
