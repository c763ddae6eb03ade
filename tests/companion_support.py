"""Helpers shared by the companion package tests.

Trace documents are built here with msgpack in the format the native core
writes: a map of "command_line_args", "current_commit_sha", "frames"
(native thread id -> list of records), "frames_of_interest", "main_thread_id",
"meta" ({"version", "source", "use_frame_boundaries"}), "timestamp" and
"trace_id". The native module is replaced by a recording double.
"""

from __future__ import annotations

import itertools
import sys
import types
from typing import Any, Dict, List, Optional

import msgpack

MAIN_THREAD_ID = 4242
_frame_numbers = itertools.count(1)


def frame_id() -> str:
    return "frm_{:026d}".format(next(_frame_numbers))


def frame_record(
    event: str,
    qualname: Optional[str],
    frame_id: Optional[str],
    *,
    path: str = "app.py:1",
    co_name: Optional[str] = None,
    arg: Any = None,
    locals: Any = None,
    thread: str = "MainThread",
    thread_native_id: Optional[int] = MAIN_THREAD_ID,
    timestamp: float = 1700000000.0,
    user_code_call_site: Optional[Dict[str, Any]] = None,
) -> Dict[str, Any]:
    return {
        "path": path,
        "co_name": co_name if co_name is not None else (qualname or "?").rsplit(".", 1)[-1],
        "qualname": qualname,
        "event": event,
        "frame_id": frame_id,
        "arg": arg,
        "locals": {} if locals is None else locals,
        "thread": thread,
        "thread_native_id": thread_native_id,
        "timestamp": timestamp,
        "type": "frame",
        "user_code_call_site": user_code_call_site,
    }


def interest_record(kind: str, subtype: Optional[str] = None, **extra: Any) -> Dict[str, Any]:
    record: Dict[str, Any] = {
        "frame_id": frame_id(),
        "timestamp": 1700000000.0,
        "thread": extra.pop("thread", "MainThread"),
        "thread_native_id": extra.pop("thread_native_id", MAIN_THREAD_ID),
        "user_code_call_site": None,
        "type": kind,
    }
    if subtype is not None:
        record["subtype"] = subtype
    record.update(extra)
    return record


def trace_document(
    trace_id: str,
    frames_of_interest: List[Dict[str, Any]] = (),  # type: ignore[assignment]
    frames: Optional[Dict[int, List[Dict[str, Any]]]] = None,
    *,
    source: str = "test",
    main_thread_id: Optional[int] = MAIN_THREAD_ID,
) -> bytes:
    """A trace document as bytes; records are embedded as encoded maps."""
    document = {
        "command_line_args": ["app.py"],
        "current_commit_sha": None,
        "frames": {thread: list(records) for thread, records in (frames or {}).items()},
        "frames_of_interest": list(frames_of_interest),
        "main_thread_id": main_thread_id,
        "meta": {"version": "0.1.0", "source": source, "use_frame_boundaries": True},
        "timestamp": 1700000000.0,
        "trace_id": trace_id,
    }
    return msgpack.packb(document, use_bin_type=True)


class FakeNativeProfiler:
    """Stands in for velk._velk.VelkProfiler: installed as the thread's
    profile function (a Python-level one that does nothing) until stopped."""

    def __init__(self, module: "FakeNativeModule", profiler: Any) -> None:
        self.module = module
        self.profiler = profiler
        self.previous = sys.getprofile()
        sys.setprofile(self)

    def __call__(self, frame: Any, event: str, arg: Any) -> None:
        return None

    @property
    def trace_id(self) -> str:
        return self.profiler.trace_id

    def stop(self) -> None:
        self.module.calls.append("stop")
        if sys.getprofile() is self:
            sys.setprofile(self.previous)

    def register_threading_profiler(self, _frame: Any, _event: Any, _arg: Any) -> None:
        self.module.calls.append("register_threading_profiler")
        sys.setprofile(self)

    def build_trace(self) -> bytes:
        self.module.calls.append("build_trace")
        return trace_document(self.profiler.trace_id, source=self.profiler.source)

    def save_request_in_db(self) -> None:
        self.module.calls.append("save_request_in_db")
        from velk import db

        db.save_trace_in_sqlite(
            str(self.profiler.db_path),
            self.profiler.trace_id,
            timeout=self.profiler.config.get("sqlite_busy_timeout", 60),
            msgpack=self.build_trace(),
        )


class FakeNativeModule(types.ModuleType):
    """Records the calls the companion package makes into velk._velk."""

    def __init__(self) -> None:
        super().__init__("velk._velk")
        self.calls: List[str] = []
        self.profilers: List[Any] = []

    def register_profiler(self, profiler: Any) -> None:
        assert callable(profiler)
        self.calls.append("register_profiler")
        self.profilers.append(profiler)
        profiler.native_profiler = FakeNativeProfiler(self, profiler)

    def register_noop_profiler(self) -> None:
        self.calls.append("register_noop_profiler")


def install_fake_native(monkeypatch: Any) -> FakeNativeModule:
    module = FakeNativeModule()
    monkeypatch.setitem(sys.modules, "velk._velk", module)
    return module
