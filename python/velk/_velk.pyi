"""Type stubs of the native core ``velk._velk``."""

from typing import NoReturn, final

__all__ = ["register_noop_profiler", "register_profiler"]

def register_profiler(profiler: object) -> None:
    """Install the profile hook in the calling thread for ``profiler``.

    ``profiler`` must be callable and have the attributes ``config``,
    ``db_path``, ``one_trace_per_test``, ``trace_id`` and ``source``; its
    ``native_profiler`` attribute is set to the new ``VelkProfiler``.
    """

def register_noop_profiler() -> None:
    """Replace the calling thread's profile hook by one that does nothing."""

# Not an attribute of the module at run time: reach the class through an
# instance, ``type(profiler.native_profiler)``.
@final
class VelkProfiler:
    """The native recorder made by ``register_profiler``; not constructible."""

    def __new__(cls, *args: object, **kwargs: object) -> NoReturn: ...
    def build_trace(self) -> bytes:
        """Take every record made since the last build as a trace document."""
    def save_request_in_db(self) -> None:
        """Build the trace document and store it with ``velk.db.save_trace_in_sqlite``."""
    def register_threading_profiler(self, _frame: object, _event: object, _arg: object) -> None:
        """Install the hook in the calling thread (passed to ``threading.setprofile``)."""
