// The native value encoder: any Python value as one MessagePack value, in
// the full or the lightweight form that velk.serialize documents, byte for
// byte as its reference encoders write them.
//
// It runs inside the profile hook and never runs the program's code: values
// are read as the interpreter holds them (no method a subclass of a builtin
// type overrides is called), other objects are recorded as object_capture
// says, and containers are walked with an explicit stack, so that a value is
// encoded the same near the interpreter's recursion limit. Only with
// `call_repr` does it call the program's own repr(), as asked.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "encoder/redaction.hpp"
#include "encoder/value_table.hpp"
#include "utils/frames.hpp"
#include "utils/msgpack_writer.hpp"
#include "utils/ref.hpp"

namespace velk {

enum class EncoderForm { kFull, kLightweight };

// What the encoder keeps: size limits, how objects are recorded, and what
// is redacted and masked (see redaction.hpp).
struct EncoderOptions {
  size_t max_value_length = 64 * 1024;
  size_t max_items = 1000;
  // Past this many bytes of one value, every item not yet written is the
  // short marker {"__cut__": "size"}.
  size_t max_value_bytes = 1024 * 1024;
  // Objects recorded structurally inside as many others are recorded by
  // their type alone.
  size_t max_object_depth = 1;
  // Record every object by its own repr(), running the program's code.
  bool call_repr = false;
  RedactionRules redaction;

  // The default limits and rules (velk.serialize.DEFAULT_OPTIONS). Throws
  // PythonError.
  static EncoderOptions defaults();

  // From velk.serialize.Options (or any sequence of its first four fields,
  // seven, or all eight). Throws PythonError.
  static EncoderOptions from_python(PyObject* value);
};

// The options of velk._velk.dump_msgpack called without options. Throws
// PythonError on first use when velk.secrets cannot be read.
const EncoderOptions& default_encoder_options();

// Large values already written in a run of records, and the identifiers
// they are referred to by (see value_table.hpp).
struct SharedValues {
  ValueTable& table;
  uint32_t& next_id;
};

// Appends the MessagePack of `value` to `out`. With `shared`, a large value
// met before in the run is written as a reference (the full form only).
// Throws PythonError when memory runs out, and when the program is
// interrupted (a KeyboardInterrupt from a signal handler run between items):
// the value itself never fails the encoding.
void encode_value(PyObject* value, EncoderForm form, const EncoderOptions& options, msgpack::BufferWriter& out,
                  const SharedValues* shared = nullptr);

// As encode_value() of a new dict holding `variables` in their order (a
// frame's variables read without making the dict).
void encode_variables(std::span<const Variable> variables, EncoderForm form, const EncoderOptions& options,
                      msgpack::BufferWriter& out, const SharedValues* shared = nullptr);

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
