"""Thread registration: the threading option, register_threading_profiler and per-thread hooks."""
import sys
import threading

import pytest

from native_support import all_records, decode, threading_profile

JOIN_TIMEOUT = 10


class Worker:
    """A thread that runs `function` and keeps its result, its exception and its native id."""

    def __init__(self, function, start=True):
        self.function = function
        self.result = None
        self.error = None
        self.native_id = None
        self.thread = threading.Thread(target=self._body, name="velk-test-worker")
        if start:
            self.start()

    def _body(self):
        self.native_id = threading.get_native_id()
        try:
            self.result = self.function()
        except BaseException as error:  # handed to the test's thread
            self.error = error

    def start(self):
        self.thread.start()
        return self

    def join(self):
        self.thread.join(JOIN_TIMEOUT)
        assert not self.thread.is_alive()
        if self.error is not None:
            raise self.error
        return self.result


def worker_marker():
    return "worker"


def main_marker():
    return "main"


def first_marker():
    return 1


def second_marker():
    return 2


def events_of(records, co_name):
    return [record["event"] for record in records if record["co_name"] == co_name]


@pytest.fixture
def registered(velk_native, companion):
    """Registers a companion with `config` and returns its VelkProfiler."""

    def register(config):
        owner = companion(config)
        velk_native.register_profiler(owner)
        return owner.native_profiler

    return register


class TestThreadsStartedAfterRegistration:
    def test_get_the_same_profiler_as_hook(self, velk_native, registered):
        native = registered({"threading": True})
        assert threading_profile() == native.register_threading_profiler

        def body():
            worker_marker()
            return sys.getprofile()

        worker = Worker(body)
        assert worker.join() is native

    def test_records_go_to_the_thread_list(self, velk_native, registered):
        native = registered({"threading": True})
        worker = Worker(worker_marker)
        worker.join()
        main_marker()
        velk_native.register_noop_profiler()
        document = decode(native.build_trace())

        assert worker.native_id in document["frames"]
        thread_records = document["frames"][worker.native_id]
        assert events_of(thread_records, "worker_marker") == ["call", "return"]
        assert all(record["thread_native_id"] == worker.native_id for record in thread_records)
        assert all(record["thread"] == "velk-test-worker" for record in thread_records)
        assert events_of(document["frames_of_interest"], "worker_marker") == []
        assert events_of(document["frames_of_interest"], "main_marker") == ["call", "return"]

    @pytest.mark.parametrize(
        "config",
        [{}, {"threading": 1}, {"threading": False}],
        ids=["missing", "int-1", "False"],
    )
    def test_are_not_hooked_without_the_option(self, velk_native, registered, config):
        native = registered(config)

        def body():
            worker_marker()
            return sys.getprofile()

        worker = Worker(body)
        assert worker.join() is None
        velk_native.register_noop_profiler()
        assert events_of(all_records(decode(native.build_trace())), "worker_marker") == []

    def test_a_later_registration_does_not_reach_running_threads(self, velk_native, registered):
        first = registered({"threading": True})
        go_on = threading.Event()

        def body():
            go_on.wait(JOIN_TIMEOUT)
            return sys.getprofile()

        running = Worker(body)
        second = registered({"threading": True})
        go_on.set()
        assert running.join() is first
        assert Worker(sys.getprofile).join() is second


class TestThreadsStartedBeforeRegistration:
    def test_are_not_hooked(self, velk_native, registered):
        registered_now = threading.Event()
        go_on = threading.Event()

        def body():
            registered_now.set()
            go_on.wait(JOIN_TIMEOUT)
            worker_marker()
            return sys.getprofile()

        worker = Worker(body)
        assert registered_now.wait(JOIN_TIMEOUT)
        native = registered({"threading": True})
        go_on.set()
        assert worker.join() is None
        velk_native.register_noop_profiler()
        assert events_of(all_records(decode(native.build_trace())), "worker_marker") == []


class TestNoopProfilerPerThread:
    def test_noop_in_the_main_thread_leaves_a_hooked_thread_recording(self, velk_native, registered):
        native = registered({"threading": True})
        hooked = threading.Event()
        go_on = threading.Event()

        def body():
            hooked.set()
            go_on.wait(JOIN_TIMEOUT)
            worker_marker()
            return sys.getprofile()

        worker = Worker(body)
        assert hooked.wait(JOIN_TIMEOUT)
        velk_native.register_noop_profiler()
        main_marker()
        go_on.set()
        assert worker.join() is native
        # The function that threading installs is left as it was.
        assert threading_profile() == native.register_threading_profiler

        document = decode(native.build_trace())
        assert events_of(document["frames"][worker.native_id], "worker_marker") == ["call", "return"]
        assert events_of(all_records(document), "main_marker") == []

    def test_noop_in_a_thread_leaves_the_main_thread_recording(self, velk_native, registered):
        native = registered({"threading": True})

        def body():
            velk_native.register_noop_profiler()
            worker_marker()
            return sys.getprofile()

        worker = Worker(body)
        assert worker.join() is None
        assert sys.getprofile() is native
        main_marker()
        velk_native.register_noop_profiler()

        records = all_records(decode(native.build_trace()))
        assert events_of(records, "worker_marker") == []
        assert events_of(records, "main_marker") == ["call", "return"]


class TestRegisterThreadingProfiler:
    @pytest.fixture
    def native(self, velk_native, registered):
        """A VelkProfiler without thread hooks; the main thread's hook is the no-op one."""
        native = registered({})
        velk_native.register_noop_profiler()
        assert sys.getprofile() is None
        return native

    @pytest.mark.parametrize(
        "call",
        [
            lambda method: method(None, None, None),
            lambda method: method(_frame=None, _event=None, _arg=None),
            lambda method: method(None, _arg=None, _event=None),
            lambda method: method(sys._getframe(), "call", 42),
        ],
        ids=["positional", "keywords", "mixed", "any-values"],
    )
    def test_installs_the_hook_in_the_calling_thread(self, velk_native, native, call):
        assert call(native.register_threading_profiler) is None
        assert sys.getprofile() is native
        main_marker()
        velk_native.register_noop_profiler()
        assert events_of(all_records(decode(native.build_trace())), "main_marker") == ["call", "return"]

    def test_replaces_a_python_profile_function(self, native):
        sys.setprofile(lambda frame, event, arg: None)
        native.register_threading_profiler(None, None, None)
        assert sys.getprofile() is native

    def test_affects_only_the_calling_thread(self, velk_native, native):
        def body():
            native.register_threading_profiler(None, None, None)
            worker_marker()
            return sys.getprofile()

        worker = Worker(body)
        assert worker.join() is native
        assert sys.getprofile() is None
        main_marker()
        records = all_records(decode(native.build_trace()))
        assert events_of(records, "worker_marker") == ["call", "return"]
        assert events_of(records, "main_marker") == []

    def test_as_profile_function_the_triggering_event_is_not_recorded(self, velk_native, native):
        def body():
            triggers = []

            def profile(frame, event, arg):
                # Which event runs the method depends on the interpreter; the
                # method replaces this function, so it runs once.
                triggers.append((frame.f_code.co_name, event))
                return native.register_threading_profiler(frame, event, arg)

            sys.setprofile(profile)
            first_marker()
            second_marker()
            return triggers, sys.getprofile()

        triggers, hook = Worker(body).join()
        assert hook is native
        assert len(triggers) == 1
        records = all_records(decode(native.build_trace()))
        # Recording starts with the event after the one that ran the method.
        assert events_of(records, "first_marker") == [
            event for event in ["call", "return"] if ("first_marker", event) != triggers[0]
        ]
        assert events_of(records, "second_marker") == ["call", "return"]
