"""Memory per recorded event while recording: velk against VizTracer.

Each measurement runs in a fresh interpreter (``--worker TOOL``): the
realistic user workload (``_common.REALISTIC_SOURCE``) is recorded for
``--events`` events, and the growth of the resident size (``VmRSS``) from
before the recorder was made to after it stopped, divided by the events,
is what the recorder keeps per event. Nothing is built or saved before the
second reading: this is the memory a long recording holds.

For velk, the trace is then built and its size divided by the events: the
encoded bytes per event, to set the resident figure against. VizTracer
keeps one entry per call (a call and its return), so its figure per event
is half of its figure per entry; its buffer is sized to the entries needed
(it allocates the whole buffer up front but touches the pages as entries
are written).

tracemalloc cannot see native allocations, hence /proc/self/status.

Run alone: ``python benchmarks/bench_memory.py [--reps 3] [--events 400000]``.
"""
from __future__ import annotations

import argparse
import gc
import json
import os
import subprocess
import sys
from typing import Any, Dict, List

import _common as c

HERE = os.path.dirname(os.path.abspath(__file__))

TOOLS = {
    "velk_full": "velk, full values",
    "velk_lightweight": "velk, lightweight_repr",
    "viztracer_args": "VizTracer, log_func_args + log_func_retval",
    "viztracer": "VizTracer, default",
}


def worker(tool: str, events: int) -> Dict[str, Any]:
    """One measurement in this (fresh) process."""
    import velk._velk  # noqa: F401
    import velk.git  # noqa: F401  (read by the build)
    import velk.plugins  # noqa: F401
    import velk.serialize  # noqa: F401
    import velk.version  # noqa: F401
    import viztracer  # noqa: F401

    calls = events // 2 - 1  # work(n) makes 2 * (n + 1) events
    events = c.events_of(calls)
    work = c.load_workload(c.REALISTIC_SOURCE, c.USER_FILE)
    # Warm-up of the same kind: registration, caches, first allocations.
    if tool.startswith("velk"):
        warm = c.Companion(lightweight_repr=tool == "velk_lightweight")
        c.time_velk(work, 10, warm)
        warm.native_profiler.build_trace()
        del warm
    else:
        warm_tracer = c.viztracer(100, tool == "viztracer_args")
        c.time_viztracer(work, 10, warm_tracer)
        warm_tracer.clear()
        del warm_tracer
    gc.collect()
    gc.disable()
    result: Dict[str, Any] = {"tool": tool, "events": events}
    rss_before = c.status_kib("VmRSS")
    if tool.startswith("velk"):
        companion = c.Companion(lightweight_repr=tool == "velk_lightweight")
        c.time_velk(work, calls, companion)
        rss_after = c.status_kib("VmRSS")
        document = companion.native_profiler.build_trace()
        result["document_bytes"] = len(document)
        result["records"] = c.document_records(document)
    else:
        tracer = c.viztracer(calls + 2, tool == "viztracer_args")
        c.time_viztracer(work, calls, tracer)
        rss_after = c.status_kib("VmRSS")
        result["entries"] = sum(c.viztracer_entries(tracer).values())
    result["rss_growth_bytes"] = (rss_after - rss_before) * 1024
    return result


def measure(reps: int = 3, events: int = 400_000) -> Dict[str, Any]:
    """Medians over ``reps`` fresh processes per tool, taken round-robin."""
    runs: Dict[str, List[Dict[str, Any]]] = {tool: [] for tool in TOOLS}
    for _ in range(reps):
        for tool in TOOLS:
            output = subprocess.run(
                [sys.executable, os.path.join(HERE, "bench_memory.py"), "--worker", tool, "--events", str(events)],
                check=True, stdout=subprocess.PIPE, text=True,
            ).stdout
            run = json.loads(output)
            expected = run["events"] if tool.startswith("velk") else run["events"] // 2
            found = run["records"] if tool.startswith("velk") else run["entries"]
            if found != expected:
                raise RuntimeError("{} kept {} records, expected {}".format(tool, found, expected))
            runs[tool].append(run)
    result: Dict[str, Any] = {"events": runs["velk_full"][0]["events"], "reps": reps}
    for tool, tool_runs in runs.items():
        result[tool] = {"rss_bytes_per_event": c.median([r["rss_growth_bytes"] / r["events"] for r in tool_runs])}
        if tool.startswith("velk"):
            result[tool]["document_bytes_per_event"] = c.median(
                [r["document_bytes"] / r["events"] for r in tool_runs]
            )
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--events", type=int, default=400_000)
    parser.add_argument("--worker", choices=sorted(TOOLS), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        print(json.dumps(worker(args.worker, args.events)))
    else:
        print(json.dumps(measure(args.reps, args.events), indent=2))


if __name__ == "__main__":
    main()
