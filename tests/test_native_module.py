"""The surface of velk._velk: the module object, its functions and the VelkProfiler type."""
import gc
import importlib
import inspect
import sys
import weakref

import pytest

MODULE_NAME = "velk._velk"
METHOD_NAMES = ["save_request_in_db", "build_trace", "register_threading_profiler"]


class TestModuleObject:
    def test_name_and_empty_docstring(self, velk_native):
        assert velk_native.__name__ == MODULE_NAME
        assert velk_native.__doc__ == ""

    def test_all_lists_the_two_functions_in_order(self, velk_native):
        assert velk_native.__all__ == ["register_noop_profiler", "register_profiler"]
        assert type(velk_native.__all__) is list

    def test_public_names_are_the_two_functions(self, velk_native):
        # The encoders, the monitoring start and the frame-variables check
        # of the tests are the package's own, under private names
        # (velk.serialize exports the encoders).
        assert [name for name in dir(velk_native) if not name.startswith("_")] == [
            "register_noop_profiler", "register_profiler"]
        private = sorted(name for name in vars(velk_native) if name.startswith("_") and not name.startswith("__"))
        assert private == [
            "_dump_msgpack", "_dump_msgpack_lightweight_repr", "_frame_variables", "_register_monitoring_profiler"]
        assert velk_native.__all__ == ["register_noop_profiler", "register_profiler"]

    @pytest.mark.parametrize("name", ["VelkProfiler", "VelkInternalError"])
    def test_types_are_not_module_attributes(self, velk_native, name):
        assert not hasattr(velk_native, name)

    def test_second_import_gives_the_same_module(self, velk_native):
        again = importlib.import_module(MODULE_NAME)
        assert again is velk_native

    def test_import_after_removal_from_sys_modules_gives_the_same_module(self, velk_native, monkeypatch):
        monkeypatch.delitem(sys.modules, MODULE_NAME)
        fresh = importlib.import_module(MODULE_NAME)
        assert fresh is velk_native
        assert sys.modules[MODULE_NAME] is velk_native
        assert fresh.__all__ == ["register_noop_profiler", "register_profiler"]

    def test_reload_gives_the_same_module(self, velk_native):
        reloaded = importlib.reload(velk_native)
        assert reloaded is velk_native
        assert reloaded.__all__ == ["register_noop_profiler", "register_profiler"]
        assert reloaded.register_profiler.__self__ is velk_native

    def test_import_in_a_second_interpreter_is_refused(self, velk_native, tmp_path):
        testcapi = pytest.importorskip("_testcapi")
        outcome = tmp_path / "outcome.txt"
        code = (
            "try:\n"
            "    import velk._velk\n"
            "    outcome = 'imported'\n"
            "except ImportError as error:\n"
            "    outcome = 'ImportError: ' + str(error)\n"
            f"open({str(outcome)!r}, 'w').write(outcome)\n"
        )
        assert testcapi.run_in_subinterp(code) == 0
        text = outcome.read_text()
        assert text.startswith("ImportError: ")
        assert "sub-interpreter" in text
        # The refusal leaves the module of the main interpreter as it was.
        assert importlib.import_module(MODULE_NAME) is velk_native


class TestModuleFunctions:
    @pytest.mark.parametrize(
        "name, text_signature, parameters",
        [
            ("register_profiler", "(profiler)", ["profiler"]),
            ("register_noop_profiler", "()", []),
        ],
    )
    def test_function_metadata(self, velk_native, name, text_signature, parameters):
        function = getattr(velk_native, name)
        assert function.__name__ == name
        assert function.__qualname__ == name
        assert function.__module__ == MODULE_NAME
        assert function.__self__ is velk_native
        assert function.__text_signature__ == text_signature
        # The docstring holds the signature only.
        assert function.__doc__ is None
        signature = inspect.signature(function)
        assert list(signature.parameters) == parameters
        assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in signature.parameters.values())

    def test_register_noop_profiler_returns_none(self, velk_native):
        assert velk_native.register_noop_profiler() is None

    @pytest.mark.parametrize(
        "args, kwargs, fragment",
        [
            ((1,), {}, "takes no arguments"),
            ((), {"x": 1}, "takes no keyword arguments"),
        ],
    )
    def test_register_noop_profiler_takes_no_arguments(self, velk_native, args, kwargs, fragment):
        with pytest.raises(TypeError, match=fragment):
            velk_native.register_noop_profiler(*args, **kwargs)


class TestVelkProfilerType:
    def test_names(self, native_profiler):
        profiler_type = type(native_profiler)
        assert profiler_type.__name__ == "VelkProfiler"
        assert profiler_type.__qualname__ == "VelkProfiler"
        assert profiler_type.__module__ == MODULE_NAME
        assert profiler_type.__bases__ == (object,)
        assert profiler_type.__doc__ is None

    @pytest.mark.parametrize(
        "args, kwargs",
        [((), {}), ((1, 2), {}), ((), {"config": {}})],
        ids=["no-arguments", "positional", "keyword"],
    )
    def test_calling_the_class_raises(self, native_profiler, args, kwargs):
        with pytest.raises(TypeError) as excinfo:
            type(native_profiler)(*args, **kwargs)
        assert str(excinfo.value) == "No constructor defined"

    @pytest.mark.skipif(sys.version_info < (3, 10), reason="types made from a spec can be immutable from 3.10 on")
    @pytest.mark.parametrize("attribute", ["stop", "build_trace", "anything"])
    def test_the_type_cannot_be_changed(self, native_profiler, attribute):
        # Another library patching velk's type would change what every
        # profiler does, in every thread: refused.
        profiler_type = type(native_profiler)
        with pytest.raises(TypeError):
            setattr(profiler_type, attribute, lambda self: None)
        assert getattr(profiler_type, "anything", None) is None

    def test_instances_have_no_dict(self, native_profiler):
        assert not hasattr(native_profiler, "__dict__")
        assert type(native_profiler).__dictoffset__ == 0
        with pytest.raises(AttributeError):
            native_profiler.anything = 1

    def test_instances_are_not_weak_referenceable(self, native_profiler):
        assert type(native_profiler).__weakrefoffset__ == 0
        with pytest.raises(TypeError):
            weakref.ref(native_profiler)

    def test_instances_take_part_in_cycle_collection(self, native_profiler):
        # The profiler holds frames and callables that may refer back to it.
        assert gc.is_tracked(native_profiler)
        assert type(native_profiler) in gc.get_referents(native_profiler)

    def test_every_registration_makes_a_new_instance_of_one_type(self, velk_native, companion):
        first, second = companion({}), companion({})
        velk_native.register_profiler(first)
        velk_native.register_profiler(second)
        assert first.native_profiler is not second.native_profiler
        assert type(first.native_profiler) is type(second.native_profiler)

    def test_method_table_order(self, native_profiler):
        defined = [name for name in vars(type(native_profiler)) if not name.startswith("__")]
        assert defined == METHOD_NAMES + ["add_secrets", "stop", "trace_id", "backend", "left_out"]

    @pytest.mark.parametrize(
        "name, text_signature, parameters",
        [
            ("save_request_in_db", "($self)", []),
            ("build_trace", "($self)", []),
            ("register_threading_profiler", "($self, _frame, _event, _arg)", ["_frame", "_event", "_arg"]),
        ],
    )
    def test_method_metadata(self, native_profiler, name, text_signature, parameters):
        profiler_type = type(native_profiler)
        descriptor = vars(profiler_type)[name]
        assert descriptor.__name__ == name
        assert descriptor.__qualname__ == "VelkProfiler." + name
        assert descriptor.__objclass__ is profiler_type
        assert descriptor.__text_signature__ == text_signature
        assert descriptor.__doc__ is None

        bound = getattr(native_profiler, name)
        assert bound.__self__ is native_profiler
        signature = inspect.signature(bound)
        assert list(signature.parameters) == parameters
        assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in signature.parameters.values())

    @pytest.mark.parametrize("name", ["save_request_in_db", "build_trace"])
    @pytest.mark.parametrize(
        "args, kwargs, fragment",
        [((1,), {}, "takes no arguments"), ((), {"x": 1}, "takes no keyword arguments")],
    )
    def test_methods_without_parameters_reject_arguments(self, native_profiler, name, args, kwargs, fragment):
        with pytest.raises(TypeError, match=fragment):
            getattr(native_profiler, name)(*args, **kwargs)
