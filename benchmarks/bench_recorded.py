"""Recorded events: the cost of a call and return of the user's own code.

A workload of calls with a few arguments and locals, compiled under a user
file name, is recorded by velk with the 20-name plugin registry:

* with a constant serializer (every value becomes ``b"\\xc0"``): the native
  cost alone, from the hook to the buffered record;
* with the companion serializer of the package (``velk.serialize``), the
  full cost; the serializer's share is the difference over the full cost.

Both are set against cProfile on the same workload, and the bare run of the
same repetition is subtracted: overhead per event is
``(t_with - t_bare) / events``, median over the repetitions.

On 3.12 and later the constant-serializer and companion-serializer runs are
also made through the monitoring events (``_register_monitoring_profiler``)
in the same rounds, and the ratio monitoring / profile hook per recorded
event is taken per repetition (both sides met the same load), median over
the repetitions. Before 3.12 those entries are None.

Run alone: ``python benchmarks/bench_recorded.py [--reps 7]``.
"""
from __future__ import annotations

import argparse
import json
from typing import Any, Callable, Dict, List, Tuple

import _common as c

PLUGINS = 20


def _velk(work: Callable[[int], None], n: int, constant: bool, lightweight: bool = False,
          backend: str = "profile") -> int:
    with c.plugin_registry(PLUGINS):
        companion = c.Companion(lightweight_repr=lightweight)
        if constant:
            with c.constant_serializer():
                elapsed = c.time_backend(backend, work, n, companion)
        else:
            elapsed = c.time_backend(backend, work, n, companion)
    # Dropping the companion drops the native profiler and its buffers.
    del companion
    return elapsed


def measure(reps: int = 7, calls: int = 20_000, serializer_calls: int = 4_000, inner: int = 3) -> Dict[str, Any]:
    """Median overhead per event in ns for each configuration, and the
    ratios monitoring / profile hook (None: not on this interpreter)."""
    import velk.serialize  # noqa: F401  (the real serializer, imported before timing)

    work = c.load_workload(c.RECORDED_SOURCE, c.USER_FILE)
    # name: (run, calls). The companion serializer is slow, so it gets fewer
    # calls; the overhead per event does not depend on the count.
    runs: Dict[str, Tuple[Callable[[int], int], int]] = {
        "bare": (lambda n: c.time_bare(work, n), calls),
        "cprofile": (lambda n: c.time_cprofile(work, n), calls),
        "velk_constant": (lambda n: _velk(work, n, constant=True), calls),
        "bare_small": (lambda n: c.time_bare(work, n), serializer_calls),
        "velk_serializer": (lambda n: _velk(work, n, constant=False), serializer_calls),
        "velk_lightweight": (lambda n: _velk(work, n, constant=False, lightweight=True), serializer_calls),
    }
    if c.MONITORING:
        runs["monitoring_constant"] = (lambda n: _velk(work, n, constant=True, backend="monitoring"), calls)
        runs["monitoring_serializer"] = (lambda n: _velk(work, n, constant=False, backend="monitoring"),
                                         serializer_calls)
    for backend in c.BACKENDS:
        with c.plugin_registry(PLUGINS), c.constant_serializer():
            c.check_records(work, 1, backend)  # every call and return recorded
    for run, n in runs.values():
        run(n)
    overheads: Dict[str, List[float]] = {name: [] for name in runs if not name.startswith("bare")}
    for _ in range(reps):
        times = c.best_of_rounds(inner, {name: (lambda run=run, n=n: run(n)) for name, (run, n) in runs.items()})
        for name in overheads:
            bare = "bare" if runs[name][1] == calls else "bare_small"
            overheads[name].append((times[name] - times[bare]) / c.events_of(runs[name][1]))
    result: Dict[str, Any] = {name: c.median(values) for name, values in overheads.items()}
    # monitoring / profile hook per recorded event, by serializer.
    result["monitoring_ratios"] = {
        serializer: c.median([a / b for a, b in zip(overheads["monitoring_" + serializer],
                                                    overheads["velk_" + serializer])])
        for serializer in ("constant", "serializer")
    } if c.MONITORING else None
    result.setdefault("monitoring_constant", None)
    result.setdefault("monitoring_serializer", None)
    result["events"] = c.events_of(calls)
    result["serializer_events"] = c.events_of(serializer_calls)
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=7)
    args = parser.parse_args()
    print(json.dumps(measure(args.reps), indent=2))


if __name__ == "__main__":
    main()
