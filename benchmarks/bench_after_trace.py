"""After a trace: what velk leaves behind once ``velk.trace()`` has ended.

A fresh interpreter times 2M calls of an empty function in the main thread
and in a worker of a ``ThreadPoolExecutor`` (thread CPU time, best of
three), records a short trace with ``threading=True`` during which the pool's
workers run, and times the same calls again. The ratio after/before shows
what a stopped trace still costs: nothing, when every hooked thread got its
previous profile function back and the monitoring events were given back.
Each backend of the interpreter is measured in its own process.

Run alone: ``python benchmarks/bench_after_trace.py [--calls 2000000]``.
"""
from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from typing import Dict

WORKER = r"""
import json, sys, time, velk
from concurrent.futures import ThreadPoolExecutor

def empty():
    pass

def loop(n):
    started = time.thread_time()
    for _ in range(n):
        empty()
    return time.thread_time() - started

calls, backend, db_path = int(sys.argv[1]), sys.argv[2], sys.argv[3]
pool = ThreadPoolExecutor(2)
before_main = min(loop(calls) for _ in range(3))
before_pool = min(pool.submit(loop, calls).result() for _ in range(3))
with velk.trace(db_path, threading=True, backend=backend):
    for _ in range(4):
        pool.submit(loop, 1000).result()
after_main = min(loop(calls) for _ in range(3))
after_pool = min(pool.submit(loop, calls).result() for _ in range(3))
pool.shutdown()
print(json.dumps({"main": after_main / before_main, "pool": after_pool / before_pool}))
"""


def backends() -> list:
    return ["profile", "monitoring"] if sys.version_info >= (3, 12) else ["profile"]


def measure(calls: int = 2_000_000) -> Dict[str, Dict[str, float]]:
    """After/before ratios of the main thread and a pool worker, by backend."""
    results = {}
    with tempfile.TemporaryDirectory() as directory:
        for backend in backends():
            completed = subprocess.run(
                [sys.executable, "-c", WORKER, str(calls), backend, os.path.join(directory, backend + ".sqlite3")],
                capture_output=True, text=True, check=True,
            )
            results[backend] = json.loads(completed.stdout)
    return results


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=2_000_000)
    parser.add_argument("--json", action="store_true", help="print the raw results as JSON")
    args = parser.parse_args()
    results = measure(args.calls)
    if args.json:
        print(json.dumps(results))
        return
    print("CPython {}: {:,} empty calls after a trace, over the same before it".format(
        sys.version.split()[0], args.calls))
    for backend, ratios in results.items():
        print("  {:<11} main thread {:.2f}x   pool worker {:.2f}x".format(backend, ratios["main"], ratios["pool"]))


if __name__ == "__main__":
    main()
