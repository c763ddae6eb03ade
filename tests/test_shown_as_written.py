"""What `velk show` and the page print of a real program is what its
author wrote: a module's code without the names the interpreter put into
its globals, a class statement as a class, sys.exit(0) as the program's end,
a test's timeline from the test's own first call."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import textwrap

import pytest

import velk.db
from velk.page import CLASS_BODY, EXITED, RAISED, page_data

PROGRAM = '''\
"""A shop."""
import sys


class Shop:
    """Sells things."""

    tax = 2

    def price(self, n):
        return n * self.tax


class Special(Shop):
    def price(self, n):
        return super().price(n) + 1


def main():
    return Special().price(3)


main()
{ending}
'''

# What the interpreter puts into a module's globals and a class's namespace.
MODULE_DUNDERS = ("__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__cached__",
                  "__builtins__")
CLASS_DUNDERS = ("__module__", "__qualname__", "__classcell__", "__firstlineno__", "__static_attributes__")


def velk_command(*args, cwd, env=None):
    return subprocess.run([sys.executable, "-m", "velk", *args], cwd=cwd, capture_output=True, text=True,
                          timeout=120, env=env)


# The backend that tells which exception a function raised on this
# interpreter (the profile hook does not on 3.12 and later).
TELLING_BACKEND = "monitoring" if sys.version_info >= (3, 12) else "profile"


def run_program(tmp_path, ending, name="shop.py"):
    (tmp_path / name).write_text(PROGRAM.format(ending=ending), encoding="utf-8")
    ran = velk_command("run", "--backend", TELLING_BACKEND, name, cwd=tmp_path)
    db_path = str(tmp_path / velk.db.DEFAULT_DB_PATH)
    [summary] = velk.db.list_traces(db_path)
    return ran, db_path, summary.trace_id


def show(tmp_path, db_path, trace_id):
    shown = velk_command("show", "--db", db_path, "--width", "0", trace_id, cwd=tmp_path)
    assert shown.returncode == 0, shown.stderr
    return shown.stdout.splitlines()


def call_text(line):
    """A line of `show` without its duration column and indentation."""
    return re.sub(r"^ *>?[0-9.]+ (?:ns|us|ms|s)  ", "", line).strip()


def page_calls(db_path, trace_id):
    """(name, flags, values) of every call of the main thread of the page."""
    data = page_data(velk.db.load_trace(db_path, trace_id))
    [thread] = data["threads"]
    return [(data["names"][node[2]], node[5], value) for node, value in zip(thread["nodes"], thread["values"])]


def by_name(calls, name):
    [found] = [call for call in calls if call[0] == name]
    return found


@pytest.mark.parametrize(
    "ending, status, ends_normally",
    [
        ("", 0, False),  # the script just ends: nothing raised
        ("sys.exit(0)", 0, True),
        ("sys.exit()", 0, True),
        ("sys.exit(None)", 0, True),
        ("raise SystemExit(0)", 0, True),
        ("sys.exit(3)", 3, False),
        ("sys.exit('out of stock')", 1, False),
    ],
)
def test_a_script_is_shown_as_written(tmp_path, ending, status, ends_normally):
    ran, db_path, trace_id = run_program(tmp_path, ending)
    assert ran.returncode == status, ran.stderr

    # The record keeps everything the interpreter gave.
    documents = velk.db.load_trace(db_path, trace_id)
    module_records = [record for document in documents for record in document["frames_of_interest"]
                      if record.get("co_name") == "<module>"]
    assert {"__loader__", "__file__", "__name__"} <= set(module_records[0]["locals"])

    lines = show(tmp_path, db_path, trace_id)
    text = "\n".join(lines)
    for name in MODULE_DUNDERS + CLASS_DUNDERS:
        assert name not in text
    module_line = next(line for line in lines if "__main__.<module> (shop.py" in line)
    assert module_line.rstrip().endswith(")"), module_line  # no arguments: the globals were the interpreter's
    for class_name, line_number in (("Shop", 5), ("Special", 14)):
        # A class statement, neither a call nor a value (None, or the cell
        # that super() needs); named with its module where the interpreter
        # tells the class body's qualified name (3.11 and later).
        [line] = [line for line in lines if re.search(r"\b{} \(shop.py:{}\)".format(class_name, line_number), line)]
        assert re.fullmatch(r"class (__main__\.)?{} \(shop.py:{}\)".format(class_name, line_number),
                            call_text(line)), line
    assert any(call_text(line) == "__main__.Special.price (shop.py:15) self=Special() n=3" for line in lines)
    assert any(re.fullmatch(r"__main__\.\w+\.price \(shop.py:10\) self=Special\(\) n=3 -> 6", call_text(line))
               for line in lines)
    if ends_normally:
        assert lines[-1].strip().endswith("== exits with status 0")
        assert "raised SystemExit" not in text
    elif status:
        assert "!! raised SystemExit: {}".format(ending[9:-1].strip("'")) in lines[-1]
    else:
        assert lines[-1].strip() == "-> None"

    calls = page_calls(db_path, trace_id)
    _, module_flags, (arguments, value, module_locals, *_rest) = by_name(calls, "__main__.<module>")
    assert arguments == {} and value is None
    assert {"Shop", "Special", "main", "sys"} <= set(module_locals)
    assert not set(module_locals) & set(MODULE_DUNDERS)
    assert bool(module_flags & EXITED) == ends_normally
    assert bool(module_flags & RAISED) == bool(status)
    classes = {name.rsplit(".", 1)[-1]: (flags, values) for name, flags, values in calls if flags & CLASS_BODY}
    assert set(classes) == {"Shop", "Special"}
    for flags, (_, value, namespace, *_rest) in classes.values():
        assert not flags & (RAISED | EXITED)
        assert value is None
        assert "price" in namespace and not set(namespace) & set(CLASS_DUNDERS)
    assert classes["Shop"][1][2]["tax"] == 2
    _, main_flags, _ = by_name(calls, "__main__.main")
    assert not main_flags & (CLASS_BODY | EXITED | RAISED)


def test_a_function_that_looks_like_a_class_body_is_a_function(tmp_path):
    """Only the namespace the class statement makes is a class's: a
    function whose locals merely have a dunder name stays a call."""
    (tmp_path / "odd.py").write_text(textwrap.dedent('''\
        def odd(__module__):
            __qualname__ = 5
            return __module__

        odd("x")
    '''), encoding="utf-8")
    assert velk_command("run", "odd.py", cwd=tmp_path).returncode == 0
    db_path = str(tmp_path / velk.db.DEFAULT_DB_PATH)
    [summary] = velk.db.list_traces(db_path)
    [line] = [line for line in show(tmp_path, db_path, summary.trace_id) if "__main__.odd (" in line]
    assert "class" not in line and line.endswith("-> 'x'")


TEST_FILE = '''\
import time

import pytest


def helper(x):
    return x * 2


def test_slow_start():
    assert helper(2) == 4
'''

# pytest's own work before the test runs, as a plugin would do it: code
# compiled from a text, which velk does not record.
SLOW_START = '''\
import time

import pytest

exec(compile(
    "@pytest.hookimpl(hookwrapper=True)\\n"
    "def pytest_runtest_call(item):\\n"
    "    time.sleep(0.3)\\n"
    "    yield\\n",
    "<plugin>", "exec"))
'''


def test_a_tests_timeline_starts_at_its_first_call(tmp_path):
    (tmp_path / "test_started.py").write_text(TEST_FILE, encoding="utf-8")
    (tmp_path / "conftest.py").write_text(SLOW_START, encoding="utf-8")
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    env.pop("PYTEST_ADDOPTS", None)
    ran = subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "--velk", "-q",
                          "test_started.py"], cwd=tmp_path, capture_output=True, text=True, timeout=120, env=env)
    assert ran.returncode == 0, ran.stdout + ran.stderr
    db_path = str(tmp_path / velk.db.DEFAULT_DB_PATH)
    [summary] = velk.db.list_traces(db_path)

    data = page_data(velk.db.load_trace(db_path, summary.trace_id))
    [thread] = data["threads"]
    starts = {data["names"][node[2]]: node[0] for node in thread["nodes"]}
    assert starts["test_started.test_slow_start"] == 0.0
    assert starts["start_test"] == 0.0  # pytest's start, placed at the timeline's start
    assert data["duration"] < 300_000

    lines = show(tmp_path, db_path, summary.trace_id)
    assert "start_test" not in "\n".join(lines)
    assert call_text(lines[2]).startswith("test_started.test_slow_start (test_started.py:10)")
    [duration] = re.findall(r", ([0-9.]+ (?:ns|us|ms|s)), source ", lines[0])
    assert not duration.endswith(" s") and not (duration.endswith(" ms") and float(duration[:-3]) >= 300), lines[0]
