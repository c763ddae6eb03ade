"""velk: records every call and return of your own Python code.

    import velk

    with velk.trace(source="nightly import") as profiler:
        run_import()
    print("saved", profiler.trace_id)

Traces are stored in SQLite (``.velk/db.sqlite3`` below the current
directory by default) and read with ``python -m velk traces`` and
``python -m velk show TRACE_ID``. ``python -m velk run script.py`` traces a
whole program, and ``pytest --velk`` saves one trace per test.

PYTEST_DONT_REWRITE: velk is imported before pytest when a test suite runs
under ``velk run``; this mark tells pytest that velk's asserts need no
rewriting, so that it does not warn about the package being imported first
(a warning that a suite run with ``-W error`` would fail on).
"""

from __future__ import annotations

import contextlib
import logging
import os
import sys
from typing import Any, Iterator, Optional, Union

from .profiler import Profiler
from .version import __version__

__all__ = ["trace", "Profiler", "__version__"]


def _default_source() -> str:
    program = sys.argv[0] if sys.argv and sys.argv[0] else "python"
    return "trace " + os.path.basename(program)


@contextlib.contextmanager
def trace(
    db_path: Union[str, "os.PathLike[str]", None] = None,
    *,
    source: Optional[str] = None,
    **options: Any,
) -> Iterator[Profiler]:
    """Record the calls made inside the ``with`` block and save them.

    The hook is installed right before the block runs. When the block ends,
    also by an exception (which goes on after the save), recording stops and
    the trace is saved in ``db_path``. Yields the ``Profiler``, whose
    ``trace_id`` names the saved trace. ``options`` are those of
    ``velk.Profiler``: ``threading``, ``lightweight_repr``,
    ``include_frames``, ``ignore_frames``, ``sqlite_busy_timeout``,
    ``part_size``, ``memory_ceiling``, ``max_value_length``, ``max_items``,
    ``redact`` (True: the default names; False: nothing; a list: more name
    parts besides the default ones), ``call_repr``, ``max_records``,
    ``max_trace_bytes``, ``keep``, ``share_values`` and ``backend``.

    A ``velk.trace`` inside another one records its own block; the outer
    trace goes on after it.
    """
    profiler = Profiler(db_path, source=source if source is not None else _default_source(), **options)
    profiler.start()
    try:
        yield profiler
    except BaseException:
        profiler.stop()
        # The block's own exception goes on, whatever the save does.
        try:
            profiler.save()
        except Exception:
            from .storage import shown

            logging.getLogger("velk").warning(
                "velk: the trace %s could not be saved in %s", profiler.trace_id, shown(profiler.db_path), exc_info=True
            )
        raise
    profiler.stop()
    profiler.save()
