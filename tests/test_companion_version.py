"""The package version written into every trace."""

from __future__ import annotations

import importlib.metadata

import pytest

import velk
from velk import version


def test_version_is_a_non_empty_str():
    assert isinstance(version.__version__, str) and version.__version__
    assert velk.__version__ == version.__version__


def test_version_matches_installed_metadata_or_is_unknown():
    try:
        installed = importlib.metadata.version("velk")
    except importlib.metadata.PackageNotFoundError:
        installed = version.UNKNOWN_VERSION
    assert version.__version__ == installed


@pytest.mark.parametrize(
    "behaviour, expected",
    [
        (lambda name: "1.2.3", "1.2.3"),
        (lambda name: "", version.UNKNOWN_VERSION),
        (lambda name: None, version.UNKNOWN_VERSION),
    ],
    ids=["found", "empty", "none"],
)
def test_read_version_results(monkeypatch, behaviour, expected):
    monkeypatch.setattr(importlib.metadata, "version", behaviour)
    assert version.read_version() == expected


@pytest.mark.parametrize(
    "error",
    [importlib.metadata.PackageNotFoundError("velk"), ValueError("broken metadata")],
    ids=["not-installed", "broken-metadata"],
)
def test_read_version_falls_back_when_metadata_fails(monkeypatch, error):
    def failing(name):
        raise error

    monkeypatch.setattr(importlib.metadata, "version", failing)
    assert version.read_version() == "0.0.0+unknown"


def test_read_version_asks_for_the_named_distribution(monkeypatch):
    asked = []
    monkeypatch.setattr(importlib.metadata, "version", lambda name: asked.append(name) or "9")
    assert version.read_version() == "9"
    assert asked == ["velk"]
