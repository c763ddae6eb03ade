"""The version of the installed velk package, written into every trace."""

from __future__ import annotations

import os
from typing import Optional

__all__ = ["__version__", "UNKNOWN_VERSION", "read_version", "version_beside"]

UNKNOWN_VERSION = "0.0.0+unknown"


def read_version(distribution: str = "velk") -> str:
    """The installed version of ``distribution``, or ``UNKNOWN_VERSION``.

    The sources can be used without installing them (a checkout on
    ``sys.path``); there is no metadata then.
    """
    try:
        from importlib.metadata import PackageNotFoundError, version
    except ImportError:  # pragma: no cover - importlib.metadata exists since 3.8
        return UNKNOWN_VERSION
    try:
        found = version(distribution)
    except PackageNotFoundError:
        return UNKNOWN_VERSION
    except Exception:
        # Broken metadata of another distribution on the path must not make
        # velk unimportable.
        return UNKNOWN_VERSION
    return found if isinstance(found, str) and found else UNKNOWN_VERSION


def version_beside(package_dir: str, distribution: str = "velk") -> Optional[str]:
    """The version in the metadata that pip installed beside ``package_dir``
    (``<site>/velk-1.2.dist-info/METADATA`` beside ``<site>/velk``), or None
    when there is not exactly one such directory naming the distribution
    and its version.

    Read directly, it costs a directory listing; importlib.metadata, which
    finds the same file by other ways too, takes a fifth of velk's start.
    """
    site = os.path.dirname(os.path.abspath(package_dir))
    prefix = distribution.replace("-", "_").lower() + "-"
    try:
        found = [name for name in os.listdir(site) if name.lower().startswith(prefix) and name.endswith(".dist-info")]
    except OSError:
        return None
    if len(found) != 1:
        return None
    name = version = None
    try:
        with open(os.path.join(site, found[0], "METADATA"), encoding="utf-8") as metadata:
            for line in metadata:
                if not line.strip():
                    break  # the headers end at the first empty line
                key, _, value = line.partition(":")
                if key == "Name":
                    name = value.strip()
                elif key == "Version":
                    version = value.strip()
    except (OSError, UnicodeDecodeError):
        return None
    if name is None or name.replace("-", "_").lower() != distribution.replace("-", "_").lower():
        return None
    return version or None


__version__ = version_beside(os.path.dirname(__file__)) or read_version()
