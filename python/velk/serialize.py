"""Turn arbitrary Python values into MessagePack for velk traces.

The native core calls one of the two functions below for every value it
records (a function's arguments and locals, a returned value, a frame of
interest) and embeds the returned bytes in the trace unchanged. Both
functions therefore return exactly one MessagePack value and never raise:
whatever the input, the result is valid MessagePack. The one exception that
is passed on is ``KeyboardInterrupt``, so that a user who presses Ctrl-C
while a huge value is being encoded still stops the program.

``dump_msgpack(value)``, the full form:

* ``None``, ``bool``, ``float``, ``str`` and ``bytes`` are encoded natively
  (``bytearray`` as bin too). Text that cannot be encoded as UTF-8 (lone
  surrogates) is written with backslash escapes.
* ``int`` is encoded natively when it fits MessagePack's 64-bit range
  (``-2**63`` to ``2**64 - 1``); a larger one becomes its decimal text, or
  ``"<int of N bits>"`` when even that text cannot be produced.
* ``list`` and ``tuple`` become arrays, ``dict`` becomes a map. A map key
  that is ``str``, ``bytes``, a 64-bit ``int``, ``float``, ``bool`` or
  ``None`` is kept; any other key becomes its ``repr`` text.
* Containers are followed at most ``MAX_DEPTH`` levels deep. A container
  that contains itself is written as ``"<cycle: TYPE>"`` where it recurs, a
  container below the depth limit as ``"<too deep: TYPE of N>"``.
* Every other object becomes a map of two text entries::

      {"__type__": "package.module.QualName", "repr": "<repr text>"}

  The repr text is cut to ``MAX_REPR_LENGTH`` characters (the cut ones
  replaced by ``"..."``). When ``repr`` raises, the text is
  ``"<TYPE object: repr raised EXCEPTION>"``.

``dump_msgpack_lightweight_repr(value)``, the cheap form for big programs:
no object is traversed or asked for its ``repr``.

* ``None``, ``bool``, ``float`` and 64-bit ``int`` are kept; a larger int
  becomes ``"<int of N bits>"``.
* ``str`` and ``bytes`` are kept up to ``LIGHTWEIGHT_STR_LENGTH``
  characters or bytes; longer ones are cut and end in ``"..."`` (``b"..."``).
* A ``dict`` at the top (the locals of a frame, a frame of interest) stays a
  map, and so does a ``dict`` of at most ``LIGHTWEIGHT_INNER_MAP_LENGTH``
  entries directly inside it (a call site, for example); their values follow
  these same rules. Every other container becomes ``"<TYPE len=N>"``.
* Every other object becomes ``"<TYPE>"``.

``TYPE`` is the qualified name of the value's type: ``module.QualName``, with
the module left out for builtins (``list``, ``dict``).
"""

from __future__ import annotations

from typing import Any, Dict, Set

import msgpack

__all__ = [
    "dump_msgpack",
    "dump_msgpack_lightweight_repr",
    "type_name",
    "MAX_DEPTH",
    "MAX_REPR_LENGTH",
    "LIGHTWEIGHT_STR_LENGTH",
    "LIGHTWEIGHT_INNER_MAP_LENGTH",
]

MAX_DEPTH = 20
MAX_REPR_LENGTH = 1000
LIGHTWEIGHT_STR_LENGTH = 200
LIGHTWEIGHT_INNER_MAP_LENGTH = 16

_INT_MIN = -(2**63)
_INT_MAX = 2**64 - 1
_ELLIPSIS = "..."
# The last resort when even the fallback cannot be encoded: a fixed text.
_LAST_RESORT = msgpack.packb("<unserializable value>")


def _pack(value: Any) -> bytes:
    # Only values built by this module reach here: native types all the way
    # down. "backslashreplace" keeps lone surrogates from failing the encoding.
    return msgpack.packb(value, use_bin_type=True, unicode_errors="backslashreplace")


def type_name(value: Any) -> str:
    """Qualified name of the type of ``value``; never raises."""
    try:
        cls = type(value)
        qualname = getattr(cls, "__qualname__", None)
        if not isinstance(qualname, str):
            qualname = getattr(cls, "__name__", None)
        if not isinstance(qualname, str):
            return "object"
        module = getattr(cls, "__module__", None)
        if not isinstance(module, str) or module == "builtins":
            return qualname
        return module + "." + qualname
    except KeyboardInterrupt:
        raise
    except BaseException:
        return "object"


def _truncate(text: str, limit: int) -> str:
    if len(text) <= limit:
        return text
    return text[: max(limit - len(_ELLIPSIS), 0)] + _ELLIPSIS


def _safe_repr(value: Any) -> str:
    try:
        text = repr(value)
        if not isinstance(text, str):
            raise TypeError("repr did not return a str")
        return _truncate(text, MAX_REPR_LENGTH)
    except KeyboardInterrupt:
        raise
    except BaseException as error:
        return "<{} object: repr raised {}>".format(type_name(value), type_name(error))


def _int_text(value: int) -> str:
    try:
        return str(int(value))
    except (ValueError, OverflowError):
        # Interpreters since 3.11 refuse to make very long decimal texts.
        return "<int of {} bits>".format(value.bit_length())


def _object_form(value: Any) -> Dict[str, str]:
    return {"__type__": type_name(value), "repr": _safe_repr(value)}


def _is_plain_key(key: Any) -> bool:
    if key is None or isinstance(key, (str, bytes, float, bool)):
        return True
    return isinstance(key, int) and _INT_MIN <= key <= _INT_MAX


class _Converter:
    """Builds a value made only of types that msgpack encodes natively."""

    def __init__(self) -> None:
        # Containers on the path from the top value to the current one.
        self.open: Set[int] = set()

    def convert(self, value: Any, depth: int) -> Any:
        if value is None or isinstance(value, (bool, float, str, bytes)):
            return value
        if isinstance(value, int):
            if _INT_MIN <= value <= _INT_MAX:
                return value
            return _int_text(value)
        if isinstance(value, bytearray):
            return bytes(value)
        if isinstance(value, (list, tuple, dict)):
            return self._container(value, depth)
        return _object_form(value)

    def _container(self, value: Any, depth: int) -> Any:
        identity = id(value)
        if identity in self.open:
            return "<cycle: {}>".format(type_name(value))
        if depth >= MAX_DEPTH:
            return "<too deep: {} of {}>".format(type_name(value), len(value))
        self.open.add(identity)
        try:
            if isinstance(value, dict):
                return self._map(value, depth)
            return [self.convert(item, depth + 1) for item in value]
        finally:
            self.open.discard(identity)

    def _map(self, value: Dict[Any, Any], depth: int) -> Dict[Any, Any]:
        result: Dict[Any, Any] = {}
        # list() first: a dict changed by another thread meanwhile raises
        # here, before anything half-built is returned.
        for key, item in list(value.items()):
            if not _is_plain_key(key):
                key = _safe_repr(key)
            result[key] = self.convert(item, depth + 1)
        return result


_FLAT_TYPES = frozenset((type(None), bool, float, str, bytes))


def _is_flat_scalar(value: Any) -> bool:
    kind = type(value)
    if kind in _FLAT_TYPES:
        return True
    return kind is int and _INT_MIN <= value <= _INT_MAX


def _is_flat(value: Any) -> bool:
    """True for a value the converter would hand to msgpack unchanged: a
    plain scalar, or a dict of str keys and plain scalars (most locals)."""
    if type(value) is dict:
        for key, item in value.items():
            if type(key) is not str or not _is_flat_scalar(item):
                return False
        return True
    return _is_flat_scalar(value)


def dump_msgpack(value: Any) -> bytes:
    """Encode ``value`` as one MessagePack value (full form, see module doc)."""
    try:
        if _is_flat(value):
            # The common case, without building a converted copy first.
            return _pack(value)
        return _pack(_Converter().convert(value, 0))
    except KeyboardInterrupt:
        raise
    except BaseException:
        pass
    try:
        return _pack(_object_form(value))
    except KeyboardInterrupt:
        raise
    except BaseException:
        return _LAST_RESORT


def _summary(value: Any) -> str:
    try:
        length = len(value)
    except KeyboardInterrupt:
        raise
    except BaseException:
        return "<{}>".format(type_name(value))
    return "<{} len={}>".format(type_name(value), length)


def _lightweight(value: Any, depth: int) -> Any:
    if value is None or isinstance(value, (bool, float)):
        return value
    if isinstance(value, int):
        if _INT_MIN <= value <= _INT_MAX:
            return value
        return "<int of {} bits>".format(value.bit_length())
    if isinstance(value, str):
        return _truncate(value, LIGHTWEIGHT_STR_LENGTH)
    if isinstance(value, (bytes, bytearray)):
        if len(value) <= LIGHTWEIGHT_STR_LENGTH:
            return bytes(value)
        return bytes(value[: LIGHTWEIGHT_STR_LENGTH - 3]) + b"..."
    if isinstance(value, dict) and (
        depth == 0 or (depth == 1 and len(value) <= LIGHTWEIGHT_INNER_MAP_LENGTH)
    ):
        result: Dict[Any, Any] = {}
        for key, item in list(value.items()):
            if not _is_plain_key(key):
                key = "<{}>".format(type_name(key))
            elif isinstance(key, str):
                key = _truncate(key, LIGHTWEIGHT_STR_LENGTH)
            result[key] = _lightweight(item, depth + 1)
        return result
    if isinstance(value, (list, tuple, dict, set, frozenset, bytearray)):
        return _summary(value)
    return "<{}>".format(type_name(value))


def _is_light_scalar(value: Any) -> bool:
    kind = type(value)
    if kind is str or kind is bytes:
        return len(value) <= LIGHTWEIGHT_STR_LENGTH
    return _is_flat_scalar(value)


def _is_light_flat(value: Any) -> bool:
    """True for a value the cheap form keeps unchanged: a short plain scalar,
    or a dict of short str keys and short plain scalars (most locals)."""
    if type(value) is dict:
        for key, item in value.items():
            if type(key) is not str or len(key) > LIGHTWEIGHT_STR_LENGTH or not _is_light_scalar(item):
                return False
        return True
    return _is_light_scalar(value)


def dump_msgpack_lightweight_repr(value: Any) -> bytes:
    """Encode ``value`` as one MessagePack value (cheap form, see module doc)."""
    try:
        if _is_light_flat(value):
            return _pack(value)
        return _pack(_lightweight(value, 0))
    except KeyboardInterrupt:
        raise
    except BaseException:
        pass
    try:
        return _pack("<{}>".format(type_name(value)))
    except KeyboardInterrupt:
        raise
    except BaseException:
        return _LAST_RESORT
