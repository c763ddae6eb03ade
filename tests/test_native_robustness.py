"""The profiler must not crash, hang or raise into the program in the corners
of the interpreter's life: shutdown with busy threads, fork, odd file names."""
from __future__ import annotations

import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from native_support import all_records, decode

TESTS = Path(__file__).resolve().parent

PRELUDE = textwrap.dedent(
    """
    import os, sys, threading, time
    sys.path.insert(0, {tests!r})
    from native_support import Companion, all_records, decode
    import velk._velk as native
    """
).format(tests=str(TESTS))


def run_script(body: str, timeout: float = 60) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(body)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@pytest.mark.parametrize("serializer_sleeps", [False, True], ids=["busy", "releasing-the-lock"])
def test_interpreter_exit_with_daemon_threads_inside_the_hook(serializer_sleeps):
    # Daemon threads still recording when the interpreter shuts down are
    # ended by the interpreter while they run inside the hook.
    result = run_script(
        """
        import types, msgpack
        def dump(value):
            if {sleeps}:
                time.sleep(0.0005)
            return msgpack.packb(None)
        sys.modules["velk.serialize"] = types.SimpleNamespace(
            dump_msgpack=dump, dump_msgpack_lightweight_repr=dump)
        native.register_profiler(Companion({{"threading": True}}))
        def work(n):
            return [n] * 50
        def loop():
            while True:
                work(1)
        for _ in range(4):
            threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.3)
        print("leaving")
        """.format(sleeps=serializer_sleeps)
    )
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "leaving"


def test_caller_file_name_with_lone_surrogates_is_not_an_error(velk_native, companion):
    def callee():
        return 1

    namespace = {"callee": callee, "__name__": "surrogates"}
    exec(compile("def caller():\n    return callee()\n", "/srv/\udcff/gen.py", "exec"), namespace)
    owner = companion({})
    velk_native.register_profiler(owner)
    assert namespace["caller"]() == 1
    velk_native.register_noop_profiler()
    names = [record["co_name"] for record in all_records(decode(owner.native_profiler.build_trace()))]
    assert names.count("callee") == 2
    assert names.count("caller") == 2


@pytest.mark.skipif(not hasattr(__import__("os"), "fork"), reason="needs os.fork")
def test_child_of_a_fork_records_and_builds():
    # A plugin callable releases the interpreter lock while the parent forks
    # from another thread: the child must not inherit a held lock.
    result = run_script(
        """
        import types, msgpack
        entered = threading.Event()
        def slow_match(frame, event, arg, context):
            entered.set()
            time.sleep(0.2)
            return True
        sys.modules["velk.plugins"] = types.SimpleNamespace(load_plugin_data=lambda config: [
            {"co_names": ["watched"], "path_fragment": "", "call_type": "c", "return_type": "r",
             "call": slow_match}])
        sys.modules["velk.serialize"] = types.SimpleNamespace(
            dump_msgpack=lambda v: msgpack.packb(v, default=repr),
            dump_msgpack_lightweight_repr=lambda v: msgpack.packb(v, default=repr))
        owner = Companion({"threading": True})
        native.register_profiler(owner)
        def watched():
            return 1
        worker = threading.Thread(target=watched)
        worker.start()
        entered.wait(5)
        pid = os.fork()
        if pid == 0:
            try:
                watched()
                native.register_noop_profiler()
                records = all_records(decode(owner.native_profiler.build_trace()))
                ok = any(r.get("type") == "c" for r in records)
                os._exit(0 if ok else 3)
            except BaseException:
                os._exit(4)
        worker.join()
        _, status = os.waitpid(pid, 0)
        print(os.WEXITSTATUS(status))
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "0"


def test_a_failed_allocation_on_first_use_of_a_process_wide_object_is_not_remembered():
    # The encoder makes process-wide objects on first use (type names, the
    # guard's exception and the standard library's place, looked-up
    # methods). Each allocation of an encoding fails in turn, so that one run
    # meets the failure inside each first making; every later encoding must
    # still work (not trip over a null kept from that failure) and write
    # what the reference encoder writes.
    pytest.importorskip("_testcapi")
    result = run_script(
        """
        import enum, _testcapi
        from velk import serialize

        class Slotted:
            __slots__ = ("a",)
            def __init__(self):
                self.a = 1

        class Hidden:
            def __repr__(self):
                return "hidden"

        class Color(enum.Enum):
            RED = 1

        value = [Slotted(), {Hidden()}, Color.RED, 2 ** 100, {"ÄPASSWORD_LONG" * 30: 1}]
        for number in range(600):
            _testcapi.set_nomemory(number, number + 1)
            try:
                native._dump_msgpack(value)
            except BaseException:
                pass
            finally:
                _testcapi.remove_mem_hooks()
        print(native._dump_msgpack(value) == serialize.reference_dump_msgpack(value))
        """
    )
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip().splitlines()[-1] == "True"
