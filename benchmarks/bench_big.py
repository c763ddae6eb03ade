"""A long recording: twenty million events under ``python -m velk run``.

``examples/many_calls.py --calls N`` makes 2 * N events of one small
function (plus a handful for ``main`` and the module). It runs once
untraced and once under ``python -m velk run --db TMP`` with the trace's
budget lifted (``--max-records 0 --max-trace-bytes 0``), each in a fresh
process; the table gives the peak resident size of each (``ru_maxrss`` from
``wait4``) and the difference, their CPU and wall times, and whether the
stored trace is complete: its records are counted in the database and set
against the script's own events (counted with a plain profile function on
a small run, which grow by two per call).

A recorder that keeps every record in memory until the end needs about
the trace's encoded size above the untraced program; one that writes as it
goes needs a bounded amount whatever the length. The target: at most
300 MB above untraced at 20 million events, with the trace complete.

A velk run that fails (killed, out of memory, an error at the save) is
reported with its status and last line of output; this benchmark itself
does not fail. The traced child runs under an address-space limit
(``--memory-limit-mb``, default three quarters of the memory available at
the start), so that a recorder that outgrows the machine fails alone
instead of pushing the machine into swap or its other work into the OOM
killer.

Run alone: ``python benchmarks/bench_big.py [--events N | --quick]``
(default 20,000,000 events; ``--quick``: 2,000,000).
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import sys
import tempfile
from typing import Any, Dict, Optional

import _common as c

FULL_EVENTS = 20_000_000
QUICK_EVENTS = 2_000_000
LIMIT_MB = 300


def expected_events(script: str, calls: int) -> int:
    """The script's own events at ``calls`` calls, from counts of two small runs."""
    small = c.count_events(script, ["--calls", "1000"])["user_events"]
    larger = c.count_events(script, ["--calls", "2000"])["user_events"]
    per_call = (larger - small) // 1000
    if per_call != 2 or larger - small != 2000:
        raise RuntimeError("many_calls.py does not make two events per call ({} then {})".format(small, larger))
    return small + per_call * (calls - 1000)


def measure(events: int = FULL_EVENTS, memory_limit_mb: Optional[int] = None) -> Dict[str, Any]:
    if memory_limit_mb is None:
        memory_limit_mb = int(0.75 * c.available_memory() / 2**20)
    limit = memory_limit_mb * 2**20
    script = os.path.join(c.examples_dir(), "many_calls.py")
    calls = max(events // 2, 1)
    args = ["--calls", str(calls)]
    expected = expected_events(script, calls)
    result: Dict[str, Any] = {
        "events": 2 * calls, "expected_records": expected, "limit_mb": LIMIT_MB, "memory_limit_mb": memory_limit_mb,
    }
    workdir = tempfile.mkdtemp(prefix="velk-bench-big-")
    try:
        untraced = c.run_child([sys.executable, script] + args, cwd=workdir)
        db_path = os.path.join(workdir, "velk.sqlite3")
        # The trace's budget (a million records by default) is lifted, as a
        # user who records a long program whole does.
        whole = ["--max-records", "0", "--max-trace-bytes", "0"]
        traced = c.run_child([sys.executable, "-m", "velk", "run", "--db", db_path] + whole + [script] + args,
                             cwd=workdir, address_space_limit=limit)
        records: Optional[int] = None
        count_error = None
        try:
            records = c.stored_records(db_path)
        except Exception as error:  # a damaged or half-written database is a finding, not a crash
            count_error = "{}: {}".format(type(error).__name__, error)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    for name, run in (("untraced", untraced), ("velk", traced)):
        result[name] = {
            "status": run["status"],
            "failure": c.describe_failure(run) if run["status"] != 0 else None,
            "cpu_s": run["cpu_s"],
            "wall_s": run["wall_s"],
            "maxrss_mb": run["maxrss_bytes"] / 1e6,
        }
    result["velk"]["records"] = records
    result["velk"]["count_error"] = count_error
    # velk run prints that the trace was saved only after the save succeeded.
    saved = traced["status"] == 0 and "saved trace" in traced["output"]
    result["complete"] = saved and records == expected
    result["extra_mb"] = result["velk"]["maxrss_mb"] - result["untraced"]["maxrss_mb"]
    result["extra_bytes_per_event"] = result["extra_mb"] * 1e6 / result["events"]
    result["met"] = result["complete"] and result["extra_mb"] <= LIMIT_MB
    return result


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    size = parser.add_mutually_exclusive_group()
    size.add_argument("--events", type=int, default=FULL_EVENTS, help="events to record (default 20,000,000)")
    size.add_argument("--quick", action="store_true", help="2,000,000 events, for development")
    parser.add_argument("--memory-limit-mb", type=int, help="address-space limit of the traced run")
    args = parser.parse_args()
    print(json.dumps(measure(QUICK_EVENTS if args.quick else args.events, args.memory_limit_mb), indent=2))


if __name__ == "__main__":
    main()
