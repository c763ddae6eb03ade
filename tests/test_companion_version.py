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


def _site_with(tmp_path, dist_infos):
    """A directory laid out as pip leaves site-packages: the package and
    the given ``{directory name: METADATA text}`` beside it."""
    (tmp_path / "velk").mkdir()
    for name, metadata in dist_infos.items():
        (tmp_path / name).mkdir()
        if metadata is not None:
            (tmp_path / name / "METADATA").write_bytes(metadata)
    return str(tmp_path / "velk")


@pytest.mark.parametrize(
    "dist_infos, expected",
    [
        ({"velk-1.2.3.dist-info": b"Metadata-Version: 2.2\nName: velk\nVersion: 1.2.3\n\nVersion: 9\n"}, "1.2.3"),
        ({"Velk-2.0.dist-info": b"Name: Velk\nVersion: 2.0\n"}, "2.0"),
        ({}, None),
        ({"velk-1.0.dist-info": b"Name: velk\nVersion: 1.0\n", "velk-2.0.dist-info": b"Name: velk\nVersion: 2.0\n"},
         None),
        ({"velk-1.0.dist-info": None}, None),
        ({"velk-1.0.dist-info": b"Name: other\nVersion: 1.0\n"}, None),
        ({"velk-1.0.dist-info": b"Name: velk\n"}, None),
        ({"velk-1.0.dist-info": b"Name: velk\nVersion: \xff\n"}, None),
        ({"velk_extras-1.0.dist-info": b"Name: velk-extras\nVersion: 1.0\n"}, None),
    ],
    ids=["installed", "capitalised", "none", "two", "no-metadata", "other-name", "no-version", "not-utf8",
         "longer-name"],
)
def test_the_version_is_read_from_the_metadata_beside_the_package(tmp_path, dist_infos, expected):
    # Read directly at import (importlib.metadata costs a fifth of velk's
    # start); anything but one clear answer leaves it to importlib.metadata.
    assert version.version_beside(_site_with(tmp_path, dist_infos)) == expected
