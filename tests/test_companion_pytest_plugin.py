"""The pytest plugin, run in an inner pytest session with the native core
replaced by a recording double."""

from __future__ import annotations

import pytest

from companion_support import install_fake_native
from velk import serialize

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


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda root: (root / "file").write_text("in the way") and str(root / "file" / "t.sqlite3"),
         "cannot create the directory"),
        (lambda root: (root / "foreign.db").write_text("not a database") and str(root / "foreign.db"),
         "is not a velk database"),
    ],
    ids=["directory-blocked", "foreign-file"],
)
def test_database_that_cannot_be_written_is_a_usage_error(inner, pytester, make, message):
    native, run = inner
    db_path = make(pytester.path)
    result = run("--velk", "--velk-db", db_path)
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines(["ERROR: --velk: *{}*".format(message)])
    assert "passed" not in result.stdout.str()  # no test ran
    assert native.calls == []


DAMAGING_TESTS = """
def test_one(request):
    # The database is damaged while the session runs: every save after this fails.
    with open({db!r}, "r+b") as handle:
        handle.write(b"not an sqlite file any more")

def test_two():
    assert True
"""


def test_traces_that_could_not_be_saved_are_listed_in_the_summary(pytester, monkeypatch):
    monkeypatch.setenv("PYTEST_DISABLE_PLUGIN_AUTOLOAD", "1")
    db_path = str(pytester.path / "traces.sqlite3")
    pytester.makepyfile(test_damaging=DAMAGING_TESTS.format(db=db_path))
    result = pytester.runpytest_subprocess("-p", "velk.pytest_plugin", "--velk", "--velk-db", db_path)
    result.assert_outcomes(passed=2)
    assert result.ret == 0
    text = result.stdout.str()
    # In velk's one block, which no longer counts them as saved.
    block = text.split(" velk ", 1)[1].split("\n", 1)[1].lstrip("\n")
    assert block.startswith("0 test traces saved in traces.sqlite3\n"), text
    listed = [line for line in result.stdout.lines if line.startswith("trc_") and "could not be saved" in line]
    assert len(listed) == 2, text
    assert all(line in block for line in listed)
    from velk import db

    target = str(pytester.path / "recovered.sqlite3")
    for line in listed:
        assert db_path in line and "not a velk database" in line
        db.import_unsaved(line.rsplit("its records are in ", 1)[1], target)
    tests = set()
    for summary in db.list_traces(target):
        for document in db.load_trace(target, summary.trace_id):
            tests.update(record.get("test_name") for record in document["frames_of_interest"]
                         if record.get("type") == "start_test")
    assert {name.rsplit("::", 1)[-1] for name in tests if name} == {"test_one", "test_two"}


@pytest.mark.parametrize(
    "options, expected",
    [
        ([], {"keep_tests": "all", "part_size": 8 * 1024 * 1024, "parts": serialize.SENSITIVE_NAME_PARTS,
              "max_value_length": serialize.MAX_VALUE_LENGTH, "max_items": serialize.MAX_ITEMS}),
        (["--velk-keep=failed", "--velk-part-size", "4096", "--velk-max-value-length", "100",
          "--velk-max-items", "7", "--velk-redact", "Pin", "--velk-redact", "iban"],
         {"keep_tests": "failed", "part_size": 4096, "parts": serialize.SENSITIVE_NAME_PARTS + ("pin", "iban"),
          "max_value_length": 100, "max_items": 7}),
        (["--velk-no-redact"], {"parts": ()}),
    ],
    ids=["defaults", "given", "no-redact"],
)
def test_recording_options_reach_the_profiler(inner, options, expected):
    native, run = inner
    run("--velk", *options).assert_outcomes(passed=2)
    [profiler] = native.profilers
    config = profiler.config
    found = {
        "keep_tests": config["keep_tests"],
        "part_size": config["part_size"],
        "parts": config["value_options"].redact_parts,
        "max_value_length": config["value_options"].max_value_length,
        "max_items": config["value_options"].max_items,
    }
    assert {key: found[key] for key in expected} == expected


@pytest.mark.parametrize(
    "options, message",
    [
        (["--velk-redact", "pin", "--velk-no-redact"], "--velk-redact and --velk-no-redact cannot be given together"),
        (["--velk-max-items", "0"], "max_items must be a positive int"),
        (["--velk-part-size", "-1"], "part_size must not be negative"),
        (["--velk-keep", "passed"], "invalid choice: 'passed'"),
    ],
    ids=["redact-both", "items-zero", "part-size-negative", "keep-unknown"],
)
def test_wrong_recording_options_are_usage_errors(inner, options, message):
    native, run = inner
    result = run("--velk", *options)
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    assert message in result.stderr.str()
    assert native.calls == []
