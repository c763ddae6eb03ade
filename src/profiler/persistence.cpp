#include "profiler/persistence.hpp"

#include <mutex>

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
  OwnedRef db_path = OwnedRef::steal(PyUnicode_FromStringAndSize(state.db_path.data(), static_cast<Py_ssize_t>(state.db_path.size())));
  OwnedRef trace_id =
      OwnedRef::steal(PyUnicode_FromStringAndSize(build.trace_id.data(), static_cast<Py_ssize_t>(build.trace_id.size())));
  if (!db_path || !trace_id) raise_api_call_failed();
  OwnedRef args = OwnedRef::steal(PyTuple_Pack(2, db_path.get(), trace_id.get()));
  if (!args) raise_api_call_failed();
  check_owned(PyObject_Call(save.get(), args.get(), kwargs));
}

}  // namespace

void save_trace(ProfilerState& state) {
  OwnedRef kwargs = OwnedRef::steal(PyDict_New());
  OwnedRef timeout = OwnedRef::steal(PyLong_FromUnsignedLongLong(state.sqlite_busy_timeout));
  if (!kwargs || !timeout) raise_api_call_failed();
  if (PyDict_SetItem(kwargs.get(), names::timeout.get(), timeout.get()) < 0) {
    raise_internal_from_pending("the keyword arguments of the save take the timeout");
  }

  TraceBuild build = build_trace(state);
  // A failed save never loses the records: they go back to the front.
  undo_on_failure([&] { call_save_function(state, build, kwargs.get()); },
                  [&] { restore_records(state, std::move(build.drained)); });
}

}  // namespace velk
