"""Shared pieces of the benchmark suite.

The workloads are compiled under made-up file names, so that the frame
filters treat them as library code (dropped) or as the user's own code
(recorded). The companion object and the module doubles drive the native
module ``velk._velk`` directly, without the Python ``Profiler`` wrapper.

Every timing here is taken around the workload alone: the hook is installed
before the clock starts and removed after it stops, in the same Python
frame, so that no frame of the benchmark driver is ever seen by the hook.
"""
from __future__ import annotations

import contextlib
import gc
import importlib.machinery
import os
import statistics
import sys
import time
import types
from typing import Any, Callable, Dict, Iterator, List, Optional

# A file name that the default filters drop ("/site-packages/").
LIBRARY_FILE = "/opt/lib/site-packages/velkbench/work.py"
# A file name that the filters keep: the user's own code.
USER_FILE = "/tmp/velkbench/app.py"

# Call-heavy and nothing else: one Python call per iteration.
DROPPED_SOURCE = '''
def leaf(x):
    return x

def work(n):
    for i in range(n):
        leaf(i)
'''

# User code: calls with a few arguments and locals.
RECORDED_SOURCE = '''
def step(a, b, c=3):
    total = a + b
    scaled = total * c
    label = "step"
    return scaled

def work(n):
    for i in range(n):
        step(i, 2)
'''

# User code with values as programs pass them: a dict of a few str/int
# items, a list of ten ints and a short str as arguments, a few locals. No
# builtin is called inside ``summarize``, so every profiler sees the same
# Python calls and returns and nothing else.
REALISTIC_SOURCE = '''
def summarize(record, values, label):
    count = record["count"]
    first = values[0]
    tag = label + "/" + record["name"]
    return count + first

def work(n):
    record = {"id": 7, "name": "alice", "city": "Paris", "count": 42}
    values = [3, 1, 4, 1, 5, 9, 2, 6, 5, 3]
    for i in range(n):
        summarize(record, values, "order")
'''

# The in-process workloads velk is compared with its peers on:
# name -> (source, the function work(n) calls n times, description).
USER_WORKLOADS = {
    "step": (RECORDED_SOURCE, "step", "step(a, b, c=3): 3 int arguments, 3 locals"),
    "realistic": (
        REALISTIC_SOURCE,
        "summarize",
        "summarize(record, values, label): a 4-item str/int dict, a list of 10 ints, a short str; 3 locals",
    ),
}

# The 20 code names of the realistic plugin registry; none is a name of the
# workloads (leaf, step, work).
PLUGIN_CO_NAMES = [
    "get_response", "handle_request", "dispatch_request", "full_dispatch", "wsgi_app",
    "execute_sql", "executemany", "cursor_execute", "render_template", "render_to_string",
    "send_request", "urlopen", "task_run", "apply_async", "publish_message",
    "consume_message", "cache_get", "cache_set", "pytest_runtest_setup", "pytest_runtest_teardown",
]


def events_of(n: int) -> int:
    """Calls and returns of ``work(n)``: n inner calls and the outer one."""
    return 2 * (n + 1)


def load_workload(source: str, filename: str) -> Callable[[int], None]:
    """The ``work`` function of ``source`` compiled as if read from ``filename``."""
    namespace: Dict[str, Any] = {"__name__": "velkbench_app"}
    exec(compile(source, filename, "exec"), namespace)
    return namespace["work"]


def native() -> Any:
    import velk._velk as module

    return module


class Companion:
    """The companion profiler object that ``register_profiler`` reads."""

    def __init__(self, lightweight_repr: bool = False) -> None:
        self.config = {
            "filters": {"include_frames": [], "ignore_frames": []},
            "threading": False,
            "lightweight_repr": lightweight_repr,
            "sqlite_busy_timeout": 60,
            # Every record stays buffered until the benchmark builds the
            # trace: a part saved from the hook (64 MiB by default) would
            # time the storage inside a timed run and empty the buffers
            # whose records and memory are counted.
            "part_size": 0,
        }
        self.db_path = os.devnull
        self.one_trace_per_test = False
        self.trace_id = "trc_01J0000000000000000000BENCH"
        self.source = "benchmarks"
        self.native_profiler = None

    def __call__(self, *args: Any, **kwargs: Any) -> None:
        return None


def _install(name: str, **attributes: Any) -> Optional[types.ModuleType]:
    module = types.ModuleType(name)
    # Like a module that the import system has finished loading, so that
    # any look-up the native core makes costs what it costs for the real one.
    module.__spec__ = importlib.machinery.ModuleSpec(name, None)
    module.__spec__._initializing = False  # type: ignore[attr-defined]
    for key, value in attributes.items():
        setattr(module, key, value)
    previous = sys.modules.get(name)
    sys.modules[name] = module
    return previous


def _restore(name: str, previous: Optional[types.ModuleType]) -> None:
    if previous is None:
        sys.modules.pop(name, None)
    else:
        sys.modules[name] = previous


@contextlib.contextmanager
def module_double(name: str, **attributes: Any) -> Iterator[None]:
    """Puts a module made of ``attributes`` in ``sys.modules[name]`` for a while."""
    previous = _install(name, **attributes)
    try:
        yield
    finally:
        _restore(name, previous)


def plugin_descriptions(count: int) -> List[Dict[str, Any]]:
    names = PLUGIN_CO_NAMES[:count]
    return [
        {"co_names": [name], "path_fragment": "x/y.py", "call_type": "a", "return_type": "b"} for name in names
    ]


def plugin_registry(count: int):
    """``velk.plugins`` replaced by a registry of ``count`` one-name descriptions."""
    return module_double("velk.plugins", load_plugin_data=lambda config: plugin_descriptions(count))


def constant_serializer(value: bytes = b"\xc0"):
    """``velk.serialize`` replaced by one that returns ``value`` for everything:
    what is left is the native cost alone."""
    return module_double(
        "velk.serialize",
        dump_msgpack=lambda obj: value,
        dump_msgpack_lightweight_repr=lambda obj: value,
    )


# --- timed runs -------------------------------------------------------------
# Each returns the nanoseconds of one ``work(n)`` under one kind of hook.

# CPU time of this thread: on a shared machine, time spent waiting for a core
# while another process runs is not counted.
_now = time.thread_time_ns


def time_bare(work: Callable[[int], None], n: int) -> int:
    sys.setprofile(None)
    t0 = _now()
    work(n)
    return _now() - t0


def time_noop(work: Callable[[int], None], n: int) -> int:
    module = native()
    module.register_noop_profiler()
    t0 = _now()
    work(n)
    t1 = _now()
    sys.setprofile(None)
    return t1 - t0


def time_velk(work: Callable[[int], None], n: int, companion: Companion) -> int:
    module = native()
    module.register_profiler(companion)
    t0 = _now()
    work(n)
    t1 = _now()
    module.register_noop_profiler()
    sys.setprofile(None)
    return t1 - t0


# The interpreter's monitoring events (sys.monitoring), through which velk
# can record instead of a profile hook, exist from 3.12 on; before that the
# rows of that backend print "n/a".
MONITORING = sys.version_info >= (3, 12)
# Both ways velk hears of calls and returns, where the interpreter has them.
BACKENDS = ("profile", "monitoring") if MONITORING else ("profile",)


def time_monitoring(work: Callable[[int], None], n: int, companion: Companion, warmup: int = 0) -> int:
    """``work(n)`` recorded through the monitoring events. ``warmup`` > 0
    first calls ``work(warmup)`` untimed under the same registration, so
    that every code location velk never records has answered DISABLE once
    and the timed run measures what is left: the steady state of a program.

    A monitoring profiler records until it is stopped (which frees the tool
    id); the next configuration must start from an interpreter without it."""
    module = native()
    module._register_monitoring_profiler(companion)
    try:
        if warmup:
            work(warmup)
        t0 = _now()
        work(n)
        t1 = _now()
    finally:
        companion.native_profiler.stop()
    return t1 - t0


def time_backend(backend: str, work: Callable[[int], None], n: int, companion: Companion) -> int:
    """``work(n)`` recorded by velk through ``backend`` ("profile" or "monitoring")."""
    if backend == "monitoring":
        return time_monitoring(work, n, companion)
    return time_velk(work, n, companion)


def time_cprofile(work: Callable[[int], None], n: int) -> int:
    import cProfile

    profile = cProfile.Profile()
    profile.enable()
    t0 = _now()
    work(n)
    t1 = _now()
    profile.disable()
    return t1 - t0


def viztracer(entries: int, args_and_retval: bool) -> Any:
    """A VizTracer that keeps ``entries`` entries (its buffer is circular:
    an entry past the end overwrites the oldest) and ignores calls of C
    functions, so that it records the same Python calls and returns as velk.
    ``args_and_retval`` logs the arguments and return value of every call."""
    from viztracer import VizTracer

    return VizTracer(
        tracer_entries=entries,
        verbose=0,
        ignore_c_function=True,
        log_func_args=args_and_retval,
        log_func_retval=args_and_retval,
        register_global=False,
    )


def time_viztracer(work: Callable[[int], None], n: int, tracer: Any) -> int:
    tracer.start()
    t0 = _now()
    work(n)
    t1 = _now()
    tracer.stop()
    return t1 - t0


def viztracer_entries(tracer: Any) -> Dict[str, int]:
    """How many complete entries a stopped VizTracer holds, by function name
    (one entry is one call and its return)."""
    tracer.parse()
    counts: Dict[str, int] = {}
    for entry in tracer.data["traceEvents"]:
        if entry.get("ph") == "X":
            name = entry["name"].split(" ", 1)[0]
            counts[name] = counts.get(name, 0) + 1
    return counts


def check_viztracer(work: Callable[[int], None], function: str, args_and_retval: bool) -> None:
    """Fails unless VizTracer records each call of ``work(n)`` once (a call
    and its return are one entry), with arguments and return value when asked."""
    n = 10
    tracer = viztracer(4 * n, args_and_retval)
    time_viztracer(work, n, tracer)
    counts = viztracer_entries(tracer)
    if counts != {function: n, "work": 1}:
        raise RuntimeError("expected VizTracer entries {}, found {}".format({function: n, "work": 1}, counts))
    if args_and_retval:
        for entry in tracer.data["traceEvents"]:
            arguments = entry.get("args", {})
            if entry.get("ph") == "X" and ("func_args" not in arguments or "return_value" not in arguments):
                raise RuntimeError("VizTracer entry without arguments or return value: {}".format(entry))


def document_records(document: bytes) -> int:
    """The number of records of a trace document, as the package counts them."""
    from velk.db import count_records

    return count_records(document)[1]


def recorded_records(companion: Companion) -> int:
    """The number of records a registered companion has buffered (builds the trace)."""
    return document_records(companion.native_profiler.build_trace())


def check_records(work: Callable[[int], None], expected_per_event: int, backend: str = "profile") -> None:
    """Fails unless velk, recording through ``backend``, buffers
    ``expected_per_event`` records per event of ``work``."""
    companion = Companion()
    time_backend(backend, work, 10, companion)
    if companion.native_profiler.backend != backend:
        raise RuntimeError("asked for the {} backend, velk recorded through {}".format(
            backend, companion.native_profiler.backend))
    found = recorded_records(companion)
    if found != expected_per_event * events_of(10):
        raise RuntimeError("expected {} records through the {} backend, velk buffered {}".format(
            expected_per_event * events_of(10), backend, found))


def best_of_rounds(inner: int, runs: Dict[str, Callable[[], int]]) -> Dict[str, int]:
    """The fastest of ``inner`` runs of each configuration (the others met a
    busy machine), taken round-robin so that every configuration meets the
    same moments of load."""
    best: Dict[str, int] = {}
    for _ in range(inner):
        for name, run in runs.items():
            gc.collect()
            elapsed = run()
            best[name] = min(best.get(name, elapsed), elapsed)
    return best


def median(values: List[float]) -> float:
    return statistics.median(values)


# --- memory -----------------------------------------------------------------


def status_kib(field: str) -> int:
    """A field of /proc/self/status in KiB (VmRSS, VmHWM)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError("no {} in /proc/self/status".format(field))


def reset_peak_rss() -> bool:
    """Resets VmHWM to the current resident size (Linux 4.0+); False when refused."""
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        return True
    except OSError:
        return False


# --- whole programs ---------------------------------------------------------


# Runs argv[2:] and writes its exit status and resource usage, from
# wait4, as JSON to the file argv[1]. It runs in a small interpreter of its
# own: the peak resident size that wait4 reports for a child includes the
# memory image the child had before its exec, which is its parent's
# (vfork) or a copy of it (fork); started from the benchmark's own process,
# a child would report that process's size when it is larger than its own.
_LAUNCHER = """
import json, os, resource, subprocess, sys, time
limit = int(os.environ.pop("VELK_BENCH_AS_LIMIT", "0"))
if limit:
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
t0 = time.perf_counter()
child = subprocess.Popen(sys.argv[2:])
_, status, usage = os.wait4(child.pid, 0)
wall = time.perf_counter() - t0
child.returncode = os.waitstatus_to_exitcode(status)
with open(sys.argv[1], "w") as out:
    json.dump({"status": child.returncode, "cpu_s": usage.ru_utime + usage.ru_stime, "wall_s": wall,
               "maxrss_bytes": usage.ru_maxrss * 1024}, out)
"""


def run_child(argv: List[str], cwd: Optional[str] = None, address_space_limit: Optional[int] = None) -> Dict[str, Any]:
    """Runs ``argv`` to its end and returns its exit status, CPU time (user +
    system, from ``wait4``), wall time, peak resident size (``ru_maxrss``)
    and output (stdout and stderr together). ``address_space_limit``
    (bytes) makes allocations beyond it fail in the child instead of
    letting it push the machine into swap or the OOM killer."""
    import json
    import subprocess
    import tempfile

    env = dict(os.environ)
    if address_space_limit is not None:
        env["VELK_BENCH_AS_LIMIT"] = str(address_space_limit)
    with tempfile.TemporaryFile() as output, tempfile.NamedTemporaryFile("r", suffix=".json") as usage:
        launcher = subprocess.run(
            [sys.executable, "-I", "-S", "-c", _LAUNCHER, usage.name] + argv,
            stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT, cwd=cwd, env=env,
        )
        output.seek(0)
        text = output.read().decode("utf-8", "replace")
        if launcher.returncode != 0:
            raise RuntimeError("could not run {}: {}".format(argv, text[-500:]))
        result = json.load(usage)
    result["output"] = text
    return result


def available_memory() -> int:
    """MemAvailable of /proc/meminfo, in bytes."""
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no MemAvailable in /proc/meminfo")


def describe_failure(run: Dict[str, Any]) -> str:
    """One line for a child that failed: its status and last line of output."""
    status = run["status"]
    how = "killed by signal {}".format(-status) if status < 0 else "exit status {}".format(status)
    lines = [line for line in run["output"].splitlines() if line.strip()]
    return how + (": " + lines[-1][:200] if lines else "")


def count_events(script: str, args: List[str]) -> Dict[str, int]:
    """The events of ``script args...`` counted with a plain profile function
    in a separate process (``count_events.py``)."""
    here = os.path.dirname(os.path.abspath(__file__))
    run = run_child([sys.executable, os.path.join(here, "count_events.py"), script] + args)
    if run["status"] != 0:
        raise RuntimeError("counting the events of {} failed: {}".format(script, describe_failure(run)))
    import json

    return json.loads(run["output"].strip().splitlines()[-1])


def stored_records(db_path: str) -> int:
    """The records of every trace stored in a velk database (0 when nothing
    was saved). The one place that reads velk's storage here."""
    from velk import db

    if not db.is_velk_database(db_path):
        return 0  # nothing saved (no file, or one left empty by a failed save)
    total = 0
    for summary in db.list_traces(db_path):
        for document in db.load_trace_documents(db_path, summary.trace_id):
            total += db.count_records(document)[1]
    return total


def examples_dir() -> str:
    return os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples")


# --- formatting -------------------------------------------------------------


def table(headers: List[str], rows: List[List[str]]) -> str:
    """A plain-text table with aligned columns (Markdown pipe syntax)."""
    widths = [max(len(str(row[i])) for row in [headers] + rows) for i in range(len(headers))]

    def line(cells: List[str]) -> str:
        return "| " + " | ".join(str(cell).ljust(width) for cell, width in zip(cells, widths)) + " |"

    separator = "|" + "|".join("-" * (width + 2) for width in widths) + "|"
    return "\n".join([line(headers), separator] + [line(row) for row in rows])
