"""The MessagePack serializers that turn recorded values into trace bytes."""

from __future__ import annotations

import collections
import datetime
import decimal
import enum
import math

import msgpack
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from velk.serialize import (
    LIGHTWEIGHT_INNER_MAP_LENGTH,
    LIGHTWEIGHT_STR_LENGTH,
    MAX_DEPTH,
    MAX_REPR_LENGTH,
    dump_msgpack,
    dump_msgpack_lightweight_repr,
    type_name,
)

SERIALIZERS = [dump_msgpack, dump_msgpack_lightweight_repr]


def decode(data: bytes):
    return msgpack.unpackb(data, raw=False, strict_map_key=False)


def single_value(data: bytes):
    """Decodes ``data`` and checks that it holds exactly one value."""
    assert isinstance(data, bytes)
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
    unpacker.feed(data)
    values = list(unpacker)
    assert len(values) == 1, values
    return values[0]


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr for you")


class ReprReturnsInt:
    def __repr__(self):
        return 42  # type: ignore[return-value]


class LongRepr:
    def __repr__(self):
        return "x" * (MAX_REPR_LENGTH * 3)


class Color(enum.Enum):
    RED = 1


class Level(enum.IntEnum):
    HIGH = 3


class Point:
    def __init__(self, x, y):
        self.x, self.y = x, y

    def __repr__(self):
        return "Point({}, {})".format(self.x, self.y)


def case_id(value) -> str:
    try:
        text = repr(value)
    except Exception:
        text = type(value).__name__
    return text[:40]


# ----------------------------------------------------------- full form


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (True, True),
        (False, False),
        (0, 0),
        (-1, -1),
        (2**63 - 1, 2**63 - 1),
        (2**64 - 1, 2**64 - 1),
        (-(2**63), -(2**63)),
        (1.5, 1.5),
        (-0.0, -0.0),
        ("", ""),
        ("héllo wörld ✓", "héllo wörld ✓"),
        (b"\x00\xff", b"\x00\xff"),
        (bytearray(b"ab"), b"ab"),
        ([], []),
        ([1, "a", None], [1, "a", None]),
        ((1, (2, 3)), [1, [2, 3]]),
        ({"a": 1, "b": [True]}, {"a": 1, "b": [True]}),
        ({1: "one", 2.5: "x", None: 0, b"k": 1, True: 2}, {1: "one", 2.5: "x", None: 0, b"k": 1, True: 2}),
        (collections.OrderedDict([("z", 1), ("a", 2)]), {"z": 1, "a": 2}),
        (Level.HIGH, 3),
    ],
    ids=case_id,
)
def test_native_values_round_trip(value, expected):
    decoded = single_value(dump_msgpack(value))
    assert decoded == expected
    assert type(decoded) is type(expected)


def test_map_keeps_key_order():
    value = {"zeta": 1, "alpha": 2, "mid": 3}
    assert list(single_value(dump_msgpack(value))) == ["zeta", "alpha", "mid"]


def test_nan_and_infinity_stay_floats():
    decoded = single_value(dump_msgpack([math.nan, math.inf, -math.inf]))
    assert math.isnan(decoded[0]) and decoded[1:] == [math.inf, -math.inf]


@pytest.mark.parametrize(
    "key, expected_key",
    [
        ((1, 2), "(1, 2)"),
        (frozenset(), "frozenset()"),
        (Point(1, 2), "Point(1, 2)"),
        (2**70, repr(2**70)),
    ],
    ids=["tuple", "frozenset", "object", "huge-int"],
)
def test_keys_msgpack_cannot_take_become_repr_text(key, expected_key):
    assert single_value(dump_msgpack({key: "v"})) == {expected_key: "v"}


@pytest.mark.parametrize(
    "value, type_text, repr_text",
    [
        (Point(1, 2), __name__ + ".Point", "Point(1, 2)"),
        ({1, 2}, "set", "{1, 2}"),
        (decimal.Decimal("1.50"), "decimal.Decimal", "Decimal('1.50')"),
        (datetime.date(2024, 2, 29), "datetime.date", "datetime.date(2024, 2, 29)"),
        (Color.RED, __name__ + ".Color", "<Color.RED: 1>"),
        (complex(1, 2), "complex", "(1+2j)"),
        (len, "builtin_function_or_method", "<built-in function len>"),
    ],
    ids=["user-object", "set", "decimal", "date", "enum", "complex", "builtin"],
)
def test_other_objects_become_type_and_repr(value, type_text, repr_text):
    assert single_value(dump_msgpack(value)) == {"__type__": type_text, "repr": repr_text}


def test_nested_object_keeps_surrounding_structure():
    decoded = single_value(dump_msgpack({"points": [Point(0, 1)], "n": 2}))
    assert decoded == {"points": [{"__type__": __name__ + ".Point", "repr": "Point(0, 1)"}], "n": 2}


@pytest.mark.parametrize("value", [BadRepr(), ReprReturnsInt()], ids=["raises", "returns-int"])
def test_failing_repr_never_escapes(value):
    decoded = single_value(dump_msgpack({"obj": value}))
    text = decoded["obj"]["repr"]
    assert decoded["obj"]["__type__"] == type_name(value)
    assert text.startswith("<" + type_name(value) + " object: repr raised ")


def test_failing_repr_of_a_key_never_escapes():
    decoded = single_value(dump_msgpack({BadRepr(): 1}))
    assert list(decoded.values()) == [1]
    assert "repr raised RuntimeError" in list(decoded)[0]


def test_long_repr_is_cut():
    text = single_value(dump_msgpack(LongRepr()))["repr"]
    assert len(text) == MAX_REPR_LENGTH
    assert text.endswith("...")


@pytest.mark.parametrize(
    "value, expected",
    [(2**64, str(2**64)), (-(2**63) - 1, str(-(2**63) - 1)), (10**30, str(10**30))],
    ids=["2**64", "below-int64", "10**30"],
)
def test_ints_beyond_64_bits_become_decimal_text(value, expected):
    assert single_value(dump_msgpack([value])) == [expected]


def test_int_too_long_for_decimal_text_gets_a_short_text():
    value = 1 << 100_000
    assert single_value(dump_msgpack(value)) == "<int of 100001 bits>"


def test_text_with_lone_surrogate_is_escaped():
    assert single_value(dump_msgpack("a\udc80b")) == "a\\udc80b"


@pytest.mark.parametrize(
    "make_cycle, expected",
    [
        (lambda: (lambda l: (l.append(l), l)[1])([1]), [1, "<cycle: list>"]),
        (lambda: (lambda d: (d.__setitem__("me", d), d)[1])({"a": 1}), {"a": 1, "me": "<cycle: dict>"}),
    ],
    ids=["list", "dict"],
)
def test_cycles_give_short_text(make_cycle, expected):
    assert single_value(dump_msgpack(make_cycle())) == expected


def test_shared_container_that_is_not_a_cycle_is_written_twice():
    shared = [1, 2]
    assert single_value(dump_msgpack([shared, shared])) == [[1, 2], [1, 2]]


def test_deep_nesting_stops_at_the_depth_limit():
    value = []
    for _ in range(MAX_DEPTH * 50):
        value = [value]
    decoded = single_value(dump_msgpack(value))
    depth = 0
    while isinstance(decoded, list):
        decoded = decoded[0]
        depth += 1
    assert depth == MAX_DEPTH
    assert decoded == "<too deep: list of 1>"


def test_unencodable_result_falls_back_to_one_value(monkeypatch):
    import velk.serialize as serialize

    def broken_pack(value):
        if isinstance(value, dict) and "__type__" in value:
            return msgpack.packb(value)
        raise ValueError("cannot pack")

    monkeypatch.setattr(serialize, "_pack", broken_pack)
    assert single_value(serialize.dump_msgpack([1, 2])) == {"__type__": "list", "repr": "[1, 2]"}


def test_last_resort_when_even_the_fallback_fails(monkeypatch):
    import velk.serialize as serialize

    def always_fails(value):
        raise ValueError("cannot pack")

    monkeypatch.setattr(serialize, "_pack", always_fails)
    assert single_value(serialize.dump_msgpack(1)) == "<unserializable value>"
    assert single_value(serialize.dump_msgpack_lightweight_repr(1)) == "<unserializable value>"


def test_keyboard_interrupt_is_passed_on():
    class Interrupting:
        def __repr__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        dump_msgpack(Interrupting())


def test_dict_changed_during_encoding_still_gives_one_value():
    class Growing:
        def __init__(self, target):
            self.target = target

        def __repr__(self):
            self.target["new"] = 1
            return "Growing()"

    target = {}
    target["g"] = Growing(target)
    decoded = single_value(dump_msgpack(target))
    # Entries are taken before any value is encoded: the added key is not seen.
    assert decoded == {"g": {"__type__": __name__ + "." + Growing.__qualname__, "repr": "Growing()"}}


# ------------------------------------------------------ lightweight form


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (True, True),
        (7, 7),
        (2.5, 2.5),
        ("short", "short"),
        (b"raw", b"raw"),
        (2**64, "<int of 65 bits>"),
        ([1, 2, 3], "<list len=3>"),
        ((1,), "<tuple len=1>"),
        ({1, 2}, "<set len=2>"),
        (frozenset(), "<frozenset len=0>"),
        (Point(1, 2), "<{}.Point>".format(__name__)),
        (BadRepr(), "<{}.BadRepr>".format(__name__)),
        (decimal.Decimal(1), "<decimal.Decimal>"),
    ],
    ids=case_id,
)
def test_lightweight_values(value, expected):
    assert single_value(dump_msgpack_lightweight_repr(value)) == expected


@pytest.mark.parametrize(
    "value, limit_suffix",
    [("s" * (LIGHTWEIGHT_STR_LENGTH + 1), "..."), (b"b" * (LIGHTWEIGHT_STR_LENGTH + 50), b"...")],
    ids=["str", "bytes"],
)
def test_lightweight_cuts_long_text(value, limit_suffix):
    decoded = single_value(dump_msgpack_lightweight_repr(value))
    assert len(decoded) == LIGHTWEIGHT_STR_LENGTH
    assert decoded.endswith(limit_suffix)
    assert decoded[:10] == value[:10]


def test_lightweight_keeps_top_map_and_small_inner_maps():
    frame_of_interest = {
        "type": "start_test",
        "user_code_call_site": {"call_frame_id": "frm_1", "line_number": 7},
        "items": list(range(100)),
        "big": {i: i for i in range(LIGHTWEIGHT_INNER_MAP_LENGTH + 1)},
        "nested": {"deeper": {"x": 1}},
    }
    assert single_value(dump_msgpack_lightweight_repr(frame_of_interest)) == {
        "type": "start_test",
        "user_code_call_site": {"call_frame_id": "frm_1", "line_number": 7},
        "items": "<list len=100>",
        "big": "<dict len={}>".format(LIGHTWEIGHT_INNER_MAP_LENGTH + 1),
        "nested": {"deeper": "<dict len=1>"},
    }


def test_lightweight_never_calls_repr():
    calls = []

    class Watched:
        def __repr__(self):
            calls.append("repr")
            return "Watched()"

    dump_msgpack_lightweight_repr({"w": Watched(), (1, 2): Watched()})
    assert calls == []


def test_lightweight_container_with_failing_len():
    class BadLen(list):
        def __len__(self):
            raise RuntimeError("no len")

    expected = "<{}.{}>".format(__name__, BadLen.__qualname__)
    assert single_value(dump_msgpack_lightweight_repr(BadLen())) == expected


# --------------------------------------------------------------- both


@pytest.mark.parametrize("serialize", SERIALIZERS)
def test_never_raises_and_yields_one_value_for_awkward_inputs(serialize):
    awkward = [BadRepr(), {BadRepr(): BadRepr()}, [ReprReturnsInt()], object(), type, lambda: 0, iter([])]
    for value in awkward:
        single_value(serialize(value))


@settings(max_examples=200, deadline=None)
@given(
    st.recursive(
        st.none() | st.booleans() | st.integers() | st.floats() | st.text() | st.binary(),
        lambda children: st.lists(children, max_size=4)
        | st.tuples(children, children)
        | st.dictionaries(st.text(max_size=5) | st.integers(), children, max_size=4),
        max_leaves=30,
    )
)
def test_any_plain_value_encodes_to_exactly_one_value(value):
    for serialize in SERIALIZERS:
        single_value(serialize(value))


PLAIN_LEAVES = (
    st.none()
    | st.booleans()
    | st.integers(min_value=-(2**63), max_value=2**64 - 1)
    | st.floats(allow_nan=False)
    | st.text()
    | st.binary()
)


@settings(max_examples=200, deadline=None)
@given(
    st.recursive(
        PLAIN_LEAVES,
        lambda children: st.lists(children, max_size=4)
        | st.dictionaries(st.text(max_size=5), children, max_size=4),
        max_leaves=30,
    )
)
def test_full_form_round_trips_plain_values(value):
    assert decode(dump_msgpack(value)) == value


@pytest.mark.parametrize(
    "value, expected",
    [(1, "int"), (Point(0, 0), __name__ + ".Point"), (decimal.Decimal(0), "decimal.Decimal"), (Point, "type")],
    ids=["builtin", "user", "stdlib", "class"],
)
def test_type_name(value, expected):
    assert type_name(value) == expected


@pytest.mark.parametrize(
    "value",
    [
        None,
        True,
        7,
        -(2**63),
        2**64 - 1,
        1.5,
        "text",
        b"bytes",
        {},
        {"a": 1, "b": "two", "c": None, "d": 2.5, "e": b"x", "f": False},
        {"big": 2**64},
        {"nested": [1, 2]},
        {1: "int key"},
    ],
    ids=lambda value: type(value).__name__ + ":" + repr(value)[:20],
)
def test_shortcut_for_flat_values_gives_the_converters_bytes(value):
    from velk.serialize import _Converter, _pack

    assert dump_msgpack(value) == _pack(_Converter().convert(value, 0))


@pytest.mark.parametrize(
    "value",
    [
        None,
        3,
        "short",
        "x" * (LIGHTWEIGHT_STR_LENGTH + 1),
        b"y" * (LIGHTWEIGHT_STR_LENGTH + 1),
        {"a": 1, "b": "two", "c": None, "d": 2.5},
        {"long": "z" * (LIGHTWEIGHT_STR_LENGTH + 5)},
        {"k" * (LIGHTWEIGHT_STR_LENGTH + 1): 1},
        {"list": [1, 2]},
        {"big": 2**70},
    ],
    ids=lambda value: type(value).__name__ + ":" + repr(value)[:20],
)
def test_shortcut_for_light_values_gives_the_same_bytes(value):
    from velk.serialize import _lightweight, _pack

    assert dump_msgpack_lightweight_repr(value) == _pack(_lightweight(value, 0))
