// The trace document: a MessagePack map of the run's metadata and every
// record buffered since the last build.
#pragma once

#include <string>

#include "profiler/state.hpp"
#include "utils/ref.hpp"

namespace velk {

// The records a build took out of the buffers.
struct DrainedRecords {
  RecordList frames_of_interest;
  ThreadRecords frames;
};

struct TraceBuild {
  OwnedRef document;  // bytes
  std::string trace_id;
  DrainedRecords drained;
};

// Who asked for a document: a Python caller, for whom a document that cannot
// be allocated is the internal error "Python API call failed", or the hook
// (saving a test or a part), which reports a MemoryError like any failure
// and never raises into the program.
enum class BuildCaller { kPython, kHook };

// Builds the document and drains the buffers; the drained records are handed
// back so that a caller whose next step fails can restore them. On failure
// nothing is drained (a failure after draining restores the records).
TraceBuild build_trace(ProfilerState& state, BuildCaller caller);

// Puts drained records back at the front of the buffers, ahead of anything
// recorded meanwhile.
void restore_records(ProfilerState& state, DrainedRecords&& drained);

// build_trace() of VelkProfiler: the document as a new bytes object.
OwnedRef build_trace_document(ProfilerState& state);

}  // namespace velk
