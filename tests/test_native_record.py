"""The bytes of one frame record: key order, shortest forms, nil values.

Each test registers a fresh profiler, runs a few functions compiled under a
chosen file name, switches the hook off and then looks at the records of
those functions in the built document, both decoded and as raw bytes.
"""
import re
import sys
import threading
import time
import types

import msgpack
import pytest

from native_support import decode, install_companion_doubles, load, pack, trace

FRAME_ID = re.compile(r"frm_[0-9A-HJKMNP-TV-Z]{26}\Z")

RECORD_KEYS = [
    "path",
    "co_name",
    "qualname",
    "event",
    "frame_id",
    "arg",
    "locals",
    "thread",
    "thread_native_id",
    "timestamp",
    "type",
    "user_code_call_site",
]


@pytest.fixture
def doubles(install_module):
    """The companion doubles, with a lightweight serializer that shows it was used."""
    return install_companion_doubles(
        install_module, lightweight=lambda value: pack(["light", type(value).__name__])
    )


def raw_records(document):
    """The records under "frames_of_interest", each as the bytes the document holds."""
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
    unpacker.feed(document)
    for _ in range(unpacker.read_map_header()):
        if unpacker.unpack() == "frames_of_interest":
            records = []
            for _ in range(unpacker.read_array_header()):
                start = unpacker.tell()
                unpacker.skip()
                records.append(document[start:unpacker.tell()])
            return records
        unpacker.skip()
    raise AssertionError("the document has no frames_of_interest")


def records_of(profiler, *co_names):
    """(raw bytes, decoded record) of the records of the named functions, in order."""
    found = []
    for raw in raw_records(profiler.native_profiler.build_trace()):
        record = decode(raw)
        if record["co_name"] in co_names:
            found.append((raw, record))
    return found


def str_header(length):
    if length <= 31:
        return bytes([0xA0 + length])
    if length <= 0xFF:
        return b"\xd9" + bytes([length])
    if length <= 0xFFFF:
        return b"\xda" + length.to_bytes(2, "big")
    return b"\xdb" + length.to_bytes(4, "big")


SHOP = """\
def add(a, b):
    total = a + b
    return total
"""


def test_call_and_return_records_have_twelve_keys_in_order(velk_native, companion, doubles):
    shop = load(SHOP, "/tmp/app/shop.py")
    profiler = companion({})
    before = time.time()
    result = trace(velk_native, profiler, shop["add"], 2, 3)
    after = time.time()
    assert result == 5

    (call_raw, call), (return_raw, ret) = records_of(profiler, "add")
    for raw in (call_raw, return_raw):
        assert raw.startswith(b"\x8c\xa4path")
        pairs = msgpack.unpackb(raw, raw=False, object_pairs_hook=list)
        assert [key for key, _ in pairs] == RECORD_KEYS
        assert b"\xa9timestamp\xcb" in raw
        assert b"\xa4type\xa5frame" in raw

    assert call["event"] == "call" and ret["event"] == "return"
    assert call["co_name"] == ret["co_name"] == "add"
    assert call["qualname"] == ret["qualname"] == "shop.add"
    assert call["path"] == "/tmp/app/shop.py:1"
    assert ret["path"] == "/tmp/app/shop.py:3"
    assert FRAME_ID.match(call["frame_id"])
    assert ret["frame_id"] == call["frame_id"]
    assert call["arg"] is None
    assert ret["arg"] == 5
    assert call["locals"] == {"a": 2, "b": 3}
    assert ret["locals"] == {"a": 2, "b": 3, "total": 5}
    assert call["thread"] == ret["thread"] == threading.current_thread().name
    assert call["thread_native_id"] == threading.current_thread().native_id
    assert before <= call["timestamp"] <= ret["timestamp"] <= after
    assert call["user_code_call_site"] is None and ret["user_code_call_site"] is None


def test_each_call_gets_its_own_frame_identifier(velk_native, companion, doubles):
    shop = load(SHOP + "def twice():\n    return add(1, 2) + add(3, 4)\n", "/tmp/app/shop.py")
    profiler = companion({})
    trace(velk_native, profiler, shop["twice"])

    records = [record for _, record in records_of(profiler, "add", "twice")]
    calls = [record["frame_id"] for record in records if record["event"] == "call"]
    assert len(calls) == 3
    assert len(set(calls)) == 3
    assert all(FRAME_ID.match(frame_id) for frame_id in calls)


def ulid_milliseconds(identifier):
    digits = identifier[4:14]
    value = 0
    for digit in digits:
        value = value * 32 + "0123456789ABCDEFGHJKMNPQRSTVWXYZ".index(digit)
    return value


def test_frame_identifiers_carry_the_time_they_were_made(velk_native, companion, doubles):
    shop = load(SHOP, "/tmp/app/shop.py")
    profiler = companion({})
    before = int(time.time() * 1000)
    trace(velk_native, profiler, shop["add"], 1, 2)
    after = int(time.time() * 1000)

    [(_, call), (_, ret)] = records_of(profiler, "add")
    assert before <= ulid_milliseconds(call["frame_id"]) <= after
    assert ret["frame_id"] == call["frame_id"]


@pytest.mark.parametrize(
    "length, accented, header",
    [
        (31, False, b"\xbf"),
        (32, False, b"\xd9\x20"),
        (32, True, b"\xd9\x20"),
        (40, False, b"\xd9\x28"),
        (255, False, b"\xd9\xff"),
        (256, False, b"\xda\x01\x00"),
        (65536, False, b"\xdb\x00\x01\x00\x00"),
    ],
)
def test_path_uses_the_shortest_string_form(
    velk_native, companion, doubles, tmp_path, monkeypatch, length, accented, header
):
    monkeypatch.chdir(tmp_path)
    prefix = "é" if accented else ""
    # The path is "<name>:1"; the name is counted in UTF-8 bytes.
    name = prefix + "m" * (length - 2 - len(prefix.encode()) - len(".py")) + ".py"
    expected_path = name + ":1"
    assert len(expected_path.encode()) == length
    module = load("def one(): return 1\n", str(tmp_path / name))
    profiler = companion({})
    trace(velk_native, profiler, module["one"])

    recorded = records_of(profiler, "one")
    assert [record["event"] for _, record in recorded] == ["call", "return"]
    for raw, record in recorded:
        assert record["path"] == expected_path
        assert raw.startswith(b"\x8c\xa4path" + header + expected_path.encode() + b"\xa7co_name")


MISSING = object()


@pytest.mark.parametrize(
    "native_id, encoded",
    [
        (MISSING, b"\xc0"),
        (None, b"\xc0"),
        (0, b"\x00"),
        (127, b"\x7f"),
        (128, b"\xcc\x80"),
        (4660, b"\xcd\x12\x34"),
        (70000, b"\xce\x00\x01\x11\x70"),
        (2**32, b"\xcf\x00\x00\x00\x01\x00\x00\x00\x00"),
        (2**64 - 1, b"\xcf" + b"\xff" * 8),
    ],
)
def test_thread_name_and_native_id_forms(velk_native, companion, doubles, monkeypatch, native_id, encoded):
    fake = types.SimpleNamespace(name="kassa-ü")
    if native_id is not MISSING:
        fake.native_id = native_id
    # Thread details are read once per thread by each new profiler, so the
    # fake must be in place before the profiler sees its first event.
    monkeypatch.setattr(threading, "current_thread", lambda: fake)
    shop = load(SHOP, "/tmp/app/shop.py")
    profiler = companion({})
    trace(velk_native, profiler, shop["add"], 1, 1)

    recorded = records_of(profiler, "add")
    assert len(recorded) == 2
    name = "kassa-ü".encode()
    for raw, record in recorded:
        assert record["thread"] == "kassa-ü"
        expected_id = None if native_id is MISSING else native_id
        assert record["thread_native_id"] == expected_id
        assert b"\xa6thread" + str_header(len(name)) + name + b"\xb0thread_native_id" + encoded + b"\xa9timestamp" in raw


def caller_source(call_line):
    """A caller whose call of ``callee`` sits on line ``call_line`` (at least 5)."""
    return (
        "def callee():\n"
        "    return 1\n"
        "def caller():\n"
        "    value = 0\n" + "\n" * (call_line - 5) + "    return callee() + value\n"
    )


@pytest.mark.parametrize(
    "call_line, encoded",
    [
        (7, b"\x07"),
        (127, b"\x7f"),
        (128, b"\xcc\x80"),
        (300, b"\xcd\x01\x2c"),
        (65535, b"\xcd\xff\xff"),
        (65536, b"\xce\x00\x01\x00\x00"),
    ],
)
def test_call_site_bytes(velk_native, companion, doubles, call_line, encoded):
    module = load(caller_source(call_line), "/tmp/app/lines.py")
    profiler = companion({})
    assert trace(velk_native, profiler, module["caller"]) == 1

    recorded = records_of(profiler, "caller", "callee")
    assert [(record["co_name"], record["event"]) for _, record in recorded] == [
        ("caller", "call"),
        ("callee", "call"),
        ("callee", "return"),
        ("caller", "return"),
    ]
    caller_id = recorded[0][1]["frame_id"]
    expected = (
        b"\xb3user_code_call_site\x82\xadcall_frame_id\xbe"
        + caller_id.encode()
        + b"\xabline_number"
        + encoded
    )
    for raw, record in recorded[1:3]:
        assert record["user_code_call_site"] == {"call_frame_id": caller_id, "line_number": call_line}
        assert raw.endswith(expected)
    for raw, _ in (recorded[0], recorded[3]):
        assert raw.endswith(b"\xb3user_code_call_site\xc0")


def test_return_of_a_frame_running_before_registration(velk_native, companion, doubles):
    module = load(
        "def already_running(register, profiler):\n"
        "    register(profiler)\n"
        "    return 42\n",
        "/tmp/app/early.py",
    )
    profiler = companion({})
    try:
        assert module["already_running"](velk_native.register_profiler, profiler) == 42
    finally:
        velk_native.register_noop_profiler()

    recorded = records_of(profiler, "already_running")
    assert len(recorded) == 1
    raw, record = recorded[0]
    assert record["event"] == "return"
    assert record["frame_id"] is None
    assert record["user_code_call_site"] is None
    assert record["arg"] == 42
    assert record["path"] == "/tmp/app/early.py:3"
    assert b"\xa8frame_id\xc0\xa3arg" in raw
    assert raw.endswith(b"\xb3user_code_call_site\xc0")
    assert len(msgpack.unpackb(raw, raw=False, object_pairs_hook=list)) == 12


def test_record_without_qualified_name(velk_native, companion, doubles):
    module = load("def caller():\n    return (lambda: 4)()\n", "/tmp/app/anon.py")
    profiler = companion({})
    assert trace(velk_native, profiler, module["caller"]) == 4

    recorded = records_of(profiler, "<lambda>")
    assert len(recorded) == 2
    for raw, record in recorded:
        assert len(msgpack.unpackb(raw, raw=False, object_pairs_hook=list)) == 12
        if sys.version_info >= (3, 11):
            # co_qualname names every code object.
            assert record["qualname"] == "shop.caller.<locals>.<lambda>"
        else:
            # Nothing the fallback search looks at knows the lambda.
            assert record["qualname"] is None
            assert b"\xa8qualname\xc0\xa5event" in raw


@pytest.mark.parametrize(
    "serialized",
    [
        b"\x92\x01\xa1x",
        bytearray(b"\x92\x01\xa1x"),
        [0x92, 0x01, 0xA1, 0x78],
        (0x92, 0x01, 0xA1, 0x78),
    ],
    ids=["bytes", "bytearray", "list", "tuple"],
)
def test_serialized_bytes_are_inserted_unchanged(velk_native, companion, doubles, serialized):
    doubles.dump_msgpack = lambda value: serialized
    shop = load(SHOP, "/tmp/app/shop.py")
    profiler = companion({})
    trace(velk_native, profiler, shop["add"], 1, 2)

    recorded = records_of(profiler, "add")
    assert len(recorded) == 2
    for raw, record in recorded:
        assert b"\xa3arg\x92\x01\xa1x\xa6locals\x92\x01\xa1x\xa6thread" in raw
        assert record["arg"] == record["locals"] == [1, "x"]


@pytest.mark.parametrize(
    "setting, expected_kind",
    [(True, "light"), (False, "full"), (1, "full"), (None, "full")],
)
def test_lightweight_repr_setting_picks_the_serializer(
    velk_native, companion, doubles, setting, expected_kind
):
    doubles.dump_msgpack = lambda value: pack(["full", type(value).__name__])
    shop = load(SHOP, "/tmp/app/shop.py")
    profiler = companion({"lightweight_repr": setting})
    trace(velk_native, profiler, shop["add"], 1, 2)

    recorded = records_of(profiler, "add")
    assert len(recorded) == 2
    call, ret = recorded[0][1], recorded[1][1]
    assert call["arg"] == [expected_kind, "NoneType"]
    assert ret["arg"] == [expected_kind, "int"]
    assert call["locals"] == ret["locals"] == [expected_kind, "dict"]
