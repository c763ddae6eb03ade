"""``velk import`` meets files of unsaved records that someone else wrote:
they name a database of their choosing, lie about the sizes of their parts,
or hold more than fits in memory at once.

The files are built here byte by byte, as the format of ``velk.fallback``
describes them, and loaded with the command line in a subprocess.
"""

from __future__ import annotations

import hashlib
import os
import socket
import struct
import subprocess
import sys
import zlib

import msgpack
import pytest

from storage_support import TIMEOUT, child_env, lines
from velk import db, fallback

SANITIZER = os.environ.get("VELK_SANITIZER") == "1"


def entry(tag, payload):
    return struct.pack(">4sQI", tag, len(payload), zlib.crc32(payload) & 0xFFFFFFFF) + payload


def part(data, size, codec="zlib"):
    meta = msgpack.packb({"created_at": 1700000000.0, "codec": codec, "size": size}, use_bin_type=True)
    return entry(b"PART", struct.pack(">I", len(meta)) + meta + data)


def unsaved_file(path, parts, database=b"/nowhere/traces.sqlite3", trace_id="trc_IMPORTED"):
    header = msgpack.packb({"format": 1, "trace_id": trace_id, "database": database, "created_at": 1700000000.0,
                            "pid": 1, "velk": "0.1.0"}, use_bin_type=True)
    with open(path, "wb") as handle:
        handle.write(fallback.SIGNATURE + entry(b"HEAD", header) + b"".join(parts))
    return str(path)


def document(records, blob=0, source="run app.py"):
    """A trace document of ``records`` records, each holding ``blob`` bytes of a repeated text."""
    record = {"type": "mark", "frame_id": "frm_1", "timestamp": 1700000000.0, "thread": "MainThread",
              "thread_native_id": 1, "user_code_call_site": None, "blob": "x" * blob}
    return msgpack.packb({"frames": {}, "frames_of_interest": [record] * records, "main_thread_id": 1,
                          "meta": {"version": "0.1.0", "source": source}, "trace_id": "trc_IMPORTED"},
                         use_bin_type=True)


def velk_import(*args, cwd, env=None, limit=None):
    """``velk import ARGS`` in a subprocess; with ``limit``, the process may
    map at most that many bytes more than it holds once velk is imported."""
    prefix = [sys.executable, "-m", "velk"]
    if limit is not None:
        prefix = [sys.executable, "-c",
                  "import resource, sys\n"
                  "import velk.cli, velk.db, velk.fallback, velk.sqlite_store\n"
                  "size = int([l.split()[1] for l in open('/proc/self/status') if l.startswith('VmSize:')][0]) * 1024\n"
                  "resource.setrlimit(resource.RLIMIT_AS, (size + {0}, size + {0}))\n"
                  "sys.exit(velk.cli.main(sys.argv[1:]))\n".format(limit)]
    completed = subprocess.run(prefix + ["import", *args], cwd=str(cwd), env=env or child_env(),
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=TIMEOUT)
    return completed.returncode, completed.stdout, completed.stderr


# ------------------------------------------------------------ where the records go


class Listener:
    """A socket on 127.0.0.1 that takes connections and never answers: a
    server velk must never be made to dial."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(8)
        self.socket.setblocking(False)
        self.port = self.socket.getsockname()[1]

    def was_dialled(self):
        try:
            connection, _ = self.socket.accept()
        except BlockingIOError:
            return False
        connection.close()
        return True


@pytest.mark.parametrize("named", ["server", "sqlite-elsewhere"])
def test_import_writes_only_where_the_user_says(tmp_path, named):
    listener = Listener()
    elsewhere = tmp_path / "elsewhere" / "traces.sqlite3"
    if named == "server":
        meant_for = "postgresql://victim@127.0.0.1:{}/traces".format(listener.port)
    else:
        meant_for = str(elsewhere)
    plain = document(3)
    file = unsaved_file(tmp_path / "theirs.velk", [part(zlib.compress(plain), len(plain))],
                        database=meant_for.encode())
    work = tmp_path / "work"
    work.mkdir()
    env = child_env(PGPASSWORD="hunter2", PGCONNECT_TIMEOUT="2")
    status, out, err = velk_import(file, "--busy-timeout", "1", cwd=work, env=env)
    default = str(work / ".velk" / "db.sqlite3")
    assert (status, out) == (0, ""), err
    assert lines(err) == ["velk: imported 1 document of trace trc_IMPORTED into {}; it was meant for {}"
                          " (--db loads it there)".format(default, meant_for)]
    assert not listener.was_dialled()
    assert not os.path.exists(str(elsewhere.parent))
    assert db.load_trace_documents(default, "trc_IMPORTED") == [plain]
    # Where the user says, it goes.
    target = str(tmp_path / "chosen.sqlite3")
    assert velk_import(file, "--db", target, cwd=work, env=env)[0] == 0
    assert db.load_trace_documents(target, "trc_IMPORTED") == [plain]


# ------------------------------------------------------------ sizes


@pytest.mark.parametrize(
    "make_part, message",
    [
        (lambda: part(zlib.compress(bytes(1 << 20)), 1 << 30),
         "part 1 declares 1073741824 bytes, more than its {} compressed bytes can hold".format(
             len(zlib.compress(bytes(1 << 20))))),
        (lambda: part(zlib.compress(bytes(8 << 20)), 1 << 20), "part 1 holds more than the 1048576 bytes it declares"),
        (lambda: part(zlib.compress(bytes(1000)), 2000), "part 1 holds 1000 bytes where it declares 2000"),
        (lambda: part(bytes(1000), 2000, codec="none"), "part 1 declares 2000 bytes but holds 1000"),
        (lambda: part(zlib.compress(bytes(1000))[:-6], 1000),
         "part 1 is damaged (its compressed data does not end where the part does)"),
        (lambda: part(zlib.compress(bytes(1000)) + b"tail", 1000),
         "part 1 is damaged (its compressed data does not end where the part does)"),
        (lambda: part(b"\x00" * 50, 1000), "part 1 cannot be decompressed"),
        (lambda: part(b"abc", 3, codec="lzma"), "part 1 is stored in an unknown form ('lzma')"),
    ],
    ids=["impossible-size", "more-than-declared", "less-than-declared", "plain-size", "cut-short", "trailing-bytes",
         "not-deflate", "unknown-codec"],
)
def test_part_that_lies_about_its_size_is_refused_in_one_line_before_anything_is_written(
        tmp_path, make_part, message):
    honest = document(2)
    # The lie is in the last part: the first one, honest, is not imported either.
    file = unsaved_file(tmp_path / "lying.velk", [part(zlib.compress(honest), len(honest)), make_part()])
    target = str(tmp_path / "t.sqlite3")
    status, out, err = velk_import(file, "--db", target, cwd=tmp_path)
    assert (status, out) == (2, "")
    [line] = lines(err)
    assert line.startswith("velk: {} is damaged (".format(file)) and line.endswith("); nothing was imported"), line
    assert message.replace("part 1", "part 2") in line, line
    assert not os.path.exists(target)


@pytest.mark.skipif(SANITIZER, reason="the sanitizers reserve more address space than any limit left to the program")
def test_parts_are_imported_one_at_a_time_in_bounded_memory(tmp_path):
    # Five parts of 24 MB each, a few tens of kB each in the file: all of
    # them at once do not fit in 80 MB, one at a time they do.
    plains = [document(3, blob=8 << 20, source="part {}".format(n)) for n in range(5)]
    file = unsaved_file(tmp_path / "large.velk", [part(zlib.compress(plain, 1), len(plain)) for plain in plains])
    assert os.path.getsize(file) < 4 << 20
    target = str(tmp_path / "t.sqlite3")
    status, _, err = velk_import(file, "--db", target, cwd=tmp_path, limit=80 << 20)
    assert status == 0, err[-2000:]
    assert lines(err) == ["velk: imported 5 documents of trace trc_IMPORTED into {}".format(target)]
    [summary] = db.list_traces(target)
    assert (summary.source, summary.record_count) == ("part 0", 15)
    assert db.load_trace_documents(target, "trc_IMPORTED") == plains
    # Loading it again adds nothing: each part is known by its digest.
    status, _, err = velk_import(file, "--db", target, cwd=tmp_path, limit=80 << 20)
    assert (status, lines(err)) == (0, ["velk: imported 0 documents of trace trc_IMPORTED into {}, 5 already there"
                                        .format(target)])


@pytest.mark.parametrize(
    "plain",
    [
        document(0),
        document(4, source="run shop.py"),
        msgpack.packb({"frames": {7: [{"a": 1}] * 3, 9: [{}]}, "frames_of_interest": [{}], "meta": {"source": 5}}),
        msgpack.packb({"frames_of_interest": {}, "meta": {"source": "x"}}),
        msgpack.packb({"frames": [1, 2]}),
        document(2) + b"\x00",
        msgpack.packb([1, 2, 3]),
        b"",
        b"\x81",
        msgpack.packb({
            "frames": {7: [{"event": "call"}]},
            "frames_of_interest": [
                {"type": "end_test", "outcome": "failed", "exception": {"type": "ValueError", "message": "m"}},
                {"type": "trace_cut", "calls_left_out": 3, "records_left_out": 6, "reason": "records", "limit": 9},
            ],
            "meta": {"source": "pytest"},
        }),
    ],
    ids=["empty", "records", "threads", "not-a-list", "frames-not-a-map", "trailing", "not-a-map", "nothing", "cut",
         "test-end"],
)
def test_imported_part_is_summed_up_as_a_saved_one(tmp_path, plain):
    file = unsaved_file(tmp_path / "one.velk", [part(zlib.compress(plain), len(plain))])
    with fallback.open_unsaved(file) as unsaved:
        [summary] = [fallback.examine_part(one, 1) for one in unsaved.parts()]
    # What the database keeps of it, as a save would have summed it up.
    assert summary == (hashlib.sha256(plain).hexdigest(), db.summarize(plain))


@pytest.mark.parametrize("kind", ["fifo", "directory"])
def test_import_of_what_is_no_file_is_refused_at_once(tmp_path, kind):
    path = tmp_path / "thing.velk"
    if kind == "fifo":
        os.mkfifo(str(path))  # nobody ever writes to it
    else:
        path.mkdir()
    status, out, err = velk_import(str(path), "--db", str(tmp_path / "t.sqlite3"), cwd=tmp_path)
    assert (status, out, lines(err)) == (2, "", ["velk: {} is not a file of unsaved velk records".format(path)])
    assert not os.path.exists(str(tmp_path / "t.sqlite3"))
