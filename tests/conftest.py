"""Shared fixtures for the native-core tests (their helpers are in
native_support.py).

The native module is driven from Python with a small companion object; the
companion modules it calls (velk.serialize, velk.db, ...) are replaced with
doubles through monkeypatch when a test needs to control them.
"""
from __future__ import annotations

import logging
import sys
import threading
import types

import pytest

from native_support import Companion


@pytest.fixture
def velk_native():
    """The native module; every hook a test installs is removed afterwards."""
    import velk._velk as native

    yield native
    native.register_noop_profiler()
    threading.setprofile(None)
    sys.setprofile(None)


@pytest.fixture
def companion(tmp_path):
    """The Companion class, saving by default into a database of the test's own."""
    default_db = str(tmp_path / "traces.sqlite3")

    def make(config=None, **attributes):
        attributes.setdefault("db_path", default_db)
        return Companion(config, **attributes)

    return make


@pytest.fixture
def native_profiler(velk_native, companion):
    """A VelkProfiler whose hook is already replaced by the no-op one."""
    owner = companion({})
    velk_native.register_profiler(owner)
    velk_native.register_noop_profiler()
    return owner.native_profiler


@pytest.fixture
def install_module(monkeypatch):
    """Puts a module double in sys.modules (and on its parent package) for one test."""

    def install(name: str, **attributes):
        module = types.ModuleType(name)
        for key, value in attributes.items():
            setattr(module, key, value)
        monkeypatch.setitem(sys.modules, name, module)
        parent_name, _, child = name.rpartition(".")
        if parent_name and parent_name in sys.modules:
            monkeypatch.setattr(sys.modules[parent_name], child, module, raising=False)
        return module

    return install


@pytest.fixture
def velk_log(caplog):
    """The warnings logged on the "velk" logger so far (a function)."""
    caplog.set_level(logging.WARNING, logger="velk")
    return lambda: [record for record in caplog.records if record.name == "velk"]


def previous_profile(frame, event, arg):
    return None


@pytest.fixture
def previous_hook(velk_native):
    """A Python-level profile function installed before the test registers anything."""
    sys.setprofile(previous_profile)
    yield previous_profile
    sys.setprofile(None)


@pytest.fixture
def db_path(tmp_path) -> str:
    """A database of the test's own (not made yet)."""
    return str(tmp_path / "traces.sqlite3")


@pytest.fixture
def temp_dir(tmp_path, monkeypatch):
    """The temporary directory, where unsaved records go when the database's directory cannot take them."""
    import tempfile

    directory = tmp_path / "temp"
    directory.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(directory))
    return directory
