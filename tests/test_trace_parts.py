"""Traces of any size: the records are saved in parts while the program runs,
so that memory stays bounded, and a part that cannot be saved is kept and
tried again, up to a memory ceiling past which recording stops."""
from __future__ import annotations

import sys

import msgpack
import pytest

import velk
import velk.db
from native_support import all_records, decode, install_companion_doubles, load

WORK = """\
def step(i):
    label = "step-%d" % i
    return i * 2

def work(n):
    for i in range(n):
        step(i)
"""


class SaveDouble:
    """velk.db.save_trace_in_sqlite: keeps each document, or fails while told to."""

    def __init__(self):
        self.documents = []
        self.failing = False
        self.attempts = 0

    def __call__(self, db_path, trace_id, timeout=60, msgpack=b"", summary=None):
        self.attempts += 1
        if self.failing:
            raise OSError("database is gone")
        self.documents.append((trace_id, msgpack))


@pytest.fixture
def saves(install_module):
    install_companion_doubles(install_module)
    double = SaveDouble()
    install_module("velk.db", save_trace_in_sqlite=double)
    return double


def step_calls(documents):
    """The arguments of every recorded call of step, in order, over all documents."""
    calls = []
    for document in documents:
        for record in all_records(decode(document)):
            if record.get("co_name") == "step" and record["event"] == "call":
                calls.append(record["locals"]["i"])
    return calls


def run_work(velk_native, owner, n):
    program = load(WORK)
    velk_native.register_profiler(owner)
    program["work"](n)
    velk_native.register_noop_profiler()


def test_records_are_saved_in_parts_while_recording(velk_native, companion, saves):
    owner = companion({"part_size": 4096})
    run_work(velk_native, owner, 500)
    parts = [document for _, document in saves.documents]
    assert len(parts) >= 10
    # Every part ends at the event that filled it: at most one event more
    # than the part size.
    assert max(len(part) for part in parts) < 4096 + 2048
    owner.native_profiler.save_request_in_db()
    documents = [document for _, document in saves.documents]
    assert step_calls(documents) == list(range(500))
    assert {trace_id for trace_id, _ in saves.documents} == {owner.trace_id}


def test_parts_of_megabytes_reuse_the_memory_of_the_saved_ones_intact(velk_native, companion, saves):
    # Parts of several MiB fill the buffers' largest chunks, whose memory
    # goes back to a pool when a part is saved and holds the next part's
    # records (then the next profiler's): every record must come out whole.
    calls = 40000
    for round_number in range(2):
        saves.documents.clear()
        owner = companion({"part_size": 3 << 20})
        run_work(velk_native, owner, calls)
        owner.native_profiler.save_request_in_db()
        documents = [document for _, document in saves.documents]
        assert len(documents) >= 3, round_number
        labels = [record["locals"]["label"] for document in documents for record in all_records(decode(document))
                  if record.get("co_name") == "step" and record["event"] == "return"]
        assert step_calls(documents) == list(range(calls))
        assert labels == ["step-%d" % i for i in range(calls)]


def test_a_part_document_is_written_into_again_only_once_the_save_let_go_of_it(velk_native, companion, install_module):
    # The memory of a part's document is kept for the next document of the
    # trace. A save that holds on to its document must never see it change,
    # and one written into again must not carry the hash of what it held.
    install_companion_doubles(install_module)
    seen = []  # (id, a copy, whether its hash was its own) of each document, in order
    held = []  # (document, its copy): the documents of every other save

    def save(db_path, trace_id, timeout=60, msgpack=b"", summary=None):
        # A failure here would only fail the save: what is seen is asserted afterwards.
        copy = bytes(bytearray(msgpack))
        seen.append((id(msgpack), copy, hash(msgpack) == hash(copy)))
        if len(seen) % 2:
            held.append((msgpack, copy))

    install_module("velk.db", save_trace_in_sqlite=save)
    owner = companion({"part_size": 64 << 10})
    run_work(velk_native, owner, 6000)
    owner.native_profiler.save_request_in_db()
    assert len(seen) >= 8
    assert all(document == copy for document, copy in held)
    assert all(own_hash for _, _, own_hash in seen)
    assert step_calls([copy for _, copy, _ in seen]) == list(range(6000))
    # The documents let go of were written into again.
    ids = [document_id for document_id, _, _ in seen]
    assert any(ids[i] == ids[i + 1] for i in range(len(ids) - 1))


def test_part_size_zero_keeps_everything_until_the_save(velk_native, companion, saves):
    owner = companion({"part_size": 0})
    run_work(velk_native, owner, 300)
    assert saves.documents == []
    owner.native_profiler.save_request_in_db()
    assert step_calls([saves.documents[0][1]]) == list(range(300))


def test_a_part_that_cannot_be_saved_is_kept_and_saved_with_a_later_one(
    velk_native, companion, saves, velk_log
):
    owner = companion({"part_size": 4096, "memory_ceiling": 0})
    program = load(WORK)
    velk_native.register_profiler(owner)
    saves.failing = True
    program["work"](100)
    failed_attempts = saves.attempts
    saves.failing = False
    program["work"](100)
    velk_native.register_noop_profiler()
    owner.native_profiler.save_request_in_db()
    assert failed_attempts >= 1
    documents = [document for _, document in saves.documents]
    assert step_calls(documents) == list(range(100)) + list(range(100))
    # A failing save is tried again one part later, not at every event.
    assert failed_attempts < 20
    assert velk_log(), "the failed save is reported"


def test_past_the_memory_ceiling_recording_stops_and_what_was_kept_is_saved(
    velk_native, companion, saves, velk_log
):
    owner = companion({"part_size": 2048, "memory_ceiling": 8192})
    program = load(WORK)
    velk_native.register_profiler(owner)
    saves.failing = True
    program["work"](1000)
    # The profiler stopped: this thread has no hook any more.
    assert sys.getprofile() is None
    saves.failing = False
    owner.native_profiler.save_request_in_db()
    [(_, document)] = saves.documents
    kept = step_calls([document])
    assert kept == list(range(len(kept)))
    assert 0 < len(kept) < 1000
    assert 8192 <= len(document) < 8192 + 2048 + 1024
    messages = [record.getMessage() for record in velk_log()]
    assert sum("memory ceiling" in message for message in messages) == 1


def test_parts_of_a_test_trace_stay_under_the_test_trace_id(velk_native, companion, install_module, saves):
    boundaries = [
        {"co_names": ["run_test"], "path_fragment": "", "call_type": "start_test", "return_type": "end_test"}
    ]
    install_module("velk.plugins", load_plugin_data=lambda config: boundaries)
    program = load(WORK + "\ndef run_test(n):\n    work(n)\n")
    owner = companion({"part_size": 4096}, one_trace_per_test=True)
    velk_native.register_profiler(owner)
    program["run_test"](300)
    program["run_test"](10)
    velk_native.register_noop_profiler()
    trace_ids = [trace_id for trace_id, _ in saves.documents]
    first_test = trace_ids[0]
    assert trace_ids.count(first_test) >= 3
    assert len(set(trace_ids)) == 2
    first = [document for trace_id, document in saves.documents if trace_id == first_test]
    assert step_calls(first) == list(range(300))


def test_a_big_trace_is_stored_in_parts_and_read_as_one(tmp_path):
    db_path = tmp_path / "traces.sqlite3"
    program = load(WORK, filename=str(tmp_path / "app.py"))
    with velk.trace(db_path, part_size=16 * 1024) as profiler:
        program["work"](3000)
    documents = velk.db.load_trace_documents(str(db_path), profiler.trace_id)
    assert len(documents) > 5
    assert step_calls(documents) == list(range(3000))
    [summary] = velk.db.list_traces(str(db_path))
    records = sum(len(all_records(decode(document))) for document in documents)
    assert summary.record_count == records


def test_a_part_that_cannot_be_saved_is_said_in_one_line(tmp_path):
    # Whatever a save raises (here: a full disk, and no file of unsaved
    # records either), the program's stderr gets one line per trace from
    # velk, never a traceback of velk's own code.
    program = tmp_path / "program.py"
    program.write_text(
        "import velk.db\n"
        "def refuse(*args, **kwargs):\n"
        "    raise OSError(28, 'No space left on device')\n"
        "velk.db.save_trace_in_sqlite = refuse\n"
        "def step(i):\n"
        "    return 'x' * 200\n"
        "for i in range(3000):\n"
        "    step(i)\n"
        "print('done')\n"
    )
    import subprocess

    result = subprocess.run(
        [sys.executable, "-m", "velk", "run", "--db", str(tmp_path / "traces.sqlite3"), "--part-size", "4096",
         str(program)],
        cwd=tmp_path, capture_output=True, text=True, timeout=120,
    )
    assert (result.returncode, result.stdout) == (0, "done\n")
    lines = result.stderr.splitlines()
    assert "Traceback" not in result.stderr and "unexpected exception" not in result.stderr, result.stderr
    [part] = [line for line in lines if "a part of trace" in line]
    assert "could not be saved (OSError: [Errno 28] No space left on device)" in part
    # Then the memory ceiling stops the recording, and the end says the
    # records are lost: one line each.
    [ceiling] = [line for line in lines if "memory ceiling" in line]
    assert "KiB of records could not be saved and reached the memory ceiling of 16 KiB" in ceiling
    assert len(lines) == 3 and all(line.startswith("velk") for line in lines), result.stderr
