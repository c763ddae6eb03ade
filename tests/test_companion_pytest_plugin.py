"""The pytest plugin, run in an inner pytest session with the native core
replaced by a recording double."""

from __future__ import annotations

import pytest

from companion_support import install_fake_native

pytest_plugins = ("pytester",)

TESTS = """
def test_one():
    assert 1 + 1 == 2

def test_two():
    assert "velk"
"""


@pytest.fixture
def inner(pytester, monkeypatch):
    # Load the plugin explicitly, whether or not its entry point is installed.
    monkeypatch.setenv("PYTEST_DISABLE_PLUGIN_AUTOLOAD", "1")
    pytester.makepyfile(test_inner=TESTS)
    native = install_fake_native(monkeypatch)

    def run(*args):
        return pytester.runpytest_inprocess("-p", "velk.pytest_plugin", *args)

    return native, run


def test_without_the_option_nothing_happens(inner):
    native, run = inner
    result = run()
    result.assert_outcomes(passed=2)
    assert native.calls == []


def test_with_the_option_one_trace_per_test_is_recorded(inner, pytester):
    native, run = inner
    db_path = str(pytester.path / "out" / "t.sqlite3")
    result = run("--velk", "--velk-db", db_path)
    result.assert_outcomes(passed=2)
    assert native.calls == ["register_profiler", "stop"]
    [profiler] = native.profilers
    assert profiler.one_trace_per_test is True
    assert profiler.source == "pytest"
    assert profiler.db_path == db_path
    assert profiler.config["threading"] is False


def test_threading_option(inner):
    native, run = inner
    run("--velk", "--velk-threading").assert_outcomes(passed=2)
    assert native.profilers[0].config["threading"] is True


def test_default_database_is_below_the_invocation_directory(inner, pytester):
    native, run = inner
    run("--velk").assert_outcomes(passed=2)
    assert native.profilers[0].db_path == str(pytester.path / ".velk" / "db.sqlite3")


def test_options_are_listed_in_help(inner):
    _, run = inner
    result = run("--help")
    result.stdout.fnmatch_lines(["*--velk *", "*--velk-db=PATH*", "*--velk-threading*"])


def test_include_option_reaches_the_filters(inner):
    native, run = inner
    run("--velk", "--velk-include", "site-packages/lib_a/", "--velk-include", "lib_b/").assert_outcomes(passed=2)
    assert native.profilers[0].config["filters"]["include_frames"] == ["site-packages/lib_a/", "lib_b/"]
