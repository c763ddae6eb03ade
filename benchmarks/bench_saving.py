"""Saving and reading at the scale of a test suite, in fresh processes.

1. suite: ``pytest --velk`` (user-code mode, the default) on a generated
   suite of ``--tests`` small tests, against plain ``pytest`` on it; wall
   time, median of ``--reps`` runs of each, interleaved.
2. parts: ``velk run --part-size 65536`` against ``--part-size 0`` on a
   program of ``--calls`` recorded calls; wall time, median of ``--reps``.
3. listing: ``velk traces`` of a database of ``--traces`` traces (a few
   of them large); wall time, beside the start of an interpreter that
   imports velk's command line.
4. reading a trace of about ``--records`` records (a program's loop of
   calls under ``velk run``): the peak resident size of ``velk show
   --depth 1``, beside that of ``velk traces`` on the same database (an
   interpreter with velk); ``velk view``: time, size and what the page
   leaves out, and its load in headless Chromium when selenium and
   Chromium are there (``tools/install_browser.sh``).

Run alone: ``python benchmarks/bench_saving.py [--tests 1000] [--calls
200000] [--traces 10000] [--records 1000000] [--reps 5] [--json]``.
"""
from __future__ import annotations

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Any, Dict, List, Tuple

SUITE_LIBRARY = '''
def price(sku, quantity, discounts):
    base = 1.5 * quantity + len(sku)
    return round(base * (1 - discounts.get(sku, 0.0)), 2)

def basket(items):
    discounts = {"a": 0.1, "b": 0.2}
    return sum(price(sku, n, discounts) for sku, n in items)
'''

LOOP_PROGRAM = '''
import sys

def leaf(i, label):
    return i * 2

def main(n):
    total = 0
    for i in range(n):
        total += leaf(i, "item-%d" % i)
    return total

main(int(sys.argv[1]))
'''

# The targets (see run_all.py).
SUITE_TARGET = 1.5
PARTS_TARGET = 1.5
LISTING_TARGET_S = 2.0
SHOW_TARGET_MB = 300


def _run(args: List[str], cwd: str) -> Tuple[float, "subprocess.CompletedProcess[str]"]:
    """Wall seconds of one command (a fresh process), and what it printed."""
    started = time.perf_counter()
    completed = subprocess.run(args, cwd=cwd, capture_output=True, text=True)
    wall = time.perf_counter() - started
    if completed.returncode != 0:
        raise RuntimeError("{} failed ({}): {}".format(" ".join(args), completed.returncode, completed.stderr[-2000:]))
    return wall, completed


def _peak_mb(args: List[str], cwd: str) -> Tuple[float, float, str]:
    """Wall seconds, peak resident MB and stdout of one command, measured by
    a process that runs nothing else (the peak of its children is this one's)."""
    probe = (
        "import json, resource, subprocess, sys, time\n"
        "started = time.perf_counter()\n"
        "done = subprocess.run(sys.argv[1:], capture_output=True, text=True)\n"
        "wall = time.perf_counter() - started\n"
        "print(json.dumps({'wall': wall, 'rss_kb': resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss,"
        " 'status': done.returncode, 'out': done.stdout[-4000:], 'err': done.stderr[-2000:]}))\n"
    )
    completed = subprocess.run([sys.executable, "-c", probe] + args, cwd=cwd, capture_output=True, text=True,
                               check=True)
    result = json.loads(completed.stdout)
    if result["status"] != 0:
        raise RuntimeError("{} failed ({}): {}".format(" ".join(args), result["status"], result["err"]))
    return result["wall"], result["rss_kb"] / 1024, result["out"]


def make_suite(directory: str, tests: int) -> str:
    suite = os.path.join(directory, "suite")
    os.makedirs(suite)
    with open(os.path.join(suite, "shop.py"), "w") as handle:
        handle.write(SUITE_LIBRARY)
    with open(os.path.join(suite, "conftest.py"), "w") as handle:
        handle.write("import os, sys\nsys.path.insert(0, os.path.dirname(__file__))\n")
    per_file = 100
    for number in range((tests + per_file - 1) // per_file):
        lines = ["from shop import basket", ""]
        for test in range(min(per_file, tests - number * per_file)):
            lines += ["def test_{}_{}():".format(number, test),
                      "    assert basket([('a', {}), ('b', 2), ('c', 3)]) > 0".format(test % 7 + 1), ""]
        with open(os.path.join(suite, "test_shop_{}.py".format(number)), "w") as handle:
            handle.write("\n".join(lines))
    return suite


def measure_suite(directory: str, tests: int, reps: int) -> Dict[str, Any]:
    suite = make_suite(directory, tests)
    plain, velk = [], []
    base = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", suite]
    for rep in range(reps):
        plain.append(_run(base, directory)[0])
        database = os.path.join(directory, "suite-{}.sqlite3".format(rep))
        velk.append(_run(base[:-1] + ["--velk", "--velk-db", database, suite], directory)[0])
    stored = _run([sys.executable, "-m", "velk", "traces", "--db", database], directory)[1].stdout.count("\n")
    return {"tests": tests, "reps": reps, "plain_s": statistics.median(plain), "velk_s": statistics.median(velk),
            "ratio": statistics.median(v / p for v, p in zip(velk, plain)), "traces": stored}


def measure_parts(directory: str, calls: int, reps: int) -> Dict[str, Any]:
    program = os.path.join(directory, "loop.py")
    with open(program, "w") as handle:
        handle.write(LOOP_PROGRAM)
    whole, parts = [], []
    documents = 0
    for rep in range(reps):
        for size, times in (("0", whole), ("65536", parts)):
            database = os.path.join(directory, "parts-{}-{}.sqlite3".format(size, rep))
            times.append(_run([sys.executable, "-m", "velk", "run", "--db", database, "--part-size", size, program,
                               str(calls)], directory)[0])
            if size != "0":
                documents = _documents(database)
    return {"calls": calls, "reps": reps, "whole_s": statistics.median(whole), "parts_s": statistics.median(parts),
            "ratio": statistics.median(p / w for p, w in zip(parts, whole)), "documents": documents}


def _documents(database: str) -> int:
    from velk import db

    return sum(summary.documents or 0 for summary in db.list_traces(database))


def measure_listing(directory: str, traces: int) -> Dict[str, Any]:
    database = os.path.join(directory, "listing.sqlite3")
    large = max(traces // 500, 1)
    filler = os.urandom(2 * 1024 * 1024)
    # Saved by a child: its writer thread has gone when the listing runs.
    script = (
        "import sys, msgpack, velk.db\n"
        "database, traces, large = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])\n"
        "blob = open(sys.argv[4], 'rb').read()\n"
        "for n in range(traces):\n"
        "    name = 'tests/test_{}.py::test_{}'.format(n // 100, n)\n"
        "    records = [{'type': 'start_test', 'test_name': name, 'timestamp': 1.7e9},\n"
        "               {'type': 'end_test', 'outcome': 'failed' if n % 10 == 0 else 'passed', 'timestamp': 1.7e9}]\n"
        "    if n < large:\n"
        "        records.insert(1, {'type': 'blob', 'data': blob})\n"
        "    document = msgpack.packb({'frames': {}, 'frames_of_interest': records,\n"
        "                              'meta': {'source': name}, 'trace_id': 'trc_%06d' % n})\n"
        "    velk.db.save_trace_in_sqlite(database, 'trc_%06d' % n, msgpack=document)\n"
    )
    blob_path = os.path.join(directory, "blob")
    with open(blob_path, "wb") as handle:
        handle.write(filler)
    subprocess.run([sys.executable, "-c", script, database, str(traces), str(large), blob_path], check=True)
    startup, _ = _run([sys.executable, "-c", "import velk.cli"], directory)
    listing, completed = _run([sys.executable, "-m", "velk", "traces", "--db", database], directory)
    listed = completed.stdout.count("\n")
    failed, completed = _run([sys.executable, "-m", "velk", "traces", "--db", database, "--outcome", "failed"],
                             directory)
    size = os.path.getsize(database)
    return {"traces": traces, "large": large, "database_mb": size / 1e6, "startup_s": startup, "listing_s": listing,
            "listed": listed, "failed_s": failed, "failed": completed.stdout.count("\n")}


def measure_reading(directory: str, records: int) -> Dict[str, Any]:
    from velk import db

    program = os.path.join(directory, "loop.py")
    if not os.path.exists(program):
        with open(program, "w") as handle:
            handle.write(LOOP_PROGRAM)
    database = os.path.join(directory, "big.sqlite3")
    _run([sys.executable, "-m", "velk", "run", "--db", database, program, str(max(records // 2 - 1, 1))], directory)
    [summary] = db.list_traces(database)
    velk = [sys.executable, "-m", "velk"]
    base_wall, base_mb, _ = _peak_mb(velk + ["traces", "--db", database], directory)
    show_wall, show_mb, shown = _peak_mb(velk + ["show", "--db", database, "--depth", "1", "--width", "0",
                                                  summary.trace_id], directory)
    page = os.path.join(directory, "big.html")
    view_wall, view_mb, _ = _peak_mb(velk + ["view", "--db", database, "-o", page, summary.trace_id], directory)
    result: Dict[str, Any] = {
        "records": summary.record_count, "documents": summary.documents, "baseline_mb": base_mb,
        "show_s": show_wall, "show_mb": show_mb, "show_lines": shown.count("\n"),
        "view_s": view_wall, "view_mb": view_mb, "page_mb": os.path.getsize(page) / 1e6,
    }
    result.update(_page_facts(page))
    result["browser"] = _browser_load(page)
    return result


def _page_facts(page: str) -> Dict[str, Any]:
    import re

    with open(page, encoding="utf-8") as handle:
        text = handle.read()
    (data,) = re.findall(r'<script type="application/json" id="velk-data">(.*?)</script>', text, re.S)
    parsed = json.loads(data)
    nodes = sum(len(thread["nodes"]) for thread in parsed["threads"])
    return {"page_nodes": nodes, "page_left_out": parsed.get("left_out")}


def _browser_load(page: str) -> Dict[str, Any]:
    """The page opened in headless Chromium: its load time and JS heap."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        return {"skipped": "selenium is not installed"}
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    if chromium is None or not os.path.exists(driver_path):
        return {"skipped": "no Chromium (tools/install_browser.sh)"}
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                     "--window-size=1400,900"):
        options.add_argument(argument)
    try:
        driver = webdriver.Chrome(service=Service(executable_path=driver_path), options=options)
    except Exception as error:  # a browser that cannot start is not the page's doing
        return {"skipped": "Chromium could not start: {}".format(str(error).splitlines()[0])}
    try:
        driver.set_page_load_timeout(600)
        started = time.perf_counter()
        driver.get("file://" + os.path.abspath(page))
        while not driver.execute_script("return !!(window.velk && window.velk.ready)"):
            if time.perf_counter() - started > 600:
                return {"skipped": "the page did not open within 600 s"}
            time.sleep(0.05)
        wall = time.perf_counter() - started
        heap = driver.execute_script("return performance.memory ? performance.memory.usedJSHeapSize : null")
        note = driver.execute_script("return document.getElementById('notes').textContent")
        return {"load_s": wall, "heap_mb": heap / 1e6 if heap else None, "note": note}
    finally:
        driver.quit()


def measure(tests: int = 1000, calls: int = 200_000, traces: int = 10_000, records: int = 1_000_000,
            reps: int = 5) -> Dict[str, Any]:
    with tempfile.TemporaryDirectory(prefix="velk-bench-saving-") as directory:
        return {
            "suite": measure_suite(directory, tests, reps),
            "parts": measure_parts(directory, calls, reps),
            "listing": measure_listing(directory, traces),
            "reading": measure_reading(directory, records),
        }


def targets(results: Dict[str, Any]) -> List[Tuple[str, str, bool]]:
    """(target, measured, met) for saving, listing and reading."""
    suite, parts, listing, reading = results["suite"], results["parts"], results["listing"], results["reading"]
    return [
        ("pytest --velk on {:,} small tests <= {}x plain pytest (wall)".format(suite["tests"], SUITE_TARGET),
         "{:.3f}x ({:.2f} s vs {:.2f} s)".format(suite["ratio"], suite["velk_s"], suite["plain_s"]),
         suite["ratio"] <= SUITE_TARGET and suite["traces"] == suite["tests"]),
        ("velk run --part-size 65536 <= {}x --part-size 0 (wall)".format(PARTS_TARGET),
         "{:.3f}x ({:.2f} s vs {:.2f} s, {:,} parts)".format(parts["ratio"], parts["parts_s"], parts["whole_s"],
                                                             parts["documents"]),
         parts["ratio"] <= PARTS_TARGET),
        ("velk traces of {:,} traces < {:.0f} s".format(listing["traces"], LISTING_TARGET_S),
         "{:.2f} s (interpreter with velk: {:.2f} s; {:.0f} MB database)".format(
             listing["listing_s"], listing["startup_s"], listing["database_mb"]),
         listing["listing_s"] < LISTING_TARGET_S and listing["listed"] == listing["traces"]),
        ("show --depth 1 of a {:,}-record trace < {} MB peak".format(reading["records"] or 0, SHOW_TARGET_MB),
         "{:.0f} MB (interpreter with velk: {:.0f} MB)".format(reading["show_mb"], reading["baseline_mb"]),
         reading["show_mb"] < SHOW_TARGET_MB),
    ]


def report(results: Dict[str, Any]) -> List[str]:
    suite, parts, listing, reading = results["suite"], results["parts"], results["listing"], results["reading"]
    out = [
        "(g) saving and reading at the scale of a test suite; fresh processes, medians of {}".format(suite["reps"]),
        "    pytest on {:,} small tests: plain {:.2f} s, --velk {:.2f} s ({:.2f}x), {:,} traces stored".format(
            suite["tests"], suite["plain_s"], suite["velk_s"], suite["ratio"], suite["traces"]),
        "    velk run of {:,} calls: --part-size 0 {:.2f} s, --part-size 65536 {:.2f} s ({:.2f}x, {:,} parts)".format(
            parts["calls"], parts["whole_s"], parts["parts_s"], parts["ratio"], parts["documents"]),
        "    velk traces of {:,} traces ({} of 2 MB; {:.0f} MB database): {:.2f} s, --outcome failed {:.2f} s"
        " ({:,} listed); an interpreter importing velk: {:.2f} s".format(
            listing["traces"], listing["large"], listing["database_mb"], listing["listing_s"], listing["failed_s"],
            listing["failed"], listing["startup_s"]),
        "    a {:,}-record trace in {} documents: show --depth 1 {:.2f} s, peak {:.0f} MB (velk traces: {:.0f} MB);"
        " view {:.2f} s, peak {:.0f} MB, page {:.1f} MB with {:,} nodes".format(
            reading["records"] or 0, reading["documents"], reading["show_s"], reading["show_mb"],
            reading["baseline_mb"], reading["view_s"], reading["view_mb"], reading["page_mb"], reading["page_nodes"]),
    ]
    if reading["page_left_out"]:
        out.append("    the page leaves out {}".format(json.dumps(reading["page_left_out"])))
    browser = reading["browser"]
    if "skipped" in browser:
        out.append("    Chromium: not measured ({})".format(browser["skipped"]))
    else:
        out.append("    Chromium opens the page in {:.2f} s, JS heap {}".format(
            browser["load_s"], "{:.0f} MB".format(browser["heap_mb"]) if browser["heap_mb"] else "unknown"))
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tests", type=int, default=1000)
    parser.add_argument("--calls", type=int, default=200_000)
    parser.add_argument("--traces", type=int, default=10_000)
    parser.add_argument("--records", type=int, default=1_000_000)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--json", action="store_true", help="print the raw results as JSON")
    args = parser.parse_args()
    results = measure(args.tests, args.calls, args.traces, args.records, args.reps)
    if args.json:
        print(json.dumps(results, indent=2))
        return
    print("\n".join(report(results)))
    for target, measured, met in targets(results):
        print("  {:<70} {:<60} {}".format(target, measured, "MET" if met else "NOT MET"))


if __name__ == "__main__":
    main()
