"""register_profiler and register_noop_profiler: arguments, effects and what a failure leaves."""
import sys
import threading

import pytest

from native_support import all_records, decode, threading_profile


def marker_before_noop():
    return "before"


def marker_after_noop():
    return "after"


def recorded_marker():
    return 42


def co_names(document):
    return {record["co_name"] for record in all_records(document)}


REGISTER_PROFILER_ARGUMENT_ERRORS = [
    pytest.param(
        lambda f, c: f(c, c),
        "register_profiler() takes 1 positional arguments but 2 were given",
        id="too-many-positional",
    ),
    pytest.param(
        lambda f, c: f(c, c, c),
        "register_profiler() takes 1 positional arguments but 3 were given",
        id="three-positional",
    ),
    pytest.param(
        lambda f, c: f(),
        "register_profiler() missing 1 required positional argument: 'profiler'",
        id="missing",
    ),
    pytest.param(
        lambda f, c: f(c, other=1),
        "register_profiler() got an unexpected keyword argument 'other'",
        id="unexpected-keyword",
    ),
    pytest.param(
        lambda f, c: f(c, profiler=c),
        "register_profiler() got multiple values for argument 'profiler'",
        id="same-argument-twice",
    ),
]

THREADING_METHOD_ARGUMENT_ERRORS = [
    pytest.param(
        lambda f: f(1, 2, 3, 4),
        "VelkProfiler.register_threading_profiler() takes 3 positional arguments but 4 were given",
        id="too-many-positional",
    ),
    pytest.param(
        lambda f: f(None, None),
        "VelkProfiler.register_threading_profiler() missing 1 required positional argument: '_arg'",
        id="missing-one",
    ),
    pytest.param(
        lambda f: f(None),
        "VelkProfiler.register_threading_profiler() missing 2 required positional arguments: '_event' and '_arg'",
        id="missing-two",
    ),
    pytest.param(
        lambda f: f(_event=None),
        "VelkProfiler.register_threading_profiler() missing 2 required positional arguments: '_frame' and '_arg'",
        id="missing-two-around-a-keyword",
    ),
    pytest.param(
        lambda f: f(),
        "VelkProfiler.register_threading_profiler() missing 3 required positional arguments:"
        " '_frame', '_event', and '_arg'",
        id="missing-three",
    ),
    pytest.param(
        lambda f: f(None, None, None, frame=None),
        "VelkProfiler.register_threading_profiler() got an unexpected keyword argument 'frame'",
        id="unexpected-keyword",
    ),
    pytest.param(
        lambda f: f(None, None, None, _event=None),
        "VelkProfiler.register_threading_profiler() got multiple values for argument '_event'",
        id="same-argument-twice",
    ),
]


class TestArgumentErrors:
    @pytest.mark.parametrize("call, message", REGISTER_PROFILER_ARGUMENT_ERRORS)
    def test_register_profiler(self, velk_native, companion, previous_hook, call, message):
        owner = companion({"threading": True})
        with pytest.raises(TypeError) as excinfo:
            call(velk_native.register_profiler, owner)
        assert str(excinfo.value) == message
        assert not hasattr(owner, "native_profiler")
        assert sys.getprofile() is previous_hook
        assert threading_profile() is None

    @pytest.mark.parametrize("call, message", THREADING_METHOD_ARGUMENT_ERRORS)
    def test_register_threading_profiler(self, native_profiler, call, message):
        with pytest.raises(TypeError) as excinfo:
            call(native_profiler.register_threading_profiler)
        assert str(excinfo.value) == message
        # The hook stays the no-op one.
        assert sys.getprofile() is None


class TestSuccessfulRegistration:
    @pytest.mark.parametrize(
        "call",
        [lambda f, c: f(c), lambda f, c: f(profiler=c)],
        ids=["positional", "keyword"],
    )
    def test_sets_native_profiler_and_installs_the_hook(self, velk_native, companion, previous_hook, call):
        owner = companion({})
        assert call(velk_native.register_profiler, owner) is None
        native = owner.native_profiler
        assert type(native).__name__ == "VelkProfiler"
        # The hook replaced the function set with sys.setprofile.
        assert sys.getprofile() is native

    def test_the_hook_records_calls_of_the_registering_thread(self, velk_native, companion):
        owner = companion({})
        velk_native.register_profiler(owner)
        recorded_marker()
        velk_native.register_noop_profiler()
        records = all_records(decode(owner.native_profiler.build_trace()))
        assert [r["event"] for r in records if r["co_name"] == "recorded_marker"] == ["call", "return"]

    def test_second_registration_replaces_hook_and_attribute(self, velk_native, companion):
        owner = companion({})
        velk_native.register_profiler(owner)
        first = owner.native_profiler
        velk_native.register_profiler(owner)
        second = owner.native_profiler
        assert second is not first
        assert sys.getprofile() is second

    def test_companion_object_may_be_any_callable(self, velk_native):
        def companion_function():
            return None

        companion_function.config = {}
        companion_function.db_path = "unused.sqlite3"
        companion_function.one_trace_per_test = False
        companion_function.trace_id = "trc_function"
        companion_function.source = "function"
        velk_native.register_profiler(companion_function)
        assert sys.getprofile() is companion_function.native_profiler


class NotCallableCompanion:
    """Every attribute that registration reads, but no __call__."""

    def __init__(self):
        self.config = {"threading": True}
        self.db_path = "unused.sqlite3"
        self.one_trace_per_test = False
        self.trace_id = "trc_01J0000000000000000000TEST"
        self.source = "tests"


class TestNotCallable:
    @pytest.mark.parametrize(
        "make",
        [lambda: 5, lambda: "profiler", lambda: None, NotCallableCompanion],
        ids=["int", "str", "None", "companion-without-call"],
    )
    def test_refused_and_nothing_left_behind(self, velk_native, previous_hook, make):
        profiler = make()
        with pytest.raises(TypeError) as excinfo:
            velk_native.register_profiler(profiler)
        assert str(excinfo.value) == "profiler object is not callable"
        assert not hasattr(profiler, "native_profiler")
        assert sys.getprofile() is previous_hook
        assert threading_profile() is None


class SlottedCompanion:
    """A companion object that cannot take the native_profiler attribute."""

    __slots__ = ("config", "db_path", "one_trace_per_test", "trace_id", "source")

    def __init__(self, config):
        self.config = config
        self.db_path = "unused.sqlite3"
        self.one_trace_per_test = False
        self.trace_id = "trc_01J0000000000000000000TEST"
        self.source = "tests"

    def __call__(self, *args, **kwargs):
        return None


class RefusingAttributeError(Exception):
    pass


class ReadOnlyCompanion(SlottedCompanion):
    __slots__ = ("native_profiler",)

    def __setattr__(self, name, value):
        if name == "native_profiler":
            raise RefusingAttributeError("native_profiler is read-only here")
        object.__setattr__(self, name, value)


class ConfigReadOnce:
    """`config` gives `first` on its first read (construction), then `later` (raised if an exception)."""

    def __init__(self, first, later):
        self._first = first
        self._later = later
        self.config_reads = 0
        self.db_path = "unused.sqlite3"
        self.one_trace_per_test = False
        self.trace_id = "trc_01J0000000000000000000TEST"
        self.source = "tests"

    @property
    def config(self):
        self.config_reads += 1
        value = self._first if self.config_reads == 1 else self._later
        if isinstance(value, BaseException):
            raise value
        return value

    def __call__(self, *args, **kwargs):
        return None


class TestLaterFailures:
    @pytest.mark.parametrize(
        "make, error",
        [
            (lambda: SlottedCompanion({"threading": True}), AttributeError),
            (lambda: ReadOnlyCompanion({"threading": True}), RefusingAttributeError),
        ],
        ids=["no-slot", "setattr-raises"],
    )
    def test_setting_native_profiler_fails_and_nothing_stays(self, velk_native, previous_hook, make, error):
        owner = make()
        with pytest.raises(error):
            velk_native.register_profiler(owner)
        assert sys.getprofile() is previous_hook
        assert threading_profile() is None

    def test_reading_config_again_fails_after_the_hook_is_installed(self, velk_native, previous_hook):
        owner = ConfigReadOnce({"threading": True}, AttributeError("config went away"))
        with pytest.raises(AttributeError, match="config went away"):
            velk_native.register_profiler(owner)
        native = owner.native_profiler
        assert type(native).__name__ == "VelkProfiler"
        assert sys.getprofile() is native
        assert threading_profile() is None
        assert owner.config_reads == 2

    @pytest.mark.parametrize(
        "later, threads_hooked",
        [
            pytest.param({}, False, id="threading-missing"),
            pytest.param(5, False, id="not-subscriptable"),
            pytest.param([True], False, id="list"),
            pytest.param({"threading": True}, True, id="threading-true"),
        ],
    )
    def test_threading_is_read_from_config_again(self, velk_native, later, threads_hooked):
        owner = ConfigReadOnce({}, later)
        assert velk_native.register_profiler(owner) is None
        native = owner.native_profiler
        assert sys.getprofile() is native
        if threads_hooked:
            assert threading_profile() == native.register_threading_profiler
        else:
            assert threading_profile() is None

    def test_config_mapping_whose_threading_lookup_raises(self, velk_native):
        class RaisingMapping(dict):
            def __getitem__(self, key):
                raise RuntimeError("no item access")

        owner = ConfigReadOnce({}, RaisingMapping(threading=True))
        assert velk_native.register_profiler(owner) is None
        assert sys.getprofile() is owner.native_profiler
        assert threading_profile() is None

    def test_threading_setprofile_failing(self, velk_native, companion, previous_hook, monkeypatch):
        def refuse(function):
            raise RuntimeError("setprofile refused")

        monkeypatch.setattr(threading, "setprofile", refuse)
        owner = companion({"threading": True})
        with pytest.raises(RuntimeError, match="setprofile refused"):
            velk_native.register_profiler(owner)
        assert sys.getprofile() is owner.native_profiler
        assert threading_profile() is None


def numpy_like_bool(value, type_name="numpy.bool_"):
    """An object whose type is named like numpy's bool scalar (its tp_name is `type_name`)."""
    return type(type_name, (), {"__bool__": lambda self: value})()


def raising_numpy_like_bool():
    def refuse(self):
        raise ValueError("no truth value")

    return type("numpy.bool_", (), {"__bool__": refuse})()


class TestThreadingOption:
    @pytest.mark.parametrize(
        "config, threads_hooked",
        [
            pytest.param({}, False, id="missing"),
            pytest.param({"threading": False}, False, id="False"),
            pytest.param({"threading": True}, True, id="True"),
            pytest.param({"threading": 1}, False, id="int-1"),
            pytest.param({"threading": 0}, False, id="int-0"),
            pytest.param({"threading": "yes"}, False, id="str"),
            pytest.param({"threading": None}, False, id="None"),
            pytest.param({"threading": numpy_like_bool(True)}, True, id="numpy-bool_-true"),
            pytest.param({"threading": numpy_like_bool(False)}, False, id="numpy-bool_-false"),
            pytest.param({"threading": numpy_like_bool(True, "numpy.bool")}, True, id="numpy2-bool-true"),
            pytest.param({"threading": numpy_like_bool(True, "numpy.boolean")}, False, id="other-type-name"),
            pytest.param({"threading": raising_numpy_like_bool()}, False, id="numpy-bool-raising"),
        ],
    )
    def test_thread_hook_only_for_true_values(self, velk_native, companion, config, threads_hooked):
        owner = companion(config)
        assert velk_native.register_profiler(owner) is None
        native = owner.native_profiler
        assert sys.getprofile() is native
        hook = threading_profile()
        if threads_hooked:
            assert hook == native.register_threading_profiler
            assert hook.__self__ is native
        else:
            assert hook is None

    def test_second_registration_replaces_the_thread_hook(self, velk_native, companion):
        first, second = companion({"threading": True}), companion({"threading": True})
        velk_native.register_profiler(first)
        velk_native.register_profiler(second)
        assert threading_profile().__self__ is second.native_profiler

    def test_registration_without_threading_keeps_an_earlier_thread_hook(self, velk_native, companion):
        first, second = companion({"threading": True}), companion({})
        velk_native.register_profiler(first)
        velk_native.register_profiler(second)
        assert threading_profile().__self__ is first.native_profiler


class TestNoopProfiler:
    def test_replaces_the_hook_only(self, velk_native, companion):
        owner = companion({"threading": True})
        velk_native.register_profiler(owner)
        native = owner.native_profiler
        assert velk_native.register_noop_profiler() is None
        assert sys.getprofile() is None
        assert owner.native_profiler is native
        assert threading_profile() == native.register_threading_profiler

    def test_replaces_a_python_profile_function(self, velk_native, previous_hook):
        velk_native.register_noop_profiler()
        assert sys.getprofile() is None

    def test_events_after_it_are_not_recorded(self, velk_native, companion):
        owner = companion({})
        velk_native.register_profiler(owner)
        marker_before_noop()
        velk_native.register_noop_profiler()
        marker_after_noop()
        names = co_names(decode(owner.native_profiler.build_trace()))
        assert "marker_before_noop" in names
        assert "marker_after_noop" not in names
