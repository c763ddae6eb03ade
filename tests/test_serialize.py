"""The value encoders: velk's native one and the reference one of
velk.serialize, which must write the very same bytes for every value."""

from __future__ import annotations

import collections
import dataclasses
import decimal
import enum
import functools
import math
import subprocess
import sys
import textwrap
import types

import msgpack
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import velk._velk as native
from velk import serialize
from velk.serialize import (
    CUT_KEY,
    DEFAULT_OPTIONS,
    LIGHTWEIGHT_INNER_MAP_LENGTH,
    LIGHTWEIGHT_STR_LENGTH,
    MAX_DEPTH,
    REDACTED,
    Options,
    reference_dump_msgpack,
    reference_dump_msgpack_lightweight_repr,
    type_name,
)

FULL = {"native": native._dump_msgpack, "reference": reference_dump_msgpack}
LIGHT = {"native": native._dump_msgpack_lightweight_repr, "reference": reference_dump_msgpack_lightweight_repr}
NO_REDACTION = Options(redact_parts=(), redact_keys=())


def single_value(data: bytes):
    """Decodes ``data`` and checks that it holds exactly one value."""
    assert isinstance(data, bytes)
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=False)
    unpacker.feed(data)
    values = list(unpacker)
    assert len(values) == 1, values
    return values[0]


def full(value, options=None):
    """The full form of ``value``: decoded, after checking that both
    encoders wrote the same bytes."""
    written = {name: encode(value, options) for name, encode in FULL.items()}
    assert written["native"] == written["reference"]
    return single_value(written["native"])


def light(value, options=None):
    written = {name: encode(value, options) for name, encode in LIGHT.items()}
    assert written["native"] == written["reference"]
    return single_value(written["native"])


def cut(kind, length, value):
    return {CUT_KEY: kind, "length": length, "value": value}


# ------------------------------------------------------------ values of all kinds


class Color(enum.Enum):
    RED = 1


class Level(enum.IntEnum):
    HIGH = 3


class Point:
    def __init__(self, x, y):
        self.x, self.y = x, y

    def __repr__(self):
        return "Point({}, {})".format(self.x, self.y)


class BadRepr:
    def __repr__(self):
        raise RuntimeError("no repr for you")


class ReprReturnsInt:
    def __repr__(self):
        return 42  # type: ignore[return-value]


class InterruptingRepr:
    def __repr__(self):
        raise KeyboardInterrupt


class LoudStr(str):
    """Every method a str subclass may override; the encoders use none."""

    def __str__(self):
        raise AssertionError("__str__ called")

    def __len__(self):
        raise AssertionError("__len__ called")

    def lower(self):
        raise AssertionError("lower called")

    def __eq__(self, other):
        raise AssertionError("__eq__ called")

    __hash__ = str.__hash__


class LoudInt(int):
    def __index__(self):
        raise AssertionError("__index__ called")

    def __repr__(self):
        raise AssertionError("__repr__ called")

    def bit_length(self):
        raise AssertionError("bit_length called")


class LoudList(list):
    def __iter__(self):
        raise AssertionError("__iter__ called")

    def __len__(self):
        raise AssertionError("__len__ called")


class LoudDict(dict):
    def items(self):
        raise AssertionError("items called")

    def __iter__(self):
        raise AssertionError("__iter__ called")

    def __len__(self):
        raise AssertionError("__len__ called")


class RaisingMeta(type):
    def __getattribute__(cls, name):
        if name in ("__qualname__", "__module__", "__name__"):
            raise ValueError("no names here")
        return super().__getattribute__(name)


class Nameless(metaclass=RaisingMeta):
    def __repr__(self):
        return "nameless"


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (True, True),
        (0, 0),
        (-1, -1),
        (127, 127),
        (-33, -33),
        (2**63 - 1, 2**63 - 1),
        (2**64 - 1, 2**64 - 1),
        (-(2**63), -(2**63)),
        (2**64, str(2**64)),
        (-(2**63) - 1, str(-(2**63) - 1)),
        (2**5000, "<int of 5001 bits>"),
        (1.5, 1.5),
        (-0.0, -0.0),
        ("", ""),
        ("héllo wörld ✓ 𝄞", "héllo wörld ✓ 𝄞"),
        ("bad \udcff end", "bad \\udcff end"),
        (b"\x00\xff", b"\x00\xff"),
        (bytearray(b"ab"), b"ab"),
        ([], []),
        ([1, "a", None], [1, "a", None]),
        ((1, (2, 3)), [1, [2, 3]]),
        ({"a": 1, "b": [True]}, {"a": 1, "b": [True]}),
        ({1: "one", 2.5: "x", None: 0, b"k": 1, True: 2}, {1: "one", 2.5: "x", None: 0, b"k": 1, True: 2}),
        ({(1, 2): "t", 2**70: "big"}, {"(1, 2)": "t", str(2**70): "big"}),
        (collections.OrderedDict([("z", 1), ("a", 2)]), {"z": 1, "a": 2}),
        (Level.HIGH, 3),
        (LoudStr("quiet"), "quiet"),
        (LoudInt(7), 7),
        (LoudInt(2**80), str(2**80)),
        (LoudList([1, 2]), [1, 2]),
        (LoudDict(a=1), {"a": 1}),
        (Color.RED, {"__type__": "test_serialize.Color", "repr": "<Color.RED: 1>"}),
        (Point(1, 2), {"__type__": "test_serialize.Point", "attributes": {"x": 1, "y": 2}}),
        (decimal.Decimal("1.5"), {"__type__": "decimal.Decimal", "repr": "Decimal('1.5')"}),
        ({1, 2}, {"__type__": "set", "repr": "{1, 2}"}),
        ({Point(1, 2)}, {"__type__": "set", "items": [{"__type__": "test_serialize.Point",
                                                       "attributes": {"x": 1, "y": 2}}]}),
        (ValueError("bad", 3), {"__type__": "ValueError", "repr": "ValueError('bad', 3)"}),
        (Point, {"__type__": "type", "repr": "<class 'test_serialize.Point'>"}),
        (BadRepr(), {"__type__": "test_serialize.BadRepr", "attributes": {}}),
        (ReprReturnsInt(), {"__type__": "test_serialize.ReprReturnsInt", "attributes": {}}),
        (InterruptingRepr(), {"__type__": "test_serialize.InterruptingRepr", "attributes": {}}),
        # Named from the class itself, not from what its metaclass says.
        (Nameless(), {"__type__": "test_serialize.Nameless", "attributes": {}}),
    ],
    ids=lambda value: type.__getattribute__(type(value), "__name__"),
)
def test_full_form(value, expected):
    decoded = full(value, NO_REDACTION)
    assert decoded == expected
    if not isinstance(expected, float) or not math.isnan(expected):
        assert type(decoded) is type(expected)


@pytest.mark.parametrize(
    "value, expected",
    [
        (Point(1, 2), {"__type__": "test_serialize.Point", "repr": "Point(1, 2)"}),
        (BadRepr(), {"__type__": "test_serialize.BadRepr",
                     "repr": "<test_serialize.BadRepr object: repr raised RuntimeError>"}),
        (ReprReturnsInt(), {"__type__": "test_serialize.ReprReturnsInt",
                            "repr": "<test_serialize.ReprReturnsInt object: repr raised TypeError>"}),
        (InterruptingRepr(), {"__type__": "test_serialize.InterruptingRepr",
                              "repr": "<test_serialize.InterruptingRepr object: repr raised KeyboardInterrupt>"}),
        (Nameless(), {"__type__": "test_serialize.Nameless", "repr": "nameless"}),
        ({Point(1, 2): 1}, {"Point(1, 2)": 1}),
    ],
    ids=lambda value: type.__getattribute__(type(value), "__name__"),
)
def test_call_repr_records_objects_by_the_programs_own_repr(value, expected):
    assert full(value, NO_REDACTION._replace(call_repr=True)) == expected


def test_nan_and_infinity_stay_floats():
    decoded = full([math.nan, math.inf, -math.inf])
    assert math.isnan(decoded[0]) and decoded[1:] == [math.inf, -math.inf]


def test_map_keeps_key_order():
    assert list(full({"zeta": 1, "alpha": 2, "mid": 3})) == ["zeta", "alpha", "mid"]


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: (lambda l: (l.append(l), l)[1])([1]), [1, "<cycle: list>"]),
        (lambda: (lambda d: (d.__setitem__("me", d), d)[1])({}), {"me": "<cycle: dict>"}),
    ],
    ids=["list", "dict"],
)
def test_cycles_give_short_text(make, expected):
    assert full(make()) == expected


def test_shared_container_that_is_not_a_cycle_is_written_twice():
    shared = [1]
    assert full([shared, shared]) == [[1], [1]]


def test_deep_nesting_stops_at_the_depth_limit():
    value = leaf = []
    for _ in range(MAX_DEPTH + 5):
        inner = []
        leaf.append(inner)
        leaf = inner
    decoded = full(value)
    for _ in range(MAX_DEPTH):
        [decoded] = decoded
    assert decoded == "<too deep: list of 1>"


def test_values_near_the_recursion_limit_are_encoded_like_any_other():
    value = {"a": [{"b": (1, "x", 2**70)}], "c": list(range(30))}
    expected = full(value)

    def deepest():
        # Recurses until the interpreter refuses, then encodes right there.
        try:
            return deepest()
        except RecursionError:
            return native._dump_msgpack(value)

    assert single_value(deepest()) == expected


# ------------------------------------------------------------ the program's code never runs


class Tattler:
    """Notes every way an encoder could run code of its class."""

    touched = []

    def __init__(self, value=0):
        object.__setattr__(self, "value", value)

    def _note(self, what):
        type.__getattribute__(Tattler, "touched").append(what)

    def __repr__(self):
        self._note("__repr__")
        return "tattler"

    def __str__(self):
        self._note("__str__")
        return "tattler"

    def __eq__(self, other):
        self._note("__eq__")
        return self is other

    def __hash__(self):
        self._note("__hash__")
        return 1

    def __len__(self):
        self._note("__len__")
        return 1

    def __iter__(self):
        self._note("__iter__")
        return iter(())

    def __bool__(self):
        self._note("__bool__")
        return True

    def __getattr__(self, name):
        self._note("__getattr__ " + name)
        raise AttributeError(name)

    def __getattribute__(self, name):
        if name not in ("_note", "__dict__"):
            type.__getattribute__(Tattler, "touched").append("__getattribute__ " + name)
        return object.__getattribute__(self, name)

    @property
    def __class__(self):
        self._note("__class__")
        return Tattler

    @property
    def prop(self):
        self._note("prop")
        return 1


class TattlingMeta(type):
    def __repr__(cls):
        Tattler.touched.append("meta __repr__")
        return "meta"

    def __getattribute__(cls, name):
        if name in ("__qualname__", "__module__", "__name__", "__mro__", "__dict__"):
            Tattler.touched.append("meta " + name)
        return super().__getattribute__(name)


class WithTattlingMeta(metaclass=TattlingMeta):
    pass


class TattlingEnum(enum.Enum):
    ONE = Tattler(1)


def tattler_values():
    """Built before the count starts (a set hashes its items)."""
    shared = Tattler(2)
    return [
        Tattler(),
        [Tattler(), (Tattler(),)],
        {"t": Tattler(), Tattler(): 1},
        {Tattler(3)},
        frozenset([shared]),
        types.SimpleNamespace(inner=Tattler()),
        functools.partial(len, Tattler()),
        collections.deque([Tattler()]),
        ValueError(Tattler()),
        TattlingEnum.ONE,
        collections.OrderedDict(t=Tattler()),
        WithTattlingMeta(),
        WithTattlingMeta,
        dataclasses.make_dataclass("Record", ["field"])(Tattler()),
        collections.namedtuple("Pair", "left right")(Tattler(), shared),
    ]


@pytest.mark.parametrize("form", ["full", "light"])
def test_recording_runs_none_of_the_programs_code(form):
    values = tattler_values()
    Tattler.touched.clear()
    encode = full if form == "full" else light
    for value in values:
        encode(value)
    assert Tattler.touched == []


def test_objects_are_recorded_by_what_the_interpreter_holds():
    class Base:
        __slots__ = ("a", "unset")

    class Derived(Base):
        __slots__ = ("b", "__hidden")

        def __init__(self):
            self.a, self.b, self.__hidden = 1, 2, 3

    class Open(Base):
        pass

    opened = Open()
    opened.a = "slot"
    opened.extra = Tattler(5)
    Tattler.touched.clear()
    derived = full(Derived())
    assert derived["__type__"].endswith("Derived")
    assert derived["attributes"] == {"_Derived__hidden": 3, "b": 2, "a": 1}
    # An object inside another is recorded by its type alone, or, one level
    # further down, by its attributes too.
    assert full(opened)["attributes"] == {"a": "slot", "extra": {"__type__": "test_serialize.Tattler"}}
    assert full(opened, Options(max_object_depth=2))["attributes"]["extra"] == {
        "__type__": "test_serialize.Tattler", "attributes": {"value": 5}}
    assert Tattler.touched == []


def test_a_class_changed_after_it_was_recorded_is_read_again():
    # What velk knows of a type (its name, whether it is a named tuple, its
    # slots) is kept while the type is unchanged; a change to the class is
    # seen at the next value.
    class Pair(tuple):
        pass

    class Slotted:
        __slots__ = ("a",)

        def __init__(self):
            self.a = 1

    prefix = __name__ + ".test_a_class_changed_after_it_was_recorded_is_read_again.<locals>."
    for _ in range(3):
        assert full(Pair((1, 2))) == [1, 2]
        assert full(Slotted()) == {"__type__": prefix + "Slotted", "attributes": {"a": 1}}
    Pair._fields = ("x", "y")
    Pair.__qualname__ = "Renamed"
    Slotted.__qualname__ = "SlottedRenamed"
    for _ in range(3):
        assert full(Pair((1, 2))) == {"__type__": __name__ + ".Renamed", "attributes": {"x": 1, "y": 2}}
        assert full(Slotted()) == {"__type__": __name__ + ".SlottedRenamed", "attributes": {"a": 1}}


@pytest.mark.parametrize("renamed", ["base", "itself"])
def test_a_class_renamed_into_or_out_of_a_structural_name_is_read_again(renamed):
    # Whether an exception is recorded by its attributes depends on the
    # names of the classes it derives from: renaming one of them (which on
    # some interpreters leaves the class's version tag as it was) changes it.
    class Base(Exception):
        pass

    class Sub(Base):
        pass

    target = Base if renamed == "base" else Sub
    target.__module__ = "argparse"
    value = Sub("boom")
    value.x = 1
    for qualname in ("Namespace", "NotANamespace", "Namespace"):
        target.__qualname__ = qualname
        for _ in range(3):
            recorded = full(value)
        assert ("attributes" in recorded) == (qualname == "Namespace"), qualname


def test_structure_stops_at_cycles_and_at_the_object_depth():
    class Node:
        def __init__(self, child=None):
            self.child = child

    loop = Node()
    loop.child = loop
    assert full(loop)["attributes"] == {"child": "<cycle: test_serialize.test_structure_stops_at_cycles_and_at_the_"
                                                 "object_depth.<locals>.Node>"}
    chain = Node(Node(Node(Node())))
    decoded = full(chain, Options(max_object_depth=2))
    assert decoded["attributes"]["child"]["attributes"]["child"] == {"__type__": decoded["__type__"]}


def test_attribute_names_are_names_for_redaction():
    class Login:
        def __init__(self):
            self.user, self.password = "ann", "hunter2"

    assert full(Login())["attributes"] == {"user": "ann", "password": REDACTED}


def test_a_value_past_its_size_limit_is_cut_item_by_item():
    value = ["x" * 100 for _ in range(10)]
    decoded = full(value, Options(max_value_bytes=250))
    kept = [item for item in decoded if isinstance(item, str)]
    assert 2 <= len(kept) < 10
    assert decoded[len(kept):] == [{CUT_KEY: "size"}] * (10 - len(kept))
    assert len(native._dump_msgpack([value] * 50, Options(max_value_bytes=1000))) < 3000


# ------------------------------------------------------------ cut values


@pytest.mark.parametrize(
    "value, options, expected",
    [
        ("abcdef", Options(max_value_length=4), cut("str", 6, "abcd")),
        ("abcd", Options(max_value_length=4), "abcd"),
        ("é\udcffxyz", Options(max_value_length=2), cut("str", 5, "é\\udcff")),
        (b"abcdef", Options(max_value_length=4), cut("bytes", 6, b"abcd")),
        (bytearray(b"abcdef"), Options(max_value_length=5), cut("bytes", 6, b"abcde")),
        (list(range(5)), Options(max_items=3), cut("list", 5, [0, 1, 2])),
        (tuple(range(4)), Options(max_items=3), cut("tuple", 4, [0, 1, 2])),
        ({i: i for i in range(5)}, Options(max_items=2), cut("dict", 5, {0: 0, 1: 1})),
        (Point(123456, 7), Options(max_value_length=8, call_repr=True),
         {"__type__": "test_serialize.Point", "repr": cut("str", 16, "Point(12")}),
        (decimal.Decimal("1234567890"), Options(max_value_length=8),
         {"__type__": "decimal.Decimal", "repr": cut("str", 21, "Decimal(")}),
        (10**30, Options(max_value_length=8), cut("int", 31, "10000000")),
        (-(10**30), Options(max_value_length=8), cut("int", 32, "-1000000")),
        (Point("abcdefghij", 1), Options(max_value_length=4),
         {"__type__": "test_serialize.Point", "attributes": {"x": cut("str", 10, "abcd"), "y": 1}}),
        ({Point(i, 0) for i in range(3)}, Options(max_items=2), None),
        ({"k" * 10: 1}, Options(max_value_length=6), {"kkk...": 1}),
        ({b"k" * 10: 1}, Options(max_value_length=6), {b"kkk...": 1}),
        ({(1, 2, 3): 1}, Options(max_value_length=6), {"(1,...": 1}),
        (LoudStr("abcdef"), Options(max_value_length=3), cut("str", 6, "abc")),
        (LoudList(range(5)), Options(max_items=2), cut("list", 5, [0, 1])),
    ],
    ids=lambda value: repr(value)[:30],
)
def test_big_values_are_cut_and_marked_with_their_size(value, options, expected):
    decoded = full(value, options)
    if expected is None:  # a set: which two items are kept depends on its order
        assert decoded["items"][CUT_KEY] == "set" and decoded["items"]["length"] == 3
        assert len(decoded["items"]["value"]) == 2
    else:
        assert decoded == expected


def test_default_limits():
    decoded = full({"text": "x" * 70000, "items": list(range(1500))})
    assert decoded["text"] == cut("str", 70000, "x" * 65536)
    assert decoded["items"] == cut("list", 1500, list(range(1000)))


# ------------------------------------------------------------ secrets


@pytest.mark.parametrize(
    "value, expected",
    [
        ({"password": "hunter2", "user": "ann"}, {"password": REDACTED, "user": "ann"}),
        ({"DB_PASSWORD": "x", "ApiKey": "y", "X-Csrf-Token": "z"},
         {"DB_PASSWORD": REDACTED, "ApiKey": REDACTED, "X-Csrf-Token": REDACTED}),
        ({"HTTP_AUTHORIZATION": "Bearer t", "HTTP_COOKIE": "s=1", "QUERY_STRING": "p=1", "PATH_INFO": "/a"},
         {"HTTP_AUTHORIZATION": REDACTED, "HTTP_COOKIE": REDACTED, "QUERY_STRING": REDACTED, "PATH_INFO": "/a"}),
        ({"query_string": "p=1"}, {"query_string": "p=1"}),
        ({"outer": {"session_id": 5}}, {"outer": {"session_id": REDACTED}}),
        ({"secret": {"nested": "whole value"}}, {"secret": REDACTED}),
        ({1: "password", b"token": "bytes keys are names"}, {1: "password", b"token": REDACTED}),
        ({LoudStr("MY_TOKEN"): 1}, {"MY_TOKEN": REDACTED}),
        # Words are runs of ASCII letters and digits: any other letter parts them.
        ({"ÄUTH": 1, "ÄUTH_TOKEN": 2, "TO\u212aEN": 3}, {"ÄUTH": 1, "ÄUTH_TOKEN": REDACTED, "TO\u212aEN": 3}),
    ],
    ids=lambda value: repr(value)[:30],
)
def test_values_under_sensitive_names_are_redacted(value, expected):
    assert full(value) == expected
    assert light(value) == expected


def test_redaction_reaches_maps_at_any_depth_of_the_full_form():
    value = {"requests": [{"environ": {"HTTP_AUTHORIZATION": "Bearer t"}}], "id": 1}
    assert full(value) == {"requests": [{"environ": {"HTTP_AUTHORIZATION": REDACTED}}], "id": 1}


def test_redaction_can_be_turned_off_and_extended():
    value = {"password": "a", "pin_code": "b"}
    assert full(value, NO_REDACTION) == value
    extended = serialize.options_from(redact=["PIN"])
    assert full(value, extended) == {"password": REDACTED, "pin_code": REDACTED}


# ------------------------------------------------------------ lightweight form


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (True, True),
        (5, 5),
        (2**70, "<int of 71 bits>"),
        (1.25, 1.25),
        ("short", "short"),
        (b"ab", b"ab"),
        ([1, 2, 3], "<list len=3>"),
        ((1,), "<tuple len=1>"),
        ({1, 2}, "<set len=2>"),
        (frozenset(), "<frozenset len=0>"),
        (collections.deque([1]), "<collections.deque>"),
        (Point(1, 2), "<test_serialize.Point>"),
        (LoudList([1, 2]), "<test_serialize.LoudList len=2>"),
        (BadRepr(), "<test_serialize.BadRepr>"),
    ],
    ids=lambda value: type(value).__name__,
)
def test_lightweight_values(value, expected):
    assert light(value) == expected


@pytest.mark.parametrize("value", ["x" * 500, b"x" * 500])
def test_lightweight_cuts_long_text(value):
    decoded = light(value)
    assert len(decoded) == LIGHTWEIGHT_STR_LENGTH
    assert decoded.endswith("..." if isinstance(value, str) else b"...")


def test_lightweight_keeps_top_map_and_small_inner_maps():
    small = {str(i): i for i in range(LIGHTWEIGHT_INNER_MAP_LENGTH)}
    big = {str(i): i for i in range(LIGHTWEIGHT_INNER_MAP_LENGTH + 1)}
    decoded = light({"small": small, "big": big, "deeper": {"inner": {"x": 1}}, (1,): 1})
    assert decoded["small"] == small
    assert decoded["big"] == "<dict len={}>".format(LIGHTWEIGHT_INNER_MAP_LENGTH + 1)
    assert decoded["deeper"] == {"inner": "<dict len=1>"}
    assert decoded["<tuple>"] == 1


def test_lightweight_never_calls_repr():
    class Watched:
        calls = 0

        def __repr__(self):
            Watched.calls += 1
            return "watched"

    light({"w": Watched(), "l": [Watched()]})
    assert Watched.calls == 0


def test_lightweight_cuts_the_top_map_at_the_item_limit():
    assert light({i: i for i in range(5)}, Options(max_items=2)) == cut("dict", 5, {0: 0, 1: 1})


# ------------------------------------------------------------ the two encoders agree


def test_the_package_uses_the_native_encoders():
    assert serialize.dump_msgpack is native._dump_msgpack
    assert serialize.dump_msgpack_lightweight_repr is native._dump_msgpack_lightweight_repr


def test_native_defaults_are_the_reference_defaults():
    sensitive = {part: "v" for part in serialize.SENSITIVE_NAME_PARTS}
    sensitive.update({key: "v" for key in serialize.SENSITIVE_KEYS})
    value = {"long": "x" * (serialize.MAX_VALUE_LENGTH + 1), "many": [0] * (serialize.MAX_ITEMS + 1), **sensitive}
    assert native._dump_msgpack(value) == reference_dump_msgpack(value, DEFAULT_OPTIONS)
    assert native._dump_msgpack_lightweight_repr(value) == reference_dump_msgpack_lightweight_repr(value)


@pytest.mark.parametrize("args, kwargs, error", [
    ((), {}, TypeError),
    ((1, None, 3), {}, TypeError),
    ((1,), {"nope": 1}, TypeError),
    ((1, (0, 1, (), ())), {}, ValueError),
    ((1, (1, 1, "token", ())), {}, TypeError),
    ((1, (1, 2)), {}, ValueError),
])
def test_native_encoder_arguments(args, kwargs, error):
    with pytest.raises(error):
        native._dump_msgpack(*args, **kwargs)


UNSET = object()


class Slotted:
    __slots__ = ("first", "second")

    def __init__(self, first, second):
        self.first = first
        if second is not UNSET:
            self.second = second


class ReprAs:
    def __init__(self, text):
        self.text = text

    def __repr__(self):
        if isinstance(self.text, BaseException):
            raise self.text
        return self.text


texts = st.text(alphabet=st.characters(blacklist_categories=()), max_size=40) | st.sampled_from(
    ["", "a\udcff", "\ud800x", "password", "TOKEN_x", "QUERY_STRING", "x" * 70]
)
scalars = (
    st.none()
    | st.booleans()
    | st.integers()
    | st.integers(min_value=2**60, max_value=2**5000)
    | st.floats(allow_nan=True)
    | texts
    | st.binary(max_size=40)
    | st.builds(bytearray, st.binary(max_size=10))
    | st.builds(LoudStr, texts)
    | st.builds(LoudInt, st.integers())
    | st.builds(ReprAs, texts | st.sampled_from([ValueError("x"), KeyboardInterrupt()]))
    | st.builds(Point, st.integers(), st.integers())
    | st.sampled_from([Color.RED, Level.HIGH, decimal.Decimal("2.5"), frozenset({1}), Point, len, TattlingEnum.ONE])
)
keys = st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False) | texts | st.binary(max_size=8) | st.tuples(
    st.integers()
)
values = st.recursive(
    scalars,
    lambda inner: st.lists(inner, max_size=6)
    | st.tuples(inner, inner)
    | st.dictionaries(keys, inner, max_size=6)
    | st.builds(LoudList, st.lists(inner, max_size=4))
    | st.builds(LoudDict, st.dictionaries(texts, inner, max_size=4))
    | st.builds(Point, inner, inner)
    | st.builds(Slotted, inner, inner | st.just(UNSET))
    | st.builds(lambda items: types.SimpleNamespace(items=items), inner)
    | st.builds(lambda xs: frozenset(Point(x, None) for x in xs), st.lists(st.integers(), max_size=4))
    | st.builds(lambda value: ValueError(value), inner),
    max_leaves=30,
)
options = st.builds(
    Options,
    max_value_length=st.integers(min_value=1, max_value=50),
    max_items=st.integers(min_value=1, max_value=8),
    redact_parts=st.sampled_from([(), serialize.SENSITIVE_NAME_PARTS, ("a", "é")]),
    redact_keys=st.sampled_from([(), serialize.SENSITIVE_KEYS]),
    call_repr=st.booleans(),
    max_value_bytes=st.integers(min_value=1, max_value=300) | st.just(serialize.MAX_VALUE_BYTES),
    max_object_depth=st.integers(min_value=0, max_value=3),
) | st.just(None)


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(value=values, options=options)
def test_native_and_reference_write_the_same_bytes(value, options):
    for encoders in (FULL, LIGHT):
        native_bytes = encoders["native"](value, options)
        assert native_bytes == encoders["reference"](value, options)
        single_value(native_bytes)


def test_type_name():
    assert type_name(1) == "int"
    assert type_name(Point(1, 2)) == "test_serialize.Point"
    assert type_name(Nameless()) == "test_serialize.Nameless"
    assert type_name(collections.OrderedDict()) == "collections.OrderedDict"


# ------------------------------------------------------------ inside the hook


def test_repr_raising_keyboard_interrupt_in_the_hook_leaves_the_program_alone(tmp_path):
    # The program never asked for that repr: untraced, it runs to its end.
    script = tmp_path / "program.py"
    script.write_text(textwrap.dedent(
        """
        import velk
        class Hostile:
            def __repr__(self):
                raise KeyboardInterrupt
        def take(value):
            return 1
        with velk.trace("traces.sqlite3"):
            take(Hostile())
        print("done")
        """
    ))
    result = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stdout.strip()) == (0, "done"), result.stderr
