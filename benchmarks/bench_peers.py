"""Recorded events against the peers: velk, VizTracer, cProfile, the bare hook.

On each user-code workload (``_common.USER_WORKLOADS``: the ``step(a, b,
c=3)`` calls, and calls with a dict, a list and a str as arguments) the
cost of one recorded event (a call or a return) is measured for:

* velk with full values (``register_profiler``, the package's serializer
  and plugins, as ``velk run`` uses them);
* velk with ``lightweight_repr``;
* on 3.12 and later, velk with full values through the interpreter's
  monitoring events (``_register_monitoring_profiler``) instead of the
  profile hook, and the ratio of the two per recorded event;
* VizTracer with ``log_func_args=True, log_func_retval=True`` (the repr
  of every argument and return value, the closest it comes to what velk
  records), and VizTracer with its defaults (names and times only);
* cProfile, and the do-nothing C hook (``register_noop_profiler``): what
  any C profile hook pays before doing anything.

Before timing, velk (through each backend) must have buffered one record
per event and VizTracer one entry per call of each function (a VizTracer
entry holds a call and its return); VizTracer's buffer is sized so that
nothing is overwritten.
Overhead per event is ``(t_with - t_bare) / events``, thread CPU time, the
fastest of ``inner`` round-robin runs per repetition, median over the
repetitions.

Run alone: ``python benchmarks/bench_peers.py [--reps 7] [--calls 10000]``.
"""
from __future__ import annotations

import argparse
import json
from typing import Any, Callable, Dict, List

import _common as c

# name -> what the table calls it
CONFIGS = {
    "velk_full": "velk, full values",
    "velk_lightweight": "velk, lightweight_repr",
    "velk_monitoring": "velk, full values, monitoring backend (3.12+)",
    "viztracer_args": "VizTracer, log_func_args + log_func_retval",
    "viztracer": "VizTracer, default",
    "cprofile": "cProfile",
    "noop": "do-nothing C hook",
}


def _velk(work: Callable[[int], None], n: int, lightweight: bool, backend: str = "profile") -> int:
    companion = c.Companion(lightweight_repr=lightweight)
    elapsed = c.time_backend(backend, work, n, companion)
    # Dropping the companion drops the native profiler and its buffers.
    del companion
    return elapsed


def _viztracer(work: Callable[[int], None], n: int, args_and_retval: bool) -> int:
    # Room for every call of work(n) and then some: nothing is overwritten.
    tracer = c.viztracer(2 * (n + 1), args_and_retval)
    elapsed = c.time_viztracer(work, n, tracer)
    tracer.clear()
    return elapsed


def measure_workload(name: str, reps: int, calls: int, inner: int) -> Dict[str, Any]:
    source, function, description = c.USER_WORKLOADS[name]
    work = c.load_workload(source, c.USER_FILE)
    events = c.events_of(calls)
    runs: Dict[str, Callable[[], int]] = {
        "bare": lambda: c.time_bare(work, calls),
        "noop": lambda: c.time_noop(work, calls),
        "cprofile": lambda: c.time_cprofile(work, calls),
        "velk_full": lambda: _velk(work, calls, lightweight=False),
        "velk_lightweight": lambda: _velk(work, calls, lightweight=True),
        "viztracer_args": lambda: _viztracer(work, calls, args_and_retval=True),
        "viztracer": lambda: _viztracer(work, calls, args_and_retval=False),
    }
    if c.MONITORING:
        runs["velk_monitoring"] = lambda: _velk(work, calls, lightweight=False, backend="monitoring")
    for backend in c.BACKENDS:
        c.check_records(work, 1, backend)  # velk: every call and return recorded
    c.check_viztracer(work, function, args_and_retval=True)
    c.check_viztracer(work, function, args_and_retval=False)
    for run in runs.values():  # warm-up: first registrations, imports, caches
        run()
    overheads: Dict[str, List[float]] = {config: [] for config in CONFIGS if config in runs}
    bare_ns: List[float] = []
    for _ in range(reps):
        times = c.best_of_rounds(inner, runs)
        bare_ns.append(times["bare"] / events)
        for config in overheads:
            overheads[config].append((times[config] - times["bare"]) / events)
    result: Dict[str, Any] = {config: c.median(values) if values else None for config, values in overheads.items()}
    result.setdefault("velk_monitoring", None)
    result["bare"] = c.median(bare_ns)
    result["events"] = events
    result["description"] = description
    # Ratios per repetition, then the median: both sides met the same load.
    result["ratios"] = {
        "velk_full/viztracer_args": c.median(
            [a / b for a, b in zip(overheads["velk_full"], overheads["viztracer_args"])]
        ),
        "velk_lightweight/viztracer_args": c.median(
            [a / b for a, b in zip(overheads["velk_lightweight"], overheads["viztracer_args"])]
        ),
        "velk_lightweight/velk_full": c.median(
            [a / b for a, b in zip(overheads["velk_lightweight"], overheads["velk_full"])]
        ),
        # Per recorded event, full values: the monitoring backend over the
        # profile hook; None before 3.12.
        "velk_monitoring/velk_full": c.median(
            [a / b for a, b in zip(overheads["velk_monitoring"], overheads["velk_full"])]
        ) if c.MONITORING else None,
    }
    return result


def measure(reps: int = 7, calls: int = 10_000, inner: int = 3) -> Dict[str, Any]:
    """Per workload: median overhead per event in ns of each configuration, and the ratios."""
    import cProfile  # noqa: F401
    import velk.plugins  # noqa: F401  (the package's own modules, imported before timing)
    import velk.serialize  # noqa: F401
    import viztracer  # noqa: F401

    return {name: measure_workload(name, reps, calls, inner) for name in c.USER_WORKLOADS}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=7)
    parser.add_argument("--calls", type=int, default=10_000)
    args = parser.parse_args()
    print(json.dumps(measure(args.reps, args.calls), indent=2))


if __name__ == "__main__":
    main()
