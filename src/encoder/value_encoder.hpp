// The native value encoder: any Python value as one MessagePack value, in
// the full or the lightweight form that velk.serialize documents, byte for
// byte as its reference encoders write them.
//
// It runs inside the profile hook: no Python code runs but a value's repr()
// and the attributes of a type that names it, no method a subclass of a
// builtin type overrides is called, and containers are walked with an
// explicit stack, so that a value is encoded the same near the
// interpreter's recursion limit.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utils/msgpack_writer.hpp"
#include "utils/ref.hpp"

namespace velk {

enum class EncoderForm { kFull, kLightweight };

// What the encoder keeps: size limits, and the names whose values are
// written as "<redacted>" (a str key containing one of `redact_parts`
// once folded to lower case, or equal to one of `redact_keys`).
struct EncoderOptions {
  size_t max_value_length = 64 * 1024;
  size_t max_items = 1000;
  std::vector<std::string> redact_parts;  // UTF-8, lower case
  std::vector<OwnedRef> redact_keys;      // str

  // The decisions for keys met before: a frame's local names are the same
  // str objects at every call. A direct-mapped table that keeps its keys
  // alive, so that an address in it always names the same text.
  struct RedactionCache {
    struct Slot {
      OwnedRef key;
      bool redacted = false;
    };
    static constexpr size_t kSlots = 1024;
    std::array<Slot, kSlots> slots;
  };
  std::unique_ptr<RedactionCache> redaction_cache = std::make_unique<RedactionCache>();

  // velk.serialize.DEFAULT_OPTIONS.
  static EncoderOptions defaults();

  // From velk.serialize.Options (or any sequence of its four fields).
  // Throws PythonError.
  static EncoderOptions from_python(PyObject* value);
};

// Appends the MessagePack of `value` to `out`. Throws PythonError when
// memory runs out, and when the program is interrupted (a KeyboardInterrupt
// from a signal handler run between items): the value itself never fails
// the encoding.
void encode_value(PyObject* value, EncoderForm form, const EncoderOptions& options, msgpack::BufferWriter& out);

// The module functions velk._velk.dump_msgpack(value, options=None) and
// dump_msgpack_lightweight_repr(value, options=None).
PyObject* dump_msgpack(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* dump_msgpack_lightweight_repr(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The function objects of the module for the two forms, once the module
// made them; the hook recognises them among what velk.serialize holds and
// then encodes directly.
void remember_native_encoder(EncoderForm form, PyObject* function) noexcept;
bool is_native_encoder(PyObject* function, EncoderForm form) noexcept;

}  // namespace velk
