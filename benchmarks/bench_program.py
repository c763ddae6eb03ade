"""Whole program: ``python -m velk run`` against VizTracer and no tracer.

``examples/inventory.py``, a pure-Python program of a few seconds, runs in
fresh processes, round-robin:

* untraced: ``python SCRIPT``;
* ``python -m velk run --db TMP SCRIPT`` (full values, the trace saved to
  SQLite at the end);
* ``python -m viztracer --log_func_args --log_func_retval -o TMP SCRIPT``
  and plain ``python -m viztracer -o TMP SCRIPT`` (its JSON file written at
  the end).

Each run's CPU time (user + system of the child, from ``wait4``) and peak
resident size (``ru_maxrss``) are set against the untraced run of the same
repetition; the median over the repetitions is reported. Saving the trace
is part of each tool's run, as it is for a user.

VizTracer's buffer is circular; ``--tracer_entries`` is set above the
events it records (Python and C calls, counted beforehand with a plain
profile function), and a run whose output says the buffer was full is
reported. The velk trace of the first run is counted in the database and
compared with the script's own events.

Run alone: ``python benchmarks/bench_program.py [--reps 3] [--rounds 25]``.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import sys
import tempfile
from typing import Any, Callable, Dict, List

import _common as c

CONFIGS = {
    "untraced": "python SCRIPT (untraced)",
    "velk": "python -m velk run SCRIPT",
    "viztracer_args": "viztracer --log_func_args --log_func_retval SCRIPT",
    "viztracer": "viztracer SCRIPT",
}


def commands(script: str, args: List[str], workdir: str, entries: int) -> Dict[str, List[str]]:
    python = sys.executable
    viztracer = [python, "-m", "viztracer", "--tracer_entries", str(entries), "-o",
                 os.path.join(workdir, "viztracer.json")]
    return {
        "untraced": [python, script] + args,
        "velk": [python, "-m", "velk", "run", "--db", os.path.join(workdir, "velk.sqlite3"), script] + args,
        "viztracer_args": viztracer[:3] + ["--log_func_args", "--log_func_retval"] + viztracer[3:] + [script] + args,
        "viztracer": viztracer + [script] + args,
    }


def _clear(workdir: str) -> None:
    for name in os.listdir(workdir):
        path = os.path.join(workdir, name)
        if os.path.isdir(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


def measure(reps: int = 3, rounds: int = 25, script: str = "") -> Dict[str, Any]:
    script = script or os.path.join(c.examples_dir(), "inventory.py")
    args = [str(rounds)]
    counts = c.count_events(script, args)
    # One VizTracer entry per Python or C call; room for all of them.
    entries = int(1.2 * (counts["python_events"] // 2 + counts["c_calls"])) + 10_000
    runs: Dict[str, List[Dict[str, Any]]] = {config: [] for config in CONFIGS}
    problems: List[str] = []
    velk_records = None
    workdir = tempfile.mkdtemp(prefix="velk-bench-program-")
    try:
        argv = commands(script, args, workdir, entries)
        for rep in range(reps):
            for config in CONFIGS:
                run = c.run_child(argv[config], cwd=workdir)
                if run["status"] != 0:
                    problems.append("{}: {}".format(config, c.describe_failure(run)))
                if config.startswith("viztracer") and "buffer is full" in run["output"]:
                    problems.append("{}: VizTracer's buffer overflowed, early events were lost".format(config))
                if config == "velk" and rep == 0:
                    velk_records = c.stored_records(os.path.join(workdir, "velk.sqlite3"))
                del run["output"]
                runs[config].append(run)
                _clear(workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    def ratio(config: str, baseline: str, key: str) -> float:
        return c.median([a[key] / b[key] for a, b in zip(runs[config], runs[baseline])])

    result: Dict[str, Any] = {
        "script": os.path.basename(script) + " " + " ".join(args),
        "reps": reps,
        "events": counts,
        "viztracer_entries": entries,
        "velk_records": velk_records,
        "problems": problems,
    }
    for config in CONFIGS:
        result[config] = {
            "cpu_s": c.median([r["cpu_s"] for r in runs[config]]),
            "maxrss_mb": c.median([r["maxrss_bytes"] / 1e6 for r in runs[config]]),
            "cpu_ratio": ratio(config, "untraced", "cpu_s"),
            "maxrss_ratio": ratio(config, "untraced", "maxrss_bytes"),
        }
    result["velk_over_viztracer_args"] = {
        "cpu": ratio("velk", "viztracer_args", "cpu_s"),
        "maxrss": ratio("velk", "viztracer_args", "maxrss_bytes"),
    }
    result["velk_over_viztracer"] = {
        "cpu": ratio("velk", "viztracer", "cpu_s"),
        "maxrss": ratio("velk", "viztracer", "maxrss_bytes"),
    }
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=25, help="the workload's size (inventory.py ROUNDS)")
    args = parser.parse_args()
    print(json.dumps(measure(args.reps, args.rounds), indent=2))


if __name__ == "__main__":
    main()
