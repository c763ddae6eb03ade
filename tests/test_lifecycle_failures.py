"""Failures inside the hook: reported once per place with its count, naming
the place and never the values, and a thread whose name cannot be decoded.
"""
from __future__ import annotations

import os
import threading

from native_support import REPORT_OCCURRENCES, all_records, decode, install_companion_doubles, load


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
