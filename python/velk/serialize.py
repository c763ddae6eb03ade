"""Turn arbitrary Python values into MessagePack for velk traces.

velk records every value it meets (a function's arguments and locals, a
returned value, a plugin's frame of interest) with one of two encoders and
embeds the bytes in the trace unchanged. Both return exactly one MessagePack
value for any input and never raise: a value's ``repr`` that fails (or
raises ``KeyboardInterrupt``: the program never asked for that ``repr``)
becomes a short text.

``dump_msgpack(value, options=None)``, the full form:

* ``None``, ``bool`` and ``float`` are themselves; ``int`` too when it fits
  MessagePack's 64-bit range (``-2**63`` to ``2**64 - 1``), else its decimal
  text, or ``"<int of N bits>"`` beyond ``MAX_INT_DECIMAL_BITS``.
* ``str`` is text (lone surrogates written as backslash escapes); ``bytes``
  and ``bytearray`` are binary.
* ``list`` and ``tuple`` are arrays, ``dict`` is a map, followed at most
  ``MAX_DEPTH`` levels deep: below, a container is ``"<too deep: TYPE of
  N>"``; a container that contains itself is ``"<cycle: TYPE>"`` where it
  recurs.
* Every other object is the map ``{"__type__": "module.QualName", "repr":
  TEXT}``, or ``"<TYPE object: repr raised EXCEPTION>"`` as the text when
  its ``repr`` fails.
* A value too big to keep whole is cut and marked with its original size:
  a ``str`` (or ``repr``) longer than ``max_value_length`` characters, a
  ``bytes`` longer than ``max_value_length`` bytes, a container of more
  than ``max_items`` items become ``{"__cut__": KIND, "length": N,
  "value": FIRST_PART}`` with ``KIND`` one of "str", "bytes", "list",
  "tuple", "dict".
* Map keys that are ``str``, ``bytes``, ``float``, ``bool``, ``None`` or a
  64-bit ``int`` are kept (long texts cut, ending in "..."); any other key
  becomes its ``repr`` text.

``dump_msgpack_lightweight_repr(value, options=None)``, the cheap form for
big programs: no ``repr`` is ever called and no container is walked below
the first levels.

* ``None``, ``bool``, ``float`` and 64-bit ``int`` are themselves; a larger
  ``int`` is ``"<int of N bits>"``.
* ``str`` and ``bytes`` are kept up to ``LIGHTWEIGHT_STR_LENGTH``
  characters or bytes; longer ones are cut and end in "...".
* A ``dict`` at the top (a frame's locals, a frame of interest) stays a map
  (cut at ``max_items`` entries like above), and so does a ``dict`` of at
  most ``LIGHTWEIGHT_INNER_MAP_LENGTH`` entries directly inside it; their
  values follow these same rules. Any other container is ``"<TYPE len=N>"``,
  any other object ``"<TYPE>"``.

Secrets are never recorded: in both forms, the value under a ``str`` key
(a map key or a local variable's name) that contains, whatever its case,
one of ``redact_parts`` (``SENSITIVE_NAME_PARTS`` by default), or that
equals one of ``redact_keys`` (the WSGI environ's query string and request
URIs), is written as ``"<redacted>"``.

``options`` is an ``Options`` (``DEFAULT_OPTIONS`` when None). ``TYPE`` is
the qualified name of a type, ``module.QualName``, without the module for
builtins.

The encoders are velk's native ones when its extension module is installed,
and otherwise the reference encoders of this module,
``reference_dump_msgpack`` and ``reference_dump_msgpack_lightweight_repr``,
which give the very same bytes for every value: the native ones run inside
the profile hook without calling back into Python, except for a ``repr``
and the attributes of a type that names it. Neither encoder runs a method
that a subclass of a builtin type overrides: the values of a ``str``,
``int``, ``list`` or ``dict`` subclass are read as the builtin type stores
them.
"""

from __future__ import annotations

import struct
from typing import Any, Callable, List, NamedTuple, Optional, Sequence, Tuple

__all__ = [
    "dump_msgpack",
    "dump_msgpack_lightweight_repr",
    "reference_dump_msgpack",
    "reference_dump_msgpack_lightweight_repr",
    "type_name",
    "Options",
    "DEFAULT_OPTIONS",
    "MAX_DEPTH",
    "MAX_VALUE_LENGTH",
    "MAX_ITEMS",
    "MAX_INT_DECIMAL_BITS",
    "LIGHTWEIGHT_STR_LENGTH",
    "LIGHTWEIGHT_INNER_MAP_LENGTH",
    "REDACTED",
    "SENSITIVE_NAME_PARTS",
    "SENSITIVE_KEYS",
    "CUT_KEY",
]

MAX_DEPTH = 20
MAX_VALUE_LENGTH = 64 * 1024
MAX_ITEMS = 1000
MAX_INT_DECIMAL_BITS = 4096
LIGHTWEIGHT_STR_LENGTH = 200
LIGHTWEIGHT_INNER_MAP_LENGTH = 16
REDACTED = "<redacted>"
SENSITIVE_NAME_PARTS = (
    "password",
    "passwd",
    "secret",
    "token",
    "api_key",
    "apikey",
    "auth",
    "cookie",
    "session",
    "csrf",
    "private_key",
    "credential",
)
# WSGI environ entries that carry the query string, which holds tokens and
# passwords as often as not.
SENSITIVE_KEYS = ("QUERY_STRING", "RAW_URI", "REQUEST_URI")
CUT_KEY = "__cut__"

_ELLIPSIS = "..."
_INT_MIN = -(2**63)
_INT_MAX = 2**64 - 1


class Options(NamedTuple):
    """What the encoders keep: limits of size, and the names whose values
    are redacted (``redact_parts`` lower case, matched anywhere in a key
    folded to lower case; ``redact_keys`` matched exactly)."""

    max_value_length: int = MAX_VALUE_LENGTH
    max_items: int = MAX_ITEMS
    redact_parts: Tuple[str, ...] = SENSITIVE_NAME_PARTS
    redact_keys: Tuple[str, ...] = SENSITIVE_KEYS


DEFAULT_OPTIONS = Options()


# ------------------------------------------------------------ type names


def type_name(value: Any) -> str:
    """Qualified name of the type of ``value`` (``module.QualName``, the
    module left out for builtins); ``"object"`` when the type will not say.
    Never raises."""
    try:
        cls = type(value)
        qualname = getattr(cls, "__qualname__", None)
        if not isinstance(qualname, str):
            qualname = getattr(cls, "__name__", None)
        if not isinstance(qualname, str):
            return "object"
        qualname = str.__str__(qualname)
        module = getattr(cls, "__module__", None)
        if not isinstance(module, str) or str.__eq__(module, "builtins"):
            return qualname
        return str.__str__(module) + "." + qualname
    except BaseException:
        return "object"


# ------------------------------------------------------------ MessagePack


class _Writer:
    """The shortest MessagePack forms, appended to one buffer."""

    __slots__ = ("out",)

    def __init__(self) -> None:
        self.out = bytearray()

    def nil(self) -> None:
        self.out.append(0xC0)

    def boolean(self, value: bool) -> None:
        self.out.append(0xC3 if value else 0xC2)

    def integer(self, value: int) -> None:
        out = self.out
        if value >= 0:
            if value <= 0x7F:
                out.append(value)
            elif value <= 0xFF:
                out += b"\xcc" + struct.pack(">B", value)
            elif value <= 0xFFFF:
                out += b"\xcd" + struct.pack(">H", value)
            elif value <= 0xFFFFFFFF:
                out += b"\xce" + struct.pack(">I", value)
            else:
                out += b"\xcf" + struct.pack(">Q", value)
        elif value >= -32:
            out += struct.pack(">b", value)
        elif value >= -0x80:
            out += b"\xd0" + struct.pack(">b", value)
        elif value >= -0x8000:
            out += b"\xd1" + struct.pack(">h", value)
        elif value >= -0x80000000:
            out += b"\xd2" + struct.pack(">i", value)
        else:
            out += b"\xd3" + struct.pack(">q", value)

    def float64(self, value: float) -> None:
        self.out += b"\xcb" + struct.pack(">d", value)

    def text(self, text: str) -> None:
        """A str: its UTF-8, lone surrogates as backslash escapes."""
        data = str.encode(text, "utf-8", "backslashreplace")
        size = len(data)
        if size <= 31:
            self.out.append(0xA0 | size)
        elif size <= 0xFF:
            self.out += b"\xd9" + struct.pack(">B", size)
        elif size <= 0xFFFF:
            self.out += b"\xda" + struct.pack(">H", size)
        else:
            self.out += b"\xdb" + struct.pack(">I", size)
        self.out += data

    def binary(self, data: Any) -> None:
        size = len(data)
        if size <= 0xFF:
            self.out += b"\xc4" + struct.pack(">B", size)
        elif size <= 0xFFFF:
            self.out += b"\xc5" + struct.pack(">H", size)
        else:
            self.out += b"\xc6" + struct.pack(">I", size)
        self.out += data

    def _header(self, count: int, fix: int, form16: bytes, form32: bytes) -> None:
        if count <= 15:
            self.out.append(fix | count)
        elif count <= 0xFFFF:
            self.out += form16 + struct.pack(">H", count)
        else:
            self.out += form32 + struct.pack(">I", count)

    def array_header(self, count: int) -> None:
        self._header(count, 0x90, b"\xdc", b"\xdd")

    def map_header(self, count: int) -> None:
        self._header(count, 0x80, b"\xde", b"\xdf")

    def cut_header(self, kind: str, length: int) -> None:
        """The marker of a cut value; its "value" follows."""
        self.map_header(3)
        self.text(CUT_KEY)
        self.text(kind)
        self.text("length")
        self.integer(length)
        self.text("value")


# ------------------------------------------------------------ shared rules


def _int_text(value: int) -> str:
    bits = int.bit_length(value)
    if bits <= MAX_INT_DECIMAL_BITS:
        try:
            return int.__repr__(value)
        except ValueError:
            pass  # beyond sys.get_int_max_str_digits()
    return "<int of {} bits>".format(bits)


def _safe_repr(value: Any) -> str:
    try:
        text = repr(value)
    except BaseException as error:
        return "<{} object: repr raised {}>".format(type_name(value), type_name(error))
    return text


def _cut_text(text: str, limit: int) -> str:
    """``text`` cut to ``limit`` characters, the last ones "..."."""
    if str.__len__(text) <= limit:
        return text
    return str.__getitem__(text, slice(0, max(limit - len(_ELLIPSIS), 0))) + _ELLIPSIS


def _cut_binary(data: Any, limit: int) -> bytes:
    if len(data) <= limit:
        return bytes(data)
    return bytes(data[: max(limit - len(_ELLIPSIS), 0)]) + b"..."


def _is_redacted(key: Any, options: Options) -> bool:
    if not isinstance(key, str):
        return False
    for exact in options.redact_keys:
        if str.__eq__(key, exact):
            return True
    if not options.redact_parts:
        return False
    folded = str.lower(key)
    return any(str.__contains__(folded, part) for part in options.redact_parts)


def _write_plain_key(out: _Writer, key: Any, limit: int) -> bool:
    """Writes a key MessagePack can take as it is (texts cut); False for
    any other key."""
    if key is None:
        out.nil()
    elif key is True or key is False:
        out.boolean(key)
    elif isinstance(key, int):
        if not _INT_MIN <= key <= _INT_MAX:
            return False
        out.integer(int.__index__(key))
    elif isinstance(key, float):
        out.float64(float.__float__(key))
    elif isinstance(key, str):
        out.text(_cut_text(key, limit))
    elif isinstance(key, (bytes, bytearray)):
        out.binary(_cut_binary(key, limit))
    else:
        return False
    return True


def _container_kind(value: Any) -> Optional[str]:
    if isinstance(value, dict):
        return "dict"
    if isinstance(value, list):
        return "list"
    if isinstance(value, tuple):
        return "tuple"
    return None


def _snapshot(value: Any, kind: str, limit: int) -> Tuple[int, List[Any]]:
    """The container's length and its first ``limit`` items (key/value pairs
    of a dict), taken before anything is written: ``repr`` code run later
    cannot change how many items were announced."""
    if kind == "dict":
        length = dict.__len__(value)
        items: List[Any] = []
        for pair in dict.items(value):
            if len(items) == limit:
                break
            items.append(pair)
        return length, items
    base = list if kind == "list" else tuple
    length = base.__len__(value)
    items = []
    for item in base.__iter__(value):
        if len(items) == limit:
            break
        items.append(item)
    return length, items


def _open_container(out: _Writer, kind: str, length: int, count: int) -> None:
    if length > count:
        out.cut_header(kind, length)
    if kind == "dict":
        out.map_header(count)
    else:
        out.array_header(count)


# ------------------------------------------------------------ full form


_VALUE, _ENTRY, _CLOSE = range(3)


def reference_dump_msgpack(value: Any, options: Optional[Options] = None) -> bytes:
    """The full form of ``value`` (see the module's documentation)."""
    options = DEFAULT_OPTIONS if options is None else options
    limit = options.max_value_length
    out = _Writer()
    # Containers on the path from the top value to the current one.
    open_ids: List[int] = []
    # Work still to do, last first: (_VALUE, value, depth), (_ENTRY, (key,
    # value), depth) or (_CLOSE, None, 0) when a container is done. An
    # explicit stack, so that a value is encoded the same near the
    # interpreter's recursion limit.
    work: List[Tuple[int, Any, int]] = [(_VALUE, value, 0)]
    while work:
        task, item, depth = work.pop()
        if task == _CLOSE:
            open_ids.pop()
            continue
        if task == _ENTRY:
            key, item = item
            if not _write_plain_key(out, key, limit):
                out.text(_cut_text(_key_text(key), limit))
            if _is_redacted(key, options):
                out.text(REDACTED)
                continue
        _write_full(out, item, depth, options, open_ids, work)
    return bytes(out.out)


def _key_text(key: Any) -> str:
    if isinstance(key, int) and not isinstance(key, bool):
        return _int_text(key)
    return _safe_repr(key)


def _write_full(
    out: _Writer,
    value: Any,
    depth: int,
    options: Options,
    open_ids: List[int],
    work: List[Tuple[int, Any, int]],
) -> None:
    limit = options.max_value_length
    if value is None:
        out.nil()
    elif value is True or value is False:
        out.boolean(value)
    elif isinstance(value, int):
        if _INT_MIN <= value <= _INT_MAX:
            out.integer(int.__index__(value))
        else:
            out.text(_int_text(value))
    elif isinstance(value, float):
        out.float64(float.__float__(value))
    elif isinstance(value, str):
        _write_full_text(out, value, limit)
    elif isinstance(value, (bytes, bytearray)):
        size = len(value)
        if size > limit:
            out.cut_header("bytes", size)
            out.binary(bytes(value[:limit]))
        else:
            out.binary(value)
    else:
        kind = _container_kind(value)
        if kind is None:
            out.map_header(2)
            out.text("__type__")
            out.text(type_name(value))
            out.text("repr")
            _write_full_text(out, _safe_repr(value), limit)
        elif id(value) in open_ids:
            out.text("<cycle: {}>".format(type_name(value)))
        elif depth >= MAX_DEPTH:
            length, _ = _snapshot(value, kind, 0)
            out.text("<too deep: {} of {}>".format(type_name(value), length))
        else:
            length, items = _snapshot(value, kind, options.max_items)
            _open_container(out, kind, length, len(items))
            open_ids.append(id(value))
            work.append((_CLOSE, None, 0))
            task = _ENTRY if kind == "dict" else _VALUE
            for item in reversed(items):
                work.append((task, item, depth + 1))


def _write_full_text(out: _Writer, text: str, limit: int) -> None:
    length = str.__len__(text)
    if length > limit:
        out.cut_header("str", length)
        out.text(str.__getitem__(text, slice(0, limit)))
    else:
        out.text(text)


# ------------------------------------------------------------ lightweight form


def reference_dump_msgpack_lightweight_repr(value: Any, options: Optional[Options] = None) -> bytes:
    """The lightweight form of ``value`` (see the module's documentation)."""
    options = DEFAULT_OPTIONS if options is None else options
    out = _Writer()
    _write_light(out, value, 0, options)
    return bytes(out.out)


def _write_light(out: _Writer, value: Any, depth: int, options: Options) -> None:
    if value is None:
        out.nil()
    elif value is True or value is False:
        out.boolean(value)
    elif isinstance(value, int):
        if _INT_MIN <= value <= _INT_MAX:
            out.integer(int.__index__(value))
        else:
            out.text("<int of {} bits>".format(int.bit_length(value)))
    elif isinstance(value, float):
        out.float64(float.__float__(value))
    elif isinstance(value, str):
        out.text(_cut_text(value, LIGHTWEIGHT_STR_LENGTH))
    elif isinstance(value, (bytes, bytearray)):
        out.binary(_cut_binary(value, LIGHTWEIGHT_STR_LENGTH))
    elif isinstance(value, dict) and (
        depth == 0 or (depth == 1 and dict.__len__(value) <= LIGHTWEIGHT_INNER_MAP_LENGTH)
    ):
        length, items = _snapshot(value, "dict", options.max_items)
        _open_container(out, "dict", length, len(items))
        for key, item in items:
            if not _write_plain_key(out, key, LIGHTWEIGHT_STR_LENGTH):
                out.text("<{}>".format(type_name(key)))
            if _is_redacted(key, options):
                out.text(REDACTED)
            else:
                _write_light(out, item, depth + 1, options)
    else:
        builtin_length = _light_length(value)
        if builtin_length is None:
            out.text("<{}>".format(type_name(value)))
        else:
            out.text("<{} len={}>".format(type_name(value), builtin_length))


def _light_length(value: Any) -> Optional[int]:
    """The length of a builtin container (as the builtin type stores it)."""
    for base in (list, tuple, dict, set, frozenset):
        if isinstance(value, base):
            return base.__len__(value)
    return None


# ------------------------------------------------------------ the encoders in use


def _reference_encoder(encode: Callable[[Any, Optional[Options]], bytes]) -> Callable[..., bytes]:
    def dump(value: Any, options: Optional[Options] = None) -> bytes:
        return encode(value, options)

    dump.__name__ = encode.__name__.replace("reference_", "")
    dump.__qualname__ = dump.__name__
    dump.__doc__ = encode.__doc__
    return dump


try:
    from ._velk import dump_msgpack, dump_msgpack_lightweight_repr
except ImportError:  # the package without its native module: reading traces
    dump_msgpack = _reference_encoder(reference_dump_msgpack)
    dump_msgpack_lightweight_repr = _reference_encoder(reference_dump_msgpack_lightweight_repr)


def options_from(
    max_value_length: int = MAX_VALUE_LENGTH,
    max_items: int = MAX_ITEMS,
    redact: Any = True,
) -> Options:
    """The ``Options`` of a profiler's settings: ``redact`` is True (the
    default names), False or None (no redaction), or more name parts to
    redact besides the default ones."""
    if redact is True:
        parts: Sequence[str] = SENSITIVE_NAME_PARTS
        keys: Sequence[str] = SENSITIVE_KEYS
    elif redact is False or redact is None:
        parts, keys = (), ()
    else:
        if isinstance(redact, (str, bytes)):
            raise TypeError("redact must be True, False or a list of name parts, not a single string")
        extra = list(redact)
        for part in extra:
            if not isinstance(part, str):
                raise TypeError("redact must hold str name parts, not {}".format(type(part).__name__))
        parts = tuple(SENSITIVE_NAME_PARTS) + tuple(part.lower() for part in extra if part)
        keys = SENSITIVE_KEYS
    for name, size in (("max_value_length", max_value_length), ("max_items", max_items)):
        if isinstance(size, bool) or not isinstance(size, int) or size < 1:
            raise ValueError("{} must be a positive int".format(name))
    return Options(max_value_length, max_items, tuple(parts), tuple(keys))
