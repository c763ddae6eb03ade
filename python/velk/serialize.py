"""Turn arbitrary Python values into MessagePack for velk traces.

velk records every value it meets (a function's arguments and locals, a
returned value, a plugin's frame of interest) with one of two encoders and
embeds the bytes in the trace unchanged. Both return exactly one MessagePack
value for any input and never raise, and neither runs the program's own
code to record a value: no ``__repr__``, ``__str__``, property,
descriptor, ``__getattr__``, ``__len__``, ``__iter__``, ``__eq__`` or
``__hash__`` that the program defines is called (see "Objects" below), so
that recording a library's values never changes what the library does.

``dump_msgpack(value, options=None)``, the full form:

* ``None``, ``bool`` and ``float`` are themselves; ``int`` too when it fits
  MessagePack's 64-bit range (``-2**63`` to ``2**64 - 1``), else its decimal
  text (cut like a text, marked as an "int"), or ``"<int of N bits>"``
  beyond ``MAX_INT_DECIMAL_BITS``.
* ``str`` is text (lone surrogates written as backslash escapes); ``bytes``
  and ``bytearray`` are binary.
* ``list`` and ``tuple`` are arrays, ``dict`` is a map, followed at most
  ``MAX_DEPTH`` levels deep: below, a container is ``"<too deep: TYPE of
  N>"``; a container that contains itself is ``"<cycle: TYPE>"`` where it
  recurs.
* Every other object is an object (see below).
* A value too big to keep whole is cut and marked with its original size:
  a ``str`` (or ``repr``, or an int's decimal text) longer than
  ``max_value_length`` characters, a ``bytes`` longer than
  ``max_value_length`` bytes, a container of more than ``max_items`` items
  become ``{"__cut__": KIND, "length": N, "value": FIRST_PART}`` with
  ``KIND`` one of "str", "int", "bytes", "list", "tuple", "dict", "set".
  Once the encoding of one value passes ``max_value_bytes`` bytes, every
  item still to be written is the marker ``{"__cut__": "size"}``.
* Map keys that are ``str``, ``bytes``, ``float``, ``bool``, ``None`` or a
  64-bit ``int`` are kept (long texts cut, ending in "..."); any other key
  becomes a text: its ``repr`` where an object's repr may run (below), else
  ``"<TYPE object at 0xADDRESS>"``.

Objects, in the full form:

* A class is ``{"__type__": TYPE, "repr": "<class 'module.Name'>"}``.
* An object whose ``repr`` is written in C or comes from the standard
  library (an enum member, a ``Decimal``, a ``datetime``, an exception, a
  ``set``, a function) is ``{"__type__": TYPE, "repr": TEXT}``. That
  ``repr`` runs under a guard: the moment it would run Python code from
  outside the standard library (an item's ``__repr__``, a property), that
  code is refused (it does not run) and the object is recorded
  structurally instead; ``"<TYPE object: repr raised EXCEPTION>"`` is the
  text when the repr fails otherwise.
* Every other object is recorded structurally: ``{"__type__": TYPE,
  "attributes": {NAME: VALUE, ...}}``, its attributes read straight from
  its slots (the member descriptors of its classes, the most derived
  first) and then its ``__dict__``, cut at ``max_items`` like a dict; the
  values follow these same rules, and attribute names count as names for
  redaction. A ``set`` or ``frozenset`` whose repr was refused is
  ``{"__type__": TYPE, "items": [...]}``. An object recorded structurally
  inside ``max_object_depth`` others (by default 1: the attributes of an
  argument or a local are shown, objects they hold by their type), or past
  ``MAX_DEPTH``, is ``{"__type__": TYPE}`` alone.
* With ``call_repr`` (an explicit choice: the program's own ``__repr__``
  then runs, with whatever it does), every object is ``{"__type__": TYPE,
  "repr": repr(value)}`` as before.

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
(a map key, an attribute or a local variable's name) that contains,
whatever its case, one of ``redact_parts`` (``SENSITIVE_NAME_PARTS`` by
default), or that equals one of ``redact_keys`` (the WSGI environ's query
string and request URIs), is written as ``"<redacted>"``.

``options`` is an ``Options`` (``DEFAULT_OPTIONS`` when None). ``TYPE`` is
the qualified name of a type, ``module.QualName``, without the module for
builtins, read from the type itself (a metaclass's properties are not
asked).

The encoders are velk's native ones when its extension module is installed,
and otherwise the reference encoders of this module,
``reference_dump_msgpack`` and ``reference_dump_msgpack_lightweight_repr``,
which give the very same bytes for every value. The native guard refuses
the program's code at the interpreter's frame evaluation; the reference one
does it with a trace function (``sys.settrace``), which the interpreter
drops after the first refusal, so it is the stricter of the two only when
a repr swallows the refusal. Neither encoder runs a method that a subclass
of a builtin type overrides: the values of a ``str``, ``int``, ``list`` or
``dict`` subclass are read as the builtin type stores them.
"""

from __future__ import annotations

import gc
import os
import signal
import struct
import sys
import sysconfig
import types
from typing import Any, Callable, Iterable, List, NamedTuple, Optional, Sequence, Tuple

from . import secrets as _secrets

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
    "MAX_VALUE_BYTES",
    "MAX_OBJECT_DEPTH",
    "MAX_INT_DECIMAL_BITS",
    "LIGHTWEIGHT_STR_LENGTH",
    "LIGHTWEIGHT_INNER_MAP_LENGTH",
    "REDACTED",
    "SENSITIVE_NAME_PARTS",
    "SENSITIVE_KEYS",
    "CUT_KEY",
    "STRUCTURAL_CLASSES",
    "options_from",
    "with_secret_values",
]

MAX_DEPTH = 20
MAX_VALUE_LENGTH = 64 * 1024
MAX_ITEMS = 1000
MAX_VALUE_BYTES = 1024 * 1024
MAX_OBJECT_DEPTH = 1
MAX_INT_DECIMAL_BITS = 4096
LIGHTWEIGHT_STR_LENGTH = 200
LIGHTWEIGHT_INNER_MAP_LENGTH = 16
REDACTED = "<redacted>"
# The names whose values are redacted, as word patterns (see velk.secrets);
# the name is kept from when they were parts of names.
SENSITIVE_NAME_PARTS = _secrets.DEFAULT_PATTERNS
# WSGI environ entries that carry the query string, which holds tokens and
# passwords as often as not.
SENSITIVE_KEYS = _secrets.SENSITIVE_KEYS
CUT_KEY = "__cut__"

_ELLIPSIS = "..."
_INT_MIN = -(2**63)
_INT_MAX = 2**64 - 1


class Options(NamedTuple):
    """What the encoders keep: limits of size, the names whose values are
    redacted (``redact_parts``: word patterns, see velk.secrets;
    ``redact_keys`` matched exactly), whether objects are recorded by the
    program's own ``repr`` (``call_repr``), the bytes past which the rest of
    a value is cut (``max_value_bytes``), how many objects deep objects are
    recorded structurally (``max_object_depth``), and the secret values
    replaced wherever they occur (``secret_values``, the longest first)."""

    max_value_length: int = MAX_VALUE_LENGTH
    max_items: int = MAX_ITEMS
    redact_parts: Tuple[str, ...] = SENSITIVE_NAME_PARTS
    redact_keys: Tuple[str, ...] = SENSITIVE_KEYS
    call_repr: bool = False
    max_value_bytes: int = MAX_VALUE_BYTES
    max_object_depth: int = MAX_OBJECT_DEPTH
    secret_values: Tuple[str, ...] = ()


DEFAULT_OPTIONS = Options()


# ------------------------------------------------------------ type names


# The builtin descriptors of ``type``: read through them, a class's names,
# bases and dict are what the interpreter holds, whatever its metaclass
# defines.
_TYPE_QUALNAME = type.__dict__["__qualname__"]
_TYPE_MODULE = type.__dict__["__module__"]
_TYPE_MRO = type.__dict__["__mro__"]
_TYPE_DICT = type.__dict__["__dict__"]


def class_name(cls: type) -> str:
    """``module.QualName`` of a class (the module left out for builtins),
    read from the class itself; ``"object"`` when it holds no usable name.
    Never raises."""
    try:
        qualname = _TYPE_QUALNAME.__get__(cls, type)
        if not isinstance(qualname, str):
            return "object"
        qualname = str.__str__(qualname)
        try:
            module = _TYPE_MODULE.__get__(cls, type)
        except Exception:
            module = None
        if not isinstance(module, str) or str.__eq__(module, "builtins"):
            return qualname
        return str.__str__(module) + "." + qualname
    except BaseException:
        return "object"


def type_name(value: Any) -> str:
    """Qualified name of the type of ``value`` (``module.QualName``, the
    module left out for builtins); ``"object"`` when the type will not say.
    Never raises."""
    return class_name(type(value))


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

    def size_cut(self) -> None:
        """The marker of an item left out because its value reached its size limit."""
        self.map_header(1)
        self.text(CUT_KEY)
        self.text("size")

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


# ------------------------------------------------------------ objects, without the program's code


def _isa(value: Any, classes: Any) -> bool:
    """``isinstance`` by the object's type alone: ``isinstance`` would ask
    the object for its ``__class__``, which the program may define."""
    return issubclass(type(value), classes)


_OBJECT_REPR = object.__dict__["__repr__"]
_OBJECT_STR = object.__dict__["__str__"]
_C_CODE = (types.WrapperDescriptorType, types.MethodDescriptorType, types.BuiltinFunctionType)


def _standard_library_directories() -> Tuple[str, ...]:
    directories: List[str] = []
    for key in ("stdlib", "platstdlib"):
        path = sysconfig.get_path(key)
        if not isinstance(path, str) or not path:
            continue
        if not path.endswith("/"):
            path += "/"
        if path not in directories:
            directories.append(path)
    return tuple(directories)


_STANDARD_LIBRARY = _standard_library_directories()
_PACKAGE_DIRECTORIES = ("/site-packages/", "/dist-packages/")


def _is_standard_library(filename: Any) -> bool:
    """Whether a code object's file is the standard library's (and not an
    installed package below it), or a frozen module."""
    if not isinstance(filename, str):
        return False
    if filename.startswith("<frozen "):
        return True
    if not filename.startswith(_STANDARD_LIBRARY):
        return False
    return not any(packages in filename for packages in _PACKAGE_DIRECTORIES)


def _lookup(cls: type, name: str) -> Any:
    """What ``cls`` finds for ``name`` along its MRO, as the interpreter's
    own look-up does; None when nothing."""
    for klass in _TYPE_MRO.__get__(cls, type):
        found = _TYPE_DICT.__get__(klass, type).get(name, _MISSING)
        if found is not _MISSING:
            return found
    return None


_MISSING = object()


def _runs_no_program_code(method: Any) -> bool:
    if _isa(method, types.FunctionType):
        return _is_standard_library(method.__code__.co_filename)
    return _isa(method, _C_CODE)


# Standard library classes recorded structurally although their repr runs
# no program code: a repr of theirs would show every value inside them, the
# sensitive ones too; by structure, their names redact them.
STRUCTURAL_CLASSES = frozenset(
    (
        "types.SimpleNamespace",
        "argparse.Namespace",
        "collections.UserDict",
        "collections.UserList",
        "collections.ChainMap",
        "os._Environ",
        "mappingproxy",
    )
)
_ENVIRON_CLASS = "os._Environ"


def _structural_class(cls: type) -> Optional[str]:
    """The name of the first class of ``cls``'s MRO that is recorded
    structurally, if any."""
    for klass in _TYPE_MRO.__get__(cls, type):
        name = class_name(klass)
        if name in STRUCTURAL_CLASSES:
            return name
    return None


def _instance_dict(value: Any) -> Optional[dict]:  # type: ignore[type-arg]
    descriptor = _lookup(type(value), "__dict__")
    if type(descriptor) not in (types.GetSetDescriptorType, types.MemberDescriptorType):
        return None
    try:
        instance = descriptor.__get__(value, type(value))
    except Exception:
        return None
    return instance if _isa(instance, dict) else None


def _mapping_of(value: Any, limit: int) -> Optional[Tuple[int, List[Tuple[Any, Any]]]]:
    """The items of a mapping that is no dict but holds one velk can read
    without running code: os.environ (its keys and values decoded as os
    decodes them) and a mappingproxy of a dict. (count, first items)."""
    kind = _structural_class(type(value))
    if kind == _ENVIRON_CLASS:
        data = (_instance_dict(value) or {}).get("_data")
        decode = True
    elif kind == "mappingproxy":
        referents = gc.get_referents(value)
        data = referents[0] if referents else None
        decode = False
    else:
        return None
    if data is None or not _isa(data, dict):
        return None
    pairs: List[Tuple[Any, Any]] = []
    for key, item in dict.items(data):
        if len(pairs) == limit:
            break
        if decode:
            key = os.fsdecode(key) if _isa(key, bytes) else key
            item = os.fsdecode(item) if _isa(item, bytes) else item
        pairs.append((key, item))
    return dict.__len__(data), pairs


def _namedtuple_fields(value: Any) -> Optional[Tuple[str, ...]]:
    """The field names of a named tuple (a tuple subclass whose class says
    ``_fields``, one name a field), None for any other tuple."""
    if type(value) is tuple:
        return None
    fields = _lookup(type(value), "_fields")
    if type(fields) is not tuple or len(fields) != tuple.__len__(value):
        return None
    if not all(type(field) is str for field in fields):
        return None
    return fields


def _object_form(value: Any) -> str:
    """ "type", "repr" or "structure" (see the module's documentation)."""
    if _isa(value, type):
        return "type"
    if _structural_class(type(value)) is not None:
        return "structure"
    found = _lookup(type(value), "__repr__")

    if found is None or found is _OBJECT_REPR:
        return "structure"
    return "repr" if _runs_no_program_code(found) else "structure"


class _Refused(BaseException):
    """A frame of the program's code that the guard did not let run."""


def _handler_code(handler: Any) -> Any:
    """The code a signal handler runs: a function's, or a bound method's
    function's."""
    if _isa(handler, types.MethodType):
        handler = handler.__func__
    if _isa(handler, types.FunctionType):
        return handler.__code__
    return None


def _is_signal_handler_code(code: Any) -> bool:
    """Whether ``code`` is run by a signal handler of the program's: the
    interpreter runs those wherever the main thread is, and they are never
    refused."""
    try:
        for number in signal.valid_signals():
            if _handler_code(signal.getsignal(number)) is code:
                return True
    except Exception:
        pass
    return False


def _guarded(call: Callable[[Any], Any], value: Any) -> Tuple[str, Any]:
    """``call(value)`` with the program's Python code refused and the cyclic
    collector (whose finalizers would run it) waiting: ("text", TEXT),
    ("refused", None) or ("raised", EXCEPTION_TYPE). A KeyboardInterrupt
    (a signal that came meanwhile) is raised."""
    refused = False

    def guard(frame: Any, event: str, arg: Any) -> None:
        nonlocal refused
        if event == "call":
            code = frame.f_code
            if not _is_standard_library(code.co_filename) and not _is_signal_handler_code(code):
                refused = True
                raise _Refused()
        return None

    collector_was_enabled = gc.isenabled()
    gc.disable()
    previous = sys.gettrace()
    sys.settrace(guard)
    error: Optional[BaseException] = None
    try:
        text = call(value)
    except BaseException as caught:
        text = None
        error = caught
    finally:
        sys.settrace(previous)
        if collector_was_enabled:
            gc.enable()
    if refused:
        return "refused", None
    if error is not None:
        if _isa(error, KeyboardInterrupt):
            raise error
        return "raised", type(error)
    if not isinstance(text, str):
        return "raised", TypeError
    return "text", text


def _program_repr(value: Any) -> str:
    """The program's own repr, as ``call_repr`` asks."""
    try:
        text = repr(value)
    except BaseException as error:
        return "<{} object: repr raised {}>".format(type_name(value), type_name(error))
    return text


def _allowed_repr(value: Any, options: "Options") -> Optional[str]:
    """The repr velk may run for ``value``; None when it ran into the
    program's code."""
    if options.call_repr:
        return _program_repr(value)
    if _isa(value, type):
        return str(type.__repr__(value))
    outcome, result = _guarded(repr, value)
    if outcome == "text":
        return str(result)
    if outcome == "raised":
        return "<{} object: repr raised {}>".format(type_name(value), class_name(result))
    return None


def exception_text(error: BaseException) -> Optional[str]:
    """``str(error)`` as velk records an exception's message: its own
    ``__str__`` when that is written in C or comes from the standard
    library, else ``BaseException``'s (the text of its arguments); None when
    that would run the program's code or fails."""
    found = _lookup(type(error), "__str__")
    if found is not None and found is not _OBJECT_STR and _runs_no_program_code(found):
        outcome, text = _guarded(str, error)
    else:
        outcome, text = _guarded(BaseException.__str__, error)
    return text if outcome == "text" else None


def _read_attributes(value: Any, limit: int) -> Tuple[int, List[Tuple[str, Any]]]:
    """The object's slots (the member descriptors of its classes, the most
    derived first, each name once, unset ones left out), then the items of
    its ``__dict__`` when its classes give it the builtin one: how many in
    all, and the first ``limit`` pairs."""
    pairs: List[Tuple[str, Any]] = []
    total = 0
    seen: List[str] = []
    for klass in _TYPE_MRO.__get__(type(value), type):
        if klass is object or not isinstance(klass, type):
            continue
        for name, attribute in _TYPE_DICT.__get__(klass, type).items():
            if type(attribute) is not types.MemberDescriptorType or type(name) is not str or name in seen:
                continue
            if name == "__dict__":
                continue  # a C class's __dict__ member: its items are read below
            seen.append(name)
            try:
                slot = attribute.__get__(value, klass)
            except Exception:
                continue
            total += 1
            if total <= limit:
                pairs.append((name, slot))
    instance = _instance_dict(value)
    for name, item in dict.items(instance) if instance is not None else ():
        total += 1
        if total <= limit:
            pairs.append((name, item))
    return total, pairs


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
    return _secrets.is_sensitive_name(key, options.redact_parts, options.redact_keys)


# How the value under a name, or the second item of a pair, is written.
_PLAIN, _REDACT, _QUERY = range(3)


def _name_mode(name: Any, options: Options) -> int:
    """_REDACT under a sensitive name, _QUERY under a name that holds a URL."""
    if _is_redacted(name, options):
        return _REDACT
    if options.redact_parts and _secrets.is_url_name(name):
        return _QUERY
    return _PLAIN


def _masked(text: str, options: Options, mode: int = _PLAIN) -> str:
    """A text as velk records it: secret values and URL passwords masked,
    under a URL's name its sensitive query parameters too."""
    if not options.redact_parts and not options.secret_values:
        return text
    text = _secrets.mask_text(str.__str__(text), options.secret_values)
    if mode == _QUERY:
        text = _secrets.mask_query(text, options.redact_parts)
    return text


def _masked_bytes(data: Any, options: Options, mode: int = _PLAIN) -> bytes:
    """Bytes as velk records them, masked as texts are (read as Latin-1, so
    that every byte is kept)."""
    plain: bytes = bytes(data)
    if not options.redact_parts and not options.secret_values:
        return plain
    secrets = tuple(secret.encode("utf-8", "surrogatepass").decode("latin-1") for secret in options.secret_values)
    text = _secrets.mask_text(plain.decode("latin-1"), secrets)
    if mode == _QUERY:
        text = _secrets.mask_query(text, options.redact_parts)
    return bytes(text.encode("latin-1"))


def _write_plain_key(out: _Writer, key: Any, limit: int, options: Options) -> bool:
    """Writes a key MessagePack can take as it is (texts masked and cut);
    False for any other key."""
    if key is None:
        out.nil()
    elif key is True or key is False:
        out.boolean(key)
    elif _isa(key, int):
        if not _INT_MIN <= key <= _INT_MAX:
            return False
        out.integer(int.__index__(key))
    elif _isa(key, float):
        out.float64(float.__float__(key))
    elif _isa(key, str):
        out.text(_cut_text(_masked(key, options), limit))
    elif _isa(key, (bytes, bytearray)):
        out.binary(_cut_binary(_masked_bytes(key, options), limit))
    else:
        return False
    return True


def _container_kind(value: Any) -> Optional[str]:
    if _isa(value, dict):
        return "dict"
    if _isa(value, list):
        return "list"
    if _isa(value, tuple):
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
    walk = _FullWalk(out, options)
    # Work still to do, last first: (_VALUE, value, depth), (_ENTRY, (key,
    # value), depth) or (_CLOSE, is_object, 0) when a container or object is
    # done. An explicit stack, so that a value is encoded the same near the
    # interpreter's recursion limit.
    work = walk.work
    work.append((_VALUE, value, 0, _PLAIN))
    while work:
        task, item, depth, mode = work.pop()
        if task == _CLOSE:
            walk.open_ids.pop()
            if item:
                walk.objects_open -= 1
            continue
        if task == _ENTRY:
            key, item = item
            if not _write_plain_key(out, key, limit, options):
                out.text(_cut_text(_masked(_key_text(key, options), options), limit))
            mode = _name_mode(key, options)
        if mode == _REDACT:
            out.text(REDACTED)
            continue
        if len(out.out) > options.max_value_bytes:
            out.size_cut()
            continue
        walk.write(item, depth, mode)
    return bytes(out.out)


def _key_text(key: Any, options: Options) -> str:
    if _isa(key, int) and not _isa(key, bool):
        return _int_text(key)
    if options.call_repr or _object_form(key) != "structure":
        text = _allowed_repr(key, options)
        if text is not None:
            return text
    return "<{} object at {:#x}>".format(type_name(key), id(key))


class _FullWalk:
    """The state of one full-form encoding: the containers and objects open
    on the path to the current value (``open_ids``), how many of them are
    objects, and the work still to do."""

    __slots__ = ("out", "options", "open_ids", "objects_open", "work")

    def __init__(self, out: _Writer, options: Options) -> None:
        self.out = out
        self.options = options
        self.open_ids: List[int] = []
        self.objects_open = 0
        self.work: List[Tuple[int, Any, int, int]] = []

    def write(self, value: Any, depth: int, mode: int = _PLAIN) -> None:
        out = self.out
        options = self.options
        limit = options.max_value_length
        if value is None:
            out.nil()
        elif value is True or value is False:
            out.boolean(value)
        elif _isa(value, int):
            if _INT_MIN <= value <= _INT_MAX:
                out.integer(int.__index__(value))
            else:
                _write_full_text(out, _int_text(value), limit, "int")
        elif _isa(value, float):
            out.float64(float.__float__(value))
        elif _isa(value, str):
            _write_full_text(out, _masked(value, options, mode), limit)
        elif _isa(value, (bytes, bytearray)):
            data = _masked_bytes(value, options, mode)
            size = len(data)
            if size > limit:
                out.cut_header("bytes", size)
                out.binary(data[:limit])
            else:
                out.binary(data)
        else:
            kind = _container_kind(value)
            if kind is None:
                self.write_object(value, depth)
            elif id(value) in self.open_ids:
                out.text("<cycle: {}>".format(type_name(value)))
            elif depth >= MAX_DEPTH:
                length, _ = _snapshot(value, kind, 0)
                out.text("<too deep: {} of {}>".format(type_name(value), length))
            elif kind == "tuple" and _namedtuple_fields(value) is not None:
                self.write_named_tuple(value, depth)
            else:
                length, items = _snapshot(value, kind, options.max_items)
                _open_container(out, kind, length, len(items))
                modes = None
                if kind != "dict" and length == 2 and len(items) == 2 and _isa(items[0], (str, bytes, bytearray)):
                    # A pair (a header and its value, say): its first item
                    # names the second.
                    modes = [_PLAIN, _name_mode(items[0], options)]
                self.push(value, items, _ENTRY if kind == "dict" else _VALUE, depth, False, modes)

    def write_object(self, value: Any, depth: int) -> None:
        out = self.out
        options = self.options
        if options.call_repr or _object_form(value) != "structure":
            text = _allowed_repr(value, options)
            if text is not None:
                out.map_header(2)
                out.text("__type__")
                out.text(type_name(value))
                out.text("repr")
                _write_full_text(out, _masked(text, options), options.max_value_length)
                return
        if id(value) in self.open_ids:
            out.text("<cycle: {}>".format(type_name(value)))
            return
        name = type_name(value)
        if depth >= MAX_DEPTH or self.objects_open >= options.max_object_depth:
            out.map_header(1)
            out.text("__type__")
            out.text(name)
            return
        out.map_header(2)
        out.text("__type__")
        out.text(name)
        mapping = _mapping_of(value, options.max_items)
        if mapping is not None:
            # A mapping that is no dict (os.environ, a mappingproxy): its items.
            length, pairs = mapping
            out.text("items")
            _open_container(out, "dict", length, len(pairs))
            self.push(value, pairs, _ENTRY, depth, True)
            return
        if _isa(value, (set, frozenset)):
            base = set if _isa(value, set) else frozenset
            items: List[Any] = []
            for item in base.__iter__(value):
                if len(items) == options.max_items:
                    break
                items.append(item)
            length = base.__len__(value)
            out.text("items")
            if length > len(items):
                out.cut_header("set", length)
            out.array_header(len(items))
            # A container of its items: not an object level of its own.
            self.push(value, items, _VALUE, depth, False)
            return
        length, pairs = _read_attributes(value, options.max_items)
        out.text("attributes")
        _open_container(out, "dict", length, len(pairs))
        self.push(value, pairs, _ENTRY, depth, True)

    def write_named_tuple(self, value: Any, depth: int) -> None:
        """A named tuple: its fields by name (so that a sensitive one is
        redacted), as an object's attributes."""
        out = self.out
        fields = _namedtuple_fields(value) or ()
        length, items = _snapshot(value, "tuple", self.options.max_items)
        out.map_header(2)
        out.text("__type__")
        out.text(type_name(value))
        out.text("attributes")
        _open_container(out, "dict", length, len(items))
        self.push(value, list(zip(fields, items)), _ENTRY, depth, False)

    def push(
        self,
        value: Any,
        items: List[Any],
        task: int,
        depth: int,
        is_object: bool,
        modes: Optional[List[int]] = None,
    ) -> None:
        self.open_ids.append(id(value))
        if is_object:
            self.objects_open += 1
        self.work.append((_CLOSE, is_object, 0, _PLAIN))
        for index in range(len(items) - 1, -1, -1):
            self.work.append((task, items[index], depth + 1, modes[index] if modes else _PLAIN))


def _write_full_text(out: _Writer, text: str, limit: int, kind: str = "str") -> None:
    length = str.__len__(text)
    if length > limit:
        out.cut_header(kind, length)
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


def _write_light(out: _Writer, value: Any, depth: int, options: Options, mode: int = _PLAIN) -> None:
    if value is None:
        out.nil()
    elif value is True or value is False:
        out.boolean(value)
    elif _isa(value, int):
        if _INT_MIN <= value <= _INT_MAX:
            out.integer(int.__index__(value))
        else:
            out.text("<int of {} bits>".format(int.bit_length(value)))
    elif _isa(value, float):
        out.float64(float.__float__(value))
    elif _isa(value, str):
        out.text(_cut_text(_masked(value, options, mode), LIGHTWEIGHT_STR_LENGTH))
    elif _isa(value, (bytes, bytearray)):
        out.binary(_cut_binary(_masked_bytes(value, options, mode), LIGHTWEIGHT_STR_LENGTH))
    elif _isa(value, dict) and (depth == 0 or (depth == 1 and dict.__len__(value) <= LIGHTWEIGHT_INNER_MAP_LENGTH)):
        length, items = _snapshot(value, "dict", options.max_items)
        _open_container(out, "dict", length, len(items))
        for key, item in items:
            if not _write_plain_key(out, key, LIGHTWEIGHT_STR_LENGTH, options):
                out.text("<{}>".format(type_name(key)))
            item_mode = _name_mode(key, options)
            if item_mode == _REDACT:
                out.text(REDACTED)
            else:
                _write_light(out, item, depth + 1, options, item_mode)
    else:
        builtin_length = _light_length(value)
        if builtin_length is None:
            out.text("<{}>".format(type_name(value)))
        else:
            out.text("<{} len={}>".format(type_name(value), builtin_length))


def _light_length(value: Any) -> Optional[int]:
    """The length of a builtin container (as the builtin type stores it)."""
    for base in (list, tuple, dict, set, frozenset):
        if _isa(value, base):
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
    from ._velk import _dump_msgpack as dump_msgpack
    from ._velk import _dump_msgpack_lightweight_repr as dump_msgpack_lightweight_repr
except ImportError:  # the package without its native module: reading traces
    dump_msgpack = _reference_encoder(reference_dump_msgpack)
    dump_msgpack_lightweight_repr = _reference_encoder(reference_dump_msgpack_lightweight_repr)


def options_from(
    max_value_length: int = MAX_VALUE_LENGTH,
    max_items: int = MAX_ITEMS,
    redact: Any = True,
    call_repr: bool = False,
    secret_values: Sequence[str] = (),
) -> Options:
    """The ``Options`` of a profiler's settings: ``redact`` is True (the
    default names), False or None (no redaction), or name parts to add to
    the default ones (``"!part"`` takes one out, see velk.secrets);
    ``call_repr`` records objects by the program's own ``repr``;
    ``secret_values`` are replaced wherever they occur."""
    patterns = _secrets.patterns_from(redact)
    keys = SENSITIVE_KEYS if redact is not False and redact is not None else ()
    for name, size in (("max_value_length", max_value_length), ("max_items", max_items)):
        if isinstance(size, bool) or not isinstance(size, int) or size < 1:
            raise ValueError("{} must be a positive int".format(name))
    options = Options(
        max_value_length,
        max_items,
        tuple(patterns),
        tuple(keys),
        bool(call_repr),
        MAX_VALUE_BYTES,
        MAX_OBJECT_DEPTH,
        (),
    )
    return with_secret_values(options, secret_values)


def with_secret_values(options: Options, secret_values: Iterable[str]) -> Options:
    """``options`` that also replace ``secret_values`` wherever they occur
    (the longest first; values shorter than ``SHORTEST_SECRET`` are left to
    their names to hide)."""
    values: List[str] = list(options.secret_values)
    for value in secret_values:
        if not isinstance(value, str):
            raise TypeError("secrets must be str values, not {}".format(type(value).__name__))
        if len(value) >= _secrets.SHORTEST_SECRET and value not in values:
            values.append(value)
    values.sort(key=len, reverse=True)
    return options._replace(secret_values=tuple(values))
