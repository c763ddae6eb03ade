"""Property-based tests: the native core given objects of random shapes.

Whatever the companion object, its configuration, the plugin descriptions or
the serializer look like, the only outcomes are an exception of a documented
kind at registration, or a profiler that works: the traced code gives the
same results, nothing escapes the hook, and every document built decodes
(when the serializer produced valid MessagePack).

A test that hangs makes the process dump its threads and exit, so a
deadlock fails the run instead of blocking it.
"""
from __future__ import annotations

import faulthandler
import logging
import os
import sys
import threading
import types

import msgpack
import pytest
from hypothesis import HealthCheck, example, given, settings
from hypothesis import strategies as st

import velk._velk as native_module

HANG_SECONDS = 600
DOCUMENTED = (TypeError, KeyError, OverflowError, ValueError, AttributeError, UnicodeEncodeError)
PROPERTY_SETTINGS = settings(
    # VELK_STRESS_SCALE multiplies the number of cases for longer runs.
    max_examples=int(200 * max(1.0, float(os.environ.get("VELK_STRESS_SCALE", "1")))),
    deadline=None,
    suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow],
)


def is_internal_error(error: BaseException) -> bool:
    kind = type(error)
    return kind.__bases__ == (BaseException,) and kind.__module__ == "velk._velk"


def documented_failure(error: BaseException) -> bool:
    return isinstance(error, DOCUMENTED) or is_internal_error(error)


class Planted(Exception):
    """Raised by the test's own odd objects."""


@pytest.fixture(autouse=True)
def hang_guard():
    faulthandler.dump_traceback_later(HANG_SECONDS, exit=True)
    # Reported hook failures are logged; keep the run's output readable.
    logger = logging.getLogger("velk")
    level, propagate = logger.level, logger.propagate
    logger.setLevel(logging.CRITICAL)
    logger.propagate = False
    yield
    logger.setLevel(level)
    logger.propagate = propagate
    faulthandler.cancel_dump_traceback_later()


class Serializer:
    """The companion serializer double; its behaviour can be swapped."""

    def __init__(self):
        self.produce = self.valid

    @staticmethod
    def valid(value):
        try:
            return msgpack.packb(value, default=repr, unicode_errors="backslashreplace")
        except (OverflowError, ValueError, TypeError):
            return msgpack.packb(repr(value), unicode_errors="backslashreplace")

    def __call__(self, value):
        return self.produce(value)


@pytest.fixture
def companion_modules(install_module):
    serializer = Serializer()
    modules = types.SimpleNamespace(serializer=serializer, plugins=[], saves=[])
    install_module("velk.serialize", dump_msgpack=serializer, dump_msgpack_lightweight_repr=serializer)
    install_module("velk.version", __version__="0.0-properties")
    install_module("velk.git", COMMIT_SHA=None)
    install_module("velk.plugins", load_plugin_data=lambda config: modules.plugins)

    def save(db_path, trace_id, timeout, msgpack, summary=None):
        modules.saves.append((db_path, trace_id, timeout, msgpack))

    install_module("velk.db", save_trace_in_sqlite=save)
    return modules


def unhook():
    native_module.register_noop_profiler()
    threading.setprofile(None)
    sys.setprofile(None)


class Companion:
    def __init__(self, attributes):
        for name, value in attributes.items():
            setattr(self, name, value)

    def __call__(self, *args):
        return None


class NotCallable:
    def __init__(self, attributes):
        self.__dict__.update(attributes)


class RaisingEquality(str):
    """A key equal in hash to a configuration key whose comparison raises."""

    def __hash__(self):
        return hash(str(self))

    def __eq__(self, other):
        raise ValueError("no comparison")

    __ne__ = __eq__


class OddMapping:
    """A mapping-looking object that is not a dict."""

    def __getitem__(self, key):
        raise Planted("odd mapping")

    def keys(self):
        return ["include_frames"]

    def __len__(self):
        return 1


class RaisingSequence:
    def __len__(self):
        return 2

    def __getitem__(self, index):
        if index >= 2:
            raise IndexError(index)
        raise Planted("unreadable item")


texts = st.text(max_size=12)
weird_texts = st.one_of(texts, st.text(alphabet=st.characters(), max_size=6).map(lambda t: t + "\ud800"))
scalars = st.one_of(
    st.none(), st.booleans(), st.integers(), st.integers(min_value=2**63, max_value=2**70),
    st.floats(allow_nan=True), weird_texts, st.binary(max_size=8),
)
objects = st.recursive(
    st.one_of(scalars, st.builds(OddMapping), st.builds(RaisingSequence), st.builds(object)),
    lambda children: st.one_of(
        st.lists(children, max_size=3),
        st.tuples(children, children),
        st.dictionaries(texts, children, max_size=3),
        st.frozensets(st.integers(), max_size=3),
    ),
    max_leaves=6,
)
fragment_lists = st.one_of(objects, st.lists(st.one_of(texts, objects), max_size=3))
filters = st.one_of(
    objects,
    st.fixed_dictionaries({}, optional={"include_frames": fragment_lists, "ignore_frames": fragment_lists}),
    st.builds(OddMapping),
)
config_values = st.fixed_dictionaries(
    {},
    optional={
        "filters": filters,
        "threading": st.one_of(st.booleans(), objects),
        "lightweight_repr": st.one_of(st.booleans(), objects),
        "sqlite_busy_timeout": st.one_of(st.integers(min_value=-5, max_value=2**65), objects),
    },
)


@st.composite
def configs(draw):
    config = draw(config_values)
    if draw(st.booleans()):
        config = dict(config)
        free = [key for key in ("filters", "threading", "sqlite_busy_timeout") if key not in config]
        config[RaisingEquality(draw(st.sampled_from(free + ["other"])))] = 1
    return draw(st.one_of(st.just(config), objects))


attribute_values = {
    "config": configs(),
    "db_path": st.one_of(texts, objects),
    "one_trace_per_test": st.one_of(st.booleans(), objects),
    "trace_id": st.one_of(texts.map(lambda t: "trc_" + t), objects),
    "source": st.one_of(texts, objects),
}


@st.composite
def companion_objects(draw):
    attributes = {}
    for name, strategy in attribute_values.items():
        if draw(st.integers(min_value=0, max_value=9)) > 0:  # now and then missing
            attributes[name] = draw(strategy)
    kind = draw(st.sampled_from([Companion, Companion, Companion, NotCallable]))
    return kind(attributes)


def traced_workload(count):
    """Plain code to record; its result must not depend on the profiler."""

    def square(value):
        return value * value

    def generate(limit):
        for number in range(limit):
            yield square(number)

    results = [square(number) for number in range(count)]
    results.extend(generate(count))
    try:
        raise_inside(count)
    except LookupError as error:
        results.append(str(error))
    return results


def raise_inside(count):
    raise LookupError("failed at {}".format(count))


def target(number):
    """The function that the random plugins watch."""
    local_text = "t{}".format(number)
    return len(local_text) + number


def decode_document(document, records_are_maps=True):
    """The decoded document and its records. Frames of interest are what the
    serializer made of them, maps only when the serializer writes maps."""
    assert isinstance(document, bytes) and document[:1] == b"\x88"
    decoded = msgpack.unpackb(document, raw=False, strict_map_key=False)
    records = list(decoded["frames_of_interest"])
    for thread_records in decoded["frames"].values():
        records.extend(thread_records)
    if records_are_maps:
        for record in records:
            assert isinstance(record, dict), record
    return decoded, records


def frame_pairs_are_consistent(records):
    calls = {r["frame_id"] for r in records if r.get("type") == "frame" and r["event"] == "call"}
    for record in records:
        if record.get("type") == "frame" and record["event"] == "return" and record["frame_id"]:
            assert record["frame_id"] in calls, record


def as_recorded(text):
    """``text`` as every recorded text holds it: a lone surrogate as its
    backslash escape."""
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


@PROPERTY_SETTINGS
@given(companion=companion_objects())
@example(companion=Companion({
    "config": {}, "db_path": "unused.sqlite3", "one_trace_per_test": False, "trace_id": "\ud800", "source": "\udfff",
}))
def test_companion_objects_of_any_shape(companion_modules, companion):
    expected = traced_workload(3)
    try:
        try:
            native_module.register_profiler(companion)
        except BaseException as error:
            # Reading a filter list iterates it: its own error passes unchanged.
            assert documented_failure(error) or isinstance(error, Planted), repr(error)
            return
        assert traced_workload(3) == expected
        unhook()
        profiler = companion.native_profiler
        decoded, records = decode_document(profiler.build_trace())
        # What registration read is what the document says (a lone
        # surrogate written as its backslash escape, as in every recorded text).
        assert decoded["trace_id"] == as_recorded(companion.trace_id)
        assert decoded["meta"]["source"] == as_recorded(companion.source)
        frame_pairs_are_consistent(records)
        profiler.save_request_in_db()
        db_path, trace_id, timeout, document = companion_modules.saves[-1]
        assert db_path == str(companion.db_path)
        assert timeout == companion.config.get("sqlite_busy_timeout", 60)
        assert trace_id == as_recorded(companion.trace_id)
        decode_document(document)
    finally:
        unhook()


def random_callable(results):
    """A plugin callable that returns (or raises) the drawn results in turn."""
    state = {"next": 0}

    def plugin_callable(frame, event, arg, context):
        outcome = results[state["next"] % len(results)]
        state["next"] += 1
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome

    return plugin_callable


callable_results = st.lists(
    st.one_of(
        st.booleans(),
        objects,
        st.dictionaries(st.one_of(texts, st.integers()), objects, max_size=3),
        st.fixed_dictionaries({"type": st.one_of(texts, objects)}),
        st.sampled_from([ValueError("plugin failed"), KeyError("missing"), ZeroDivisionError()]),
    ),
    min_size=1,
    max_size=4,
)
plugin_values = {
    "co_names": st.one_of(
        st.lists(st.sampled_from(["target", "square", "other"]), max_size=3),
        st.tuples(st.just("target")),
        objects,
    ),
    "path_fragment": st.one_of(st.just(""), st.just("tests"), texts, objects),
    "call_type": st.one_of(texts, objects),
    "return_type": st.one_of(texts, objects),
    "subtype": st.one_of(texts, objects),
    "call": st.one_of(st.none(), objects, callable_results.map(random_callable)),
    "process": st.one_of(st.none(), objects, callable_results.map(random_callable)),
    "events": st.one_of(st.none(), objects, st.lists(st.sampled_from(["call", "return", "other"]), max_size=3)),
    "build_context": st.one_of(
        st.none(),
        objects,
        st.one_of(objects, st.dictionaries(texts, objects, max_size=2)).map(lambda v: (lambda config: v)),
    ),
}


@st.composite
def plugin_descriptions(draw):
    description = {}
    for key, strategy in plugin_values.items():
        if draw(st.integers(min_value=0, max_value=4)) > 0:
            description[key] = draw(strategy)
    if draw(st.booleans()):
        description[draw(texts)] = draw(objects)
    return draw(st.one_of(st.just(description), st.just(description), objects))


@PROPERTY_SETTINGS
@given(
    descriptions=st.lists(plugin_descriptions(), max_size=3),
    one_trace_per_test=st.booleans(),
    threading_on=st.booleans(),
    calls=st.integers(min_value=1, max_value=4),
)
def test_plugin_descriptions_of_any_shape(companion_modules, descriptions, one_trace_per_test, threading_on, calls):
    companion_modules.plugins = descriptions
    del companion_modules.saves[:]
    companion = Companion({
        "config": {"threading": threading_on},
        "db_path": "unused.sqlite3",
        "one_trace_per_test": one_trace_per_test,
        "trace_id": "trc_properties",
        "source": "properties",
    })
    try:
        try:
            native_module.register_profiler(companion)
        except BaseException as error:
            # An error raised while a description's own objects are read
            # (iterating "co_names", calling "build_context") passes unchanged.
            assert documented_failure(error) or isinstance(error, Planted), repr(error)
            return
        results = [target(number) for number in range(calls)]
        unhook()
        assert results == [len("t{}".format(number)) + number for number in range(calls)]
        decoded, records = decode_document(companion.native_profiler.build_trace())
        for _, _, _, document in companion_modules.saves:
            decode_document(document)
        if not companion_modules.saves:
            # No test boundary cut the recording: every call of the
            # watched function is there, paired with its return.
            targets = [r for r in records if r.get("type") == "frame" and r["co_name"] == "target"]
            assert sorted(r["event"] for r in targets) == ["call"] * calls + ["return"] * calls
            frame_pairs_are_consistent(records)
        for record in records:
            assert isinstance(record.get("type"), str)
    finally:
        unhook()


class BadSequence:
    """Looks like a sequence, fails when read."""

    def __len__(self):
        return 3

    def __getitem__(self, index):
        raise Planted("unreadable")


valid_msgpack = objects.map(Serializer.valid)
serializer_outputs = st.one_of(
    valid_msgpack,
    valid_msgpack.map(bytearray),
    valid_msgpack.map(list),
    st.binary(max_size=12),
    st.lists(st.integers(min_value=-3, max_value=300), max_size=5),
    texts,
    st.integers(),
    st.none(),
    st.builds(BadSequence),
    st.sampled_from([ValueError("serializer failed"), RecursionError(), MemoryError()]),
)


def is_valid_single_value(output) -> bool:
    if isinstance(output, (BaseException, str, int, BadSequence)) or output is None:
        return True  # refused: nothing is written
    try:
        data = bytes(output)
    except Exception:
        return True  # refused: nothing is written
    try:
        msgpack.unpackb(data, raw=False, strict_map_key=False)  # exactly one value
    except Exception:
        return False
    return True


@PROPERTY_SETTINGS
@given(outputs=st.lists(serializer_outputs, min_size=1, max_size=6), lightweight=st.booleans())
def test_serializers_returning_anything(companion_modules, outputs, lightweight):
    position = {"next": 0}

    def produce(value):
        outcome = outputs[position["next"] % len(outputs)]
        position["next"] += 1
        if isinstance(outcome, BaseException):
            raise outcome
        return outcome

    companion_modules.serializer.produce = produce
    companion_modules.plugins = [{
        "co_names": ["target"], "path_fragment": "", "call_type": "target_call", "return_type": "target_return",
    }]
    companion = Companion({
        "config": {"lightweight_repr": lightweight},
        "db_path": "unused.sqlite3",
        "one_trace_per_test": False,
        "trace_id": "trc_serializers",
        "source": "properties",
    })
    expected = traced_workload(2), [target(n) for n in range(3)]
    try:
        native_module.register_profiler(companion)
        got = traced_workload(2), [target(n) for n in range(3)]
        unhook()
        assert got == expected
        document = companion.native_profiler.build_trace()
        assert isinstance(document, bytes) and document[:1] == b"\x88"
        if all(is_valid_single_value(output) for output in outputs):
            decoded, records = decode_document(document, records_are_maps=False)
            frames = [r for r in records if isinstance(r, dict) and r.get("type") == "frame"]
            # Frame records are the core's own maps (twelve keys, and
            # "resumed" or "exception" where they apply); only events whose
            # serialization failed are missing.
            assert all(len(set(record) - {"resumed", "exception"}) == 12 for record in frames)
            assert len([r for r in frames if r["co_name"] == "target"]) <= 6
        else:
            # Garbage bytes may leave records undecodable; the process and
            # the profiler must survive it.
            assert isinstance(companion.native_profiler.build_trace(), bytes)
    finally:
        unhook()


surrogate_names = st.text(
    alphabet=st.characters(exclude_characters="/\x00"), min_size=0, max_size=8
).map(lambda text: text + "\ud800" + text[::-1])


def traced_named_function(companion_modules, file_name, function_name, module_name, plugin_name):
    """Runs a function compiled under the given names; returns its records,
    or None when registration refused the plugin's name."""
    companion_modules.plugins = []
    if plugin_name is not None:
        companion_modules.plugins = [{
            "co_names": [plugin_name], "path_fragment": "", "call_type": "c", "return_type": "r",
        }]
    code = compile("def named(value):\n    return value + 1\n", file_name, "exec")
    namespace = {"__name__": module_name}
    exec(code, namespace)
    function = namespace["named"]
    replacements = {"co_name": function_name}
    if sys.version_info >= (3, 11):
        replacements["co_qualname"] = function_name
    function.__code__ = function.__code__.replace(**replacements)
    companion = Companion({
        "config": {}, "db_path": "unused.sqlite3", "one_trace_per_test": False,
        "trace_id": "trc_surrogates", "source": "properties",
    })
    try:
        try:
            native_module.register_profiler(companion)
        except BaseException as error:
            assert plugin_name is not None and documented_failure(error), repr(error)
            return None
        assert [function(n) for n in range(2)] == [1, 2]
        unhook()
        decoded, records = decode_document(companion.native_profiler.build_trace())
        frame_pairs_are_consistent(records)
        return records
    finally:
        unhook()


def escaped(text):
    return text.encode("utf-8", "backslashreplace").decode("utf-8")


def events_of(records, co_name):
    return sorted(r["event"] for r in records if r.get("type") == "frame" and r["co_name"] == co_name)


surrogate_names = st.text(
    alphabet=st.characters(exclude_characters="/\x00"), min_size=0, max_size=8
).map(lambda text: text + "\ud800" + text[::-1])


@PROPERTY_SETTINGS
@given(
    function_name=st.one_of(st.from_regex(r"\A[a-z_]{1,8}\Z"), surrogate_names),
    module_name=st.one_of(st.just("props_module"), surrogate_names),
    plugin_name=st.one_of(st.none(), surrogate_names),
)
def test_code_and_module_names_with_surrogates(
    companion_modules, tmp_path_factory, function_name, module_name, plugin_name
):
    file_name = str(tmp_path_factory.getbasetemp() / "surrogates" / "named.py")
    records = traced_named_function(companion_modules, file_name, function_name, module_name, plugin_name)
    if records is not None:
        # The names are written with backslash escapes; the events go on as
        # for any other function.
        assert events_of(records, escaped(function_name)) == ["call", "call", "return", "return"]


@pytest.mark.parametrize("file_name", ["named.py", "na\ud800med.py", "\udcff.py", "dir\udfff/named.py"])
def test_file_names_with_surrogates_are_recorded(companion_modules, tmp_path, file_name):
    records = traced_named_function(
        companion_modules, str(tmp_path / file_name), "named", "props_module", None
    )
    assert events_of(records, "named") == ["call", "call", "return", "return"]
    paths = {r["path"] for r in records if r.get("type") == "frame" and r["co_name"] == "named"}
    assert paths == {escaped(str(tmp_path / file_name)) + ":1", escaped(str(tmp_path / file_name)) + ":2"}
