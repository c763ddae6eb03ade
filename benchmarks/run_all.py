"""Runs every benchmark on the running interpreter and prints the tables.

Every figure is an overhead or a throughput measured in this run and
printed as a ratio to a baseline measured in the same run (the do-nothing C
hook, cProfile, ``b"".join``, the encoded size), so the tables compare
across machines better than the raw numbers do.

Usage: ``python benchmarks/run_all.py [--reps 7] [--build-reps 3]
[--records 1000000] [--json FILE]``. ``tools/bench.sh`` (``make bench``)
runs it in a release build per interpreter.
"""
from __future__ import annotations

import argparse
import json
import platform
import sys
import time
from typing import Any, Dict, List, Tuple

import _common as c
import bench_build
import bench_dropped
import bench_recorded

MB = 1e6


def _ns(value: float) -> str:
    return "{:.1f}".format(value)


def _x(value: float) -> str:
    return "{:.2f}x".format(value)


def _x3(value: float) -> str:
    # Three decimals in the target rows: 1.104 must not print as a met 1.10.
    return "{:.3f}x".format(value)


def _status(ok: bool) -> str:
    return "MET" if ok else "NOT MET"


def targets(results: Dict[str, Any]) -> List[Tuple[str, str, str]]:
    """(target, measured, MET / NOT MET / n/a) for each target."""
    version = sys.version_info[:2]
    dropped, recorded, build = results["dropped"], results["recorded"], results["build"]
    rows = []
    velk_over_noop = dropped["velk"] / dropped["noop"]
    rows.append((
        "dropped events: velk <= 1.5x noop hook (3.11+)",
        _x3(velk_over_noop),
        _status(velk_over_noop <= 1.5) if version >= (3, 11) else "n/a (3.11+ only)",
    ))
    velk_over_cprofile = dropped["velk"] / dropped["cprofile"]
    rows.append(("dropped events: velk <= 0.5x cProfile", _x3(velk_over_cprofile), _status(velk_over_cprofile <= 0.5)))
    plugins_ratio = dropped["velk_plugins"] / dropped["velk"]
    rows.append(("dropped events: 20 plugins <= 1.1x none", _x3(plugins_ratio), _status(plugins_ratio <= 1.1)))
    recorded_ratio = recorded["velk_constant"] / recorded["cprofile"]
    rows.append((
        "recorded events, constant serializer: <= 10x cProfile (3.11)",
        _x3(recorded_ratio),
        _status(recorded_ratio <= 10) if version == (3, 11) else "n/a (3.11 only)",
    ))
    rows.append((
        "build: >= 0.5x b''.join throughput",
        _x3(build["build_over_join"]),
        _status(build["build_over_join"] >= 0.5),
    ))
    rows.append((
        "build: peak <= records + document + 5%",
        _x3(build["build_peak_ratio"]) + " of records + document",
        _status(build["build_peak_ratio"] <= 1.05),
    ))
    rows.append((
        "buffer memory <= 1.1x encoded size",
        _x3(build["buffer_ratio"]),
        _status(build["buffer_ratio"] <= 1.1),
    ))
    return rows


def report(results: Dict[str, Any]) -> str:
    dropped, recorded, build = results["dropped"], results["recorded"], results["build"]
    out = []
    out.append("== CPython {} on {} ({} cores): median of {} repetitions, build of {} fresh processes".format(
        platform.python_version(), platform.machine(), results["cores"], results["reps"], results["build_reps"]))
    out.append("")
    out.append("(a) dropped events: library file, no plugins; {} events; bare run {} ns/event".format(
        dropped["events"], _ns(dropped["bare"])))
    out.append(c.table(
        ["hook", "overhead ns/event", "/ noop", "/ cProfile"],
        [
            ["noop C hook (floor)", _ns(dropped["noop"]), _x(1.0), _x(dropped["noop"] / dropped["cprofile"])],
            ["velk (frames dropped)", _ns(dropped["velk"]), _x(dropped["velk"] / dropped["noop"]),
             _x(dropped["velk"] / dropped["cprofile"])],
            ["cProfile", _ns(dropped["cprofile"]), _x(dropped["cprofile"] / dropped["noop"]), _x(1.0)],
        ],
    ))
    out.append("")
    out.append("(b) dropped events with a 20-name plugin registry")
    out.append(c.table(
        ["hook", "overhead ns/event", "/ (a) velk", "/ noop"],
        [["velk, 20 plugins", _ns(dropped["velk_plugins"]), _x(dropped["velk_plugins"] / dropped["velk"]),
          _x(dropped["velk_plugins"] / dropped["noop"])]],
    ))
    out.append("")
    share = (recorded["velk_serializer"] - recorded["velk_constant"]) / recorded["velk_serializer"]
    light_share = (recorded["velk_lightweight"] - recorded["velk_constant"]) / recorded["velk_lightweight"]
    out.append("(c) recorded events: user file, 3 arguments + 3 locals, 20-name plugin registry; {} events "
               "({} with the companion serializer)".format(recorded["events"], recorded["serializer_events"]))
    out.append(c.table(
        ["hook", "overhead ns/event", "/ cProfile", "serializer share"],
        [
            ["cProfile", _ns(recorded["cprofile"]), _x(1.0), "-"],
            ["velk, constant serializer (native cost)", _ns(recorded["velk_constant"]),
             _x(recorded["velk_constant"] / recorded["cprofile"]), "0%"],
            ["velk, companion serializer", _ns(recorded["velk_serializer"]),
             _x(recorded["velk_serializer"] / recorded["cprofile"]), "{:.0f}%".format(100 * share)],
            ["velk, companion serializer, lightweight_repr", _ns(recorded["velk_lightweight"]),
             _x(recorded["velk_lightweight"] / recorded["cprofile"]), "{:.0f}%".format(100 * light_share)],
        ],
    ))
    out.append("")
    out.append("(d) build_trace over {} buffered records of {:.0f} bytes ({:.1f} MB); filled at {:.0f} ns/record".format(
        build["records"], build["bytes_per_record"], build["record_bytes"] / MB, build["fill_ns_per_record"]))
    out.append(c.table(
        ["measure", "velk", "baseline", "ratio"],
        [
            ["throughput MB/s (vs b''.join of the records)", "{:.0f}".format(build["build_mb_s"]),
             "{:.0f}".format(build["join_mb_s"]), _x(build["build_over_join"])],
            ["peak MB during build (vs records + document)", "{:.1f}".format(build["build_peak_bytes"] / MB),
             "{:.1f}".format((build["record_bytes"] + build["document_bytes"]) / MB), _x(build["build_peak_ratio"])],
        ],
    ))
    if not build["peak_reset"]:
        out.append("note: the peak could not be reset; it is the process's highest resident size")
    out.append("")
    out.append("(e) buffer memory: resident size per buffered record")
    out.append(c.table(
        ["measure", "bytes/record", "encoded bytes/record", "ratio"],
        [["resident per record", "{:.1f}".format(build["buffer_bytes_per_record"]),
          "{:.1f}".format(build["bytes_per_record"]), _x(build["buffer_ratio"])]],
    ))
    out.append("")
    out.append("targets")
    out.append(c.table(["target", "measured", "status"], [list(row) for row in targets(results)]))
    return "\n".join(out)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reps", type=int, default=7, help="repetitions of the timed benchmarks")
    parser.add_argument("--build-reps", type=int, default=3, help="fresh processes for the build benchmark")
    parser.add_argument("--records", type=int, default=1_000_000, help="records buffered before the build")
    parser.add_argument("--json", help="also write the raw results to this file")
    args = parser.parse_args()

    import os

    started = time.monotonic()
    results: Dict[str, Any] = {
        "python": platform.python_version(),
        "reps": args.reps,
        "build_reps": args.build_reps,
        "cores": os.cpu_count(),
    }
    results["dropped"] = bench_dropped.measure(reps=args.reps)
    results["recorded"] = bench_recorded.measure(reps=args.reps)
    results["build"] = bench_build.measure(reps=args.build_reps, records=args.records)
    results["targets"] = targets(results)
    results["seconds"] = time.monotonic() - started
    print(report(results))
    print("({:.0f} s)".format(results["seconds"]))
    if args.json:
        with open(args.json, "w") as out:
            json.dump(results, out, indent=2)


if __name__ == "__main__":
    main()
