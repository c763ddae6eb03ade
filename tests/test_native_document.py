"""The trace document: its bytes, what a build drains, and handing it to storage."""
import sys
import threading
import types

import msgpack
import pytest

from native_support import decode, load, trace

DOCUMENT_KEYS = [
    "command_line_args",
    "current_commit_sha",
    "frames",
    "frames_of_interest",
    "main_thread_id",
    "meta",
    "timestamp",
    "trace_id",
]
TRACE_ID = "trc_01J0000000000000000000TEST"


@pytest.fixture
def companion_modules(install_module):
    """Doubles of the companion modules a build reads; returns them by short name."""
    return types.SimpleNamespace(
        plugins=install_module("velk.plugins", load_plugin_data=lambda config: []),
        version=install_module("velk.version", __version__="4.5.6"),
        git=install_module("velk.git", COMMIT_SHA="9fceb02d0ae598e95dc970b74767f19372d61af8"),
        serialize=install_module("velk.serialize", dump_msgpack=lambda value: b"\xc0", dump_msgpack_lightweight_repr=lambda value: b"\xc0"),
    )


class Entries:
    """The raw bytes of each top-level entry of a document, by key."""

    def __init__(self, document):
        self.document = document
        self.spans = {}
        unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
        unpacker.feed(document)
        self.keys = []
        for _ in range(unpacker.read_map_header()):
            key = unpacker.unpack()
            start = unpacker.tell()
            unpacker.skip()
            self.keys.append(key)
            self.spans[key] = (start, unpacker.tell())

    def __getitem__(self, key):
        start, end = self.spans[key]
        return self.document[start:end]


def record_array(raw):
    """(header bytes, [record bytes]) of a raw record array."""
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
    unpacker.feed(raw)
    count = unpacker.read_array_header()
    header = raw[: unpacker.tell()]
    records = []
    for _ in range(count):
        start = unpacker.tell()
        unpacker.skip()
        records.append(raw[start:unpacker.tell()])
    assert unpacker.tell() == len(raw)
    return header, records


def thread_entries(raw):
    """{thread id: (raw id bytes, raw record array)} of a raw "frames" map."""
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
    unpacker.feed(raw)
    entries = {}
    for _ in range(unpacker.read_map_header()):
        start = unpacker.tell()
        thread_id = unpacker.unpack()
        middle = unpacker.tell()
        unpacker.skip()
        entries[thread_id] = (raw[start:middle], raw[middle:unpacker.tell()])
    return entries


def test_empty_document(velk_native, companion, companion_modules, monkeypatch):
    monkeypatch.setattr(sys, "argv", ["shop.py", "--fast", "größe"])
    profiler = companion({}, source="nightly import")
    velk_native.register_profiler(profiler)
    velk_native.register_noop_profiler()
    document = profiler.native_profiler.build_trace()

    assert isinstance(document, bytes)
    assert document.startswith(b"\x88\xb1command_line_args")
    entries = Entries(document)
    assert entries.keys == DOCUMENT_KEYS
    assert entries["frames"] == b"\x80"
    assert entries["frames_of_interest"] == b"\x90"
    main_id = threading.main_thread().native_id
    assert entries["main_thread_id"] == msgpack.packb(main_id)
    assert entries["meta"] == (
        b"\x83\xa7version\xa54.5.6\xa6source\xaenightly import\xb4use_frame_boundaries\xc3"
    )
    assert entries["timestamp"][:1] == b"\xcb" and len(entries["timestamp"]) == 9
    assert entries["trace_id"] == b"\xbe" + TRACE_ID.encode()
    assert entries["current_commit_sha"] == b"\xd9\x28" + companion_modules.git.COMMIT_SHA.encode()

    decoded = decode(document)
    assert decoded["command_line_args"] == ["shop.py", "--fast", "größe"]
    assert entries["command_line_args"] == b"\x93\xa7shop.py\xa6--fast\xa7gr\xc3\xb6\xc3\x9fe"
    assert decoded["trace_id"] == TRACE_ID
    assert decoded["meta"] == {"version": "4.5.6", "source": "nightly import", "use_frame_boundaries": True}


@pytest.mark.parametrize(
    "argv, encoded",
    [
        ([], b"\x90"),
        (["a"] * 15, b"\x9f" + b"\xa1a" * 15),
        (["a"] * 16, b"\xdc\x00\x10" + b"\xa1a" * 16),
        (("prog", "x"), b"\x92\xa4prog\xa1x"),
    ],
    ids=["empty", "fifteen", "sixteen", "tuple"],
)
def test_command_line_args_forms(velk_native, companion, companion_modules, monkeypatch, argv, encoded):
    monkeypatch.setattr(sys, "argv", argv)
    profiler = companion({})
    velk_native.register_profiler(profiler)
    velk_native.register_noop_profiler()
    assert Entries(profiler.native_profiler.build_trace())["command_line_args"] == encoded


@pytest.mark.parametrize(
    "commit, encoded",
    [(None, b"\xc0"), ("abc1234", b"\xa7abc1234"), ("c" * 32, b"\xd9\x20" + b"c" * 32)],
)
def test_commit_forms(velk_native, companion, companion_modules, commit, encoded):
    companion_modules.git.COMMIT_SHA = commit
    profiler = companion({})
    velk_native.register_profiler(profiler)
    velk_native.register_noop_profiler()
    assert Entries(profiler.native_profiler.build_trace())["current_commit_sha"] == encoded


@pytest.mark.parametrize(
    "source, encoded_header",
    [("s" * 31, b"\xbf"), ("s" * 32, b"\xd9\x20"), ("é" * 16, b"\xd9\x20"), ("s" * 256, b"\xda\x01\x00")],
    ids=["31", "32", "32-bytes-16-chars", "256"],
)
def test_source_label_forms(velk_native, companion, companion_modules, source, encoded_header):
    profiler = companion({}, source=source)
    velk_native.register_profiler(profiler)
    velk_native.register_noop_profiler()
    meta = Entries(profiler.native_profiler.build_trace())["meta"]
    assert b"\xa6source" + encoded_header + source.encode() + b"\xb4use_frame_boundaries" in meta


def test_main_thread_id_absent_is_nil(velk_native, companion, companion_modules, monkeypatch):
    monkeypatch.setattr(threading, "main_thread", lambda: types.SimpleNamespace(name="MainThread", native_id=None))
    profiler = companion({})
    velk_native.register_profiler(profiler)
    velk_native.register_noop_profiler()
    assert Entries(profiler.native_profiler.build_trace())["main_thread_id"] == b"\xc0"


LEAVES = """\
def leaf():
    return 0

def driver(calls, stop):
    for _ in range(calls):
        leaf()
    stop()
"""


@pytest.mark.parametrize(
    "count, header",
    [
        (1, b"\x91"),
        (15, b"\x9f"),
        (16, b"\xdc\x00\x10"),
        (65535, b"\xdc\xff\xff"),
        (65536, b"\xdd\x00\x01\x00\x00"),
    ],
)
def test_record_array_header_forms(velk_native, companion, companion_modules, count, header):
    program = load(LEAVES)
    profiler = companion({})
    # An odd count: the driver switches the hook off itself, so its return is
    # not recorded. An even count: it calls a builtin that does nothing.
    stop = velk_native.register_noop_profiler if count % 2 else int
    trace(velk_native, profiler, program["driver"], (count - 1) // 2, stop)
    document = profiler.native_profiler.build_trace()

    got_header, records = record_array(Entries(document)["frames_of_interest"])
    assert got_header == header
    assert len(records) == count
    expected = [("driver", "call")] + [("leaf", "call"), ("leaf", "return")] * ((count - 1) // 2)
    if count % 2 == 0:
        expected.append(("driver", "return"))
    decoded = decode(document)["frames_of_interest"]
    assert [(record["co_name"], record["event"]) for record in decoded] == expected


def test_records_are_embedded_unchanged_and_drained(velk_native, companion, companion_modules):
    records_made = []

    def dump(value):
        # Every serialised value is distinct, so every record is.
        encoded = msgpack.packb(len(records_made))
        records_made.append(encoded)
        return encoded

    companion_modules.serialize.dump_msgpack = dump
    program = load(LEAVES)
    profiler = companion({})
    trace(velk_native, profiler, program["driver"], 3, int)
    native = profiler.native_profiler

    first = native.build_trace()
    second = native.build_trace()
    header, records = record_array(Entries(first)["frames_of_interest"])
    assert len(records) == 8
    assert Entries(first)["frames_of_interest"] == header + b"".join(records)
    assert len(set(records)) == 8
    for raw in records:
        assert raw.startswith(b"\x8c\xa4path")
        assert raw in first

    # A second build holds nothing new and the same metadata.
    assert Entries(second)["frames_of_interest"] == b"\x90"
    assert Entries(second)["frames"] == b"\x80"
    for key in ("trace_id", "timestamp", "main_thread_id", "meta", "current_commit_sha"):
        assert Entries(second)[key] == Entries(first)[key]
    assert decode(second)["trace_id"] == TRACE_ID


class BlockImport:
    """A meta path finder that refuses one module name."""

    def __init__(self, name):
        self.name = name

    def find_spec(self, name, path=None, target=None):
        if name == self.name:
            raise ModuleNotFoundError("No module named " + repr(name), name=name)
        return None


def none_in_sys_modules(monkeypatch, modules):
    monkeypatch.setitem(sys.modules, "velk.version", None)


def unfindable_version(monkeypatch, modules):
    monkeypatch.delitem(sys.modules, "velk.version")
    monkeypatch.delattr(sys.modules["velk"], "version", raising=False)
    monkeypatch.setattr(sys, "meta_path", [BlockImport("velk.version")] + sys.meta_path)


def version_without_attribute(monkeypatch, modules):
    monkeypatch.delattr(modules.version, "__version__")


def version_not_text(monkeypatch, modules):
    modules.version.__version__ = (4, 5, 6)


def commit_not_text(monkeypatch, modules):
    modules.git.COMMIT_SHA = 0x9FCEB02


def argv_is_text(monkeypatch, modules):
    monkeypatch.setattr(sys, "argv", "shop.py --fast")


def argv_holds_a_number(monkeypatch, modules):
    monkeypatch.setattr(sys, "argv", ["shop.py", 3])


def argv_not_a_sequence(monkeypatch, modules):
    monkeypatch.setattr(sys, "argv", 42)


@pytest.mark.parametrize(
    "break_build, error",
    [
        (none_in_sys_modules, ImportError),
        (unfindable_version, ImportError),
        (version_without_attribute, AttributeError),
        (version_not_text, TypeError),
        (commit_not_text, TypeError),
        (argv_is_text, TypeError),
        (argv_holds_a_number, TypeError),
        (argv_not_a_sequence, TypeError),
    ],
)
def test_failed_build_drains_nothing(velk_native, companion, companion_modules, break_build, error):
    program = load(LEAVES)
    profiler = companion({})
    trace(velk_native, profiler, program["driver"], 2, int)
    native = profiler.native_profiler

    with pytest.MonkeyPatch.context() as patch:
        break_build(patch, companion_modules)
        with pytest.raises(error):
            native.build_trace()
        with pytest.raises(error):
            native.build_trace()
    companion_modules.version.__version__ = "4.5.6"
    companion_modules.git.COMMIT_SHA = None

    records = decode(native.build_trace())["frames_of_interest"]
    assert [(record["co_name"], record["event"]) for record in records] == [
        ("driver", "call"),
        ("leaf", "call"),
        ("leaf", "return"),
        ("leaf", "call"),
        ("leaf", "return"),
        ("driver", "return"),
    ]


THREAD_IDS = {
    "t-127": (127, b"\x7f"),
    "t-128": (128, b"\xcc\x80"),
    "t-70000": (70000, b"\xce\x00\x01\x11\x70"),
    "t-2**33": (2**33, b"\xcf\x00\x00\x00\x02\x00\x00\x00\x00"),
}


def test_thread_ids_use_the_shortest_unsigned_form(velk_native, companion, companion_modules, monkeypatch):
    real_current_thread = threading.current_thread

    def current_thread():
        thread = real_current_thread()
        if thread.name in THREAD_IDS:
            return types.SimpleNamespace(name=thread.name, native_id=THREAD_IDS[thread.name][0])
        return thread

    monkeypatch.setattr(threading, "current_thread", current_thread)
    program = load(LEAVES)
    profiler = companion({"threading": True})

    def run_workers():
        for name in THREAD_IDS:
            thread = threading.Thread(target=program["leaf"], name=name, daemon=True)
            thread.start()
            thread.join()

    trace(velk_native, profiler, run_workers)
    document = profiler.native_profiler.build_trace()

    raw_frames = Entries(document)["frames"]
    assert raw_frames[:1] == b"\x84"
    entries = thread_entries(raw_frames)
    assert sorted(entries) == sorted(native_id for native_id, _ in THREAD_IDS.values())
    decoded = decode(document)["frames"]
    for name, (native_id, encoded) in THREAD_IDS.items():
        raw_id, raw_records = entries[native_id]
        assert raw_id == encoded
        header, records = record_array(raw_records)
        leaf_records = [decode(raw) for raw in records if decode(raw)["co_name"] == "leaf"]
        assert [record["event"] for record in leaf_records] == ["call", "return"]
        assert all(record["thread"] == name and record["thread_native_id"] == native_id for record in leaf_records)
        assert len(decoded[native_id]) == len(records)


class Storage:
    """velk.db.save_trace_in_sqlite that keeps its calls."""

    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return "ignored"


@pytest.mark.parametrize(
    "config, timeout",
    [({}, 60), ({"sqlite_busy_timeout": 5}, 5), ({"sqlite_busy_timeout": 2**40}, 2**40)],
)
@pytest.mark.parametrize("with_records", [True, False], ids=["records", "no-records"])
def test_save_hands_the_document_to_storage(
    velk_native, companion, companion_modules, install_module, tmp_path, config, timeout, with_records
):
    storage = Storage()
    install_module("velk.db", save_trace_in_sqlite=storage)
    program = load(LEAVES)
    db_path = tmp_path / "traces.sqlite3"
    profiler = companion(config, db_path=db_path)
    velk_native.register_profiler(profiler)
    if with_records:
        program["driver"](1, int)
    velk_native.register_noop_profiler()
    native = profiler.native_profiler

    assert native.save_request_in_db() is None

    ((args, kwargs),) = storage.calls
    assert args == (str(db_path), TRACE_ID)
    assert all(type(arg) is str for arg in args)
    assert list(kwargs) == ["timeout", "msgpack", "summary"]
    assert type(kwargs["timeout"]) is int and kwargs["timeout"] == timeout
    assert type(kwargs["msgpack"]) is bytes
    document = decode(kwargs["msgpack"])
    # What the stored summary takes from the document: its source, its
    # number of records and (none here) the records of a test's end or a cut.
    records = len(document["frames_of_interest"]) + sum(len(listed) for listed in document["frames"].values())
    assert kwargs["summary"] == (document["meta"]["source"], records, [])
    assert document["trace_id"] == args[1]
    names = [(record["co_name"], record["event"]) for record in document["frames_of_interest"]]
    if with_records:
        assert names == [("driver", "call"), ("leaf", "call"), ("leaf", "return"), ("driver", "return")]
    else:
        assert names == []
        assert Entries(kwargs["msgpack"])["frames"] == b"\x80"
    # The save drained the buffers; the metadata stays.
    after = native.build_trace()
    assert decode(after)["frames_of_interest"] == []
    assert Entries(after)["timestamp"] == Entries(kwargs["msgpack"])["timestamp"]
