// The serializer of a profiler's values: what velk.serialize holds at the
// time of the event (dump_msgpack, or dump_msgpack_lightweight_repr with
// lightweight_repr), looked up once per record. When that is velk's native
// encoder, values are encoded directly with the profiler's options, without
// a Python call; anything else found there (a test's double, a user's
// function) is called with the value and must return the MessagePack of
// one value as bytes.
#pragma once

#include <Python.h>

#include <span>

#include "encoder/value_encoder.hpp"
#include "utils/msgpack_writer.hpp"
#include "utils/ref.hpp"

namespace velk {

class ValueSerializer {
 public:
  // Throws PythonError when velk.serialize or its function is missing.
  ValueSerializer(bool lightweight_repr, const EncoderOptions& options);

  // Appends the MessagePack of `value`. Throws PythonError: the function
  // raised, or returned something other than a sequence of integers 0 to
  // 255 (a str is refused); the native encoder only when memory runs out
  // or the program is interrupted.
  // With `shared`, large values met before are referred to (velk's native
  // encoder only).
  void write(PyObject* value, msgpack::BufferWriter& out, const SharedValues* shared = nullptr) const;

  // Appends what write() appends for a new dict of `variables`; the dict is
  // made only for a function other than velk's native encoder.
  void write_variables(std::span<const Variable> variables, msgpack::BufferWriter& out,
                       const SharedValues* shared = nullptr) const;

 private:
  OwnedRef function_;
  EncoderForm form_;
  bool native_;
  const EncoderOptions& options_;
};

}  // namespace velk
