// Saving a trace through the companion's SQLite storage.
#pragma once

#include "profiler/state.hpp"
#include "profiler/trace_document.hpp"

namespace velk {

// Builds the trace document and passes it to
// velk.db.save_trace_in_sqlite(db_path, trace_id, timeout=..., msgpack=...).
// Throws PythonError; when the save fails after the build, the drained
// records go back into the buffers.
void save_trace(ProfilerState& state, BuildCaller caller);

// Inside the hook, after an event's records were buffered: when the buffers
// hold a part's worth of bytes, saves them as one part of the trace. A part
// that cannot be saved stays buffered (the error is thrown, for the hook to
// report) and is tried again once another part's worth has come in; past
// the memory ceiling the profiler stops recording, saying so once.
void save_part_if_due(ProfilerState& state);

}  // namespace velk
