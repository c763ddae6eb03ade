// Saving a trace through the companion's SQLite storage.
#pragma once

#include "profiler/state.hpp"

namespace velk {

// Builds the trace document and passes it to
// velk.db.save_trace_in_sqlite(db_path, trace_id, timeout=..., msgpack=...).
// Throws PythonError; when the save fails after the build, the drained
// records go back into the buffers.
void save_trace(ProfilerState& state);

}  // namespace velk
