"""The user's jobs, end to end, with the real native core and a real SQLite
file: a traced program, a traced test suite, and the trace read back."""
from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import velk.db

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def velk_command(*args, cwd):
    return subprocess.run(
        [sys.executable, "-m", "velk", *args], cwd=cwd, capture_output=True, text=True, timeout=120
    )


@pytest.fixture(scope="module")
def demo_trace(tmp_path_factory):
    """The demo program run under `velk run --threading` into the default database."""
    workdir = tmp_path_factory.mktemp("demo")
    shutil.copy(EXAMPLES / "demo.py", workdir / "demo.py")
    plain = subprocess.run([sys.executable, "demo.py"], cwd=workdir, capture_output=True, text=True, timeout=60)
    traced = velk_command("run", "--threading", "demo.py", cwd=workdir)
    assert traced.returncode == plain.returncode == 0, traced.stderr
    assert traced.stdout == plain.stdout
    db_path = workdir / velk.db.DEFAULT_DB_PATH
    [summary] = velk.db.list_traces(str(db_path))
    return workdir, summary.trace_id, velk.db.load_trace(str(db_path), summary.trace_id)


def records_of(documents):
    for document in documents:
        yield from document["frames_of_interest"]
        for thread_records in document["frames"].values():
            yield from thread_records


def test_demo_trace_pairs_every_call_with_its_return(demo_trace):
    _, _, documents = demo_trace
    open_calls = {}
    for record in records_of(documents):
        if record["type"] != "frame":
            continue
        key = (record["thread_native_id"], record["frame_id"])
        if record["event"] == "call":
            open_calls[key] = record
        else:
            assert open_calls.pop(key)["co_name"] == record["co_name"]
    # Only the script's module-level code may still be open when the trace is saved.
    assert all(call["co_name"] == "<module>" for call in open_calls.values())


def test_demo_trace_holds_the_worker_threads_calls(demo_trace):
    _, _, documents = demo_trace
    [document] = documents
    worker_records = [record for records in document["frames"].values() for record in records]
    assert {"__main__.count_words"} <= {record["qualname"] for record in worker_records}
    assert all(record["thread"] != "MainThread" for record in worker_records)


def test_show_prints_the_call_tree_with_the_thread(demo_trace):
    workdir, trace_id, _ = demo_trace
    shown = velk_command("show", trace_id, cwd=workdir)
    assert shown.returncode == 0, shown.stderr
    lines = shown.stdout.splitlines()
    place = next(line for line in lines if "__main__.place (" in line)
    reserve = lines[lines.index(place) + 1]
    # A callee is printed one level deeper than its caller.
    assert reserve.index("__main__.Warehouse.reserve (") == place.index("__main__.place (") + 2
    assert any("__main__.count_words" in line for line in lines)


def test_listing_names_the_trace(demo_trace):
    workdir, trace_id, _ = demo_trace
    listed = velk_command("traces", cwd=workdir)
    assert listed.returncode == 0
    assert trace_id in listed.stdout and "run demo.py" in listed.stdout


def test_demo_trace_exports_and_views(demo_trace):
    workdir, trace_id, _ = demo_trace
    exported = velk_command("export", trace_id, "--format", "chrome", "-o", "demo.json", cwd=workdir)
    assert exported.returncode == 0, exported.stderr
    events = json.loads((workdir / "demo.json").read_text())["traceEvents"]
    names = {event["name"] for event in events if event["ph"] == "B"}
    assert {"__main__.main", "__main__.place", "__main__.count_words"} <= names
    viewed = velk_command("view", trace_id, "-o", "demo.html", cwd=workdir)
    assert viewed.returncode == 0, viewed.stderr
    assert "__main__.place" in (workdir / "demo.html").read_text()


THREADED = """\
import threading


def work(n):
    return n * 2


def main():
    worker = threading.Thread(target=work, args=(21,), name="worker")
    worker.start()
    worker.join()


main()
"""


@pytest.mark.parametrize("options, recorded", [([], True), (["--threading"], True), (["--no-threading"], False)],
                         ids=["default", "threading", "no-threading"])
def test_run_records_the_threads_a_program_starts_unless_told_not_to(tmp_path, options, recorded):
    (tmp_path / "threaded.py").write_text(THREADED, encoding="utf-8")
    ran = velk_command("run", *options, "threaded.py", cwd=tmp_path)
    assert ran.returncode == 0, ran.stderr
    db_path = str(tmp_path / velk.db.DEFAULT_DB_PATH)
    [summary] = velk.db.list_traces(db_path)
    shown = velk_command("show", "--width", "0", summary.trace_id, cwd=tmp_path)
    assert shown.returncode == 0, shown.stderr
    threads = [line.split(" (native id")[0] for line in shown.stdout.splitlines() if line.startswith("thread ")]
    work_lines = [line for line in shown.stdout.splitlines() if "__main__.work (" in line]
    if recorded:
        assert threads == ["thread MainThread", "thread worker"]
        assert len(work_lines) == 1 and work_lines[0].endswith("n=21 -> 42")
    else:
        assert threads == ["thread MainThread"] and work_lines == []


def test_pytest_option_stores_one_trace_per_test(tmp_path):
    shutil.copytree(EXAMPLES, tmp_path / "examples")
    db_path = tmp_path / "suite.sqlite3"
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--velk", "--velk-db", str(db_path),
         "examples/suite"],
        cwd=tmp_path, capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    traces = velk.db.list_traces(str(db_path))
    assert len(traces) == 3
    test_names = set()
    for summary in traces:
        [document] = velk.db.load_trace(str(db_path), summary.trace_id)
        records = document["frames_of_interest"]
        assert records[0]["type"] == "start_test"
        assert records[-1]["type"] == "end_test"
        assert records[0]["test_name"] == records[-1]["test_name"]
        assert document["trace_id"] == summary.trace_id
        test_names.add(records[0]["test_name"])
        # The test function itself is recorded between the two boundaries.
        test_function = records[0]["test_name"].rsplit("::", 1)[1]
        assert any(record.get("co_name") == test_function for record in records[1:-1])
    assert test_names == {
        "examples/suite/test_orders.py::test_discount_is_applied",
        "examples/suite/test_orders.py::test_placing_reserves_stock",
        "examples/suite/test_orders.py::test_reserving_too_much_raises",
    }


# ---------------------------------------------------------------- tests as traces


MIXED_SUITE = '''
import threading
import pytest

def work(n):
    return n * 2

def test_passes():
    assert work(1) == 2

def test_fails():
    assert work(2) == 5, "work is off"

@pytest.mark.xfail(reason="known")
def test_expected_failure():
    raise ValueError("known bug")

def test_skipped():
    pytest.skip("not here")
'''


def run_suite(tmp_path, *options, suite=MIXED_SUITE):
    (tmp_path / "test_mixed.py").write_text(suite)
    db_path = tmp_path / "suite.sqlite3"
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--velk", "--velk-db", str(db_path),
         *options, "test_mixed.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=120,
    )
    traces = {}
    for summary in velk.db.list_traces(str(db_path)):
        records = list(records_of(velk.db.load_trace(str(db_path), summary.trace_id)))
        start = next(record for record in records if record["type"] == "start_test")
        traces[start["test_name"].rsplit("::", 1)[1]] = (summary, records)
    return result, db_path, traces


def test_each_test_trace_holds_its_outcome(tmp_path):
    result, db_path, traces = run_suite(tmp_path)
    assert result.returncode == 1, result.stdout + result.stderr
    ends = {name: records[-1] for name, (_, records) in traces.items()}
    assert {name: end["outcome"] for name, end in ends.items()} == {
        "test_passes": "passed", "test_fails": "failed", "test_expected_failure": "xfailed", "test_skipped": "skipped"}
    assert all(end["type"] == "end_test" for end in ends.values())
    assert ends["test_fails"]["exception"]["type"] == "AssertionError"
    assert ends["test_fails"]["exception"]["message"].startswith("work is off")
    assert "exception" not in ends["test_expected_failure"]
    starts = {name: records[0] for name, (_, records) in traces.items()}
    assert starts["test_fails"]["trace_source"] == "test_mixed.py::test_fails"

    listed = velk_command("traces", "--db", str(db_path), cwd=tmp_path)
    assert listed.returncode == 0
    outcomes = {line.split()[0]: line.split()[-1] for line in listed.stdout.splitlines()}
    assert {outcomes[summary.trace_id] for summary, _ in traces.values()} == {"passed", "failed", "xfailed", "skipped"}
    assert outcomes[traces["test_fails"][0].trace_id] == "failed"


def test_each_test_trace_is_listed_under_its_node_id(tmp_path):
    _, db_path, traces = run_suite(tmp_path)
    assert {summary.source for summary, _ in traces.values()} == {
        "test_mixed.py::" + name for name in ("test_passes", "test_fails", "test_expected_failure", "test_skipped")}


def test_keep_failed_stores_only_the_failed_tests(tmp_path):
    result, db_path, traces = run_suite(tmp_path, "--velk-keep=failed")
    assert result.returncode == 1
    assert list(traces) == ["test_fails"]
    _, records = traces["test_fails"]
    assert records[-1]["outcome"] == "failed"
    assert any(record.get("co_name") == "work" for record in records)


def test_keep_failed_deletes_the_parts_a_passed_test_saved_while_it_ran(tmp_path):
    suite = MIXED_SUITE + '''
def test_long_and_passing():
    for n in range(3000):
        work(n)
'''
    result, db_path, traces = run_suite(tmp_path, "--velk-keep=failed", "--velk-part-size", "20000", suite=suite)
    assert result.returncode == 1
    assert list(traces) == ["test_fails"]
    assert len(velk.db.list_traces(str(db_path))) == 1


ERROR_SUITE = '''
import pytest

def work(n):
    return n * 2

@pytest.fixture
def broken_setup():
    work(10)
    raise RuntimeError("database is down")

@pytest.fixture
def broken_teardown():
    yield
    work(20)
    raise KeyError("cleanup failed")

def test_setup_error(broken_setup):
    work(1)

def test_teardown_error(broken_teardown):
    assert work(2) == 4

def test_fails_and_teardown_error(broken_teardown):
    assert work(3) == 7, "work is off"

@pytest.mark.skip(reason="not today")
def test_skipped_in_setup():
    work(4)

def test_passes():
    assert work(5) == 10
'''


@pytest.mark.parametrize("keep", ["all", "failed"])
def test_a_setup_or_teardown_that_raises_makes_the_test_an_error(tmp_path, keep):
    result, db_path, traces = run_suite(tmp_path, "--velk-keep={}".format(keep), suite=ERROR_SUITE)
    assert result.returncode == 1, result.stdout + result.stderr
    ends = {name: records[-1] for name, (_, records) in traces.items()}
    assert all(end["type"] == "end_test" for end in ends.values())
    expected = {
        "test_setup_error": ("error", "setup", "RuntimeError", "database is down"),
        "test_teardown_error": ("error", "teardown", "KeyError", "'cleanup failed'"),
        # pytest adds its explanation of the assertion to the message.
        "test_fails_and_teardown_error": ("failed", None, "AssertionError", "work is off"),
    }
    if keep == "all":
        expected["test_passes"] = ("passed", None, None, None)
        # Skipped by its marker in its setup: a trace that says so.
        expected["test_skipped_in_setup"] = ("skipped", None, None, None)
    exceptions = {name: end.get("exception") or {"type": None, "message": None} for name, end in ends.items()}
    assert {name: (end["outcome"], end.get("phase"), exceptions[name]["type"],
                   (exceptions[name]["message"] or "").split("\n")[0] or None)
            for name, end in ends.items()} == expected
    # The teardown's calls are part of the test's trace.
    _, records = traces["test_teardown_error"]
    assert [r["locals"]["n"] for r in records if r.get("co_name") == "work" and r.get("event") == "call"] == [2, 20]
    listed = velk_command("traces", "--db", str(db_path), cwd=tmp_path)
    outcomes = {line.split()[0]: line.split()[-1] for line in listed.stdout.splitlines()}
    assert sorted(outcomes[summary.trace_id] for summary, _ in traces.values()) == sorted(
        outcome for outcome, _, _, _ in expected.values())


def test_keep_failed_keeps_every_part_of_a_test_whose_teardown_raised(tmp_path):
    suite = ERROR_SUITE + '''
def test_long_then_teardown_error(broken_teardown):
    for n in range(3000):
        work(n)
'''
    result, db_path, traces = run_suite(tmp_path, "--velk-keep=failed", "--velk-part-size", "20000", suite=suite)
    assert result.returncode == 1
    summary, records = traces["test_long_then_teardown_error"]
    assert records[-1]["outcome"] == "error" and records[-1]["phase"] == "teardown"
    assert len(velk.db.load_trace(str(db_path), summary.trace_id)) > 1
    called = [r["locals"]["n"] for r in records if r.get("co_name") == "work" and r.get("event") == "call"]
    assert called == list(range(3000)) + [20]
    assert "test_passes" not in traces


LEAKING_SUITE = '''
import threading
import time

stop = threading.Event()
ticks = [0]

def leaked_tick():
    ticks[0] += 1

def ticking():
    while not stop.is_set():
        leaked_tick()

def test_leaks_a_thread():
    threading.Thread(target=ticking, daemon=True).start()

def test_next():
    # The leaked thread is seen calling while this test runs.
    seen = ticks[0]
    deadline = time.monotonic() + 60
    while ticks[0] < seen + 100 and time.monotonic() < deadline:
        stop.wait(0.001)
    stop.set()
    assert ticks[0] >= seen + 100
'''


def test_a_thread_leaked_by_one_test_stays_out_of_the_next(tmp_path):
    result, _, traces = run_suite(tmp_path, "--velk-threading", suite=LEAKING_SUITE)
    assert result.returncode == 0, result.stdout + result.stderr
    _, records = traces["test_next"]
    assert [record for record in records if record.get("co_name") == "leaked_tick"] == []


# ---------------------------------------------------------------- velk run like python


def installed_like_a_wheel(tmp_path):
    """A directory for PYTHONPATH holding velk's distribution metadata as a
    wheel installs it (the package's files listed, the pytest11 entry
    point): pytest then treats the velk package as a plugin's module, as it
    does for a regular installation."""
    site = tmp_path / "site"
    info = site / "velk-0.1.0.dist-info"
    info.mkdir(parents=True)
    (info / "METADATA").write_text("Metadata-Version: 2.1\nName: velk\nVersion: 0.1.0\n")
    (info / "entry_points.txt").write_text("[pytest11]\nvelk = velk.pytest_plugin\n")
    (info / "RECORD").write_text("velk/__init__.py,,\nvelk/pytest_plugin.py,,\nvelk-0.1.0.dist-info/RECORD,,\n")
    return site


def test_a_suite_that_turns_warnings_into_errors_runs_under_velk_run(tmp_path):
    project = tmp_path / "project"
    project.mkdir()
    # An editable install of velk adds an import hook module of its own that
    # pytest warns about as well; that warning is not velk run's doing.
    (project / "pytest.ini").write_text(
        "[pytest]\nfilterwarnings =\n    error\n"
        "    ignore:Module already imported so cannot be rewritten. _editable:pytest.PytestAssertRewriteWarning\n"
    )
    (project / "test_strict.py").write_text("def double(n):\n    return 2 * n\n\ndef test_double():\n    assert double(2) == 4\n")
    env = dict(os.environ, PYTHONPATH=str(installed_like_a_wheel(tmp_path)))
    plain = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider"], cwd=project,
                           capture_output=True, text=True, timeout=120, env=env)
    assert plain.returncode == 0, plain.stdout + plain.stderr
    traced = subprocess.run([sys.executable, "-m", "velk", "run", "-m", "pytest", "-q", "-p", "no:cacheprovider"],
                            cwd=project, capture_output=True, text=True, timeout=120, env=env)
    assert traced.returncode == 0, traced.stdout + traced.stderr
    assert "1 passed" in traced.stdout
    [summary] = velk.db.list_traces(str(project / velk.db.DEFAULT_DB_PATH))
    names = {record.get("co_name") for record in records_of(velk.db.load_trace(
        str(project / velk.db.DEFAULT_DB_PATH), summary.trace_id))}
    assert {"test_double", "double"} <= names
