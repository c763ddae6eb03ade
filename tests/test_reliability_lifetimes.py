"""What the native profiler keeps alive, and for how long.

The profiler holds strong references to plugin contexts and callables and to
the frames on each thread's stack of recorded calls. All of it must go when
the profiler goes, a thread that ends must not pin its frames, and repeated
registrations and many short-lived threads must keep memory bounded.

The memory scenarios run in their own interpreter so that the figures are
not disturbed by the rest of the test run. Python's memory is measured by
tracemalloc; the native core's by the bytes the C allocator holds for the
program (glibc's mallinfo2), which is all the core ever allocates. The
resident size would mislead: it moves with what no leak does, and more so on
a loaded machine (another arena for a thread that met a locked one, pages of
a thread's stack, the allocator keeping freed memory, the interpreter's own
arenas), by megabytes. Each scenario proves that its measure sees a leak: it
leaks a known amount on purpose after its last figure and reports what the
measure saw of it. The native checks skip themselves under the sanitizer
run (VELK_SANITIZER=1), whose allocator keeps its own books.
"""
from __future__ import annotations

import gc
import json
import os
import subprocess
import sys
import textwrap
import threading
import weakref
from pathlib import Path

import msgpack
import pytest

SANITIZER = os.environ.get("VELK_SANITIZER") == "1"
SCALE = max(1.0, float(os.environ.get("VELK_STRESS_SCALE", "1")))
TIMEOUT = 300 if SANITIZER else 120


class Payload:
    """An object whose lifetime is watched through a weak reference."""


def serialize(value):
    return msgpack.packb(value, default=repr, unicode_errors="backslashreplace")


@pytest.fixture
def doubles(install_module):
    """Deterministic companion modules; returns the list of plugin descriptions."""
    plugins = []
    install_module("velk.serialize", dump_msgpack=serialize, dump_msgpack_lightweight_repr=serialize)
    install_module("velk.version", __version__="0.0-lifetimes")
    install_module("velk.git", COMMIT_SHA=None)
    install_module("velk.plugins", load_plugin_data=lambda config: plugins)
    return plugins


def drop_profiler(native, companion):
    """Unhooks the calling thread and new threads and lets the companion go."""
    native.register_noop_profiler()
    threading.setprofile(None)
    companion.native_profiler = None
    gc.collect()


def left_on_the_stack_by_noop(native, keep):
    payload = Payload()
    keep.append(weakref.ref(payload))
    # The hook goes away mid-call: this frame's "call" was recorded, its
    # "return" never will be, so it stays on the profiler's call stack.
    native.register_noop_profiler()
    return len(keep)


def generator_left_running(native, keep):
    payload = Payload()
    keep.append(weakref.ref(payload))
    native.register_noop_profiler()
    yield 1
    yield payload


def run_generator_left_running(native, keep):
    generator = generator_left_running(native, keep)
    next(generator)
    return generator  # the caller drops it while suspended


def registers_mid_call(native, companion, keep):
    # This frame's call was not recorded (the hook came later); the frame
    # of the inner call is recorded and never returns.
    native.register_profiler(companion)
    outer_payload = Payload()
    keep.append(weakref.ref(outer_payload))
    return left_on_the_stack_by_noop(native, keep)


SCENARIOS = {
    "function-unhooked-mid-call": lambda native, companion, keep: (
        native.register_profiler(companion),
        left_on_the_stack_by_noop(native, keep),
    ),
    "generator-called-never-returned": lambda native, companion, keep: (
        native.register_profiler(companion),
        run_generator_left_running(native, keep),
    ),
    "function-registering-mid-call": registers_mid_call,
}


@pytest.mark.parametrize("threading_on", [False, True], ids=["threading-off", "threading-on"])
@pytest.mark.parametrize("scenario", sorted(SCENARIOS))
def test_frames_and_plugin_contexts_are_released_with_the_profiler(
    velk_native, companion, doubles, scenario, threading_on
):
    keep = []
    context_payload = Payload()
    keep.append(weakref.ref(context_payload))
    callable_payload = Payload()
    keep.append(weakref.ref(callable_payload))

    def build_context(config, payload=context_payload):
        return {"payload": payload, "seen": []}

    def match(frame, event, arg, context, payload=callable_payload):
        context["seen"].append(frame)  # the context keeps frames alive too
        return True

    doubles.append({
        "co_names": ["left_on_the_stack_by_noop", "generator_left_running"],
        "path_fragment": "",
        "call_type": "seen_call",
        "return_type": "seen_return",
        "call": match,
        "build_context": build_context,
    })
    instance = companion({"threading": threading_on})
    result = SCENARIOS[scenario](velk_native, instance, keep)
    del context_payload, callable_payload, build_context, match
    gc.collect()
    # While the profiler lives, it holds the context, the callables and the
    # frames left on its call stack.
    assert keep[0]() is not None and keep[1]() is not None
    assert any(ref() is not None for ref in keep[2:]), scenario
    assert isinstance(instance.native_profiler.build_trace(), bytes)

    del result
    drop_profiler(velk_native, instance)
    del instance
    doubles.clear()
    gc.collect()
    alive = [ref() for ref in keep if ref() is not None]
    assert alive == [], "still alive after the profiler was dropped: {}".format(alive)


def test_profiler_is_released_while_another_profiler_records(velk_native, companion, doubles):
    """A second registration replaces the first, whose frames then go."""
    keep = []
    first = companion()
    velk_native.register_profiler(first)
    left_on_the_stack_by_noop(velk_native, keep)
    second = companion()
    velk_native.register_profiler(second)
    first.native_profiler = None
    del first
    gc.collect()
    assert keep[0]() is None
    left_on_the_stack_by_noop(velk_native, keep)
    assert keep[1]() is not None
    drop_profiler(velk_native, second)
    del second
    gc.collect()
    assert keep[1]() is None


def run_memory_script(tmp_path: Path, body: str, env: dict | None = None) -> dict:
    script = tmp_path / "memory_scenario.py"
    script.write_text(MEMORY_PRELUDE + textwrap.dedent(body))
    completed = subprocess.run(
        [sys.executable, str(script)], cwd=str(tmp_path), capture_output=True, text=True,
        timeout=TIMEOUT, env=env,
    )
    assert completed.returncode == 0, completed.stdout[-3000:] + completed.stderr[-3000:]
    return json.loads(completed.stdout.strip().splitlines()[-1])


MEMORY_PRELUDE = textwrap.dedent(
    '''
    import gc, json, os, sys, threading, time, tracemalloc, types, weakref
    import msgpack
    import velk

    def install(name, **attributes):
        module = types.ModuleType(name)
        module.__dict__.update(attributes)
        sys.modules[name] = module
        setattr(sys.modules["velk"], name.rpartition(".")[2], module)

    def serialize(value):
        return msgpack.packb(value, default=repr)

    install("velk.serialize", dump_msgpack=serialize, dump_msgpack_lightweight_repr=serialize)
    install("velk.version", __version__="0.0-memory")
    install("velk.git", COMMIT_SHA=None)

    def plugin_data(config):
        return [{
            "co_names": ["leaf"], "path_fragment": "", "call_type": "leaf_call",
            "return_type": "leaf_return",
            "process": lambda frame, event, arg, context: {"n": len(context["payload"])},
            "build_context": lambda config: {"payload": bytearray(2048)},
        }]

    install("velk.plugins", load_plugin_data=plugin_data)
    import velk._velk as native

    import ctypes

    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
            "keepcost")]

    libc = ctypes.CDLL(None)
    libc.malloc.restype = ctypes.c_void_p
    libc.malloc.argtypes = [ctypes.c_size_t]
    mallinfo2 = getattr(libc, "mallinfo2", None)  # glibc 2.33 and later
    if mallinfo2 is not None:
        mallinfo2.restype = MallInfo2

    def native_bytes():
        """The bytes the C allocator has handed out and not had back, in
        every arena (mmap'd blocks included); None where it cannot say."""
        if mallinfo2 is None:
            return None
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    def resident_bytes():
        """The process's resident size: what the allocator has given back
        to the system shows only here."""
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    LEAK_PROBE = 1024 * 1024

    def probe_seen():
        """Leaks LEAK_PROBE bytes in small blocks, as a leak would, and
        returns how much of it native_bytes() saw."""
        before = native_bytes()
        if before is None:
            return None
        for _ in range(LEAK_PROBE // 256):
            libc.malloc(256)
        return native_bytes() - before

    class Payload:
        pass

    class Companion:
        def __init__(self, config):
            self.config = config
            self.db_path = "unused.sqlite3"
            self.one_trace_per_test = False
            self.trace_id = "trc_01J0000000000000000000MEMO"
            self.source = "memory"

        def __call__(self, *args):
            return None

    def leaf(value):
        text = "x" * 64
        return value + len(text)

    def branch(depth):
        if depth == 0:
            return leaf(depth)
        return branch(depth - 1) + leaf(depth)
    '''
)


CYCLES = '''
CYCLES = {cycles}
WARM_UP = {warm_up}

def cycle(number):
    companion = Companion({{"threading": number % 2 == 0, "filters": {{"ignore_frames": ["nothing-here"]}}}})
    native.register_profiler(companion)
    branch(8)
    stranded()  # leaves its frame on the call stack
    native.register_profiler(companion)  # a second registration replaces the first
    branch(2)
    native.register_noop_profiler()
    threading.setprofile(None)
    document = companion.native_profiler.build_trace()
    assert document.startswith(b"\\x88"), document[:4]
    return len(document), weakref.ref(companion)

def stranded():
    native.register_noop_profiler()

tracemalloc.start()
sizes = set()
companions = []
for number in range(WARM_UP):
    sizes.add(cycle(number)[0])
gc.collect()
python_before = tracemalloc.get_traced_memory()[0]
native_before = native_bytes()
for number in range(WARM_UP, CYCLES):
    size, companion_ref = cycle(number)
    sizes.add(size)
    if number % 100 == 0:
        companions.append(companion_ref)
gc.collect()
python_after = tracemalloc.get_traced_memory()[0]
native_after = native_bytes()
print(json.dumps({{
    "cycles": CYCLES,
    "document_sizes": sorted(set(sizes)),
    "python_before": python_before,
    "python_after": python_after,
    "native_before": native_before,
    "native_after": native_after,
    "probe_seen": probe_seen(),
    "companions_alive": sum(1 for ref in companions if ref() is not None),
}}))
'''


@pytest.fixture(scope="module")
def cycles_result(tmp_path_factory):
    cycles = int(2000 * SCALE)
    return run_memory_script(
        tmp_path_factory.mktemp("cycles"), CYCLES.format(cycles=cycles, warm_up=200)
    )


def test_register_record_build_cycles_release_python_objects(cycles_result):
    result = cycles_result
    # Every cycle records the same calls, so every document has one size.
    assert len(result["document_sizes"]) == 1, result["document_sizes"]
    assert result["companions_alive"] == 0
    growth = result["python_after"] - result["python_before"]
    # A leaked reference per cycle (a frame, a context, a record list) would
    # pin at least 1,800 objects here; allow a little interpreter noise.
    assert growth < 64 * 1024, "Python memory grew by {} bytes over {} cycles".format(
        growth, result["cycles"]
    )


def native_growth(result, before, after):
    """How much the native memory grew between two figures of a scenario,
    once the scenario has shown that its measure sees a leak."""
    if result["probe_seen"] is None:
        pytest.skip("this C library does not say how many bytes its allocator holds (no mallinfo2)")
    assert result["probe_seen"] >= 1024 * 1024, "the measure missed a leak: {}".format(result["probe_seen"])
    return result[after] - result[before]


@pytest.mark.skipif(SANITIZER, reason="the sanitizer's allocator keeps its own books")
def test_register_record_build_cycles_keep_native_memory_flat(cycles_result):
    result = cycles_result
    growth = native_growth(result, "native_before", "native_after")
    # Each cycle records about 50 events with a 2 KiB plugin context and
    # 2 KiB of records: a native leak of either would add MiBs over the
    # 1,800 cycles measured, a leak of a single small block per cycle
    # (a record, a string) a few hundred KiB. Steady state moves by a few KiB.
    assert growth < 128 * 1024, "native memory grew by {} bytes over {} cycles".format(growth, result["cycles"])


THREAD_CHURN = '''
BATCHES = {batches}
PER_BATCH = {per_batch}
keep = []
alive_during = []
started = 0

def short_lived(number):
    payload = Payload()
    keep.append(weakref.ref(payload))
    leaf(number)
    leaf(number + 1)
    branch(1)
    # The hook goes away mid-call: this frame stays on the thread's stack of
    # recorded calls when the thread ends.
    sys.setprofile(None)

companion = Companion({{"threading": True}})
native.register_profiler(companion)
profiler = companion.native_profiler
tracemalloc.start()
records = {{}}
python_warm = native_warm = None
for batch in range(BATCHES):
    threads = [threading.Thread(target=short_lived, args=(n,)) for n in range(PER_BATCH)]
    started += len(threads)
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    document = msgpack.unpackb(profiler.build_trace(), strict_map_key=False)
    for thread_records in document["frames"].values():
        for record in thread_records:
            kind = record["type"]
            records[kind] = records.get(kind, 0) + 1
    gc.collect()
    keep[:] = [ref for ref in keep if ref() is not None]
    alive_during.append(len(keep))
    if batch == BATCHES // 5:
        python_warm = tracemalloc.get_traced_memory()[0]
        native_warm = native_bytes()
python_end = tracemalloc.get_traced_memory()[0]
native_end = native_bytes()

# Threads that ended release their frames at the latest when the profiler
# next makes values for a thread or builds a trace.
deadline = time.monotonic() + 10
while True:
    profiler.build_trace()
    gc.collect()
    alive_at_end = sum(1 for ref in keep if ref() is not None)
    if alive_at_end == 0 or time.monotonic() > deadline:
        break
    time.sleep(0.05)
native.register_noop_profiler()
threading.setprofile(None)
print(json.dumps({{
    "threads": started,
    "records": records,
    "max_alive_during": max(alive_during),
    "alive_at_end": alive_at_end,
    "python_warm": python_warm,
    "python_end": python_end,
    "native_warm": native_warm,
    "native_end": native_end,
    "probe_seen": probe_seen(),
}}))
'''


@pytest.fixture(scope="module")
def churn_result(tmp_path_factory):
    per_batch = 100
    batches = int(50 * SCALE)
    result = run_memory_script(
        tmp_path_factory.mktemp("churn"), THREAD_CHURN.format(batches=batches, per_batch=per_batch)
    )
    result["per_batch"] = per_batch
    return result


def test_short_lived_threads_do_not_pin_their_frames(churn_result):
    result = churn_result
    assert result["threads"] == int(50 * SCALE) * result["per_batch"]
    # Every thread recorded all its calls: short_lived (which never returns
    # to the hook), leaf twice, branch(1), branch(0) and their two leaves:
    # seven calls, six returns, and a frame of interest at each of the four
    # leaves' calls and returns.
    assert result["records"] == {"frame": result["threads"] * 13, "leaf_call": result["threads"] * 4,
                                 "leaf_return": result["threads"] * 4}
    assert result["alive_at_end"] == 0
    # A thread's frames go soon after it ends: at most the last two batches'
    # payloads are ever alive at once.
    assert result["max_alive_during"] <= 2 * result["per_batch"]


def test_short_lived_threads_keep_python_memory_bounded(churn_result):
    result = churn_result
    growth = result["python_end"] - result["python_warm"]
    assert growth < 256 * 1024, "Python memory grew by {} bytes over {} threads".format(
        growth, result["threads"]
    )


@pytest.mark.skipif(SANITIZER, reason="the sanitizer's allocator keeps its own books")
def test_short_lived_threads_keep_native_memory_bounded(churn_result):
    result = churn_result
    growth = native_growth(result, "native_warm", "native_end")
    # 4,000 threads end after the warm figure: a thread's state or records
    # left behind (hundreds of bytes at the least) would add MiBs. Steady
    # state moves by tens of KiB: the threads of the last batch may still
    # be waiting to be released.
    assert growth < 512 * 1024, "native memory grew by {} bytes over {} threads".format(growth, result["threads"])


ONE_TRACE_OF_MANY_THREADS = '''
THREADS = {threads}

def run_threads(count):
    for _ in range(count):
        thread = threading.Thread(target=branch, args=(2,))
        thread.start()
        thread.join()

companion = Companion({{"threading": True}})
native.register_profiler(companion)
profiler = companion.native_profiler
# A first round lets the allocator and the interpreter settle.
run_threads(200)
profiler.build_trace()
gc.collect()
resident_before = resident_bytes()
run_threads(THREADS)
gc.collect()
document = profiler.build_trace()
# Taken while the document is alive, and less its size: once freed, what
# the allocator keeps of it (in whichever arena this thread uses by then)
# is the allocator's, not the threads'. Read back afterwards: decoding
# makes objects of its own, whose freed memory the allocators may keep.
resident_after = resident_bytes() - len(document)
with open("document.msgpack", "wb") as stored:
    stored.write(document)
del document
with open("document.msgpack", "rb") as stored:
    recorded_threads = len(msgpack.unpackb(stored.read(), strict_map_key=False)["frames"])
native.register_noop_profiler()
threading.setprofile(None)
print(json.dumps({{
    "recorded_threads": recorded_threads,
    "resident_before": resident_before,
    "resident_after": resident_after,
}}))
'''


@pytest.mark.skipif(SANITIZER, reason="resident size means nothing under the sanitizer's allocator")
def test_the_records_of_ended_threads_leave_no_memory_behind_once_built(tmp_path):
    # One trace of many short threads, built once at the end: what each
    # thread kept until then (its records, in memory of its own thread's
    # allocator) is given back to the system, not held per thread. Freed
    # but kept by the allocator, it would not show in native_bytes(): the
    # resident size is the measure here, with a bound (1 KiB a thread) far
    # above what a loaded machine moves it by and far below the tens of MiB
    # kept before.
    threads = 6000
    # How many malloc arenas glibc makes depends on how the threads' starts
    # and exits meet, so on the machine's load: with many, each keeps the
    # free memory at its top (up to its trim threshold), MiBs in all, and
    # the figure says more of the scheduler than of velk. Two arenas (the
    # main thread's and one the threads share) keep the records in a
    # thread's arena, apart from the main thread's, where velk frees them.
    tunables = ":".join(filter(None, [os.environ.get("GLIBC_TUNABLES"), "glibc.malloc.arena_max=2"]))
    env = dict(os.environ, GLIBC_TUNABLES=tunables)
    result = run_memory_script(tmp_path, ONE_TRACE_OF_MANY_THREADS.format(threads=threads), env)
    assert result["recorded_threads"] >= threads * 0.9
    growth = result["resident_after"] - result["resident_before"]
    assert growth < 6 * 1024 * 1024, "resident size grew by {} bytes ({} per thread)".format(
        growth, growth // threads)
