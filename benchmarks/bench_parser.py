"""A parser program under ``python -m velk run`` against the same program untraced.

``json_like_parser.py`` (in this folder: a pure-Python tokenizer and parser
of generated JSON lines, about 0.1 s untraced, most of its time in small
calls with small values) runs in fresh processes, round-robin, untraced
(``python SCRIPT``) and under ``python -m velk run --db TMP SCRIPT``. The CPU
time (user + system of the child, from ``wait4``) and the peak resident
size of the traced run are set against the untraced run of the same
repetition; the median over the repetitions is reported. Saving the trace
is part of the run, as it is for a user. The trace of the first traced run
is counted in the database against the script's own events (counted with
a plain profile function): it must be complete.

Run alone: ``python benchmarks/bench_parser.py [--reps 3] [--size 2500]``.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import sys
import tempfile
from typing import Any, Dict, List

import _common as c

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "json_like_parser.py")
LIMIT = 5.0


def measure(reps: int = 3, size: int = 2500) -> Dict[str, Any]:
    args = [str(size)]
    expected = c.count_events(SCRIPT, args)["user_events"]
    workdir = tempfile.mkdtemp(prefix="velk-bench-parser-")
    db_path = os.path.join(workdir, "velk.sqlite3")
    argv = {
        "untraced": [sys.executable, SCRIPT] + args,
        "velk": [sys.executable, "-m", "velk", "run", "--db", db_path, SCRIPT] + args,
    }
    runs: Dict[str, List[Dict[str, Any]]] = {config: [] for config in argv}
    problems: List[str] = []
    records = None
    try:
        for rep in range(reps):
            for config, command in argv.items():
                run = c.run_child(command, cwd=workdir)
                if run["status"] != 0:
                    problems.append("{}: {}".format(config, c.describe_failure(run)))
                if config == "velk" and rep == 0:
                    records = c.stored_records(db_path)
                del run["output"]
                runs[config].append(run)
                for name in os.listdir(workdir):
                    os.unlink(os.path.join(workdir, name))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    cpu_ratio = c.median([v["cpu_s"] / u["cpu_s"] for v, u in zip(runs["velk"], runs["untraced"])])
    complete = records == expected
    return {
        "script": "json_like_parser.py " + " ".join(args),
        "reps": reps,
        "events": expected,
        "velk_records": records,
        "complete": complete,
        "problems": problems,
        "untraced": {"cpu_s": c.median([r["cpu_s"] for r in runs["untraced"]]),
                     "maxrss_mb": c.median([r["maxrss_bytes"] / 1e6 for r in runs["untraced"]])},
        "velk": {"cpu_s": c.median([r["cpu_s"] for r in runs["velk"]]),
                 "maxrss_mb": c.median([r["maxrss_bytes"] / 1e6 for r in runs["velk"]])},
        "cpu_ratio": cpu_ratio,
        "limit": LIMIT,
        "met": complete and not problems and cpu_ratio <= LIMIT,
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--size", type=int, default=2500, help="records of the generated data")
    args = parser.parse_args()
    print(json.dumps(measure(args.reps, args.size), indent=2))


if __name__ == "__main__":
    main()
