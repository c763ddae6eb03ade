"""Helpers shared by the native-core tests: the object a profiler is
registered with, the decoding of its trace documents, code compiled under a
chosen file name (the filters and the paths look only at it), a traced call,
and the MessagePack packing the serializer doubles use."""
from __future__ import annotations

import builtins
import sys
import threading

import msgpack
import pytest



class Companion:
    """A companion profiler object with the attributes read at registration."""

    def __init__(self, config=None, *, db_path="unused.sqlite3", one_trace_per_test=False,
                 trace_id="trc_01J0000000000000000000TEST", source="tests"):
        self.config = {} if config is None else config
        self.db_path = db_path
        self.one_trace_per_test = one_trace_per_test
        self.trace_id = trace_id
        self.source = source

    def __call__(self, *args, **kwargs):
        return None


def decode(document: bytes):
    """Decodes a trace document (thread ids are integer map keys)."""
    return msgpack.unpackb(document, raw=False, strict_map_key=False)


def all_records(document):
    """Every record of a decoded document: frames_of_interest, then each thread's list."""
    records = list(document["frames_of_interest"])
    for thread_records in document["frames"].values():
        records.extend(thread_records)
    return records


def pack(value):
    return msgpack.packb(value, default=repr, use_bin_type=True)


def load(source, filename="/tmp/app/shop.py", module_name="shop", namespace=None):
    """Executes ``source`` compiled as ``filename``; returns its namespace."""
    namespace = {} if namespace is None else namespace
    namespace.setdefault("__name__", module_name)
    namespace.setdefault("__builtins__", builtins)
    exec(compile(source, filename, "exec"), namespace)
    return namespace


def trace(velk_native, profiler, function, *args):
    """Runs ``function`` with the profiler's hook installed; the hook is gone on return."""
    velk_native.register_profiler(profiler)
    try:
        return function(*args)
    finally:
        velk_native.register_noop_profiler()


def install_companion_doubles(install_module, lightweight=pack):
    """Companion modules with fixed, simple behaviour (no plugins, version
    "4.5.6", no commit); returns the serializer module."""
    install_module("velk.plugins", load_plugin_data=lambda config: [])
    install_module("velk.version", __version__="4.5.6")
    install_module("velk.git", COMMIT_SHA=None)
    return install_module("velk.serialize", dump_msgpack=pack, dump_msgpack_lightweight_repr=lightweight)


def threading_profile():
    """The function that threading installs in the threads it starts."""
    if hasattr(threading, "getprofile"):
        return threading.getprofile()
    return threading._profile_hook


def record(velk_native, profiler, action):
    """Registers ``profiler``, runs ``action`` under its hook and builds the
    trace: its records. The action runs from this frame, which was running
    before the hook was installed: no recorded frame of the test poses as a
    caller."""
    velk_native.register_profiler(profiler)
    try:
        action()
    finally:
        velk_native.register_noop_profiler()
    return all_records(decode(profiler.native_profiler.build_trace()))


def run_and_build(velk_native, profiler, action):
    """Runs ``action`` under the registered profiler's hook, then builds the trace: its records."""
    try:
        action()
    finally:
        velk_native.register_noop_profiler()
    return all_records(decode(profiler.native_profiler.build_trace()))


def interest(records):
    """The frames of interest among ``records``."""
    return [r for r in records if r.get("type") != "frame"]


# Positions in the arguments of the warning logged for a failure of the hook.
REPORT_FILENAME, REPORT_CO_NAME, REPORT_LINE, REPORT_EVENT, REPORT_OCCURRENCES = range(5)


def report_place(warning):
    """(code name, event) of a hook-failure warning."""
    return warning.args[REPORT_CO_NAME], warning.args[REPORT_EVENT]


#: The recording backends of this interpreter, as test parameters: the
#: profile hook everywhere, the monitoring events from 3.12 on.
BACKENDS = [
    "profile",
    pytest.param(
        "monitoring",
        marks=pytest.mark.skipif(sys.version_info < (3, 12), reason="sys.monitoring needs Python 3.12"),
    ),
]
