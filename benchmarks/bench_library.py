"""A library-heavy program: few events of the user's own, many that velk drops.

``examples/library_heavy.py`` spends its time in pure-Python standard
library code (``json`` on its Python paths, ``fractions.Fraction``,
``email`` parsing) called from a handful of functions of its own. velk
records the events of those functions and drops the library's, so its
cost here is mostly that of the dropped path.

* Whole run: ``python SCRIPT`` and ``python -m velk run --db TMP SCRIPT``
  in fresh processes, round-robin; CPU time (user + system, ``wait4``) of
  the velk run over the untraced one of the same repetition, median. On
  3.12 and later also ``velk run --backend=profile`` and
  ``--backend=monitoring`` in the same rounds (the plain run is
  ``--backend=auto``, which picks monitoring there).
* In-process hook: the script's ``main`` called in this process bare and
  under ``register_profiler`` (full values), thread CPU time, round-robin,
  median of the ratios; no trace is saved. On 3.12 and later also under
  ``_register_monitoring_profiler`` in the same rounds.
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


# The velk runs of the whole-run measurement: name -> options of velk run.
WHOLE_RUNS: Dict[str, List[str]] = {"velk_run": []}
if c.MONITORING:
    WHOLE_RUNS.update({"profile": ["--backend=profile"], "monitoring": ["--backend=monitoring"]})


def in_process(script: str, rounds: int, reps: int) -> Dict[str, Any]:
    module = _load(script)
    main = module.main
    records: Dict[str, int] = {}

    def velk_run(backend: str, n: int) -> int:
        companion = c.Companion()
        elapsed = c.time_backend(backend, main, n, companion)
        if backend not in records:
            records[backend] = c.recorded_records(companion)
        del companion
        return elapsed

    runs = {"bare": lambda: c.time_bare(main, rounds)}
    for backend in c.BACKENDS:
        runs[backend] = lambda backend=backend: velk_run(backend, rounds)  # type: ignore[misc]
    ratios: Dict[str, List[float]] = {backend: [] for backend in c.BACKENDS}
    with contextlib.redirect_stdout(io.StringIO()):
        for run in runs.values():  # warm-up: imports the library modules use, caches
            run()
        for _ in range(reps):
            times = c.best_of_rounds(1, runs)
            for backend in c.BACKENDS:
                ratios[backend].append(times[backend] / times["bare"])
    result: Dict[str, Any] = {"rounds": rounds, "ratio": c.median(ratios["profile"]), "records": records["profile"]}
    result["monitoring"] = (
        {"ratio": c.median(ratios["monitoring"]), "records": records["monitoring"]} if c.MONITORING else None
    )
    return result


def measure(reps: int = 3, rounds: int = 1000) -> Dict[str, Any]:
    import velk.plugins  # noqa: F401
    import velk.serialize  # noqa: F401

    script = os.path.join(c.examples_dir(), "library_heavy.py")
    args = [str(rounds)]
    counts = c.count_events(script, args)
    untraced: List[Dict[str, Any]] = []
    traced: Dict[str, List[Dict[str, Any]]] = {name: [] for name in WHOLE_RUNS}
    records: Dict[str, Optional[int]] = {}
    problems: List[str] = []
    workdir = tempfile.mkdtemp(prefix="velk-bench-library-")
    try:
        db_path = os.path.join(workdir, "velk.sqlite3")
        for rep in range(reps):
            untraced.append(c.run_child([sys.executable, script] + args, cwd=workdir))
            if untraced[-1]["status"] != 0:
                problems.append("untraced: {}".format(c.describe_failure(untraced[-1])))
            for name, options in WHOLE_RUNS.items():
                run = c.run_child([sys.executable, "-m", "velk", "run", "--db", db_path] + options + [script] + args,
                                  cwd=workdir)
                traced[name].append(run)
                if run["status"] != 0:
                    problems.append("{}: {}".format(" ".join(["velk run"] + options), c.describe_failure(run)))
                if rep == 0:
                    records[name] = c.stored_records(db_path)
                if os.path.exists(db_path):
                    os.unlink(db_path)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)

    def whole(name: str) -> Dict[str, Any]:
        runs = traced[name]
        return {
            "cpu_s": c.median([run["cpu_s"] for run in runs]),
            "ratio": c.median([t["cpu_s"] / u["cpu_s"] for t, u in zip(runs, untraced)]),
            "records": records[name],
        }

    plain = whole("velk_run")
    return {
        "script": "library_heavy.py " + " ".join(args),
        "reps": reps,
        "events": counts,
        "velk_records": plain["records"],
        "untraced_cpu_s": c.median([run["cpu_s"] for run in untraced]),
        "velk_run_cpu_s": plain["cpu_s"],
        "velk_run_ratio": plain["ratio"],
        # velk run --backend=X, by backend; None before 3.12.
        "backends": {backend: whole(backend) for backend in ("profile", "monitoring")} if c.MONITORING else None,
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
