"""Frame filters: which frames get a frame record, by code file name and caller.

The filters look at ``co_filename`` (plus the caller's file name for code
called by the attrs class maker), so every case compiles a small function
under a chosen file name, calls it while the profiler is registered and looks
for its frame records in the trace.
"""
from __future__ import annotations

import msgpack
from pathlib import Path

import pytest

from native_support import record

USER_FILE = "/srv/shop/orders/views.py"
ATTRS_MAKER_FILE = "/env/lib/site-packages/attr/_make.py"

OWN_PACKAGE_FILES = [
    "/src/velk/config.py",
    "/src/velk/db.py",
    "/src/velk/django_schema.py",
    "/src/velk/filters/frames.py",
    "/src/velk/generate_tests/writer.py",
    "/src/velk/git.py",
    "/src/velk/__init__.py",
    "/src/velk/asgi.py",
    "/src/velk/__main__.py",
    "/src/velk/middleware.py",
    "/src/velk/profiler.py",
    "/src/velk/pytest_plugin.py",
    "/src/velk/serialize.py",
    "/src/velk/utils.py",
    "/src/velk/version.py",
]


@pytest.fixture(autouse=True)
def companion_doubles(install_module):
    """No plugins, and a plain serializer, so that only the filters decide."""
    install_module("velk.plugins", load_plugin_data=lambda config: [])
    install_module(
        "velk.serialize",
        dump_msgpack=lambda value: msgpack.packb(value, default=repr),
        dump_msgpack_lightweight_repr=lambda value: msgpack.packb(value, default=repr),
    )


def compile_function(filename, source="def f(x):\n    return x\n", name="f"):
    namespace = {"__name__": "m"}
    exec(compile(source, filename, "exec"), namespace)
    return namespace[name]


def filters_config(include=None, ignore=None):
    filters = {}
    if include is not None:
        filters["include_frames"] = include
    if ignore is not None:
        filters["ignore_frames"] = ignore
    return {"filters": filters}


def events_of(records, co_name="f"):
    return [r["event"] for r in records if r.get("type") == "frame" and r["co_name"] == co_name]


@pytest.mark.parametrize(
    "filename, recorded",
    [
        (USER_FILE, True),
        ("/srv/shop/.venv/lib/site-packages/django/db/models/query.py", False),
        ("/usr/lib/python3.11/json/decoder.py", False),
        ("/opt/build/x64/lib/tools.py", False),
        ("/Users/ann/Programs/Python/Python3/Lib/json/decoder.py", False),
        ("/opt/python/Lib/json/decoder.py", False),
        ("/opt/Python/lib/json/decoder.py", False),
        ("/Python3/Lib/json/decoder.py", True),
        ("/srv/python/helpers.py", True),
        ("/srv/lib/helpers.py", True),
        ("/srv/python/lib/helpers.py", False),
        ("/env/lib/SITE-PACKAGES/django/query.py", True),
        ("<frozen importlib._bootstrap>", False),
        ("<string>", False),
        ("/tmp/<string>/generated.py", False),
        # Any pseudo file: code compiled from a text (a template, generated
        # methods), but what people type.
        ("<frozen>", False),
        ("<strin>", False),
        ("<template>", False),
        ("<unknown>", False),
        ("<template", True),
        ("/srv/<template>/views.py", True),
        ("<doctest shop.orders.total[0]>", True),
        ("<stdin>", True),
        ("<console>", True),
        ("<ipython-input-3-0123abcd>", True),
        ("/src/velk/middleware_extra.py", True),
        ("/src/velk/filters.py", True),
        ("<pytest match expression>", False),
        ("<pytest match expression> ", True),
        ("/srv/<pytest match expression>", True),
        ("<attrs generated init shop.models.Order>", False),
        ("/srv/<attrs generated init shop.models.Order>", True),
        ("", True),
    ],
)
def test_default_filters_by_file_name(velk_native, companion, filename, recorded):
    f = compile_function(filename)
    records = record(velk_native, companion({}), lambda: f(1))
    assert events_of(records) == (["call", "return"] if recorded else [])


def _installed_package_files():
    import velk

    package = Path(velk.__file__).resolve().parent
    return sorted("/src/velk/" + path.name for path in package.glob("*.py"))


@pytest.mark.parametrize("filename", sorted(set(OWN_PACKAGE_FILES) | set(_installed_package_files())))
def test_velk_package_files_are_dropped(velk_native, companion, filename):
    # Every module the package has, also when it runs from a checkout rather
    # than from site-packages: velk's own frames are never in a trace.
    f = compile_function(filename)
    records = record(velk_native, companion({}), lambda: f(1))
    assert events_of(records) == []


@pytest.mark.parametrize(
    "include, ignore, filename, recorded",
    [
        (["site-packages/django/"], None, "/env/lib/site-packages/django/views/generic/base.py", True),
        (["site-packages/django/"], None, "/env/lib/site-packages/flask/app.py", False),
        (None, ["shop/migrations"], "/srv/shop/migrations/0001_initial.py", False),
        (None, ["shop/migrations"], "/srv/shop/orders/views.py", True),
        (["shop/migrations"], ["shop/migrations"], "/srv/shop/migrations/0001_initial.py", True),
        ([""], None, "<frozen importlib._bootstrap>", True),
        ([""], None, "/usr/lib/python3.11/json/decoder.py", True),
        ([""], None, "<string>", True),
        (None, [""], USER_FILE, False),
        (None, [""], "", False),
        (["orders"], [""], USER_FILE, True),
        (["orders"], [""], "/srv/shop/billing/views.py", False),
        (["<pytest match"], None, "<pytest match expression>", True),
        (["SHOP"], ["shop/"], USER_FILE, False),
        # Configured fragments are used as written on this host: no separator change.
        (None, ["shop\\orders"], USER_FILE, True),
        ([], [], USER_FILE, True),
    ],
)
def test_configured_lists(velk_native, companion, include, ignore, filename, recorded):
    f = compile_function(filename)
    records = record(velk_native, companion(filters_config(include, ignore)), lambda: f(1))
    assert events_of(records) == (["call", "return"] if recorded else [])


@pytest.mark.parametrize(
    "config",
    [{}, {"filters": None}, {"filters": {}}, {"filters": {"include_frames": ["orders"]}}],
    ids=["no-filters-key", "filters-none", "empty-filters", "only-include"],
)
def test_missing_lists_drop_nothing_extra(velk_native, companion, config):
    f = compile_function(USER_FILE)
    g = compile_function("/srv/shop/billing/views.py", "def g(x):\n    return x\n", "g")
    records = record(velk_native, companion(config), lambda: (f(1), g(2)))
    assert events_of(records, "f") == ["call", "return"]
    assert events_of(records, "g") == ["call", "return"]


# ---------------------------------------------------------------------------
# The attrs caller check


def call_through(caller_files, callee):
    """Builds a chain of callers, outermost first, that ends by calling ``callee``."""
    target = callee
    for index, filename in enumerate(reversed(caller_files)):
        name = "caller{}".format(index)
        target = compile_function(
            filename, "def {}(fn, x):\n    return fn(x)\n".format(name), name
        ).__get__(target)
    return target


@pytest.mark.parametrize(
    "caller_files, recorded",
    [
        ([USER_FILE], True),
        ([ATTRS_MAKER_FILE], False),
        (["/srv/vendor/myattr/_make.py"], False),
        (["/srv/attr/_make.py.orig"], True),
        (["/srv/attr/_make_helpers.py"], True),
        ([ATTRS_MAKER_FILE, ""], False),
        ([ATTRS_MAKER_FILE, USER_FILE], True),
        ([ATTRS_MAKER_FILE, "", ""], True),
        (["", ATTRS_MAKER_FILE], False),
    ],
    ids=[
        "user-caller",
        "attrs-maker",
        "suffix-match",
        "suffix-not-at-end",
        "other-file",
        "through-nameless-caller",
        "through-named-caller",
        "two-nameless-callers",
        "maker-called-from-nameless",
    ],
)
def test_function_called_from_attrs_maker(velk_native, companion, caller_files, recorded):
    f = compile_function("/srv/shop/models.py")
    outermost = call_through(caller_files, f)
    records = record(velk_native, companion({}), lambda: outermost(1))
    assert events_of(records) == (["call", "return"] if recorded else [])


def test_include_list_wins_over_attrs_caller(velk_native, companion):
    f = compile_function("/srv/shop/models.py")
    outermost = call_through([ATTRS_MAKER_FILE], f)
    records = record(velk_native, companion(filters_config(include=["shop/models"])), lambda: outermost(1))
    assert events_of(records) == ["call", "return"]


@pytest.mark.parametrize(
    "filename",
    ["<attrs generated init shop.models.Order>", "<string>", "/usr/lib/python3.11/json/decoder.py"],
)
def test_attrs_caller_does_not_rescue_a_dropped_file(velk_native, companion, filename):
    f = compile_function(filename)
    records = record(velk_native, companion({}), lambda: (f(1), call_through([USER_FILE], f)(2)))
    assert events_of(records) == []


# ---------------------------------------------------------------------------
# The same file name decided again


@pytest.mark.parametrize(
    "filename, recorded",
    [
        (USER_FILE, True),
        ("/env/lib/site-packages/django/query.py", False),
        ("<string>", False),
        ("<attrs generated init shop.models.Order>", False),
        ("/src/velk/middleware_extra.py", True),
    ],
)
def test_decision_is_stable_for_a_file_name_seen_again(velk_native, companion, filename, recorded):
    f = compile_function(filename)
    g = compile_function(filename, "def g(x):\n    return x\n", "g")

    def run():
        f(1)
        g(2)
        f(3)

    records = record(velk_native, companion({}), run)
    frame_records = [(r["co_name"], r["event"]) for r in records if r.get("type") == "frame"
                     and r["co_name"] in ("f", "g")]
    expected = [("f", "call"), ("f", "return"), ("g", "call"), ("g", "return"),
                ("f", "call"), ("f", "return")]
    assert frame_records == (expected if recorded else [])


def test_caller_check_is_made_for_every_call_of_a_known_file_name(velk_native, companion):
    f = compile_function("/srv/shop/models.py")
    from_attrs = call_through([ATTRS_MAKER_FILE], f)

    def run():
        f(1)
        from_attrs(2)
        f(3)

    records = record(velk_native, companion({}), run)
    kept = [(r["event"], r["locals"]["x"]) for r in records
            if r.get("type") == "frame" and r["co_name"] == "f"]
    assert kept == [("call", 1), ("return", 1), ("call", 3), ("return", 3)]


@pytest.mark.parametrize(
    "first_config, second_config, first_recorded, second_recorded",
    [
        (filters_config(ignore=["shop/"]), {}, False, True),
        ({}, filters_config(ignore=["shop/"]), True, False),
        ({"filters": {"ignore_frames": [""]}}, filters_config(include=["orders"]), False, True),
    ],
    ids=["ignore-then-none", "none-then-ignore", "ignore-all-then-include"],
)
def test_each_profiler_decides_with_its_own_lists(
    velk_native, companion, first_config, second_config, first_recorded, second_recorded
):
    f = compile_function(USER_FILE)
    first = record(velk_native, companion(first_config), lambda: f(1))
    second = record(velk_native, companion(second_config), lambda: f(2))
    assert events_of(first) == (["call", "return"] if first_recorded else [])
    assert events_of(second) == (["call", "return"] if second_recorded else [])
