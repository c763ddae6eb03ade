"""A library-heavy program: few events of the user's own, many that velk drops.

``examples/library_heavy.py`` spends its time in pure-Python standard
library code (``json`` on its Python paths, ``fractions.Fraction``,
``email`` parsing) called from a handful of functions of its own. velk
records the events of those functions and drops the library's, so its
cost here is mostly that of the dropped path.

* Whole run: ``python SCRIPT`` and ``python -m velk run --db TMP SCRIPT``
  in fresh processes, round-robin; CPU time (user + system, ``wait4``) of
  the velk run over the untraced one of the same repetition, median.
* In-process hook: the script's ``main`` called in this process bare and
  under ``register_profiler`` (full values), thread CPU time, round-robin,
  median of the ratios; no trace is saved.
* Events: all calls and returns of Python functions and those of the
  script's own file, counted with a plain profile function in a separate
  run; the records of the stored velk trace are counted too.

Run alone: ``python benchmarks/bench_library.py [--reps 3] [--rounds 1000]``.
"""
from __future__ import annotations

import argparse
import contextlib
import importlib.util
import io
import json
import os
import shutil
import sys
import tempfile
from typing import Any, Dict, List, Optional

import _common as c


def _load(script: str) -> Any:
    spec = importlib.util.spec_from_file_location("velkbench_library_heavy", script)
    module = importlib.util.module_from_spec(spec)  # type: ignore[arg-type]
    spec.loader.exec_module(module)  # type: ignore[union-attr]
    return module


def in_process(script: str, rounds: int, reps: int) -> Dict[str, Any]:
    module = _load(script)
    main = module.main
    records: List[int] = []

    def velk_run(n: int) -> int:
        companion = c.Companion()
        elapsed = c.time_velk(main, n, companion)
        if not records:
            records.append(c.recorded_records(companion))
        del companion
        return elapsed

    runs = {"bare": lambda: c.time_bare(main, rounds), "velk": lambda: velk_run(rounds)}
    ratios: List[float] = []
    with contextlib.redirect_stdout(io.StringIO()):
        for run in runs.values():  # warm-up: imports the library modules use, caches
            run()
        for _ in range(reps):
            times = c.best_of_rounds(1, runs)
            ratios.append(times["velk"] / times["bare"])
    return {"rounds": rounds, "ratio": c.median(ratios), "records": records[0]}


def measure(reps: int = 3, rounds: int = 1000) -> Dict[str, Any]:
    import velk.plugins  # noqa: F401
    import velk.serialize  # noqa: F401

    script = os.path.join(c.examples_dir(), "library_heavy.py")
    args = [str(rounds)]
    counts = c.count_events(script, args)
    untraced: List[Dict[str, Any]] = []
    traced: List[Dict[str, Any]] = []
    problems: List[str] = []
    velk_records: Optional[int] = None
    workdir = tempfile.mkdtemp(prefix="velk-bench-library-")
    try:
        db_path = os.path.join(workdir, "velk.sqlite3")
        for rep in range(reps):
            untraced.append(c.run_child([sys.executable, script] + args, cwd=workdir))
            traced.append(c.run_child([sys.executable, "-m", "velk", "run", "--db", db_path, script] + args,
                                      cwd=workdir))
            for name, run in (("untraced", untraced[-1]), ("velk run", traced[-1])):
                if run["status"] != 0:
                    problems.append("{}: {}".format(name, c.describe_failure(run)))
            if rep == 0:
                velk_records = c.stored_records(db_path)
            if os.path.exists(db_path):
                os.unlink(db_path)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return {
        "script": "library_heavy.py " + " ".join(args),
        "reps": reps,
        "events": counts,
        "velk_records": velk_records,
        "untraced_cpu_s": c.median([run["cpu_s"] for run in untraced]),
        "velk_run_cpu_s": c.median([run["cpu_s"] for run in traced]),
        "velk_run_ratio": c.median([t["cpu_s"] / u["cpu_s"] for t, u in zip(traced, untraced)]),
        "in_process": in_process(script, max(rounds // 2, 1), reps),
        "problems": problems,
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=1000, help="the workload's size (library_heavy.py ROUNDS)")
    args = parser.parse_args()
    print(json.dumps(measure(args.reps, args.rounds), indent=2))


if __name__ == "__main__":
    main()
