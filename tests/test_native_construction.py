"""Construction of a VelkProfiler from the companion object and its config dict."""
import collections.abc
import pathlib
import sys
import threading
import time
import types

import msgpack
import pytest

from native_support import all_records, decode, threading_profile

MISSING = object()


@pytest.fixture
def saved_calls(install_module):
    """Replaces velk.db with a double whose save_trace_in_sqlite records its arguments."""
    calls = []

    def save_trace_in_sqlite(*args, **kwargs):
        calls.append({"args": args, "kwargs": kwargs, "keyword_order": list(kwargs)})

    install_module("velk.db", save_trace_in_sqlite=save_trace_in_sqlite)
    return calls


def register(velk_native, owner):
    """Registers `owner` and puts the no-op hook back, so that the test's own code is not recorded."""
    velk_native.register_profiler(owner)
    velk_native.register_noop_profiler()
    return owner.native_profiler


def saved_once(velk_native, owner, saved_calls):
    native = register(velk_native, owner)
    native.save_request_in_db()
    assert len(saved_calls) == 1
    return saved_calls[0]


def numpy_like_bool(value, type_name="numpy.bool_"):
    """An object whose type is named like numpy's bool scalar (its tp_name is `type_name`)."""
    return type(type_name, (), {"__bool__": lambda self: value})()


class MappingConfig(collections.abc.Mapping):
    def __init__(self, **items):
        self._items = items

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


class Holder:
    class Value:
        pass


class Text(str):
    pass


class RaisingStr:
    def __str__(self):
        raise ValueError("no text for this path")


class NonStringStr:
    def __str__(self):
        return 42


class Named:
    def __init__(self, text):
        self._text = text

    def __str__(self):
        return self._text


class Index:
    def __init__(self, value):
        self._value = value

    def __index__(self):
        return self._value


class CollidingKey:
    """A dict key with the hash of `text` whose comparison raises, so that looking `text` up raises."""

    def __init__(self, text):
        self._hash = hash(text)

    def __hash__(self):
        return self._hash

    def __eq__(self, other):
        raise LookupError("comparison refused")


def filters(**lists):
    return {"filters": lists}


# (config, companion attributes, exception type, exact message or None for the interpreter's own text)
CONSTRUCTION_FAILURES = [
    # Companion attributes.
    pytest.param({}, {"config": MISSING}, AttributeError, None, id="config-missing"),
    pytest.param({}, {"db_path": MISSING}, AttributeError, None, id="db_path-missing"),
    pytest.param({}, {"one_trace_per_test": MISSING}, AttributeError, None, id="one_trace_per_test-missing"),
    pytest.param({}, {"trace_id": MISSING}, AttributeError, None, id="trace_id-missing"),
    pytest.param({}, {"source": MISSING}, AttributeError, None, id="source-missing"),
    pytest.param([], {}, TypeError, "'list' object cannot be converted to 'dict'", id="config-list"),
    pytest.param(
        {}, {"config": None}, TypeError, "'NoneType' object cannot be converted to 'dict'", id="config-None"
    ),
    pytest.param(
        MappingConfig(threading=True), {}, TypeError, "'MappingConfig' object cannot be converted to 'dict'",
        id="config-custom-mapping",
    ),
    pytest.param(
        types.MappingProxyType({}), {}, TypeError, "'mappingproxy' object cannot be converted to 'dict'",
        id="config-mappingproxy",
    ),
    pytest.param({}, {"db_path": RaisingStr()}, ValueError, "no text for this path", id="db_path-str-raises"),
    pytest.param({}, {"db_path": NonStringStr()}, TypeError, None, id="db_path-str-not-text"),
    pytest.param(
        {}, {"one_trace_per_test": 1}, TypeError, "'int' object cannot be converted to 'bool'",
        id="one_trace_per_test-int",
    ),
    pytest.param(
        {}, {"one_trace_per_test": None}, TypeError, "'NoneType' object cannot be converted to 'bool'",
        id="one_trace_per_test-None",
    ),
    pytest.param({}, {"trace_id": 5}, TypeError, "'int' object cannot be converted to 'str'", id="trace_id-int"),
    pytest.param(
        {}, {"trace_id": b"trc_x"}, TypeError, "'bytes' object cannot be converted to 'str'", id="trace_id-bytes"
    ),
    pytest.param(
        {}, {"trace_id": Holder.Value()}, TypeError, "'Holder.Value' object cannot be converted to 'str'",
        id="trace_id-nested-class",
    ),
    pytest.param({}, {"source": None}, TypeError, "'NoneType' object cannot be converted to 'str'", id="source-None"),
    pytest.param({}, {"source": ["tests"]}, TypeError, "'list' object cannot be converted to 'str'", id="source-list"),
    # Filter lists.
    pytest.param(
        filters(include_frames="src"), {}, TypeError, "expected a list of strings, got a single 'str'",
        id="include-str",
    ),
    pytest.param(
        filters(ignore_frames="src"), {}, TypeError, "expected a list of strings, got a single 'str'",
        id="ignore-str",
    ),
    pytest.param(
        filters(include_frames=Text("src")), {}, TypeError, "expected a list of strings, got a single 'str'",
        id="include-str-subclass",
    ),
    pytest.param(
        filters(include_frames=["src", 3]), {}, TypeError, "'int' object cannot be converted to 'str'",
        id="include-int-item",
    ),
    pytest.param(
        filters(ignore_frames=[b"src"]), {}, TypeError, "'bytes' object cannot be converted to 'str'",
        id="ignore-bytes-item",
    ),
    pytest.param(
        filters(include_frames=[None]), {}, TypeError, "'NoneType' object cannot be converted to 'str'",
        id="include-None-item",
    ),
    pytest.param(
        filters(include_frames=5), {}, TypeError, "'int' object cannot be converted to 'Sequence'",
        id="include-int",
    ),
    pytest.param(
        filters(include_frames=None), {}, TypeError, "'NoneType' object cannot be converted to 'Sequence'",
        id="include-None",
    ),
    pytest.param(
        filters(ignore_frames={"src": 1}), {}, TypeError, "'dict' object cannot be converted to 'Sequence'",
        id="ignore-dict",
    ),
    pytest.param(
        filters(ignore_frames={"src"}), {}, TypeError, "'set' object cannot be converted to 'Sequence'",
        id="ignore-set",
    ),
    pytest.param(
        filters(include_frames=(f for f in ["src"])), {}, TypeError,
        "'generator' object cannot be converted to 'Sequence'",
        id="include-generator",
    ),
    pytest.param(
        filters(include_frames=["ok"], ignore_frames="src"), {}, TypeError,
        "expected a list of strings, got a single 'str'",
        id="ignore-str-after-valid-include",
    ),
    pytest.param(filters(include_frames=["src\ud800"]), {}, UnicodeEncodeError, None, id="include-surrogate"),
    # sqlite_busy_timeout.
    pytest.param({"sqlite_busy_timeout": None}, {}, TypeError, None, id="timeout-None"),
    pytest.param({"sqlite_busy_timeout": -1}, {}, OverflowError, None, id="timeout-negative"),
    pytest.param({"sqlite_busy_timeout": 2 ** 64}, {}, OverflowError, None, id="timeout-too-large"),
    pytest.param({"sqlite_busy_timeout": "5"}, {}, TypeError, None, id="timeout-str"),
    pytest.param({"sqlite_busy_timeout": 5.0}, {}, TypeError, None, id="timeout-float"),
    pytest.param({"sqlite_busy_timeout": Index(-3)}, {}, OverflowError, None, id="timeout-negative-index"),
]


class TestConstructionFailures:
    @pytest.mark.parametrize("config, attributes, error, message", CONSTRUCTION_FAILURES)
    def test_failure_leaves_nothing_behind(
        self, velk_native, companion, previous_hook, config, attributes, error, message
    ):
        if isinstance(config, dict) and "threading" not in config:
            config = dict(config, threading=True)
        owner = companion(config)
        for name, value in attributes.items():
            if value is MISSING:
                delattr(owner, name)
            else:
                setattr(owner, name, value)

        with pytest.raises(error) as excinfo:
            velk_native.register_profiler(owner)

        assert type(excinfo.value) is error
        if message is not None:
            assert str(excinfo.value) == message
        if error is AttributeError:
            missing = next(name for name, value in attributes.items() if value is MISSING)
            assert repr(missing) in str(excinfo.value)
        assert not hasattr(owner, "native_profiler")
        assert sys.getprofile() is previous_hook
        assert threading_profile() is None


class FakeMainThread:
    pass


class RaisingNativeId:
    def __init__(self, error):
        self._error = error

    @property
    def native_id(self):
        raise self._error


def main_thread_with_native_id(value):
    thread = FakeMainThread()
    thread.native_id = value
    return thread


class TestMainThreadFailures:
    @pytest.mark.parametrize(
        "main_thread, error",
        [
            pytest.param(lambda: main_thread_with_native_id(-1), OverflowError, id="negative"),
            pytest.param(lambda: main_thread_with_native_id(2 ** 64), OverflowError, id="too-large"),
            pytest.param(lambda: main_thread_with_native_id("12"), TypeError, id="str"),
            pytest.param(lambda: main_thread_with_native_id(1.5), TypeError, id="float"),
            pytest.param(lambda: RaisingNativeId(RuntimeError("no id")), RuntimeError, id="native_id-raises"),
        ],
    )
    def test_native_id_problems_are_raised(
        self, velk_native, companion, previous_hook, monkeypatch, main_thread, error
    ):
        monkeypatch.setattr(threading, "main_thread", main_thread)
        owner = companion({"threading": True})
        with pytest.raises(error):
            velk_native.register_profiler(owner)
        assert not hasattr(owner, "native_profiler")
        assert sys.getprofile() is previous_hook

    def test_main_thread_raising(self, velk_native, companion, previous_hook, monkeypatch):
        def main_thread():
            raise RuntimeError("no main thread")

        monkeypatch.setattr(threading, "main_thread", main_thread)
        owner = companion({})
        with pytest.raises(RuntimeError, match="no main thread"):
            velk_native.register_profiler(owner)
        assert not hasattr(owner, "native_profiler")
        assert sys.getprofile() is previous_hook

    def test_threading_not_importable(self, velk_native, companion, previous_hook, monkeypatch):
        owner = companion({})
        with monkeypatch.context() as patch:
            patch.setitem(sys.modules, "threading", None)
            with pytest.raises(ImportError):
                velk_native.register_profiler(owner)
        assert not hasattr(owner, "native_profiler")
        assert sys.getprofile() is previous_hook


def colliding_config(text):
    def make(install_module, monkeypatch):
        return {CollidingKey(text): 1}

    return make


def plugins_module(**attributes):
    def make(install_module, monkeypatch):
        install_module("velk.plugins", **attributes)
        return {}

    return make


def plugins_not_importable(install_module, monkeypatch):
    monkeypatch.setitem(sys.modules, "velk.plugins", None)
    return {}


def refuse_plugins(config):
    raise ValueError("plugin list unavailable")


# (setup returning the config, fixed message, whether ": " and a rendering of the underlying error follow)
INTERNAL_ERRORS = [
    pytest.param(colliding_config("filters"), 'config.get("filters" should not raise.', True, id="filters-lookup"),
    pytest.param(
        colliding_config("sqlite_busy_timeout"), 'config.get("sqlite_busy_timeout" should not raise.', True,
        id="timeout-lookup",
    ),
    pytest.param(
        colliding_config("threading"), 'config.get("threading" should not raise.', True, id="threading-lookup"
    ),
    pytest.param(
        colliding_config("lightweight_repr"), 'config.get("lightweight_repr" should not raise.', True,
        id="lightweight_repr-lookup",
    ),
    pytest.param(plugins_not_importable, "velk.plugins should always be importable", True, id="plugins-import"),
    pytest.param(plugins_module(), "load_plugin_data should exist", True, id="load_plugin_data-missing"),
    pytest.param(
        plugins_module(load_plugin_data=refuse_plugins), "load_plugin_data should be callable", True,
        id="load_plugin_data-raises",
    ),
    pytest.param(
        plugins_module(load_plugin_data=5), "load_plugin_data should be callable", True,
        id="load_plugin_data-not-callable",
    ),
    pytest.param(
        plugins_module(load_plugin_data=lambda config: ()), "load_plugin_data should return a list", False,
        id="load_plugin_data-tuple",
    ),
    pytest.param(
        plugins_module(load_plugin_data=lambda config: None), "load_plugin_data should return a list", False,
        id="load_plugin_data-None",
    ),
]


class TestInternalErrors:
    @pytest.mark.parametrize("setup, message, with_rendering", INTERNAL_ERRORS)
    def test_raised_as_internal_error(
        self, velk_native, companion, previous_hook, install_module, monkeypatch, setup, message, with_rendering
    ):
        owner = companion(setup(install_module, monkeypatch))
        with pytest.raises(BaseException) as excinfo:
            velk_native.register_profiler(owner)

        error_type = type(excinfo.value)
        assert error_type.__bases__ == (BaseException,)
        assert not isinstance(excinfo.value, Exception)
        assert error_type.__name__ == "VelkInternalError"
        assert error_type.__module__ == "velk._velk"
        assert not hasattr(velk_native, error_type.__name__)
        text = str(excinfo.value)
        if with_rendering:
            assert text.startswith(message + ": ")
        else:
            assert text.startswith(message)
        assert not hasattr(owner, "native_profiler")
        assert sys.getprofile() is previous_hook


class TestPluginDataCall:
    def test_called_once_with_the_config_dict_itself(self, velk_native, companion, install_module):
        received = []

        def load_plugin_data(*args, **kwargs):
            received.append((args, kwargs))
            return []

        install_module("velk.plugins", load_plugin_data=load_plugin_data)
        config = {"plugins": []}
        register(velk_native, companion(config))
        assert len(received) == 1
        args, kwargs = received[0]
        assert len(args) == 1 and args[0] is config
        assert kwargs == {}

    def test_list_subclass_is_accepted(self, velk_native, companion, install_module):
        class Descriptions(list):
            pass

        install_module("velk.plugins", load_plugin_data=lambda config: Descriptions())
        assert register(velk_native, companion({})) is not None


class TestSavedValues:
    """db_path and sqlite_busy_timeout, observed in the call to velk.db.save_trace_in_sqlite."""

    @pytest.mark.parametrize(
        "config, expected",
        [
            pytest.param({}, 60, id="default"),
            pytest.param({"sqlite_busy_timeout": 5}, 5, id="5"),
            pytest.param({"sqlite_busy_timeout": 0}, 0, id="0"),
            pytest.param({"sqlite_busy_timeout": Index(7)}, 7, id="index-object"),
            pytest.param({"sqlite_busy_timeout": 2 ** 64 - 1}, 2 ** 64 - 1, id="largest"),
            pytest.param({"sqlite_busy_timeout": True}, 1, id="bool-is-an-int"),
        ],
    )
    def test_sqlite_busy_timeout(self, velk_native, companion, saved_calls, config, expected):
        call = saved_once(velk_native, companion(config), saved_calls)
        timeout = call["kwargs"]["timeout"]
        assert type(timeout) is int
        assert timeout == expected

    @pytest.mark.parametrize(
        "db_path, expected",
        [
            pytest.param("traces.sqlite3", "traces.sqlite3", id="str"),
            pytest.param(pathlib.PurePosixPath("traces") / "db.sqlite3", "traces/db.sqlite3", id="path"),
            pytest.param(Text("sub.sqlite3"), "sub.sqlite3", id="str-subclass"),
            pytest.param(Named("named.sqlite3"), "named.sqlite3", id="object-with-str"),
            pytest.param(17, "17", id="int"),
            pytest.param("bäse/db.sqlite3", "bäse/db.sqlite3", id="non-ascii"),
            # A path under a directory whose name is not UTF-8 (os.fsdecode
            # gives lone surrogates) reaches the storage unchanged.
            pytest.param("/srv/\udcff/db.sqlite3", "/srv/\udcff/db.sqlite3", id="undecodable-bytes"),
        ],
    )
    def test_db_path_is_stored_as_its_str(self, velk_native, companion, saved_calls, db_path, expected):
        call = saved_once(velk_native, companion({}, db_path=db_path), saved_calls)
        stored = call["args"][0]
        assert type(stored) is str
        assert stored == expected

    def test_db_path_from_a_pathlib_path(self, velk_native, companion, saved_calls, tmp_path):
        path = tmp_path / "velk.sqlite3"
        call = saved_once(velk_native, companion({}, db_path=path), saved_calls)
        assert call["args"][0] == str(path)

    def test_call_carries_the_values_read_at_registration(self, velk_native, companion, saved_calls):
        config = {"sqlite_busy_timeout": 9}
        owner = companion(config, db_path="first.sqlite3", trace_id="trc_registered", source="first source")
        native = register(velk_native, owner)
        # Later changes to the companion object or its config have no effect.
        owner.db_path = "second.sqlite3"
        owner.trace_id = "trc_changed"
        owner.source = "second source"
        config["sqlite_busy_timeout"] = 1
        native.save_request_in_db()

        (call,) = saved_calls
        assert call["args"] == ("first.sqlite3", "trc_registered")
        assert call["keyword_order"] == ["timeout", "msgpack", "summary"]
        assert call["kwargs"]["timeout"] == 9
        document = decode(call["kwargs"]["msgpack"])
        assert document["trace_id"] == "trc_registered"
        assert document["meta"]["source"] == "first source"
        assert call["kwargs"]["summary"][0] == "first source"


class TestDocumentValues:
    def test_trace_id_source_and_timestamp(self, velk_native, companion):
        before = time.time()
        native = register(velk_native, companion({}, trace_id=Text("trc_subclass"), source="säved"))
        after = time.time()
        document = decode(native.build_trace())
        assert document["trace_id"] == "trc_subclass"
        assert document["meta"]["source"] == "säved"
        assert before <= document["timestamp"] <= after

    def test_texts_with_undecodable_bytes_are_escaped(self, velk_native, companion):
        native = register(velk_native, companion({}, trace_id="trc_\udcff", source="run /srv/\udcff/app.py"))
        document = decode(native.build_trace())
        assert document["trace_id"] == "trc_\\udcff"
        assert document["meta"]["source"] == "run /srv/\\udcff/app.py"

    def test_main_thread_id_of_the_real_main_thread(self, velk_native, companion):
        native = register(velk_native, companion({}))
        assert decode(native.build_trace())["main_thread_id"] == threading.main_thread().native_id

    @pytest.mark.parametrize(
        "main_thread, expected",
        [
            pytest.param(FakeMainThread, None, id="no-native_id"),
            pytest.param(lambda: main_thread_with_native_id(None), None, id="native_id-None"),
            pytest.param(lambda: RaisingNativeId(AttributeError("gone")), None, id="native_id-AttributeError"),
            pytest.param(lambda: main_thread_with_native_id(Index(4660)), 4660, id="index-object"),
            pytest.param(lambda: main_thread_with_native_id(2 ** 64 - 1), 2 ** 64 - 1, id="largest"),
            pytest.param(lambda: main_thread_with_native_id(0), 0, id="zero"),
        ],
    )
    def test_main_thread_id(self, velk_native, companion, monkeypatch, main_thread, expected):
        monkeypatch.setattr(threading, "main_thread", main_thread)
        native = register(velk_native, companion({}))
        monkeypatch.undo()
        assert decode(native.build_trace())["main_thread_id"] == expected


def code_in_file(filename, name):
    """A function `name` whose code lives in `filename`, returning 1."""
    namespace = {"__name__": "shop"}
    exec(compile("def {}():\n    return 1\n".format(name), filename, "exec"), namespace)
    return namespace[name]


PLACES = {
    "orders": "app/shop/orders/views.py",
    "billing": "app/shop/billing.py",
    "vendored": "env/lib/site-packages/shoplib/core.py",
    "installed": "env/lib/site-packages/otherlib/core.py",
}


def recorded_places(velk_native, owner):
    functions = {place: code_in_file(path, "in_" + place) for place, path in PLACES.items()}
    velk_native.register_profiler(owner)
    for function in functions.values():
        function()
    velk_native.register_noop_profiler()
    names = {record["co_name"] for record in all_records(decode(owner.native_profiler.build_trace()))}
    return {place for place in PLACES if "in_" + place in names}


class RaisingGetitemDict(dict):
    def __getitem__(self, key):
        raise RuntimeError("subscription refused")


class TestFilterLists:
    @pytest.mark.parametrize(
        "config, expected",
        [
            pytest.param({}, {"orders", "billing"}, id="no-filters"),
            pytest.param({"filters": None}, {"orders", "billing"}, id="filters-None"),
            pytest.param({"filters": {}}, {"orders", "billing"}, id="filters-empty"),
            pytest.param({"filters": ["shop/orders"]}, {"orders", "billing"}, id="filters-list"),
            pytest.param({"filters": "shop"}, {"orders", "billing"}, id="filters-str"),
            pytest.param(
                {"filters": RaisingGetitemDict(ignore_frames=["shop"])}, {"orders", "billing"},
                id="filters-subscription-raises",
            ),
            pytest.param(filters(include_frames=[], ignore_frames=[]), {"orders", "billing"}, id="empty-lists"),
            pytest.param(filters(ignore_frames=["shop/orders"]), {"billing"}, id="ignore"),
            pytest.param(filters(ignore_frames=("shop/orders",)), {"billing"}, id="ignore-tuple"),
            pytest.param(filters(ignore_frames=[Text("shop/billing")]), {"orders"}, id="ignore-str-subclass-item"),
            pytest.param(filters(ignore_frames=["SHOP"]), {"orders", "billing"}, id="ignore-case-sensitive"),
            pytest.param(
                filters(include_frames=["site-packages/shoplib"]), {"orders", "billing", "vendored"},
                id="include",
            ),
            pytest.param(
                filters(include_frames=["shop/orders"], ignore_frames=["shop/"]), {"orders"},
                id="include-wins-over-ignore",
            ),
            pytest.param(filters(ignore_frames=[""]), set(), id="ignore-empty-text"),
            pytest.param(filters(include_frames=[""]), set(PLACES), id="include-empty-text"),
            pytest.param(
                filters(ignore_frames=["nothing", "shop/billing"]), {"orders"}, id="ignore-later-entry",
            ),
        ],
    )
    def test_lists_read_at_construction(self, velk_native, companion, config, expected):
        assert recorded_places(velk_native, companion(config)) == expected

    def test_later_changes_to_the_lists_have_no_effect(self, velk_native, companion):
        ignore = ["shop/orders"]
        owner = companion({"filters": {"ignore_frames": ignore}})
        functions = {place: code_in_file(path, "in_" + place) for place, path in PLACES.items()}
        velk_native.register_profiler(owner)
        ignore[:] = ["shop/billing"]
        for function in functions.values():
            function()
        velk_native.register_noop_profiler()
        names = {record["co_name"] for record in all_records(decode(owner.native_profiler.build_trace()))}
        assert "in_billing" in names
        assert "in_orders" not in names


def lightweight_marker():
    return "marked"


class TestBoolOptions:
    @pytest.mark.parametrize(
        "value, lightweight",
        [
            pytest.param(MISSING, False, id="missing"),
            pytest.param(True, True, id="True"),
            pytest.param(False, False, id="False"),
            pytest.param(1, False, id="int-1"),
            pytest.param("yes", False, id="str"),
            pytest.param(numpy_like_bool(True), True, id="numpy-bool_-true"),
            pytest.param(numpy_like_bool(False), False, id="numpy-bool_-false"),
            pytest.param(numpy_like_bool(True, "numpy.bool"), True, id="numpy2-bool-true"),
        ],
    )
    def test_lightweight_repr_picks_the_serializer(self, velk_native, companion, install_module, value, lightweight):
        install_module(
            "velk.serialize",
            dump_msgpack=lambda value: msgpack.packb("full"),
            dump_msgpack_lightweight_repr=lambda value: msgpack.packb("light"),
        )
        config = {} if value is MISSING else {"lightweight_repr": value}
        owner = companion(config)
        velk_native.register_profiler(owner)
        lightweight_marker()
        velk_native.register_noop_profiler()
        records = [
            record
            for record in all_records(decode(owner.native_profiler.build_trace()))
            if record["co_name"] == "lightweight_marker"
        ]
        assert [record["event"] for record in records] == ["call", "return"]
        expected = "light" if lightweight else "full"
        for record in records:
            assert record["arg"] == expected
            assert record["locals"] == expected

    @pytest.mark.parametrize(
        "value",
        [True, False, numpy_like_bool(True), numpy_like_bool(False), numpy_like_bool(False, "numpy.bool")],
        ids=["True", "False", "numpy-bool_-true", "numpy-bool_-false", "numpy2-bool-false"],
    )
    def test_one_trace_per_test_accepts_bools(self, velk_native, companion, value):
        owner = companion({}, one_trace_per_test=value)
        assert velk_native.register_profiler(owner) is None
        assert sys.getprofile() is owner.native_profiler

    def test_dict_subclass_config_is_read_through_the_dict_itself(
        self, velk_native, companion, saved_calls
    ):
        config = RaisingGetitemDict(sqlite_busy_timeout=7, threading=True)
        owner = companion(config)
        assert velk_native.register_profiler(owner) is None
        # The registration's own subscription of "threading" raised and was dropped.
        assert threading_profile() is None
        velk_native.register_noop_profiler()
        owner.native_profiler.save_request_in_db()
        assert saved_calls[0]["kwargs"]["timeout"] == 7
