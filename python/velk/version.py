"""The version of the installed velk package, written into every trace."""

from __future__ import annotations

__all__ = ["__version__", "UNKNOWN_VERSION", "read_version"]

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


__version__ = read_version()
