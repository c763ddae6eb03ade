"""The companion profiler object and velk.trace, with the native core
replaced by a recording double."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import threading
import time

import msgpack
import pytest

import velk
from companion_support import install_fake_native
from storage_support import child_env
from velk import db, secrets, serialize
from velk.profiler import CROCKFORD_ALPHABET, Profiler, new_trace_id, new_ulid

TRACE_ID = re.compile(r"^trc_[0-9A-HJKMNP-TV-Z]{26}$")


def decode_ulid_time(ulid: str) -> int:
    value = 0
    for character in ulid[:10]:
        value = value * 32 + CROCKFORD_ALPHABET.index(character)
    return value


def test_trace_id_format():
    trace_id = new_trace_id()
    assert TRACE_ID.match(trace_id), trace_id
    assert len(trace_id) == 30


def test_ulid_time_part_is_the_current_millisecond():
    before = int(time.time() * 1000)
    ulid = new_ulid()
    after = int(time.time() * 1000)
    assert before - 1 <= decode_ulid_time(ulid) <= after + 1


@pytest.mark.parametrize(
    "milliseconds, prefix",
    [(0, "0000000000"), (1, "0000000001"), (32, "0000000010"), (2**48 - 1, "7ZZZZZZZZZ")],
    ids=["zero", "one", "thirty-two", "largest"],
)
def test_ulid_time_encoding(milliseconds, prefix):
    assert new_ulid(milliseconds).startswith(prefix)


@pytest.mark.parametrize("milliseconds", [-1, 2**48])
def test_ulid_time_out_of_range(milliseconds):
    with pytest.raises(ValueError):
        new_ulid(milliseconds)


def test_ulid_random_part_differs():
    ulids = {new_ulid(1234) for _ in range(200)}
    assert len(ulids) == 200
    # The random part uses the whole alphabet's range over many ids.
    assert len({ulid[10] for ulid in ulids}) > 10


def test_default_attributes(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    profiler = Profiler()
    assert callable(profiler)
    assert profiler() is None
    assert profiler.db_path == os.path.join(str(tmp_path), ".velk", "db.sqlite3")
    assert profiler.one_trace_per_test is False
    assert TRACE_ID.match(profiler.trace_id)
    assert profiler.source == "python"
    assert profiler.native_profiler is None
    # The values of sensitive environment variables are secrets of the trace.
    environment = tuple(sorted(secrets.environment_secrets(secrets.DEFAULT_PATTERNS), key=len, reverse=True))
    assert profiler.config == {
        "filters": {"include_frames": [], "ignore_frames": []},
        "sqlite_busy_timeout": 60,
        "threading": False,
        "lightweight_repr": False,
        "part_size": 8 * 1024 * 1024,
        "memory_ceiling": 256 * 1024 * 1024,
        "value_options": serialize.DEFAULT_OPTIONS._replace(secret_values=environment),
        "max_records": 1_000_000,
        "max_trace_bytes": 256 * 1024 * 1024,
        "keep_last": False,
        "share_values": True,
        "keep_outside_tests": False,
        "keep_tests": "all",
    }


def test_given_attributes(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    profiler = Profiler(
        "rel/t.sqlite3",
        source="nightly",
        one_trace_per_test=True,
        keep_tests="failed",
        threading=True,
        lightweight_repr=True,
        include_frames=("site-packages/shop/",),
        ignore_frames=["shop/migrations"],
        sqlite_busy_timeout=5,
        part_size=1000,
        max_value_length=500,
        max_items=7,
        redact=["Pin"],
        secrets=["given-secret"],
        call_repr=True,
        max_records=0,
        max_trace_bytes=1 << 20,
        keep="last",
        share_values=False,
        keep_outside_tests=True,
        plugins=["pytest"],
        trace_id="trc_given",
    )
    assert profiler.db_path == os.path.join(str(tmp_path), "rel", "t.sqlite3")
    assert (profiler.source, profiler.one_trace_per_test, profiler.trace_id) == ("nightly", True, "trc_given")
    assert profiler.config == {
        "filters": {"include_frames": ["site-packages/shop/"], "ignore_frames": ["shop/migrations"]},
        "sqlite_busy_timeout": 5,
        "threading": True,
        "lightweight_repr": True,
        "part_size": 1000,
        "memory_ceiling": 4000,
        "value_options": serialize.Options(
            500, 7, serialize.SENSITIVE_NAME_PARTS + ("pin",), serialize.SENSITIVE_KEYS, True,
            serialize.MAX_VALUE_BYTES, serialize.MAX_OBJECT_DEPTH, profiler.config["value_options"].secret_values
        ),
        "max_records": 0,
        "max_trace_bytes": 1 << 20,
        "keep_last": True,
        "share_values": False,
        "keep_outside_tests": True,
        "keep_tests": "failed",
        "plugins": ["pytest"],
    }
    assert "given-secret" in profiler.config["value_options"].secret_values


@pytest.mark.parametrize(
    "kwargs, error",
    [
        ({"include_frames": "src"}, TypeError),
        ({"ignore_frames": ["ok", 3]}, TypeError),
        ({"sqlite_busy_timeout": -1}, ValueError),
        ({"sqlite_busy_timeout": None}, TypeError),
        ({"sqlite_busy_timeout": True}, TypeError),
        ({"part_size": -1}, ValueError),
        ({"part_size": 1.5}, TypeError),
        ({"memory_ceiling": "1G"}, TypeError),
        ({"source": 5}, TypeError),
        ({"keep_tests": "passed"}, ValueError),
        ({"trace_id": 5}, TypeError),
        ({"plugins": "pytest"}, TypeError),
        ({"plugins": ["nope"]}, ValueError),
    ],
    ids=["include-str", "ignore-non-str", "timeout-negative", "timeout-none", "timeout-bool",
         "part-size-negative", "part-size-float", "ceiling-str",
         "source-int", "keep-tests-unknown", "trace-id-int", "plugins-str", "plugins-unknown"],
)
def test_bad_arguments_fail_at_construction(kwargs, error):
    with pytest.raises(error):
        Profiler(**kwargs)


def test_a_profiler_for_another_trace_keeps_the_settings_and_adds_secrets(tmp_path, monkeypatch):
    monkeypatch.setenv("MY_SERVICE_TOKEN", "env-token-1234")
    template = Profiler(str(tmp_path / "t.sqlite3"), source="template", max_items=7, redact=["pin"],
                        secrets=["given-secret"], backend="profile")
    monkeypatch.setenv("MY_SERVICE_TOKEN", "changed-later-99")
    other = template.for_trace("GET /orders/7", ["request-secret"])

    assert (other.source, other.db_path, other.requested_backend) == ("GET /orders/7", template.db_path, "profile")
    assert TRACE_ID.match(other.trace_id) and other.trace_id != template.trace_id
    assert other.native_profiler is None
    options = other.config["value_options"]
    assert options.max_items == 7 and "pin" in options.redact_parts
    # The environment as it was when the template was made.
    assert {"given-secret", "env-token-1234", "request-secret"} <= set(options.secret_values)
    assert "changed-later-99" not in options.secret_values
    # The template is left as it was.
    assert "request-secret" not in template.config["value_options"].secret_values
    with pytest.raises(TypeError):
        template.for_trace("GET /", "one-string")


def test_each_profiler_gets_its_own_trace_id():
    assert Profiler().trace_id != Profiler().trace_id


def test_start_stop_save_and_build_use_the_native_core(tmp_path, monkeypatch):
    native = install_fake_native(monkeypatch)
    profiler = Profiler(str(tmp_path / "t.sqlite3"), source="unit")
    profiler.start()
    assert native.profilers == [profiler]
    assert profiler.native_profiler is not None
    profiler.stop()
    profiler.save()
    document = msgpack.unpackb(profiler.build(), strict_map_key=False)
    assert document["trace_id"] == profiler.trace_id
    assert native.calls == ["register_profiler", "stop", "save_request_in_db", "build_trace", "build_trace"]
    assert [s.trace_id for s in db.list_traces(profiler.db_path)] == [profiler.trace_id]


@pytest.mark.parametrize("method", ["save", "build"])
def test_save_or_build_before_start_is_a_clear_error(method):
    with pytest.raises(RuntimeError, match="never started"):
        getattr(Profiler(), method)()


def _earlier_thread_profile(frame, event, arg):
    return None


@pytest.mark.parametrize("threading_on", [True, False])
def test_stop_gives_threading_its_earlier_function_back_only_when_threading_was_on(monkeypatch, threading_on):
    install_fake_native(monkeypatch)
    threading.setprofile(_earlier_thread_profile)
    try:
        profiler = Profiler(threading=threading_on)
        profiler.start()
        given = []
        monkeypatch.setattr(threading, "setprofile", lambda function: given.append(function))
        profiler.stop()
    finally:
        monkeypatch.undo()
        threading.setprofile(None)
    assert given == ([_earlier_thread_profile] if threading_on else [])


def test_stop_of_a_profiler_never_started_raises(monkeypatch):
    install_fake_native(monkeypatch)
    with pytest.raises(RuntimeError, match="never started"):
        Profiler().stop()


def test_start_without_the_native_module_raises_import_error(monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "velk._velk", None)
    with pytest.raises(ImportError):
        Profiler().start()


# ------------------------------------------------------------ velk.trace


def test_trace_registers_before_the_block_and_saves_after(tmp_path, monkeypatch):
    native = install_fake_native(monkeypatch)
    path = str(tmp_path / "t.sqlite3")
    with velk.trace(path, source="block", threading=True, lightweight_repr=True,
                    include_frames=["a"], ignore_frames=["b"], sqlite_busy_timeout=9) as profiler:
        assert native.calls == ["register_profiler"]
        assert isinstance(profiler, Profiler)
    assert native.calls == ["register_profiler", "stop", "save_request_in_db", "build_trace"]
    assert profiler.config["threading"] is True
    assert profiler.config["lightweight_repr"] is True
    assert profiler.config["sqlite_busy_timeout"] == 9
    assert profiler.config["filters"] == {"include_frames": ["a"], "ignore_frames": ["b"]}
    [summary] = db.list_traces(path)
    assert (summary.trace_id, summary.source) == (profiler.trace_id, "block")


def test_trace_saves_when_the_block_raises(tmp_path, monkeypatch):
    native = install_fake_native(monkeypatch)
    path = str(tmp_path / "t.sqlite3")
    with pytest.raises(ZeroDivisionError):
        with velk.trace(path):
            1 / 0
    assert native.calls[1:] == ["stop", "save_request_in_db", "build_trace"]
    assert len(db.list_traces(path)) == 1


def test_trace_default_source_names_the_program(tmp_path, monkeypatch):
    install_fake_native(monkeypatch)
    monkeypatch.setattr("sys.argv", ["/some/where/app.py", "--flag"])
    with velk.trace(str(tmp_path / "t.sqlite3")) as profiler:
        pass
    assert profiler.source == "trace app.py"


def test_package_imports_without_the_native_module():
    import subprocess
    import sys

    package_parent = os.path.dirname(os.path.dirname(os.path.abspath(velk.__file__)))
    code = (
        "import sys; sys.modules['velk._velk'] = None\n"
        "import velk, velk.__main__, velk.db, velk.git, velk.plugins, velk.serialize, velk.version\n"
        "assert set(velk.__all__) == {'trace', 'Profiler', '__version__'}\n"
        "print('ok')\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([package_parent] + sys.path))
    result = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


MONITORING = sys.version_info >= (3, 12)


@pytest.mark.parametrize(
    "variable, explicit, expected",
    [
        (None, None, "monitoring" if MONITORING else "profile"),
        ("auto", None, "monitoring" if MONITORING else "profile"),
        ("profile", None, "profile"),
        (" Profile ", None, "profile"),
        ("monitoring", None, "monitoring" if MONITORING else "profile"),
        ("no such backend", None, "monitoring" if MONITORING else "profile"),
        ("profile", "monitoring", "monitoring" if MONITORING else None),
        ("monitoring", "profile", "profile"),
    ],
)
def test_environment_says_what_auto_means_and_an_explicit_backend_wins(tmp_path, variable, explicit, expected):
    if expected is None:
        pytest.skip("an explicit monitoring backend needs Python 3.12")
    program = tmp_path / "program.py"
    program.write_text(
        "import velk\n"
        "def work():\n"
        "    return 1\n"
        "options = {} if BACKEND is None else {'backend': BACKEND}\n"
        "for _ in range(2):\n"
        "    with velk.trace('traces.sqlite3', **options) as profiler:\n"
        "        work()\n"
        "    print(profiler.backend)\n".replace("BACKEND", repr(explicit))
    )
    env = child_env()
    env.pop("VELK_BACKEND", None)
    if variable is not None:
        env["VELK_BACKEND"] = variable
    completed = subprocess.run([sys.executable, str(program)], cwd=str(tmp_path), env=env, capture_output=True,
                               text=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.split() == [expected, expected]
    warnings = [line for line in completed.stderr.splitlines() if "VELK_BACKEND" in line]
    if variable == "no such backend":
        # Said once, however often a trace starts.
        assert len(warnings) == 1 and "'no such backend'" in warnings[0]
    else:
        assert warnings == []
    assert len(db.list_traces(str(tmp_path / "traces.sqlite3"))) == 2
