"""Frame naming: the path relative to the current directory and the qualified name.

Names are checked on the running interpreter: from 3.11 the qualified name
comes from the code object, before that from the search through the frame,
its caller and its globals. Both must give the same names for ordinary code.
"""
import builtins
import json
import logging
import os
import subprocess
import sys
import types

import pytest

from native_support import decode, install_companion_doubles, pack, report_place, trace

HAS_CO_QUALNAME = sys.version_info >= (3, 11)


@pytest.fixture
def doubles(install_module):
    install_companion_doubles(install_module)



def records(profiler, *co_names):
    document = decode(profiler.native_profiler.build_trace())
    return [record for record in document["frames_of_interest"] if record["co_name"] in co_names]


CHECKOUT = "def checkout():\n    return 1\n"


def run_checkout(velk_native, companion, filename):
    namespace = {"__name__": "shop", "__builtins__": builtins}
    exec(compile(CHECKOUT, filename, "exec"), namespace)
    profiler = companion({})
    trace(velk_native, profiler, namespace["checkout"])
    return [record["path"] for record in records(profiler, "checkout")]


@pytest.mark.parametrize(
    "relative_file, expected_file",
    [
        ("shop/orders/views.py", "orders/views.py"),
        ("shop/views.py", "views.py"),
        ("shop//orders/views.py", "orders/views.py"),
        ("./shop/orders/views.py", "orders/views.py"),
        ("shopping/cart.py", None),
        ("Shop/views.py", None),
        ("other/shop/views.py", None),
    ],
)
def test_path_is_relative_to_the_current_directory_by_components(
    velk_native, companion, doubles, tmp_path, monkeypatch, relative_file, expected_file
):
    (tmp_path / "shop").mkdir()
    monkeypatch.chdir(tmp_path / "shop")
    base = os.path.dirname(os.getcwd())
    filename = base + "/" + relative_file
    expected = filename if expected_file is None else expected_file
    assert run_checkout(velk_native, companion, filename) == [expected + ":1", expected + ":2"]


def test_current_directory_written_with_extra_separators_still_matches(
    velk_native, companion, doubles, tmp_path, monkeypatch
):
    (tmp_path / "shop").mkdir()
    monkeypatch.chdir(tmp_path / "shop")
    parts = os.getcwd().split("/")
    # "//a/./b/shop/orders/x.py" names the same place as "/a/b/shop/orders/x.py".
    filename = "/" + "/./".join(parts) + "//orders/x.py"
    paths = run_checkout(velk_native, companion, filename)
    assert paths == ["orders/x.py:1", "orders/x.py:2"]


@pytest.mark.parametrize("filename", ["views.py", "shop/views.py", "<console>", "/elsewhere/views.py"])
def test_names_outside_the_current_directory_are_used_whole(
    velk_native, companion, doubles, tmp_path, monkeypatch, filename
):
    monkeypatch.chdir(tmp_path)
    assert run_checkout(velk_native, companion, filename) == [filename + ":1", filename + ":2"]


@pytest.mark.parametrize(
    "inner, expected",
    [
        (b"orders/views.py", "orders/views.py"),
        (b"caf\xe9-\xff/views.py", "caf\\udce9-\\udcff/views.py"),
    ],
    ids=["utf8-file", "undecodable-file"],
)
def test_current_directory_that_is_not_utf8(velk_native, companion, doubles, tmp_path, monkeypatch, inner, expected):
    # The directory's name holds bytes that are not UTF-8: the interpreter
    # gives file names below it lone surrogates (os.fsdecode), and the path
    # is made relative on the file system's own bytes.
    directory = os.path.join(os.fsencode(str(tmp_path)), b"shop-\xff")
    os.makedirs(os.path.join(directory, os.path.dirname(inner)))
    monkeypatch.chdir(directory)
    filename = os.fsdecode(os.path.join(directory, inner))
    assert run_checkout(velk_native, companion, filename) == [expected + ":1", expected + ":2"]


def test_path_follows_a_change_of_directory(velk_native, companion, doubles, tmp_path, monkeypatch):
    (tmp_path / "shop" / "orders").mkdir(parents=True)
    monkeypatch.chdir(tmp_path / "shop")
    base = os.getcwd()
    program = {"__name__": "shop", "__builtins__": builtins}
    exec(compile(CHECKOUT, base + "/orders/views.py", "exec"), program)
    profiler = companion({})

    def run():
        program["checkout"]()
        os.chdir(base + "/orders")
        program["checkout"]()

    trace(velk_native, profiler, run)
    assert [record["path"] for record in records(profiler, "checkout")] == [
        "orders/views.py:1",
        "orders/views.py:2",
        "views.py:1",
        "views.py:2",
    ]


NAMING = """\
class OrderView:
    def get(self):
        return "get"

class Cart:
    @property
    def total(self):
        return 3

class Factory:
    @classmethod
    def build(cls):
        return cls

class Outer:
    class Inner:
        size = 1

def checkout():
    return 1

def enclosing():
    def inner():
        return 2
    return inner()

def calls_lambda():
    return (lambda: 4)()

def main():
    OrderView().get()
    Cart().total
    Factory.build()
    checkout()
    enclosing()
    calls_lambda()
"""

LAMBDA_QUALNAME = "shop.orders.calls_lambda.<locals>.<lambda>" if HAS_CO_QUALNAME else None

NAMES = [
    # code name, qualified name, whether the code is a class body
    ("<module>", "shop.orders.<module>", False),
    ("OrderView", "shop.orders.OrderView", True),
    ("Outer", "shop.orders.Outer", True),
    ("Inner", "shop.orders.Outer.Inner", True),
    ("get", "shop.orders.OrderView.get", False),
    ("total", "shop.orders.Cart.total", False),
    ("build", "shop.orders.Factory.build", False),
    ("checkout", "shop.orders.checkout", False),
    ("enclosing", "shop.orders.enclosing", False),
    ("inner", "shop.orders.enclosing.<locals>.inner", False),
    ("<lambda>", LAMBDA_QUALNAME, False),
    ("main", "shop.orders.main", False),
]


@pytest.fixture(scope="module")
def naming_records():
    """Every record of running the NAMING module, grouped by code name."""
    import velk._velk as native
    from native_support import Companion

    patch = pytest.MonkeyPatch()
    for name, attributes in [
        ("velk.plugins", {"load_plugin_data": lambda config: []}),
        ("velk.version", {"__version__": "4.5.6"}),
        ("velk.git", {"COMMIT_SHA": None}),
        ("velk.serialize", {"dump_msgpack": pack, "dump_msgpack_lightweight_repr": pack}),
    ]:
        module = types.ModuleType(name)
        module.__dict__.update(attributes)
        patch.setitem(sys.modules, name, module)
    try:
        code = compile(NAMING, "/tmp/app/shop/orders.py", "exec")
        namespace = {"__name__": "shop.orders", "__builtins__": builtins}
        profiler = Companion({})

        def run():
            exec(code, namespace)
            namespace["main"]()

        trace(native, profiler, run)
        document = decode(profiler.native_profiler.build_trace())
    finally:
        patch.undo()
    grouped = {}
    for record in document["frames_of_interest"]:
        grouped.setdefault(record["co_name"], []).append(record)
    return grouped


@pytest.mark.parametrize("co_name, qualname, class_body", NAMES, ids=[name for name, _, _ in NAMES])
def test_qualified_names(naming_records, co_name, qualname, class_body):
    on_call = qualname
    if class_body and not HAS_CO_QUALNAME:
        # The search runs before the body has set __qualname__ and before the
        # class is bound anywhere, so on "call" it finds nothing.
        on_call = None
    found = naming_records[co_name]
    assert [record["event"] for record in found] == ["call", "return"]
    assert [record["qualname"] for record in found] == [on_call, qualname]
    assert all(record["path"].startswith("/tmp/app/shop/orders.py:") for record in found)


def test_method_inherited_from_a_base_class_is_named_after_the_base(velk_native, companion, doubles):
    namespace = {"__name__": "shop.views", "__builtins__": builtins}
    exec(
        compile(
            "class Base:\n"
            "    def get(self):\n"
            "        return 'base'\n"
            "class OrderView(Base):\n"
            "    pass\n",
            "/tmp/app/shop/views.py",
            "exec",
        ),
        namespace,
    )
    view = namespace["OrderView"]()
    profiler = companion({})
    assert trace(velk_native, profiler, view.get) == "base"
    assert [record["qualname"] for record in records(profiler, "get")] == ["shop.views.Base.get"] * 2


def test_functions_of_globals_without_a_name(velk_native, companion, doubles, velk_log):
    namespace = {"__name__": "scratch", "__builtins__": builtins}
    exec(compile("def nameless():\n    return 3\n", "/tmp/x/scratch.py", "exec"), namespace)
    del namespace["__name__"]
    profiler = companion({})
    assert trace(velk_native, profiler, namespace["nameless"]) == 3

    found = records(profiler, "nameless")
    if HAS_CO_QUALNAME:
        # Generated code often has globals of its own (a compiled template):
        # without a module part the frame has no qualified name, and is
        # recorded all the same.
        assert [record["qualname"] for record in found] == [None, None]
        assert velk_log() == []
    else:
        # The search finds the function in the globals; its __module__ was
        # taken when it was defined.
        assert [record["qualname"] for record in found] == ["scratch.nameless"] * 2
        assert velk_log() == []


def rename_module(namespace):
    namespace["__name__"] = "shop.renamed"
    return namespace["checkout"]


def add_a_global(namespace):
    namespace["unrelated"] = 1
    return namespace["checkout"]


def run_with_other_globals(namespace):
    other = {"__name__": "other.module", "__builtins__": builtins}
    return types.FunctionType(namespace["checkout"].__code__, other)


def run_with_globals_made_anew(namespace):
    # A dict like the first, made where the first one may have been.
    code = namespace["checkout"].__code__
    namespace.clear()
    return types.FunctionType(code, {"__name__": "shop.again", "__builtins__": builtins})


@pytest.mark.parametrize(
    "change, second_name",
    [
        (rename_module, "shop.renamed.checkout"),
        (add_a_global, "shop.checkout"),
        (run_with_other_globals, "other.module.checkout"),
        (run_with_globals_made_anew, "shop.again.checkout"),
    ],
)
def test_the_module_name_is_read_again_when_the_globals_change(velk_native, companion, doubles, change, second_name):
    namespace = {"__name__": "shop", "__builtins__": builtins}
    exec(compile(CHECKOUT, "/tmp/x/shop.py", "exec"), namespace)
    held = [namespace]
    del namespace

    def calls(function):
        for _ in range(3):
            function()

    def scenario():
        namespace = held.pop()
        calls(namespace["checkout"])
        changed = change(namespace)
        del namespace
        calls(changed)

    profiler = companion({})
    trace(velk_native, profiler, scenario)

    names = [record["qualname"] for record in records(profiler, "checkout")]
    if HAS_CO_QUALNAME:
        assert names == ["shop.checkout"] * 6 + [second_name] * 6
    else:
        # Found by the search, whose names come from the function's
        # __module__, taken when it was defined.
        assert len(names) == 12 and set(names[:6]) == {"shop.checkout"}


@pytest.mark.parametrize(
    "file_name, co_name",
    [("caf\udce9.py", "checkout"), ("cafe.py", "check\udcffout"), ("caf\udce9.py", "check\udcffout")],
    ids=["file", "code-name", "both"],
)
def test_names_that_are_not_valid_utf8_are_escaped(
    velk_native, companion, doubles, velk_log, tmp_path, monkeypatch, file_name, co_name
):
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "shop", "__builtins__": builtins}
    exec(compile(CHECKOUT, os.getcwd() + "/" + file_name, "exec"), namespace)
    code = namespace["checkout"].__code__.replace(co_name=co_name)
    function = types.FunctionType(code, namespace, "checkout")
    profiler = companion({})
    assert trace(velk_native, profiler, function) == 1

    escaped_name = co_name.encode("utf-8", "backslashreplace").decode()
    escaped_file = file_name.encode("utf-8", "backslashreplace").decode()
    found = records(profiler, escaped_name)
    assert [record["event"] for record in found] == ["call", "return"]
    assert [record["path"] for record in found] == [escaped_file + ":1", escaped_file + ":2"]
    assert velk_log() == []


DELETED_DIRECTORY_SCRIPT = """\
import builtins, json, logging, os, sys, types

import msgpack

for name, attributes in [
    ("velk.plugins", {"load_plugin_data": lambda config: []}),
    ("velk.version", {"__version__": "4.5.6"}),
    ("velk.git", {"COMMIT_SHA": None}),
    ("velk.serialize", {"dump_msgpack": lambda v: msgpack.packb(v, default=repr),
                        "dump_msgpack_lightweight_repr": lambda v: msgpack.packb(v, default=repr)}),
]:
    module = types.ModuleType(name)
    module.__dict__.update(attributes)
    sys.modules[name] = module

import velk._velk as native

warnings = []
class Keep(logging.Handler):
    def emit(self, record):
        warnings.append(record.getMessage())
logging.getLogger("velk").addHandler(Keep())

gone = sys.argv[1]
os.mkdir(gone)
os.chdir(gone)
os.rmdir(gone)

class Companion:
    config = {}
    db_path = "unused.sqlite3"
    one_trace_per_test = False
    trace_id = "trc_01J0000000000000000000TEST"
    source = "tests"
    def __call__(self):
        return None

namespace = {"__name__": "shop", "__builtins__": builtins}
exec(compile("def checkout():\\n    return 1\\n", gone + "/checkout.py", "exec"), namespace)
profiler = Companion()
native.register_profiler(profiler)
result = namespace["checkout"]()
native.register_noop_profiler()
document = msgpack.unpackb(profiler.native_profiler.build_trace(), raw=False, strict_map_key=False)
print(json.dumps({
    "result": result,
    "paths": [r["path"] for r in document["frames_of_interest"] if r["co_name"] == "checkout"],
    "warnings": warnings,
}))
"""


def test_deleted_current_directory_leaves_the_file_name_whole(tmp_path):
    script = tmp_path / "deleted_directory.py"
    script.write_text(DELETED_DIRECTORY_SCRIPT)
    gone = str(tmp_path / "gone")
    completed = subprocess.run(
        [sys.executable, str(script), gone], capture_output=True, text=True, cwd=str(tmp_path), timeout=60
    )
    assert completed.returncode == 0, completed.stderr
    outcome = json.loads(completed.stdout)
    assert outcome == {
        "result": 1,
        "paths": [gone + "/checkout.py:1", gone + "/checkout.py:2"],
        "warnings": [],
    }
