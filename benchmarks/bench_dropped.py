"""Dropped events: the cost of a call and return that the filters drop.

A call-heavy workload compiled under a library file name runs bare, under
the do-nothing C hook (``register_noop_profiler``, the floor any profile
hook pays), under velk (which drops every frame), under velk with a
20-name plugin registry, and under cProfile. The overhead per event is
``(t_with - t_bare) / events``, taken per repetition against the bare run
of that repetition, and the median over the repetitions is reported.

On 3.12 and later velk also records through the interpreter's monitoring
events (with and without the plugin registry). There a code location velk
never records answers DISABLE at its first event and is not reported again,
so each timed run follows an untimed ``work(1)`` under the same
registration: what is measured is the steady state, every location of the
workload disabled once. Before 3.12 those entries are None.

Run alone: ``python benchmarks/bench_dropped.py [--reps 7] [--calls 200000]``.
"""
from __future__ import annotations

import argparse
import json
from typing import Callable, Dict, List, Optional

import _common as c


def measure(reps: int = 7, calls: int = 200_000, inner: int = 5) -> Dict[str, Optional[float]]:
    """Median overhead per event in ns for each configuration (None: not on
    this interpreter)."""
    work = c.load_workload(c.DROPPED_SOURCE, c.LIBRARY_FILE)
    events = c.events_of(calls)

    def velk_run(plugin_count: int) -> int:
        with c.plugin_registry(plugin_count):
            return c.time_velk(work, calls, c.Companion())

    def monitoring_run(plugin_count: int) -> int:
        with c.plugin_registry(plugin_count):
            return c.time_monitoring(work, calls, c.Companion(), warmup=1)

    runs: Dict[str, Callable[[], int]] = {
        "bare": lambda: c.time_bare(work, calls),
        "noop": lambda: c.time_noop(work, calls),
        "velk": lambda: velk_run(0),
        "velk_plugins": lambda: velk_run(20),
        "cprofile": lambda: c.time_cprofile(work, calls),
    }
    if c.MONITORING:
        runs["monitoring"] = lambda: monitoring_run(0)
        runs["monitoring_plugins"] = lambda: monitoring_run(20)
    for backend in c.BACKENDS:
        with c.plugin_registry(0):
            c.check_records(work, 0, backend)  # every frame dropped
    # Warm-up: first registration, first import of cProfile, caches.
    for run in runs.values():
        run()
    overheads: Dict[str, List[float]] = {name: [] for name in runs if name != "bare"}
    bare_ns: List[float] = []
    for _ in range(reps):
        times = c.best_of_rounds(inner, runs)
        bare_ns.append(times["bare"] / events)
        for name in overheads:
            overheads[name].append((times[name] - times["bare"]) / events)
    result: Dict[str, Optional[float]] = {name: c.median(values) for name, values in overheads.items()}
    result.setdefault("monitoring", None)
    result.setdefault("monitoring_plugins", None)
    result["bare"] = c.median(bare_ns)
    result["events"] = events
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=7)
    parser.add_argument("--calls", type=int, default=200_000)
    args = parser.parse_args()
    print(json.dumps(measure(args.reps, args.calls), indent=2))


if __name__ == "__main__":
    main()
