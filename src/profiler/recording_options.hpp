// What the profiler object said at registration: where the trace goes,
// which frames and threads are recorded and how values are written. Set
// while the profiler is made and registered (the main thread's id again in
// a forked child) and read on every event; afterwards only the encoder's
// redaction takes more secrets. Read and changed with the interpreter lock
// held.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/filters.hpp"
#include "encoder/value_encoder.hpp"
#include "utils/ref.hpp"

namespace velk {

// How the profiler hears of calls and returns: a profile hook in each thread,
// or the interpreter's monitoring events (3.12 on).
enum class Backend { kProfileHook, kMonitoring };

struct RecordingOptions {
  std::optional<uint64_t> main_thread_id;
  OwnedRef db_path;  // str, given back to the storage unchanged (it may hold undecodable bytes)
  std::vector<PathPattern> include_frames;
  std::vector<PathPattern> ignore_frames;
  // The source configured for the traces (a test may name its trace's
  // source instead: see RecordBuffers::source).
  std::string configured_source;
  double timestamp = 0.0;
  uint64_t sqlite_busy_timeout = 60;
  bool one_trace_per_test = false;
  // With one trace per test: the records made outside any test (while
  // pytest collects, between tests) are kept in the buffers, or dropped and
  // counted (TestBoundaries::records_outside_tests) when this is off.
  bool keep_outside_tests = true;
  Backend backend = Backend::kProfileHook;
  bool threading = false;
  bool lightweight_repr = false;
  // Limits and redaction of the native value encoder.
  EncoderOptions encoder_options;
};

}  // namespace velk
