"""What `pytest --velk` tells in the session: one block of the terminal
summary, with the command that shows each failed test's trace; the
--velk-* options that imply --velk; a trace for every test that pytest
reports, those skipped by a marker included. Real pytest sessions in
subprocesses, with the real native core."""

from __future__ import annotations

import os
import re
import shlex
import subprocess
import sys

import pytest

import velk.db

SUITE = '''
import pytest


def work(n):
    return n * 2


@pytest.fixture
def broken():
    work(10)
    raise RuntimeError("database is down")


def test_passes():
    assert work(1) == 2


def test_fails():
    assert work(2) == 5, "work is off"


def test_error(broken):
    pass


@pytest.mark.skip(reason="not today")
def test_skip_marker():
    work(3)


@pytest.mark.skipif(True, reason="never here")
def test_skipif_marker():
    work(4)


@pytest.mark.xfail(run=False, reason="hangs")
def test_xfail_not_run():
    work(5)


def test_skip_inside():
    pytest.skip("not here")


def test_many_calls():
    for n in range(200):
        work(n)
'''

OUTCOMES = {
    "test_passes": "passed",
    "test_fails": "failed",
    "test_error": "error",
    "test_skip_marker": "skipped",
    "test_skipif_marker": "skipped",
    "test_xfail_not_run": "xfailed",
    "test_skip_inside": "skipped",
    "test_many_calls": "passed",
}


def pytest_session(tmp_path, *options):
    (tmp_path / "test_suite.py").write_text(SUITE, encoding="utf-8")
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", COLUMNS="200")
    env.pop("PYTEST_ADDOPTS", None)
    return subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", *options, "test_suite.py"],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120, env=env)


def velk_block(stdout):
    """The lines of velk's block of the summary (the section, or the -q line)."""
    lines = stdout.splitlines()
    headers = [number for number, line in enumerate(lines) if re.fullmatch(r"-+ velk -+", line)]
    if headers:
        assert len(headers) == 1, stdout  # one block, not one per subject
        block = []
        for line in lines[headers[0] + 1:]:
            if re.match(r"^[=-]{3,} ", line):
                break
            block.append(line)
        return block
    start = [number for number, line in enumerate(lines) if line.startswith("velk: ")]
    assert len(start) == 1, stdout
    block = [lines[start[0]]]
    for line in lines[start[0] + 1:]:
        if not line.startswith("  velk show "):
            break
        block.append(line)
    return block


def stored_outcomes(db_path):
    return {summary.source.rsplit("::", 1)[1]: summary.outcome for summary in velk.db.list_traces(str(db_path))}


@pytest.mark.parametrize("quiet", [False, True], ids=["normal", "quiet"])
def test_the_session_ends_with_one_block_that_shows_each_failed_tests_trace(tmp_path, quiet):
    ran = pytest_session(tmp_path, "--velk", *(["-q"] if quiet else []))
    assert ran.returncode == 1, ran.stdout + ran.stderr
    db_path = tmp_path / velk.db.DEFAULT_DB_PATH
    # Every test pytest reported has its trace, with the outcome pytest gave it.
    assert stored_outcomes(db_path) == OUTCOMES

    block = velk_block(ran.stdout)
    database = os.path.join(".velk", "db.sqlite3")
    assert block[0] == "{}8 test traces saved in {}".format("velk: " if quiet else "", database)
    commands = [line.strip() for line in block if line.strip().startswith("velk show")]
    assert [command.rsplit("::", 1)[1] for command in commands] == ["test_fails", "test_error"]
    for command in commands:
        argv, node = shlex.split(command)[:-1], command.rsplit("  ", 1)[1]
        assert argv[:3] == ["velk", "show", "--db"]
        shown = subprocess.run([sys.executable, "-m", "velk", *argv[1:]], cwd=tmp_path, capture_output=True,
                               text=True, timeout=120)
        assert shown.returncode == 0, shown.stderr
        assert shown.stdout.splitlines()[0].endswith("source {}, {}".format(node, OUTCOMES[node.split("::")[1]]))
    if quiet:
        assert len(block) == 1 + len(commands)
    else:
        assert any("records made outside any test" in line for line in block)
        assert len(block) > 1 + len(commands)


@pytest.mark.parametrize(
    "options, kept, said",
    [
        (["--velk", "--velk-max-records", "50"], OUTCOMES,
         "8 test traces saved in {} (1 cut at the budget: --velk-max-records, --velk-max-trace-bytes)"),
        (["--velk-keep=failed"], {"test_fails": "failed", "test_error": "error"},
         "2 test traces saved in {}, 6 not kept (--velk-keep=failed)"),
    ],
    ids=["cut", "keep-failed"],
)
def test_the_block_says_what_the_budget_cut_and_what_was_not_kept(tmp_path, options, kept, said):
    ran = pytest_session(tmp_path, *options)
    assert ran.returncode == 1, ran.stdout + ran.stderr
    assert stored_outcomes(tmp_path / velk.db.DEFAULT_DB_PATH) == kept
    assert velk_block(ran.stdout)[0] == said.format(os.path.join(".velk", "db.sqlite3"))


@pytest.mark.parametrize(
    "options",
    [
        ["--velk-db", "given.sqlite3"],
        ["--velk-keep=all"],  # its default, given: still asks for recording
        ["--velk-threading"],
        ["--velk-max-records", "0"],
        ["--velk-backend", "profile"],
        ["--velk-redact", "pin"],
    ],
    ids=["db", "keep", "threading", "max-records", "backend", "redact"],
)
def test_a_velk_option_implies_velk(tmp_path, options):
    ran = pytest_session(tmp_path, *options)
    assert ran.returncode == 1, ran.stdout + ran.stderr
    db_path = tmp_path / (options[1] if options[0] == "--velk-db" else velk.db.DEFAULT_DB_PATH)
    assert stored_outcomes(db_path) == OUTCOMES
    assert velk_block(ran.stdout)[0].startswith("8 test traces saved in ")


def test_without_a_velk_option_nothing_is_recorded_or_said(tmp_path):
    ran = pytest_session(tmp_path)
    assert ran.returncode == 1, ran.stdout + ran.stderr
    assert not (tmp_path / ".velk").exists()
    assert not re.search(r"^-+ velk -+$", ran.stdout, re.M) and not re.search(r"^velk", ran.stdout, re.M)


def test_past_twenty_failures_the_block_says_how_to_list_them_all(tmp_path):
    (tmp_path / "test_many.py").write_text(
        "import pytest\n\n\n@pytest.mark.parametrize('n', range(23))\ndef test_fails(n):\n    assert n < 0\n",
        encoding="utf-8")
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    env.pop("PYTEST_ADDOPTS", None)
    ran = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", "--velk", "test_many.py"],
                         cwd=tmp_path, capture_output=True, text=True, timeout=120, env=env)
    assert ran.returncode == 1, ran.stdout + ran.stderr
    lines = ran.stdout.splitlines()
    first = lines.index("velk: 23 test traces saved in {}".format(os.path.join(".velk", "db.sqlite3")))
    listed = lines[first + 1:first + 21]
    assert [line.rsplit("[", 1)[1] for line in listed] == ["{}]".format(n) for n in range(20)]
    assert all(line.startswith("  velk show --db ") for line in listed)
    more = lines[first + 21]
    assert more.startswith("  and 3 more: ")
    command = shlex.split(more.split(": ", 1)[1].split(" (and")[0])
    assert command[:2] == ["velk", "traces"]
    listing = subprocess.run([sys.executable, "-m", "velk", *command[1:]], cwd=tmp_path, capture_output=True,
                             text=True, timeout=120)
    assert listing.returncode == 0, listing.stderr
    assert len(listing.stdout.splitlines()) == 23


THREADED_PROGRAM = '''
import sys
import threading


def work(n):
    return [n] * 3


def main():
    threads = [threading.Thread(target=lambda: [work(n) for n in range(300)]) for _ in range(3)]
    for thread in threads:
        thread.start()
    for n in range(3000):
        work(n)
    for thread in threads:
        thread.join()


main()
'''


def summary_from_documents(db_path, trace_id):
    """What a trace's stored summary says, computed again from its stored
    documents, each walked whole."""
    source, records, outcome, exception_type, cut = None, 0, None, None, False
    documents = velk.db.load_trace_documents(db_path, trace_id)
    for document in documents:
        found = velk.db.summarize(document)
        source = source if source is not None else found.source
        records += found.record_count or 0
        if found.outcome is not None:
            outcome, exception_type = found.outcome, found.exception_type
        cut = cut or found.cut
    return source, records, len(documents), outcome, exception_type, cut


@pytest.mark.parametrize(
    "command",
    [
        ["-m", "pytest", "-p", "no:cacheprovider", "--velk", "test_suite.py"],
        ["-m", "pytest", "-p", "no:cacheprovider", "--velk-max-records", "50", "test_suite.py"],
        ["-m", "pytest", "-p", "no:cacheprovider", "--velk-part-size", "4096", "--velk-max-records", "300",
         "test_suite.py"],
        ["-m", "velk", "run", "--threading", "--part-size", "8192", "--max-records", "1500", "threaded.py"],
        ["-m", "velk", "run", "--threading", "--max-records", "1500", "--keep-last", "threaded.py"],
    ],
    ids=["tests", "tests-cut", "tests-in-parts", "threads-cut", "threads-ring"],
)
def test_the_stored_summary_of_each_trace_is_what_its_documents_say(tmp_path, command):
    (tmp_path / "test_suite.py").write_text(SUITE, encoding="utf-8")
    (tmp_path / "threaded.py").write_text(THREADED_PROGRAM, encoding="utf-8")
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    env.pop("PYTEST_ADDOPTS", None)
    ran = subprocess.run([sys.executable, *command], cwd=tmp_path, capture_output=True, text=True, timeout=300,
                         env=env)
    assert ran.returncode in (0, 1), ran.stdout + ran.stderr
    db_path = str(tmp_path / velk.db.DEFAULT_DB_PATH)
    summaries = velk.db.list_traces(db_path)
    assert summaries
    for summary in summaries:
        stored = (summary.source, summary.record_count, summary.documents, summary.outcome, summary.exception_type,
                  summary.cut)
        assert stored == summary_from_documents(db_path, summary.trace_id)
    if "--max-records" in command or "--velk-max-records" in command:
        assert any(summary.cut for summary in summaries)
    if "--velk" in command:
        assert {s.source.rsplit("::", 1)[1]: s.outcome for s in summaries} == OUTCOMES
