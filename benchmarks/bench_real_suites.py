"""Real projects' own test suites, with the library's code recorded.

Each library (jinja2, boltons, more-itertools) is installed from its sdist,
not editable, with the test suite of that same sdist. Its suite runs twice
in the same run: plain, and under ``pytest --velk --velk-include
site-packages/NAME/``. For each suite the table prints the outcomes (they
must be the same), the time ratio to plain, the database's size and the
largest trace (records, and its size stored); then one test that recorded
without end before budgets, jinja2's ``test_elif_deep``, alone.

Targets: the same outcomes for every suite; more-itertools' database under
320 MB; ``test_elif_deep`` within 30x its plain time with a stored trace
under 50 MB.

Usage: ``python benchmarks/bench_real_suites.py [--work DIR] [--json FILE]``,
with the interpreter of a virtual environment that has velk installed
(``tools/bench.sh`` runs it in ``.venvs/bench-3.11``); the suites' test
dependencies are installed into that environment, and the sdists are
downloaded once into ``DIR`` (default ``build/bench-suites``).
"""

from __future__ import annotations

import argparse
import json
import os
import re
import sqlite3
import subprocess
import sys
import tarfile
import time
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

HERE = Path(__file__).resolve().parent
# Versions pinned so that figures of different days compare.
SUITES = [
    # (distribution, version, import name, test directory, extra test requirements)
    ("jinja2", "3.1.6", "jinja2", "tests", ["trio"]),
    ("boltons", "26.2.0", "boltons", "tests", []),
    ("more-itertools", "11.2.1", "more_itertools", "tests", []),
]
OUTCOME = re.compile(r"(\d+) (passed|failed|skipped|xfailed|xpassed|errors?|subtests passed)\b")
DEEP_TEST = "tests/test_core_tags.py::TestIfCondition::test_elif_deep"


def pip(*arguments: str) -> None:
    subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", *arguments], check=True)


def sdist(work: Path, distribution: str, version: str) -> Path:
    """The unpacked sdist of a release, downloaded once."""
    unpacked = [
        path
        for path in work.glob("*")
        if path.is_dir()
        and path.name.lower().replace("_", "-").startswith("{}-{}".format(distribution, version).lower())
    ]
    if unpacked:
        return unpacked[0]
    subprocess.run(
        [
            sys.executable,
            "-m",
            "pip",
            "download",
            "--quiet",
            "--no-deps",
            "--no-binary",
            ":all:",
            "-d",
            str(work),
            "{}=={}".format(distribution, version),
        ],
        check=True,
    )
    archive = next(
        path
        for path in work.glob("*.tar.gz")
        if path.name.lower().replace("_", "-").startswith("{}-{}".format(distribution, version).lower())
    )
    with tarfile.open(archive) as tar:
        # Only plain files and folders below `work`, whatever the archive holds.
        if hasattr(tarfile, "data_filter"):
            tar.extractall(work, filter="data")
        else:
            tar.extractall(work)
    return sdist(work, distribution, version)


def prepare(work: Path) -> List[Tuple[str, str, Path]]:
    """Installs each library (not editable) and the suites' requirements;
    returns (distribution, import name, sdist folder)."""
    work.mkdir(parents=True, exist_ok=True)
    prepared = []
    requirements = {"pytest"}
    for distribution, version, module, _, extra in SUITES:
        folder = sdist(work, distribution, version)
        requirements.update(extra)
        installed = subprocess.run(
            [sys.executable, "-c", "import importlib.metadata as m; print(m.version({!r}))".format(distribution)],
            capture_output=True,
            text=True,
        ).stdout.strip()
        if installed != version:
            pip("--no-deps", str(folder))
        prepared.append((distribution, module, folder))
    pip(*sorted(requirements))
    return prepared


def run_pytest(folder: Path, arguments: List[str], timeout: float) -> Tuple[float, str, Dict[str, int]]:
    """(seconds, summary line, counts) of one pytest run, from the sdist's
    folder (its own conftest and configuration), importing the installed
    library (the pytest script, not ``python -m``, keeps the folder off the
    path)."""
    script = Path(sys.executable).with_name("pytest")
    started = time.perf_counter()
    done = subprocess.run(
        [str(script), "-q", "-p", "no:cacheprovider", *arguments],
        cwd=folder,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    seconds = time.perf_counter() - started
    lines = [line for line in done.stdout.strip().splitlines() if OUTCOME.search(line)]
    summary = lines[-1] if lines else done.stdout.strip().splitlines()[-1:]
    counts = {kind: int(number) for number, kind in OUTCOME.findall(str(summary))}
    return seconds, str(summary), counts


def stored(database: Path) -> Dict[str, Any]:
    """The database's size, trace count and largest trace."""
    if not database.exists():
        return {"bytes": 0, "traces": 0, "largest_records": 0, "largest_stored_bytes": 0}
    connection = sqlite3.connect(str(database))
    try:
        traces = connection.execute("SELECT COUNT(*) FROM traces").fetchone()[0]
        largest = connection.execute(
            "SELECT trace_id, SUM(COALESCE(record_count, 0)), SUM(LENGTH(document)) FROM trace_documents"
            " GROUP BY trace_id ORDER BY 3 DESC LIMIT 1"
        ).fetchone()
    finally:
        connection.close()
    return {
        "bytes": database.stat().st_size,
        "traces": traces,
        "largest_records": largest[1] if largest else 0,
        "largest_stored_bytes": largest[2] if largest else 0,
    }


def measure(work: Path) -> Dict[str, Any]:
    results: Dict[str, Any] = {"suites": {}}
    prepared = prepare(work)
    for (distribution, module, folder), (_, _, _, tests, _) in zip(prepared, SUITES):
        database = work / "{}.sqlite3".format(module)
        if database.exists():
            database.unlink()
        plain = run_pytest(folder, [tests], 3600)
        traced = run_pytest(
            folder,
            ["--velk", "--velk-db", str(database), "--velk-include", "site-packages/{}/".format(module), tests],
            3600,
        )
        results["suites"][distribution] = {
            "plain_seconds": plain[0],
            "traced_seconds": traced[0],
            "plain": plain[1],
            "traced": traced[1],
            "same_outcomes": plain[2] == traced[2] and bool(plain[2]),
            "stored": stored(database),
        }
    jinja2 = next(folder for distribution, _, folder in prepared if distribution == "jinja2")
    database = work / "elif_deep.sqlite3"
    if database.exists():
        database.unlink()
    plain = min(run_pytest(jinja2, [DEEP_TEST], 600)[0] for _ in range(3))
    traced = run_pytest(
        jinja2, ["--velk", "--velk-db", str(database), "--velk-include", "site-packages/jinja2/", DEEP_TEST], 3600
    )
    results["elif_deep"] = {"plain_seconds": plain, "traced_seconds": traced[0], "stored": stored(database)}
    return results


def _status(met: bool) -> str:
    return "MET" if met else "NOT MET"


def report(results: Dict[str, Any]) -> List[Tuple[str, str, str]]:
    """Prints the table; returns the targets (name, figure, MET/NOT MET)."""
    print("Real suites, library code recorded (pytest --velk --velk-include site-packages/NAME/)")
    print(
        "{:<16} {:>9} {:>9} {:>7} {:>10} {:>8} {:>12} {:>11}  outcomes".format(
            "suite", "plain s", "velk s", "ratio", "db MB", "traces", "largest rec", "largest MB"
        )
    )
    targets = []
    for name, suite in results["suites"].items():
        store = suite["stored"]
        print(
            "{:<16} {:>9.1f} {:>9.1f} {:>6.1f}x {:>10.1f} {:>8} {:>12,} {:>11.1f}  {}".format(
                name,
                suite["plain_seconds"],
                suite["traced_seconds"],
                suite["traced_seconds"] / suite["plain_seconds"],
                store["bytes"] / 1e6,
                store["traces"],
                store["largest_records"],
                store["largest_stored_bytes"] / 1e6,
                "same" if suite["same_outcomes"] else "DIFFERENT: {} / {}".format(suite["plain"], suite["traced"]),
            )
        )
        targets.append(
            (
                "{}: outcomes as plain".format(name),
                "same" if suite["same_outcomes"] else "different",
                "MET" if suite["same_outcomes"] else "NOT MET",
            )
        )
    more = results["suites"].get("more-itertools")
    if more is not None:
        size = more["stored"]["bytes"] / 1e6
        targets.append(
            ("more-itertools: database < 320 MB", "{:.0f} MB".format(size), "MET" if size < 320 else "NOT MET")
        )
    deep = results["elif_deep"]
    ratio = deep["traced_seconds"] / deep["plain_seconds"]
    size = deep["stored"]["bytes"] / 1e6
    print(
        "jinja2 test_elif_deep alone: plain {:.2f} s, velk {:.2f} s ({:.1f}x), trace stored in {:.1f} MB, "
        "{:,} records".format(
            deep["plain_seconds"], deep["traced_seconds"], ratio, size, deep["stored"]["largest_records"]
        )
    )
    targets.append(("jinja2 test_elif_deep: <= 30x plain", "{:.1f}x".format(ratio), _status(ratio <= 30)))
    targets.append(("jinja2 test_elif_deep: trace < 50 MB", "{:.1f} MB".format(size), _status(size < 50)))
    return targets


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--work", default=str(HERE.parent / "build" / "bench-suites"))
    parser.add_argument("--json", default=None)
    options = parser.parse_args(argv)
    results = measure(Path(options.work).resolve())
    targets = report(results)
    print()
    for name, figure, status in targets:
        print("{:<45} {:>10}  {}".format(name, figure, status))
    if options.json:
        Path(options.json).write_text(json.dumps(results, indent=2))
    return 0


if __name__ == "__main__":
    os.environ.pop("VELK_BACKEND", None)
    sys.exit(main())
