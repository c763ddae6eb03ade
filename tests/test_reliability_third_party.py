"""A real third-party library's own test suite, run under the pytest plugin
with the library's code recorded: the same outcomes as without the plugin,
one stored trace per test, and every trace whole."""
from __future__ import annotations

import re
import subprocess
import sys

import pytest

import velk.db

LIBRARY = "toolz"
OUTCOME = re.compile(r"(\d+) (passed|failed|skipped|xfailed|xpassed|errors?)\b")

pytest.importorskip(LIBRARY, reason="the test extras install toolz, whose wheel ships its tests")


def run_suite(workdir, *options):
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--pyargs", LIBRARY, *options],
        cwd=workdir, capture_output=True, text=True, timeout=600,
    )
    summary = result.stdout.strip().splitlines()[-1]
    counts = {kind.rstrip("s") if kind.startswith("error") else kind: int(number)
              for number, kind in OUTCOME.findall(summary)}
    return result.returncode, counts


def test_library_suite_behaves_the_same_and_stores_one_trace_per_test(tmp_path):
    plain_status, plain = run_suite(tmp_path)
    db_path = tmp_path / "suite.sqlite3"
    traced_status, traced = run_suite(
        tmp_path, "--velk", "--velk-db", str(db_path), "--velk-include", "site-packages/{}/".format(LIBRARY)
    )
    assert plain.get("passed", 0) > 50, plain
    assert (traced_status, traced) == (plain_status, plain)

    summaries = velk.db.list_traces(str(db_path))
    ran_their_body = sum(plain.get(kind, 0) for kind in ("passed", "failed", "xfailed", "xpassed"))
    assert ran_their_body <= len(summaries) <= ran_their_body + plain.get("skipped", 0)
    recorded_library_calls = 0
    for summary in summaries:
        # A test that records much of the library is saved in parts, in order.
        documents = velk.db.load_trace(str(db_path), summary.trace_id)
        boundaries = [record for document in documents for record in document["frames_of_interest"]]
        assert boundaries[0]["type"] == "start_test" and boundaries[-1]["type"] == "end_test"
        assert boundaries[0]["test_name"] == boundaries[-1]["test_name"]
        recorded_library_calls += sum(
            1 for record in boundaries if record["type"] == "frame" and record["event"] == "call"
        )
    # The library's own calls were recorded, not only the boundaries.
    assert recorded_library_calls > len(summaries)
