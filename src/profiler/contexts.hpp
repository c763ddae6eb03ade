// Which trace an event belongs to.
//
// A profiler is bound to the contextvars context that starts it: it records
// the calls made while that context runs, and while a copy of it runs (the
// tasks an asyncio task creates, the callbacks it schedules, work handed to
// a thread in a copy of the context), and nothing of the other contexts of
// its thread. Two asyncio tasks of one thread that each start a trace each
// record into their own, and a task that starts none records into none. A
// profiler started inside a traced context hides the outer one there until
// it stops, as nested traces do.
//
// A thread started through `threading` after a profiler with threading
// begins in a context of its own: the profiler admits the thread, and
// records it whenever the running context is bound to no trace.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include "utils/ref.hpp"

namespace velk {

// A profiler's binding to the context that started it: its serial (0:
// none), the token that takes it back, and the context itself (a call in
// another one names its asyncio task).
struct ContextBinding {
  uint64_t serial = 0;
  OwnedRef token;
  OwnedRef starting_context;
};

// Binds `profiler` to the running context. Throws PythonError.
void bind_to_context(PyObject* profiler, ContextBinding& binding);

// The binding ends (the profiler stops): in the context that made it, the
// binding it hid comes back, unless another has replaced it since. Leaves
// no error set.
void unbind_from_context(ContextBinding& binding) noexcept;

// The profiler leaves the table of bindings without touching any context
// (it is being freed).
void forget_context_binding(const ContextBinding& binding) noexcept;

namespace context_bindings {
// How many profilers are bound now, and the one when there is one: read on
// every event, kept beside the table (changed with the interpreter lock).
inline size_t count = 0;
inline PyObject* sole = nullptr;
}  // namespace context_bindings

// Whether no profiler but `profiler` (if any) is bound to a context now.
inline bool context_bindings_at_most(PyObject* profiler) noexcept {
  return context_bindings::count == 0 || (context_bindings::count == 1 && context_bindings::sole == profiler);
}

// The profiler bound to the running context, if it still records; null
// when there is none. Borrowed. Leaves no error set.
PyObject* context_profiler() noexcept;

// The name of the asyncio task running on the calling thread, if one is
// (none when asyncio was never imported or no event loop runs here); a
// task of a class of the program's own is named by its class, without
// running its code. Leaves no error set.
std::optional<std::string> running_task_name() noexcept;

}  // namespace velk
