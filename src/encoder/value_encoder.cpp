#include "encoder/value_encoder.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "encoder/object_capture.hpp"
#include "encoder/type_names.hpp"
#include "utils/compat.hpp"
#include "utils/convert.hpp"
#include "utils/errors.hpp"
#include "utils/imports.hpp"
#include "utils/interned.hpp"
#include "utils/process_wide.hpp"

namespace velk {
namespace {

constexpr int kMaxDepth = 20;
constexpr size_t kMaxIntDecimalBits = 4096;
constexpr size_t kLightweightStrLength = 200;
constexpr size_t kLightweightInnerMapLength = 16;
constexpr size_t kEllipsisLength = 3;
// A signal handler (Ctrl-C's among them) gets its turn this often while a
// big value is encoded without any Python code running.
constexpr size_t kItemsBetweenSignalChecks = 4096;

PyObject* native_full_encoder = nullptr;
PyObject* native_lightweight_encoder = nullptr;

namespace names {
InternedName lower{"lower"};
}  // namespace names

// ------------------------------------------------------------ text

// A str's characters as the interpreter stores them.
struct Text {
  int kind;
  const void* data;
  size_t length;
  bool ascii;
};

Text text_of(PyObject* str) {
  if (compat::unicode_ready(str) < 0) throw PythonError{};
  return Text{PyUnicode_KIND(str), PyUnicode_DATA(str), static_cast<size_t>(PyUnicode_GET_LENGTH(str)),
              PyUnicode_IS_ASCII(str) != 0};
}

bool is_surrogate(Py_UCS4 c) { return c >= 0xD800 && c <= 0xDFFF; }

// Bytes of UTF-8 for the first `count` characters; a lone surrogate is
// written as a backslash escape (\udcff: six bytes), as Python's
// "backslashreplace" does.
size_t utf8_size(const Text& text, size_t count) {
  if (text.ascii) return count;
  size_t size = 0;
  for (size_t i = 0; i < count; ++i) {
    const Py_UCS4 c = PyUnicode_READ(text.kind, text.data, i);
    size += c < 0x80 ? 1 : c < 0x800 ? 2 : is_surrogate(c) ? 6 : c < 0x10000 ? 3 : 4;
  }
  return size;
}

char* write_utf8(char* out, const Text& text, size_t count) {
  if (text.ascii) {
    std::memcpy(out, text.data, count);
    return out + count;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < count; ++i) {
    const Py_UCS4 c = PyUnicode_READ(text.kind, text.data, i);
    if (c < 0x80) {
      *out++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *out++ = static_cast<char>(0xC0 | (c >> 6));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (is_surrogate(c)) {
      *out++ = '\\';
      *out++ = 'u';
      for (int shift = 12; shift >= 0; shift -= 4) *out++ = kHex[(c >> shift) & 0xF];
    } else if (c < 0x10000) {
      *out++ = static_cast<char>(0xE0 | (c >> 12));
      *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *out++ = static_cast<char>(0xF0 | (c >> 18));
      *out++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *out++ = static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The first `count` characters of `str` as a MessagePack str, followed by
// `suffix` (ASCII).
void write_text(msgpack::BufferWriter& out, PyObject* str, size_t count, std::string_view suffix = {}) {
  const Text text = text_of(str);
  count = std::min(count, text.length);
  const size_t size = utf8_size(text, count) + suffix.size();
  out.str_header(size);
  msgpack::ByteBuffer& buffer = out.sink().buffer();
  char* end = write_utf8(buffer.room(size), text, count);
  if (!suffix.empty()) std::memcpy(end, suffix.data(), suffix.size());
  buffer.advance(size);
}

size_t text_length(PyObject* str) { return text_of(str).length; }

// A text cut to `limit` characters, the last ones "..." (keys, and the
// lightweight form's texts).
void write_cut_text(msgpack::BufferWriter& out, PyObject* str, size_t limit) {
  const size_t length = text_length(str);
  if (length <= limit) {
    write_text(out, str, length);
  } else {
    write_text(out, str, limit > kEllipsisLength ? limit - kEllipsisLength : 0, "...");
  }
}

std::string_view binary_view(PyObject* value) {
  if (PyBytes_Check(value)) {
    return std::string_view(PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value)));
  }
  return std::string_view(PyByteArray_AS_STRING(value), static_cast<size_t>(PyByteArray_GET_SIZE(value)));
}

void write_cut_binary(msgpack::BufferWriter& out, std::string_view data, size_t limit) {
  if (data.size() <= limit) {
    out.bin(data);
    return;
  }
  std::string cut(data.substr(0, limit > kEllipsisLength ? limit - kEllipsisLength : 0));
  cut += "...";
  out.bin(cut);
}

OwnedRef new_text(const char* format, PyObject* first, PyObject* second = nullptr) {
  return check_owned(second != nullptr ? PyUnicode_FromFormat(format, first, second)
                                       : PyUnicode_FromFormat(format, first));
}

// ------------------------------------------------------------ type names

OwnedRef type_name(PyObject* value) { return velk::type_name(Py_TYPE(value)); }

// repr(value) of the program's own code, as the `call_repr` choice asks:
// "<TYPE object: repr raised EXCEPTION>" when it fails.
OwnedRef program_repr(PyObject* value) {
  OwnedRef text = OwnedRef::steal(PyObject_Repr(value));
  if (text) return text;
  const SavedError failure;
  OwnedRef error_name = failure ? type_name(failure.exception()) : velk::type_name(&PyBaseObject_Type);
  return new_text("<%U object: repr raised %U>", type_name(value).get(), error_name.get());
}

// The text of an object that has no repr velk may run: the builtin default
// "<TYPE object at ADDRESS>" (two live objects never share it).
OwnedRef default_text(PyObject* value) {
  return check_owned(PyUnicode_FromFormat("<%U object at %p>", type_name(value).get(), value));
}

// The repr velk may run for `value` (object_form() said kRepr or kType):
// null when it ran into the program's code.
OwnedRef allowed_repr(PyObject* value, const EncoderOptions& options) {
  if (options.call_repr) return program_repr(value);
  if (PyType_Check(value)) return check_owned(PyType_Type.tp_repr(value));
  GuardedText repr = guarded_repr(value);
  switch (repr.outcome) {
    case GuardedText::Outcome::kText: return std::move(repr.text);
    case GuardedText::Outcome::kRaised:
      return new_text("<%U object: repr raised %U>", type_name(value).get(),
                      velk::type_name(reinterpret_cast<PyTypeObject*>(repr.error_type.get())).get());
    case GuardedText::Outcome::kRefused: break;
  }
  return OwnedRef();
}

// The text of a map key that MessagePack cannot take as it is.
OwnedRef key_text(PyObject* key, const EncoderOptions& options) {
  if (options.call_repr || object_form(key) != ObjectForm::kStructure) {
    if (OwnedRef text = allowed_repr(key, options)) return text;
  }
  return default_text(key);
}

// ------------------------------------------------------------ ints

// An int of more than one digit; false, having written nothing, past 64 bits.
[[gnu::noinline]] bool write_long_int64(msgpack::BufferWriter& out, PyObject* value) {
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow == 0) {
    if (number == -1 && PyErr_Occurred()) throw PythonError{};
    out.integer(number);
    return true;
  }
  if (overflow > 0) {
    const unsigned long long big = PyLong_AsUnsignedLongLong(value);
    if (!(big == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      out.uint(big);
      return true;
    }
    PyErr_Clear();
  }
  return false;
}

// An int within 64 bits; false, having written nothing, for a larger one.
inline bool write_int64(msgpack::BufferWriter& out, PyObject* value) {
  int64_t small = 0;
  if (!compat::compact_int(value, small)) return write_long_int64(out, value);
  // The commonest ints, written here: a positive fixint, a uint 8 or 16.
  msgpack::ByteBuffer& buffer = out.sink().buffer();
  if (small >= 0 && small <= msgpack::kPositiveFixintMax) {
    buffer.put(static_cast<char>(small));
  } else if (small > 0 && small <= UINT16_MAX) {
    char* at = buffer.room(3);
    const bool wide = small > UINT8_MAX;
    at[0] = static_cast<char>(wide ? msgpack::kUint16 : msgpack::kUint8);
    at[1] = static_cast<char>(wide ? small >> 8 : small);
    at[2] = static_cast<char>(small);
    buffer.advance(wide ? 3 : 2);
  } else {
    out.integer(small);
  }
  return true;
}

size_t bit_length(PyObject* value) {
  // The builtin int's own count, whatever a subclass defines.
  const size_t bits = _PyLong_NumBits(value);
  if (bits == static_cast<size_t>(-1) && PyErr_Occurred()) throw PythonError{};
  return bits;
}

OwnedRef bits_text(PyObject* value) {
  return check_owned(PyUnicode_FromFormat("<int of %zu bits>", bit_length(value)));
}

// An int beyond 64 bits: its decimal text, or its size in bits when the
// text would be too long (or the interpreter refuses to make it).
OwnedRef int_text(PyObject* value) {
  if (bit_length(value) > kMaxIntDecimalBits) return bits_text(value);
  OwnedRef text = OwnedRef::steal(PyLong_Type.tp_repr(value));
  if (text) return text;
  PyErr_Clear();
  return bits_text(value);
}

// ------------------------------------------------------------ redaction

// Keys of a flat dict up to this long are ASCII keys written without a
// Python call.
constexpr size_t kLongestFoldedKey = 256;

// A text as the rules keep it (secret values and URL passwords masked,
// under a URL's name its sensitive query too): `text` itself, or the new
// text in `owner`.
PyObject* kept_text(PyObject* text, const EncoderOptions& options, ValueMode mode, OwnedRef& owner) {
  owner = options.redaction.masked_text(text, mode);
  return owner ? owner.get() : text;
}

// Bytes as the rules keep them.
std::string_view kept_bytes(std::string_view data, const EncoderOptions& options, ValueMode mode, std::string& owner) {
  return options.redaction.masked_bytes(data, mode, owner) ? std::string_view(owner) : data;
}

// ------------------------------------------------------------ the walk

// A value of (a subclass of) a builtin type that its type flags name (str,
// int, bytes, list, tuple, dict): it cannot also be a float or a bytearray.
bool is_flagged_builtin(PyObject* value) {
  constexpr unsigned long kFlags = Py_TPFLAGS_LONG_SUBCLASS | Py_TPFLAGS_LIST_SUBCLASS | Py_TPFLAGS_TUPLE_SUBCLASS |
                                   Py_TPFLAGS_BYTES_SUBCLASS | Py_TPFLAGS_UNICODE_SUBCLASS | Py_TPFLAGS_DICT_SUBCLASS;
  return (PyType_GetFlags(Py_TYPE(value)) & kFlags) != 0;
}

enum class Kind { kNone, kDict, kList, kTuple };

Kind container_kind(PyObject* value) {
  if (PyDict_Check(value)) return Kind::kDict;
  if (PyList_Check(value)) return Kind::kList;
  if (PyTuple_Check(value)) return Kind::kTuple;
  return Kind::kNone;
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::kDict: return "dict";
    case Kind::kList: return "list";
    case Kind::kTuple: return "tuple";
    case Kind::kNone: break;
  }
  return "";
}

size_t container_length(PyObject* value, Kind kind) {
  switch (kind) {
    case Kind::kDict: return static_cast<size_t>(PyDict_GET_SIZE(value));
    case Kind::kList: return static_cast<size_t>(PyList_GET_SIZE(value));
    case Kind::kTuple: return static_cast<size_t>(PyTuple_GET_SIZE(value));
    case Kind::kNone: break;
  }
  return 0;
}

// The first `limit` items of a container (key and value of a dict), with
// references of their own, taken before anything is written: repr() code
// run later cannot change how many items were announced.
void snapshot(PyObject* value, Kind kind, size_t limit, std::vector<OwnedRef>& held) {
  if (kind == Kind::kDict) {
    Py_ssize_t position = 0;
    PyObject *key, *item;
    for (size_t taken = 0; taken < limit && PyDict_Next(value, &position, &key, &item); ++taken) {
      held.push_back(OwnedRef::new_reference(key));
      held.push_back(OwnedRef::new_reference(item));
    }
    return;
  }
  const size_t count = std::min(limit, container_length(value, kind));
  for (size_t i = 0; i < count; ++i) {
    PyObject* item = kind == Kind::kList ? PyList_GET_ITEM(value, static_cast<Py_ssize_t>(i))
                                         : PyTuple_GET_ITEM(value, static_cast<Py_ssize_t>(i));
    held.push_back(OwnedRef::new_reference(item));
  }
}

void write_cut_header(msgpack::BufferWriter& out, const char* kind, size_t length) {
  out.map_header(3);
  out.str("__cut__");
  out.str(kind);
  out.str("length");
  out.uint(length);
  out.str("value");
}

// A container's header: the cut marker first when not all items are kept.
void open_container(msgpack::BufferWriter& out, Kind kind, size_t length, size_t count) {
  if (length > count) write_cut_header(out, kind_name(kind), length);
  if (kind == Kind::kDict) {
    out.map_header(count);
  } else {
    out.array_header(count);
  }
}

// A map key MessagePack takes as it is (texts cut to `limit`); false for
// any other key.
bool write_plain_key(msgpack::BufferWriter& out, PyObject* key, size_t limit, const EncoderOptions& options) {
  if (key == Py_None) {
    out.nil();
  } else if (key == Py_True || key == Py_False) {
    out.boolean(key == Py_True);
  } else if (PyLong_Check(key)) {
    return write_int64(out, key);
  } else if (PyFloat_Check(key)) {
    out.float64(PyFloat_AS_DOUBLE(key));
  } else if (PyUnicode_Check(key)) {
    OwnedRef owner;
    write_cut_text(out, kept_text(key, options, ValueMode::kPlain, owner), limit);
  } else if (PyBytes_Check(key) || PyByteArray_Check(key)) {
    std::string owner;
    write_cut_binary(out, kept_bytes(binary_view(key), options, ValueMode::kPlain, owner), limit);
  } else {
    return false;
  }
  return true;
}

// The marker of an item left out because its value reached its size limit.
void write_size_cut(msgpack::BufferWriter& out) {
  out.map_header(1);
  out.str("__cut__");
  out.str("size");
}

struct Task {
  enum Type { kValue, kEntry, kClose } type;
  size_t index;  // into the held references: the value, or the key then the value
  int depth;
  // kClose: how many references were held when the container opened, where
  // its encoding starts, and whether it is an object (not a container).
  size_t held_mark;
  size_t start;
  bool object;
  // How the value is written (the second item of a pair named by its first).
  ValueMode mode = ValueMode::kPlain;
};

// The stacks of a walk, kept per thread so that a walk allocates nothing
// once they have grown. A walk started while another one runs on the
// thread (a finalizer that encodes, say) gets stacks of its own.
struct WalkStacks {
  std::vector<Task> work;
  std::vector<PyObject*> open;
  std::vector<OwnedRef> held;
  bool busy = false;
};

class Walk {
 public:
  Walk(EncoderForm form, const EncoderOptions& options, msgpack::BufferWriter& out, const SharedValues* shared)
      : form_(form),
        options_(options),
        out_(out),
        shared_(form == EncoderForm::kFull ? shared : nullptr),
        start_(out.sink().buffer().size()) {}

  ~Walk() {
    if (stacks_ == nullptr) return;
    // References are let go of while the stacks still count as busy: a
    // finalizer that encodes gets stacks of its own.
    stacks_->held.clear();
    stacks_->work.clear();
    stacks_->open.clear();
    if (own_stacks_ == nullptr) stacks_->busy = false;
  }

  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  void run(PyObject* value) {
    if (write_flat(value)) return;
    stacks().held.push_back(OwnedRef::new_reference(value));
    if (form_ == EncoderForm::kLightweight) {
      write_light(value, 0);
      return;
    }
    stacks().work.push_back(Task{Task::kValue, 0, 0, 0, 0, false, ValueMode::kPlain});
    drain();
  }

  // A dict of these (name, value) pairs, as run() writes a new dict that
  // holds them in this order, without the dict.
  void run_variables(std::span<const Variable> variables) {
    const size_t start = buffer().size();
    const size_t length = variables.size();
    if (length <= options_.max_items &&
        write_flat_items(
            length,
            [&](size_t i) { return std::pair<PyObject*, PyObject*>(variables[i].name, variables[i].value.get()); }, 1,
            true)) {
      settle(start);
      return;
    }
    const size_t mark = stacks().held.size();
    const size_t count = std::min(length, options_.max_items);
    for (size_t i = 0; i < count; ++i) {
      stacks().held.push_back(OwnedRef::new_reference(variables[i].name));
      stacks().held.push_back(OwnedRef::new_reference(variables[i].value.get()));
    }
    if (form_ == EncoderForm::kLightweight) {
      write_light_entries(mark, count, length, 0);
      return;
    }
    // The new dict no value can refer to: nothing stands for it among the
    // containers open.
    ++items_;
    open_container(out_, Kind::kDict, length, count);
    push_items(nullptr, mark, count, Task::kEntry, 2, 0, start, false);
    drain();
  }

  // Works through the tasks until none is left.
  void drain() {
    while (!stacks().work.empty()) {
      const Task task = stacks().work.back();
      stacks().work.pop_back();
      if (++items_ % kItemsBetweenSignalChecks == 0 && PyErr_CheckSignals() < 0) throw PythonError{};
      if (task.type == Task::kClose) {
        stacks().open.pop_back();
        if (task.object) --objects_open_;
        // The container's items are done: their references go.
        stacks().held.resize(task.held_mark);
        settle(task.start);
        continue;
      }
      PyObject* item = stacks().held[task.index].get();
      ValueMode mode = task.mode;
      if (task.type == Task::kEntry) {
        PyObject* key = item;
        item = stacks().held[task.index + 1].get();
        write_full_key(key);
        mode = options_.redaction.mode_of(key);
      }
      if (mode == ValueMode::kRedact) {
        out_.str(kRedacted);
        continue;
      }
      if (over_size_limit()) {
        write_size_cut(out_);
        continue;
      }
      write_full(item, task.depth, mode);
    }
  }

 private:
  // A scalar that runs no Python code to write: None, a bool, and values of
  // the exact types int, float, str and bytes.
  static bool is_plain_scalar(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    return value == Py_None || type == &PyBool_Type || type == &PyLong_Type || type == &PyFloat_Type ||
           type == &PyUnicode_Type || type == &PyBytes_Type;
  }

  msgpack::ByteBuffer& buffer() { return out_.sink().buffer(); }

  // Whether this value's encoding has passed its size limit: the items
  // still to come are then written as size markers.
  bool over_size_limit() { return form_ == EncoderForm::kFull && buffer().size() - start_ > options_.max_value_bytes; }

  // The value written from `start` is complete: a large one met before is
  // shared (see value_table.hpp).
  void settle(size_t start) {
    if (shared_ != nullptr) shared_->table.settle(buffer(), start, shared_->next_id);
  }

  // The common values, written the same but without the walk's stacks: a
  // plain scalar, or a dict (a frame's locals, mostly) of ASCII str keys and
  // plain scalars, within the item limit. Nothing written here runs Python
  // code, so nothing can change the dict meanwhile. False, having written
  // nothing, for any other value.
  bool write_flat(PyObject* value) {
    const size_t start = buffer().size();
    if (write_simple_scalar(value)) return true;  // too small to be shared
    if (is_plain_scalar(value)) {
      write_scalar(value, 0);
      settle(start);
      return true;
    }
    return form_ == EncoderForm::kFull ? write_flat_container(value, 0, true) : write_light_flat(value, 0, true);
  }

  // In the lightweight form, a builtin container of the exact type as
  // write_light() writes it at `depth`: a map that is kept (with `nested`,
  // when its items are flat: see write_flat_items), else its type and
  // length; false, having written nothing, for any other value.
  bool write_light_flat(PyObject* value, int depth, bool nested) {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyDict_Type &&
        (depth == 0 || (depth == 1 && static_cast<size_t>(PyDict_GET_SIZE(value)) <= kLightweightInnerMapLength))) {
      return nested && write_flat_dict(value, depth, depth == 0);
    }
    if (type != &PyDict_Type && type != &PyList_Type && type != &PyTuple_Type && type != &PySet_Type &&
        type != &PyFrozenSet_Type) {
      return false;
    }
    const char* name = type->tp_name;  // a builtin's name is its qualified name
    const Py_ssize_t length = light_length(value);
    // "<list len=10>", as new_text() makes it from the type's name.
    char text[48] = "<";
    const size_t name_size = std::strlen(name);
    std::memcpy(text + 1, name, name_size);
    char* end = text + 1 + name_size;
    std::memcpy(end, " len=", 5);
    end = std::to_chars(end + 5, text + sizeof text - 1, length).ptr;
    *end++ = '>';
    out_.str(std::string_view(text, static_cast<size_t>(end - text)));
    return true;
  }

  // A dict of the exact type whose keys are ASCII str and whose values are
  // plain scalars, or, in the full form, a list or tuple of the exact types
  // of plain scalars (not a pair, whose first item names the second),
  // within the item limit, at `depth`; with `nested`, the dict's values may
  // also be such lists, tuples and dicts (full form). Written as the walk
  // writes it; false, having written nothing, for any other value.
  bool write_flat_container(PyObject* value, int depth, bool nested) {
    PyTypeObject* type = Py_TYPE(value);
    const size_t start = buffer().size();
    if (type == &PyDict_Type) {
      if (!write_flat_dict(value, depth, nested)) return false;
    } else if (form_ == EncoderForm::kFull && (type == &PyList_Type || type == &PyTuple_Type)) {
      const auto length = static_cast<size_t>(Py_SIZE(value));
      if (length > options_.max_items || length == 2) return false;
      PyObject** items = PySequence_Fast_ITEMS(value);
      for (size_t i = 0; i < length; ++i) {
        if (!is_plain_scalar(items[i])) return false;
      }
      out_.array_header(length);
      for (size_t i = 0; i < length; ++i) {
        if (over_size_limit()) {
          write_size_cut(out_);
        } else if (!write_simple_scalar(items[i])) {
          write_full(items[i], depth + 1);
        }
      }
    } else {
      return false;
    }
    settle(start);
    return true;
  }

  // A dict of the exact type at `depth`, within the item limit, by
  // write_flat_items().
  bool write_flat_dict(PyObject* dict, int depth, bool nested) {
    const auto length = static_cast<size_t>(PyDict_GET_SIZE(dict));
    if (length > options_.max_items) return false;
    Py_ssize_t position = 0;
    return write_flat_items(
        length,
        [&](size_t) {
          PyObject *key, *item;
          PyDict_Next(dict, &position, &key, &item);
          return std::pair<PyObject*, PyObject*>(key, item);
        },
        depth + 1, nested);
  }

  // A map of `count` entries, each from `entry(i)` (a key and a value, both
  // borrowed), when every key is an ASCII str and every value a plain
  // scalar, or with `nested` a container write_flat_container() takes (not
  // nested further), its values at `depth`; false, having written nothing,
  // otherwise. Nothing written here runs Python code.
  template <typename Entry>
  bool write_flat_items(size_t count, Entry&& entry, int depth, bool nested) {
    const size_t start = buffer().size();
    // Written as the entries are read; on the first one that is not flat,
    // what was written is taken back and the walk does it all.
    out_.map_header(count);
    const size_t key_limit = form_ == EncoderForm::kFull ? options_.max_value_length : kLightweightStrLength;
    // The lightweight form writes most containers below its top map by
    // their type and length, without a look inside.
    const bool containers = nested || form_ == EncoderForm::kLightweight;
    for (size_t i = 0; i < count; ++i) {
      const auto [key, item] = entry(i);
      const bool scalar = is_plain_scalar(item);
      if (!PyUnicode_CheckExact(key) || !PyUnicode_IS_ASCII(key) ||
          static_cast<size_t>(PyUnicode_GET_LENGTH(key)) > kLongestFoldedKey || (!scalar && !containers)) {
        buffer().truncate(start);
        return false;
      }
      OwnedRef masked_key;
      ValueMode mode = ValueMode::kPlain;
      const RedactionRules::EncodedName* encoded = nullptr;
      PyObject* written = options_.redaction.name_text_and_mode(key, masked_key, mode, encoded);
      if (encoded != nullptr && static_cast<size_t>(encoded->size - 1) <= key_limit) {
        // All the table's bytes are copied (a copy of a known size), and
        // those of the name kept.
        std::memcpy(buffer().room(encoded->bytes.size()), encoded->bytes.data(), encoded->bytes.size());
        buffer().advance(encoded->size);
      } else {
        write_ascii_key(written, key_limit);
      }
      if (mode == ValueMode::kRedact) {
        out_.str(kRedacted);
      } else if (over_size_limit()) {
        write_size_cut(out_);
      } else if (!scalar) {
        const bool flat = form_ == EncoderForm::kFull ? write_flat_container(item, depth, false)
                                                      : write_light_flat(item, depth, nested);
        if (!flat) {
          buffer().truncate(start);
          return false;
        }
      } else if (!write_simple_scalar(item)) {
        write_scalar(item, depth, mode);
      }
    }
    return true;
  }

  // None, a bool, an int of 64 bits or a float of the exact types, which
  // both forms write alike whatever the mode; false, having written
  // nothing, for any other value.
  bool write_simple_scalar(PyObject* value) {
    PyTypeObject* type = Py_TYPE(value);
    if (type == &PyLong_Type) return write_int64(out_, value);
    if (type == &PyFloat_Type) {
      out_.float64(PyFloat_AS_DOUBLE(value));
    } else if (value == Py_None) {
      out_.nil();
    } else if (type == &PyBool_Type) {
      out_.boolean(value == Py_True);
    } else {
      return false;
    }
    return true;
  }

  // An ASCII str key, as write_cut_text writes it.
  void write_ascii_key(PyObject* key, size_t limit) {
    const size_t length = static_cast<size_t>(PyUnicode_GET_LENGTH(key));
    if (length > limit) {
      write_cut_text(out_, key, limit);
      return;
    }
    out_.str(std::string_view(static_cast<const char*>(PyUnicode_DATA(key)), length));
  }

  void write_scalar(PyObject* value, int depth, ValueMode mode = ValueMode::kPlain) {
    if (form_ == EncoderForm::kFull) {
      write_full(value, depth, mode);
    } else {
      write_light(value, depth, mode);
    }
  }

  static WalkStacks& thread_stacks() {
    thread_local WalkStacks stacks;
    return stacks;
  }

  WalkStacks& stacks() {
    if (stacks_ == nullptr) stacks_ = borrow_stacks();
    return *stacks_;
  }

  WalkStacks* borrow_stacks() {
    WalkStacks& shared = thread_stacks();
    if (!shared.busy) {
      shared.busy = true;
      return &shared;
    }
    own_stacks_ = std::make_unique<WalkStacks>();
    return own_stacks_.get();
  }

  void write_full_key(PyObject* key) {
    const size_t limit = options_.max_value_length;
    if (write_plain_key(out_, key, limit, options_)) return;
    OwnedRef text = PyLong_Check(key) && !PyBool_Check(key) ? int_text(key) : key_text(key, options_);
    OwnedRef owner;
    write_cut_text(out_, kept_text(text.get(), options_, ValueMode::kPlain, owner), limit);
  }

  // A str or a repr, marked as cut past the limit.
  void write_full_text(PyObject* text, const char* kind = "str") {
    const size_t length = text_length(text);
    if (length > options_.max_value_length) {
      write_cut_header(out_, kind, length);
      write_text(out_, text, options_.max_value_length);
    } else {
      write_text(out_, text, length);
    }
  }

  // The checks that read a type flag come first; PyFloat_Check and
  // PyByteArray_Check walk the type's bases. No type passes two of them.
  void write_full(PyObject* value, int depth, ValueMode mode = ValueMode::kPlain) {
    const size_t start = buffer().size();
    if (value == Py_None) {
      out_.nil();
    } else if (value == Py_True || value == Py_False) {
      out_.boolean(value == Py_True);
    } else if (PyUnicode_Check(value)) {
      const auto length = static_cast<size_t>(PyUnicode_GET_LENGTH(value));
      const std::string_view ascii = PyUnicode_CheckExact(value) && PyUnicode_IS_ASCII(value)
                                         ? std::string_view(static_cast<const char*>(PyUnicode_DATA(value)), length)
                                         : std::string_view();
      if (ascii.data() != nullptr && length <= options_.max_value_length && !options_.redaction.may_mask(ascii, mode)) {
        out_.str(ascii);  // an ASCII text kept whole, as the rules keep it: the commonest str
      } else {
        OwnedRef owner;
        write_full_text(kept_text(value, options_, mode, owner));
      }
      settle(start);
    } else if (PyLong_Check(value)) {
      if (!write_int64(out_, value)) {
        // Its decimal text, cut like a text (marked as a cut int).
        write_full_text(int_text(value).get(), "int");
      }
    } else if (PyFloat_CheckExact(value) || (!is_flagged_builtin(value) && PyFloat_Check(value))) {
      out_.float64(PyFloat_AS_DOUBLE(value));
    } else if (PyBytes_Check(value) || (!is_flagged_builtin(value) && PyByteArray_Check(value))) {
      std::string owner;
      const std::string_view data = kept_bytes(binary_view(value), options_, mode, owner);
      if (data.size() > options_.max_value_length) {
        write_cut_header(out_, "bytes", data.size());
        out_.bin(data.substr(0, options_.max_value_length));
      } else {
        out_.bin(data);
      }
      settle(start);
    } else {
      const Kind kind = container_kind(value);
      if (kind == Kind::kNone) {
        write_object(value, depth);
      } else if (is_open(value)) {
        OwnedRef text = new_text("<cycle: %U>", type_name(value).get());
        write_text(out_, text.get(), text_length(text.get()));
      } else if (depth >= kMaxDepth) {
        OwnedRef length = check_owned(PyLong_FromSize_t(container_length(value, kind)));
        OwnedRef text = new_text("<too deep: %U of %S>", type_name(value).get(), length.get());
        write_text(out_, text.get(), text_length(text.get()));
      } else if (OwnedRef fields = kind == Kind::kTuple ? named_tuple_fields(value) : OwnedRef()) {
        write_named_tuple(value, fields.get(), depth);
      } else {
        open_full_container(value, kind, depth);
      }
    }
  }

  bool is_open(PyObject* value) {
    return std::find(stacks().open.begin(), stacks().open.end(), value) != stacks().open.end();
  }

  // An object MessagePack has no form for: its repr where velk may run it,
  // else its structure.
  void write_object(PyObject* value, int depth) {
    const size_t start = buffer().size();
    if (options_.call_repr || object_form(value) != ObjectForm::kStructure) {
      if (OwnedRef text = allowed_repr(value, options_)) {
        OwnedRef name = type_name(value);
        out_.map_header(2);
        out_.str("__type__");
        write_text(out_, name.get(), text_length(name.get()));
        out_.str("repr");
        OwnedRef owner;
        write_full_text(kept_text(text.get(), options_, ValueMode::kPlain, owner));
        settle(start);
        return;
      }
    }
    if (is_open(value)) {
      OwnedRef text = new_text("<cycle: %U>", type_name(value).get());
      write_text(out_, text.get(), text_length(text.get()));
      return;
    }
    OwnedRef name = type_name(value);
    if (depth >= kMaxDepth || objects_open_ >= options_.max_object_depth) {
      // Too deep to show: its type alone.
      out_.map_header(1);
      out_.str("__type__");
      write_text(out_, name.get(), text_length(name.get()));
      return;
    }
    out_.map_header(2);
    out_.str("__type__");
    write_text(out_, name.get(), text_length(name.get()));
    const size_t mark = stacks().held.size();
    if (const std::optional<size_t> length = read_mapping(value, options_.max_items, stacks().held)) {
      // A mapping that is no dict (os.environ, a mappingproxy): its items.
      const size_t count = (stacks().held.size() - mark) / 2;
      out_.str("items");
      open_container(out_, Kind::kDict, *length, count);
      push_items(value, mark, count, Task::kEntry, 2, depth, start, true);
      return;
    }
    if (PyAnySet_Check(value)) {
      // A set whose repr would run the program's code: its items.
      const size_t length = static_cast<size_t>(PySet_GET_SIZE(value));
      snapshot_set(value, options_.max_items, stacks().held);
      const size_t count = stacks().held.size() - mark;
      out_.str("items");
      if (length > count) write_cut_header(out_, "set", length);
      out_.array_header(count);
      // A container of its items: not an object level of its own.
      push_items(value, mark, count, Task::kValue, 1, depth, start, false);
      return;
    }
    const size_t length = read_attributes(value, options_.max_items, stacks().held);
    const size_t count = (stacks().held.size() - mark) / 2;
    out_.str("attributes");
    open_container(out_, Kind::kDict, length, count);
    push_items(value, mark, count, Task::kEntry, 2, depth, start, true);
  }

  // The first `limit` items of a set, in the order of its table (the
  // builtin set's iterator, whatever a subclass defines).
  static void snapshot_set(PyObject* value, size_t limit, std::vector<OwnedRef>& held) {
    OwnedRef iterator = check_owned(PySet_Type.tp_iter(value));
    for (size_t taken = 0; taken < limit; ++taken) {
      PyObject* item = PyIter_Next(iterator.get());
      if (item == nullptr) break;
      held.push_back(OwnedRef::steal(item));
    }
    if (PyErr_Occurred()) throw PythonError{};
  }

  void open_full_container(PyObject* value, Kind kind, int depth) {
    const size_t start = buffer().size();
    const size_t length = container_length(value, kind);
    const size_t mark = stacks().held.size();
    snapshot(value, kind, options_.max_items, stacks().held);
    const size_t stride = kind == Kind::kDict ? 2 : 1;
    const size_t count = (stacks().held.size() - mark) / stride;
    open_container(out_, kind, length, count);
    ValueMode second = ValueMode::kPlain;
    if (kind != Kind::kDict && length == 2 && count == 2) {
      // A pair (a header and its value, say): its first item names the second.
      PyObject* first = stacks().held[mark].get();
      if (PyUnicode_Check(first) || PyBytes_Check(first) || PyByteArray_Check(first)) {
        second = options_.redaction.mode_of(first);
      }
    }
    push_items(value, mark, count, kind == Kind::kDict ? Task::kEntry : Task::kValue, stride, depth, start, false,
               second);
  }

  // A named tuple: its fields by name (so that a sensitive one is redacted),
  // as an object's attributes.
  void write_named_tuple(PyObject* value, PyObject* fields, int depth) {
    const size_t start = buffer().size();
    const size_t length = static_cast<size_t>(PyTuple_GET_SIZE(value));
    const size_t count = std::min(length, options_.max_items);
    const size_t mark = stacks().held.size();
    for (size_t i = 0; i < count; ++i) {
      stacks().held.push_back(OwnedRef::new_reference(PyTuple_GET_ITEM(fields, static_cast<Py_ssize_t>(i))));
      stacks().held.push_back(OwnedRef::new_reference(PyTuple_GET_ITEM(value, static_cast<Py_ssize_t>(i))));
    }
    OwnedRef name = type_name(value);
    out_.map_header(2);
    out_.str("__type__");
    write_text(out_, name.get(), text_length(name.get()));
    out_.str("attributes");
    open_container(out_, Kind::kDict, length, count);
    push_items(value, mark, count, Task::kEntry, 2, depth, start, false);
  }

  // The tasks of an opened container or object: its items, then its close;
  // the second item of a pair with `second`.
  void push_items(PyObject* value, size_t mark, size_t count, Task::Type type, size_t stride, int depth, size_t start,
                  bool object, ValueMode second = ValueMode::kPlain) {
    stacks().open.push_back(value);
    if (object) ++objects_open_;
    stacks().work.push_back(Task{Task::kClose, 0, 0, mark, start, object, ValueMode::kPlain});
    for (size_t i = count; i-- > 0;) {
      stacks().work.push_back(
          Task{type, mark + i * stride, depth + 1, 0, 0, false, i == 1 ? second : ValueMode::kPlain});
    }
  }

  void write_light(PyObject* value, int depth, ValueMode mode = ValueMode::kPlain) {
    if (value == Py_None) {
      out_.nil();
    } else if (value == Py_True || value == Py_False) {
      out_.boolean(value == Py_True);
    } else if (PyUnicode_Check(value)) {
      OwnedRef owner;
      write_cut_text(out_, kept_text(value, options_, mode, owner), kLightweightStrLength);
    } else if (PyLong_Check(value)) {
      if (!write_int64(out_, value)) {
        OwnedRef text = bits_text(value);
        write_text(out_, text.get(), text_length(text.get()));
      }
    } else if (PyFloat_CheckExact(value) || (!is_flagged_builtin(value) && PyFloat_Check(value))) {
      out_.float64(PyFloat_AS_DOUBLE(value));
    } else if (PyBytes_Check(value) || (!is_flagged_builtin(value) && PyByteArray_Check(value))) {
      std::string owner;
      write_cut_binary(out_, kept_bytes(binary_view(value), options_, mode, owner), kLightweightStrLength);
    } else if (PyDict_Check(value) && (depth == 0 || (depth == 1 && static_cast<size_t>(PyDict_GET_SIZE(value)) <=
                                                                        kLightweightInnerMapLength))) {
      const size_t length = static_cast<size_t>(PyDict_GET_SIZE(value));
      const size_t mark = stacks().held.size();
      snapshot(value, Kind::kDict, options_.max_items, stacks().held);
      write_light_entries(mark, (stacks().held.size() - mark) / 2, length, depth);
    } else {
      OwnedRef text;
      const Py_ssize_t length = light_length(value);
      if (length < 0) {
        text = new_text("<%U>", type_name(value).get());
      } else {
        OwnedRef number = check_owned(PyLong_FromSsize_t(length));
        text = new_text("<%U len=%S>", type_name(value).get(), number.get());
      }
      write_text(out_, text.get(), text_length(text.get()));
    }
  }

  // The lightweight map of `count` entries held from `mark` (a key, then its
  // value) of a dict of `length`; lets go of them.
  void write_light_entries(size_t mark, size_t count, size_t length, int depth) {
    open_container(out_, Kind::kDict, length, count);
    for (size_t i = 0; i < count; ++i) {
      PyObject* key = stacks().held[mark + 2 * i].get();
      if (!write_plain_key(out_, key, kLightweightStrLength, options_)) {
        OwnedRef text = new_text("<%U>", type_name(key).get());
        write_text(out_, text.get(), text_length(text.get()));
      }
      const ValueMode item_mode = options_.redaction.mode_of(key);
      if (item_mode == ValueMode::kRedact) {
        out_.str(kRedacted);
      } else {
        write_light(stacks().held[mark + 2 * i + 1].get(), depth + 1, item_mode);
      }
    }
    stacks().held.resize(mark);
  }

  // The length of a builtin container as the builtin type stores it; -1
  // for anything else.
  static Py_ssize_t light_length(PyObject* value) {
    if (PyList_Check(value)) return PyList_GET_SIZE(value);
    if (PyTuple_Check(value)) return PyTuple_GET_SIZE(value);
    if (PyDict_Check(value)) return PyDict_GET_SIZE(value);
    if (PyAnySet_Check(value)) return PySet_GET_SIZE(value);
    return -1;
  }

  EncoderForm form_;
  const EncoderOptions& options_;
  msgpack::BufferWriter& out_;
  const SharedValues* shared_;
  size_t start_;
  std::unique_ptr<WalkStacks> own_stacks_;
  WalkStacks* stacks_ = nullptr;
  size_t items_ = 0;
  size_t objects_open_ = 0;
};

}  // namespace

EncoderOptions EncoderOptions::defaults() {
  // The rules from where they are written down, velk.secrets (a program
  // may replace velk.serialize with an encoder of its own).
  static ModuleName secrets_module{"velk.secrets"};
  OwnedRef secrets = import_module(secrets_module);
  OwnedRef patterns = check_owned(PyObject_GetAttrString(secrets.get(), "DEFAULT_PATTERNS"));
  OwnedRef keys = check_owned(PyObject_GetAttrString(secrets.get(), "SENSITIVE_KEYS"));
  EncoderOptions options;
  options.redaction = RedactionRules::from_python(patterns.get(), keys.get(), nullptr);
  return options;
}

EncoderOptions EncoderOptions::from_python(PyObject* value) {
  OwnedRef fields = check_owned(PySequence_Fast(value, "encoder options must be a sequence of their fields"));
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(fields.get());
  if (count != 4 && count != 7 && count != 8) {
    PyErr_SetString(PyExc_ValueError, "encoder options hold four, seven or eight fields");
    throw PythonError{};
  }
  PyObject** items = PySequence_Fast_ITEMS(fields.get());
  EncoderOptions options;
  options.max_value_length = to_u64(items[0]);
  options.max_items = to_u64(items[1]);
  if (options.max_value_length == 0 || options.max_items == 0) {
    PyErr_SetString(PyExc_ValueError, "max_value_length and max_items must be positive");
    throw PythonError{};
  }
  options.redaction = RedactionRules::from_python(items[2], items[3], count == 8 ? items[7] : nullptr);
  if (count >= 7) {
    const int call_repr = PyObject_IsTrue(items[4]);
    if (call_repr < 0) throw PythonError{};
    options.call_repr = call_repr != 0;
    options.max_value_bytes = to_u64(items[5]);
    options.max_object_depth = to_u64(items[6]);
    if (options.max_value_bytes == 0) {
      PyErr_SetString(PyExc_ValueError, "max_value_bytes must be positive");
      throw PythonError{};
    }
  }
  return options;
}

void encode_value(PyObject* value, EncoderForm form, const EncoderOptions& options, msgpack::BufferWriter& out,
                  const SharedValues* shared) {
  Walk(form, options, out, shared).run(value);
}

const EncoderOptions& default_encoder_options() {
  // Never destroyed: its Python objects must not be released after the
  // interpreter is gone.
  static const EncoderOptions& options = *new EncoderOptions(EncoderOptions::defaults());
  return options;
}

void encode_variables(std::span<const Variable> variables, EncoderForm form, const EncoderOptions& options,
                      msgpack::BufferWriter& out, const SharedValues* shared) {
  Walk(form, options, out, shared).run_variables(variables);
}

void remember_native_encoder(EncoderForm form, PyObject* function) noexcept {
  (form == EncoderForm::kFull ? native_full_encoder : native_lightweight_encoder) = function;
}

bool is_native_encoder(PyObject* function, EncoderForm form) noexcept {
  return function != nullptr &&
         function == (form == EncoderForm::kFull ? native_full_encoder : native_lightweight_encoder);
}

namespace {

// Options that cannot change (a tuple of numbers, bools and tuples of str):
// a caller passing the same object again reuses what it was read into.
bool is_immutable_options(PyObject* options) {
  if (!PyTuple_Check(options)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(options); ++i) {
    PyObject* field = PyTuple_GET_ITEM(options, i);
    if (PyLong_CheckExact(field) || PyBool_Check(field)) continue;
    if (!PyTuple_CheckExact(field)) return false;
    for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(field); ++j) {
      if (!PyUnicode_CheckExact(PyTuple_GET_ITEM(field, j))) return false;
    }
  }
  return true;
}

std::shared_ptr<const EncoderOptions> parsed_options(PyObject* options) {
  // Never destroyed, as the default options; held by shared_ptr so that a
  // call in progress keeps what another thread's call replaces.
  struct LastOptions {
    OwnedRef object;
    std::shared_ptr<const EncoderOptions> parsed;
  };
  static LastOptions& last = *new LastOptions();
  if (last.object.get() == options) return last.parsed;
  auto parsed = std::make_shared<const EncoderOptions>(EncoderOptions::from_python(options));
  if (is_immutable_options(options)) last = LastOptions{OwnedRef::new_reference(options), parsed};
  return parsed;
}

PyObject* dump(EncoderForm form, const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* value = nullptr;
    PyObject* options_object = Py_None;
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nargs < 1 || nargs > 2 || (keywords > 0 && !(keywords == 1 && nargs == 1))) {
      PyErr_Format(PyExc_TypeError, "%s(value, options=None) takes a value and optional options", name);
      throw PythonError{};
    }
    value = args[0];
    if (nargs == 2) options_object = args[1];
    if (keywords == 1) {
      if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(kwnames, 0), "options") != 0) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name,
                     PyTuple_GET_ITEM(kwnames, 0));
        throw PythonError{};
      }
      options_object = args[1];
    }
    const EncoderOptions& default_options = default_encoder_options();
    std::shared_ptr<const EncoderOptions> given;
    if (options_object != Py_None) given = parsed_options(options_object);
    msgpack::ByteBuffer buffer;
    msgpack::BufferWriter writer{msgpack::BufferSink(buffer)};
    encode_value(value, form, given ? *given : default_options, writer);
    return check_owned(PyBytes_FromStringAndSize(buffer.data(), static_cast<Py_ssize_t>(buffer.size()))).release();
  });
}

}  // namespace

PyObject* dump_msgpack(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return dump(EncoderForm::kFull, "dump_msgpack", args, nargs, kwnames);
}

PyObject* dump_msgpack_lightweight_repr(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return dump(EncoderForm::kLightweight, "dump_msgpack_lightweight_repr", args, nargs, kwnames);
}

}  // namespace velk
