"""Type stubs of the native core ``velk._velk``."""

from types import FrameType
from typing import NoReturn, Optional, Sequence, final

__all__ = ["register_noop_profiler", "register_profiler"]

def register_profiler(profiler: object) -> None:
    """Install the profile hook in the calling thread for ``profiler``.

    ``profiler`` must be callable and have the attributes ``config``,
    ``db_path``, ``one_trace_per_test``, ``trace_id`` and ``source``; its
    ``native_profiler`` attribute is set to the new ``VelkProfiler``.
    """

def register_noop_profiler() -> None:
    """Replace the calling thread's profile hook by one that does nothing."""

def _register_monitoring_profiler(profiler: object) -> None:
    """As ``register_profiler``, recording through ``sys.monitoring`` (Python
    3.12 and later) under tool id 4; RuntimeError when another tool holds it."""

def _dump_msgpack(value: object, options: object = None) -> bytes:
    """The full MessagePack form of a value, as velk records it."""

def _dump_msgpack_lightweight_repr(value: object, options: object = None) -> bytes:
    """The lightweight MessagePack form of a value, as velk records it."""

def _frame_variables(frame: FrameType, direct: bool, form: Optional[str] = None) -> object:
    """A function frame's variables as the hook reads them from the frame
    (``None`` where it uses the public API), or through the public API; with
    ``form`` ("full" or "lightweight"), encoded. For velk's tests."""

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
    def add_secrets(self, values: Sequence[str], /) -> None:
        """Replace these values wherever they occur in what is recorded from now on."""
    def stop(self) -> None:
        """Record nothing more; every thread gets its previous profile function back."""
    def __call__(self, frame: object, event: object, arg: object) -> None:
        """Record the event, as a Python-level profile function, and put the hook back."""
    @property
    def trace_id(self) -> str:
        """The id under which the records are saved now."""
    @property
    def backend(self) -> str:
        """How the profiler hears of calls and returns: "monitoring" or "profile"."""
    @property
    def left_out(self) -> dict[str, int]:
        """What the profiler left out so far: "outside_tests",
        "leaked_thread_records", "traces_cut", and the "records" and "calls"
        the current trace's budget left out."""
