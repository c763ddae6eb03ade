"""Readers that stream: ``show``, ``export`` and ``view`` read a stored
trace one document and one record at a time, so their memory follows what
they print, not the size of the trace; running out of memory is one line
that says so.

Each reader runs in a subprocess whose address space is limited to what it
uses once velk is imported plus a margin far smaller than the trace's
records decoded at once.
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import textwrap

import msgpack
import pytest

from companion_support import MAIN_THREAD_ID, frame_record, interest_record
from storage_support import TIMEOUT, child_env, lines
from velk import db

SANITIZER = os.environ.get("VELK_SANITIZER") == "1"
pytestmark = pytest.mark.skipif(SANITIZER, reason="the sanitizer's runtime reserves more address space than a limit allows")

# What the reader may use beyond an interpreter with velk imported.
MARGIN = 160 * 1024 * 1024

# Runs velk's command line with the address space limited to what this
# process uses now plus MARGIN (argv[1]); velk's modules are imported first.
LIMITED = textwrap.dedent("""
    import resource, sys
    import velk.cli, velk.db, velk.reading, velk.calltree, velk.rendering, velk.export, velk.page
    import sqlite3, zlib, json, msgpack
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
    limit = size + int(sys.argv[1])
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    sys.exit(velk.cli.main(sys.argv[2:]))
""")


def limited_velk(tmp_path, margin, *args):
    script = tmp_path / "limited.py"
    script.write_text(LIMITED)
    completed = subprocess.run(
        [sys.executable, str(script), str(margin), *args], cwd=str(tmp_path), env=child_env(),
        capture_output=True, text=True, timeout=TIMEOUT)
    return completed


def big_document(trace_id, number, calls, text):
    """A part of a trace: ``calls`` calls, each with ``text`` in its locals."""
    records = []
    for call in range(calls):
        frame = "frm_{}_{}".format(number, call)
        records.append(frame_record("call", "shop.handle", frame, locals={"n": call, "blob": text},
                                    timestamp=1.7e9 + number + call * 1e-6))
        records.append(frame_record("return", "shop.handle", frame, arg=call, timestamp=1.7e9 + number + call * 2e-6))
    return msgpack.packb({
        "command_line_args": ["shop.py"], "current_commit_sha": None, "frames": {},
        "frames_of_interest": records, "main_thread_id": MAIN_THREAD_ID,
        "meta": {"version": "0.1.0", "source": "run shop.py", "use_frame_boundaries": True},
        "timestamp": 1.7e9, "trace_id": trace_id,
    })


@pytest.fixture(scope="module")
def big_trace(tmp_path_factory):
    """A trace of 20 parts whose records hold, decoded at once, about 480 MB
    (with their plain documents); its outermost call spans them all."""
    path = str(tmp_path_factory.mktemp("big") / "traces.sqlite3")
    text = "x" * 24 * 1024
    first = msgpack.unpackb(big_document("trc_BIG", 0, 1, text), strict_map_key=False)
    first["frames_of_interest"] = [frame_record("call", "shop.main", "frm_main", timestamp=1.69e9)]
    db.save_trace_in_sqlite(path, "trc_BIG", msgpack=msgpack.packb(first))
    for number in range(1, 21):
        db.save_trace_in_sqlite(path, "trc_BIG", msgpack=big_document("trc_BIG", number, 500, text))
    last = msgpack.unpackb(big_document("trc_BIG", 21, 1, text), strict_map_key=False)
    last["frames_of_interest"] = [frame_record("return", "shop.main", "frm_main", arg="done", timestamp=1.8e9)]
    db.save_trace_in_sqlite(path, "trc_BIG", msgpack=msgpack.packb(last))
    return path


def test_show_of_a_large_trace_keeps_to_what_it_prints(tmp_path, big_trace):
    result = limited_velk(tmp_path, MARGIN, "show", "--db", big_trace, "--depth", "1", "trc_BIG")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[0].startswith("trace trc_BIG: 22 documents, 20002 records, 10001 calls")
    [main_line] = [line for line in result.stdout.splitlines() if "shop.main" in line]
    assert main_line.endswith("[+10000 calls] -> 'done'")


def test_export_of_a_large_trace_streams_its_json(tmp_path, big_trace):
    output = tmp_path / "out.json"
    result = limited_velk(tmp_path, MARGIN, "export", "--db", big_trace, "-o", str(output), "trc_BIG")
    assert result.returncode == 0, result.stderr
    with open(str(output)) as handle:
        data = json.load(handle)
    begins = [event for event in data["traceEvents"] if event["ph"] == "B"]
    assert len(begins) == 10001
    assert begins[-1]["args"]["arguments"] == {"n": 499, "blob": "x" * 24 * 1024}


def test_running_out_of_memory_is_one_line_that_says_so(tmp_path):
    path = str(tmp_path / "traces.sqlite3")
    # One record larger than what the reader may hold.
    huge = msgpack.packb({"frames": {}, "frames_of_interest": [
        frame_record("call", "shop.load", "frm_1", locals={"data": "y" * (96 * 1024 * 1024)})],
        "meta": {"source": "run shop.py"}})
    db.save_trace_in_sqlite(path, "trc_HUGE", msgpack=huge)
    del huge
    for command in (["show"], ["export", "-o", "-"], ["view", "-o", str(tmp_path / "page.html")]):
        result = limited_velk(tmp_path, 48 * 1024 * 1024, command[0], "--db", path, *command[1:], "trc_HUGE")
        assert result.returncode == 1, (command, result.stderr)
        assert lines(result.stderr) == [
            "velk: out of memory while reading trace trc_HUGE (the process's memory limit was reached)"]
    assert not (tmp_path / "page.html").exists()
