#include "profiler/persistence.hpp"

#include <mutex>

#include "profiler/failure_report.hpp"
#include "profiler/trace_document.hpp"
#include "utils/convert.hpp"
#include "utils/errors.hpp"
#include "utils/imports.hpp"
#include "utils/interned.hpp"

namespace velk {
namespace {

void call_save_function(const ProfilerState& state, const TraceBuild& build, PyObject* kwargs) {
  if (PyDict_SetItem(kwargs, names::msgpack.get(), build.document.get()) < 0) {
    raise_internal_from_pending("the keyword arguments of the save take the document");
  }
  OwnedRef db = import_module(modules::velk_db);
  OwnedRef save = get_attr(db.get(), names::save_trace_in_sqlite.get());
  OwnedRef trace_id =
      OwnedRef::steal(PyUnicode_FromStringAndSize(build.trace_id.data(), static_cast<Py_ssize_t>(build.trace_id.size())));
  if (!trace_id) raise_api_call_failed();
  OwnedRef args = OwnedRef::steal(PyTuple_Pack(2, state.db_path.get(), trace_id.get()));
  if (!args) raise_api_call_failed();
  check_owned(PyObject_Call(save.get(), args.get(), kwargs));
}

// The buffers reached the memory ceiling with parts that could not be
// saved: recording stops (every thread gives its hook back at its next
// event) and what is buffered stays for the final save.
void stop_at_memory_ceiling(ProfilerState& state) {
  state.stopped = true;
  std::string trace_id;
  {
    std::lock_guard lock(state.trace_id_mutex);
    trace_id = state.trace_id;
  }
  warn_on_velk_logger("velk stopped recording the trace " + trace_id + ": " +
                      std::to_string(state.buffered_bytes >> 20) +
                      " MiB of records could not be saved and reached the memory ceiling of " +
                      std::to_string(state.memory_ceiling >> 20) +
                      " MiB; the parts saved so far stay valid, the rest is saved when the trace ends");
}

}  // namespace

void save_trace(ProfilerState& state, BuildCaller caller) {
  OwnedRef kwargs = OwnedRef::steal(PyDict_New());
  OwnedRef timeout = OwnedRef::steal(PyLong_FromUnsignedLongLong(state.sqlite_busy_timeout));
  if (!kwargs || !timeout) raise_api_call_failed();
  if (PyDict_SetItem(kwargs.get(), names::timeout.get(), timeout.get()) < 0) {
    raise_internal_from_pending("the keyword arguments of the save take the timeout");
  }

  TraceBuild build = build_trace(state, caller);
  // A failed save never loses the records: they go back to the front.
  undo_on_failure([&] { call_save_function(state, build, kwargs.get()); },
                  [&] { restore_records(state, std::move(build.drained)); });
}

void save_part_if_due(ProfilerState& state) {
  if (state.part_size == 0 || state.buffered_bytes < state.next_part_at || state.saving_part) return;
  // The save runs Python code, during which other threads go on recording:
  // one part is saved at a time.
  state.saving_part = true;
  const auto part_saved = [&] {
    state.saving_part = false;
    state.next_part_at = state.part_size;
  };
  const auto part_kept = [&] {
    state.saving_part = false;
    state.next_part_at = state.buffered_bytes + state.part_size;
    if (state.memory_ceiling != 0 && state.buffered_bytes >= state.memory_ceiling) stop_at_memory_ceiling(state);
  };
  undo_on_failure([&] { save_trace(state, BuildCaller::kHook); }, part_kept);
  part_saved();
}

}  // namespace velk
