// The interpreter's internal headers are read, when installed, only to
// check at compile time that the layout below is theirs.
#if defined(__has_include)
#if __has_include(<internal/pycore_frame.h>)
#define Py_BUILD_CORE 1
#define VELK_CHECK_FRAME_LAYOUT 1
#endif
#endif

#include "utils/frames.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#if VELK_CHECK_FRAME_LAYOUT && PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000
#include <internal/pycore_code.h>
#include <internal/pycore_frame.h>
#endif
#if PY_VERSION_HEX >= 0x030B0000
#include <opcode.h>
#endif

#include "utils/ref.hpp"

namespace velk::frames {
namespace {

// ------------------------------------------------------------ the layouts

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000
#define VELK_KNOWN_FRAME_LAYOUT 1

// The head of the interpreter's frame (_PyInterpreterFrame) up to its
// variables, as each version lays it out.
#if PY_VERSION_HEX < 0x030C0000
struct InterpreterFrame {
  PyObject* f_func;
  PyObject* f_globals;
  PyObject* f_builtins;
  PyObject* f_locals;
  PyCodeObject* f_code;
  PyFrameObject* frame_obj;
  InterpreterFrame* previous;
  _Py_CODEUNIT* prev_instr;
  int stacktop;
  bool is_entry;
  char owner;
  PyObject* localsplus[1];
};
#else
struct InterpreterFrame {
  PyObject* f_code;  // f_executable from 3.13 on
  InterpreterFrame* previous;
  PyObject* f_funcobj;
  PyObject* f_globals;
  PyObject* f_builtins;
  PyObject* f_locals;
  PyFrameObject* frame_obj;
  _Py_CODEUNIT* prev_instr;  // instr_ptr from 3.13 on
  int stacktop;
  uint16_t return_offset;
  char owner;
  PyObject* localsplus[1];
};
#endif

// The frame object's head: the interpreter frame it shows, its line when
// tracing set one, and (3.13) the names set through f_locals that are no
// variables.
struct FrameObject {
  PyObject_HEAD
  PyFrameObject* f_back;
  InterpreterFrame* f_frame;
  PyObject* f_trace;
  int f_lineno;
  char f_trace_lines;
  char f_trace_opcodes;
#if PY_VERSION_HEX < 0x030D0000
  char f_fast_as_locals;
#else
  PyObject* f_extra_locals;
#endif
};

// The kinds of co_localspluskinds.
constexpr unsigned char kHidden = 0x10;  // a comprehension's variable inlined into the function (3.12+)
constexpr unsigned char kCell = 0x40;
constexpr unsigned char kFree = 0x80;

// The layout every supported 64-bit build has; a build whose layout differs
// does not compile rather than misread a frame.
#if SIZEOF_VOID_P == 8
#if PY_VERSION_HEX < 0x030C0000
static_assert(offsetof(InterpreterFrame, f_locals) == 24 && offsetof(InterpreterFrame, f_code) == 32);
static_assert(offsetof(InterpreterFrame, prev_instr) == 56 && offsetof(InterpreterFrame, stacktop) == 64);
static_assert(offsetof(InterpreterFrame, localsplus) == 72);
#else
static_assert(offsetof(InterpreterFrame, f_locals) == 40 && offsetof(InterpreterFrame, prev_instr) == 56);
static_assert(offsetof(InterpreterFrame, stacktop) == 64 && offsetof(InterpreterFrame, localsplus) == 72);
#endif
static_assert(offsetof(FrameObject, f_frame) == 24 && offsetof(FrameObject, f_lineno) == 40);
#if PY_VERSION_HEX >= 0x030D0000
static_assert(offsetof(FrameObject, f_extra_locals) == 48);
#endif
#endif

#if VELK_CHECK_FRAME_LAYOUT
// And the layout of the headers this build is compiled against.
#if PY_VERSION_HEX < 0x030C0000
static_assert(offsetof(InterpreterFrame, f_code) == offsetof(_PyInterpreterFrame, f_code));
static_assert(offsetof(InterpreterFrame, prev_instr) == offsetof(_PyInterpreterFrame, prev_instr));
#elif PY_VERSION_HEX < 0x030D0000
static_assert(offsetof(InterpreterFrame, f_code) == offsetof(_PyInterpreterFrame, f_code));
static_assert(offsetof(InterpreterFrame, prev_instr) == offsetof(_PyInterpreterFrame, prev_instr));
#else
static_assert(offsetof(InterpreterFrame, f_code) == offsetof(_PyInterpreterFrame, f_executable));
static_assert(offsetof(InterpreterFrame, prev_instr) == offsetof(_PyInterpreterFrame, instr_ptr));
static_assert(offsetof(FrameObject, f_extra_locals) == offsetof(PyFrameObject, f_extra_locals));
#endif
static_assert(offsetof(InterpreterFrame, f_locals) == offsetof(_PyInterpreterFrame, f_locals));
static_assert(offsetof(InterpreterFrame, stacktop) == offsetof(_PyInterpreterFrame, stacktop));
static_assert(offsetof(InterpreterFrame, localsplus) == offsetof(_PyInterpreterFrame, localsplus));
static_assert(offsetof(FrameObject, f_frame) == offsetof(PyFrameObject, f_frame));
static_assert(offsetof(FrameObject, f_lineno) == offsetof(PyFrameObject, f_lineno));
static_assert(kCell == CO_FAST_CELL && kFree == CO_FAST_FREE);
#if PY_VERSION_HEX >= 0x030C0000
static_assert(kHidden == CO_FAST_HIDDEN);
#endif
#endif

InterpreterFrame* interpreter_frame(PyFrameObject* frame) { return reinterpret_cast<FrameObject*>(frame)->f_frame; }

// The index of the instruction the frame last started, in code units (-1
// before the first one): what the interpreter's _PyInterpreterFrame_LASTI
// gives.
int last_instruction(const InterpreterFrame* frame, PyCodeObject* code) {
  const auto* first = reinterpret_cast<const _Py_CODEUNIT*>(code->co_code_adaptive);
  return static_cast<int>(frame->prev_instr - first);
}

#if PY_VERSION_HEX < 0x030D0000
// Whether MAKE_CELL for variable `index` already ran, as the interpreter
// decides it for f_locals (an instruction before the last one started):
// the cells are made in the code's prefix, before its first RESUME, which
// is all that is searched. -1: not found there (the caller asks the
// public API).
int made_cell(PyCodeObject* code, int index, int lasti) {
  const auto* units = reinterpret_cast<const unsigned char*>(code->co_code_adaptive);
  const Py_ssize_t count = Py_SIZE(code);
  int argument = 0;
  for (Py_ssize_t i = 0; i < count; ++i) {
    const int opcode = units[2 * i];
    argument |= units[2 * i + 1];
#ifdef EXTENDED_ARG_QUICK
    const bool extends = opcode == EXTENDED_ARG || opcode == EXTENDED_ARG_QUICK;
#else
    const bool extends = opcode == EXTENDED_ARG;
#endif
    if (extends) {
      argument <<= 8;
      continue;
    }
    if (opcode == MAKE_CELL && argument == index) return i < lasti ? 1 : 0;
    if (opcode != MAKE_CELL && opcode != COPY_FREE_VARS) return -1;
    argument = 0;
  }
  return -1;
}
#endif
#endif

// ------------------------------------------------------------ line numbers

#if defined(VELK_KNOWN_FRAME_LAYOUT)
// Lines by (code, instruction), in a direct-mapped table. Each slot keeps
// its code object alive, so that an address in it always names the same
// code; a code object's line table never changes.
struct LineSlot {
  OwnedRef code;
  int address = 0;
  int line = 0;
};

constexpr size_t kLineSlots = 2048;

std::array<LineSlot, kLineSlots>& line_table() {
  // Never destroyed: the interpreter may be gone when the process ends.
  static auto* table = new std::array<LineSlot, kLineSlots>();
  return *table;
}

int cached_line(PyCodeObject* code, int address) {
  const auto key = reinterpret_cast<uintptr_t>(code);
  LineSlot& slot = line_table()[((key >> 4) ^ (key >> 14) ^ (static_cast<uintptr_t>(address) * 0x9E37U)) % kLineSlots];
  if (slot.code.get() == reinterpret_cast<PyObject*>(code) && slot.address == address) return slot.line;
  const int line = PyCode_Addr2Line(code, address);
  // What the slot held is let go of after the slot is whole again.
  LineSlot previous{OwnedRef::new_reference(reinterpret_cast<PyObject*>(code)), address, line};
  std::swap(previous, slot);
  return line;
}
#endif

}  // namespace

bool reads_variables_directly() noexcept {
#if defined(VELK_KNOWN_FRAME_LAYOUT) || PY_VERSION_HEX < 0x030B0000
  return true;
#else
  return false;
#endif
}

bool read_variables(PyFrameObject* frame, std::vector<Variable>& out) {
#if PY_VERSION_HEX < 0x030B0000
  // Read without leaving a snapshot dict in the frame, which would keep the
  // frame's objects alive after the function deletes them. A locals dict
  // made before (by locals(), a debugger) may hold more than the variables,
  // in an order of its own: it is read as it is.
  PyCodeObject* code = frame->f_code;
  if ((code->co_flags & CO_OPTIMIZED) == 0 || frame->f_locals != nullptr) return false;
  PyObject** fast = frame->f_localsplus;
  const auto add = [&](PyObject* names, Py_ssize_t count, PyObject** values, bool cells) {
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* value = values[i];
      if (cells && value != nullptr) value = PyCell_GET(value);
      if (value != nullptr) {
        out.push_back(Variable{PyTuple_GET_ITEM(names, i), OwnedRef::new_reference(value)});
      }
    }
  };
  const Py_ssize_t cells = PyTuple_GET_SIZE(code->co_cellvars);
  add(code->co_varnames, code->co_nlocals, fast, false);
  add(code->co_cellvars, cells, fast + code->co_nlocals, true);
  add(code->co_freevars, PyTuple_GET_SIZE(code->co_freevars), fast + code->co_nlocals + cells, true);
  return true;
#elif defined(VELK_KNOWN_FRAME_LAYOUT)
  InterpreterFrame* running = interpreter_frame(frame);
  auto* code = reinterpret_cast<PyCodeObject*>(running->f_code);
  if (!PyCode_Check(reinterpret_cast<PyObject*>(code)) || (code->co_flags & CO_OPTIMIZED) == 0) return false;
#if PY_VERSION_HEX < 0x030D0000
  // A locals dict made before (by locals(), a debugger) may hold more than
  // the variables, in an order of its own: it is read as it is.
  if (running->f_locals != nullptr || running->stacktop == 0) return false;
  const int lasti = last_instruction(running, code);
  if (lasti < 0 && code->co_nfreevars > 0) return false;  // 3.11 and 3.12 would copy the free variables in
#else
  if (reinterpret_cast<FrameObject*>(frame)->f_extra_locals != nullptr) return false;
#endif
  const int count = code->co_nlocalsplus;
  const auto* kinds = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(code->co_localspluskinds));
  PyObject* names = code->co_localsplusnames;
  const size_t first = out.size();
  for (int i = 0; i < count; ++i) {
    PyObject* value = running->localsplus[i];
    if (value == nullptr) continue;
    const unsigned char kind = kinds[i];
    // A frame the direct read does not cover is read through the public
    // API: a comprehension's variable bound, a free variable that holds no
    // cell, a cell made by an instruction not found in the code's prefix.
    bool cell = false;
    if ((kind & kHidden) != 0) {
      out.resize(first);
      return false;
    }
    if ((kind & kFree) != 0) {
      cell = PyCell_Check(value);
      if (!cell) {
        out.resize(first);
        return false;
      }
    } else if ((kind & kCell) != 0 && PyCell_Check(value)) {
#if PY_VERSION_HEX < 0x030D0000
      // Before its MAKE_CELL ran, an argument's slot holds the argument.
      const int made = made_cell(code, i, lasti);
      if (made < 0) {
        out.resize(first);
        return false;
      }
      cell = made == 1;
#else
      cell = true;
#endif
    }
    if (cell) value = PyCell_GET(value);
    if (value != nullptr) {
      out.push_back(Variable{PyTuple_GET_ITEM(names, i), OwnedRef::new_reference(value)});
    }
  }
  return true;
#else
  (void)frame;
  (void)out;
  return false;
#endif
}

void release_variables(std::vector<Variable>& variables) noexcept {
  if (compat::may_release_references()) {
    for (Variable& variable : variables) Py_DECREF(variable.value.release());
  }
  variables.clear();
}

PyObject* fast_locals(PyFrameObject* frame) {
  std::vector<Variable> variables;
  if (!read_variables(frame, variables)) return nullptr;
  OwnedRef locals = OwnedRef::steal(PyDict_New());
  if (!locals) return nullptr;
  for (const Variable& variable : variables) {
    if (PyDict_SetItem(locals.get(), variable.name, variable.value.get()) < 0) return nullptr;
  }
  return locals.release();
}

PyObject* public_locals(PyFrameObject* frame) {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000 && defined(VELK_KNOWN_FRAME_LAYOUT)
  // The dict 3.11 and 3.12 make is left in the frame, where later reads
  // would find it: a frame that had none is given none.
  InterpreterFrame* running = interpreter_frame(frame);
  const bool had_dict = running->f_locals != nullptr;
#endif
#if PY_VERSION_HEX >= 0x030B0000
  OwnedRef mapping = OwnedRef::steal(PyFrame_GetLocals(frame));
#else
  const bool had_dict = frame->f_locals != nullptr;
  OwnedRef mapping = OwnedRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(frame), "f_locals"));
#endif
  if (!mapping) return nullptr;
  OwnedRef copy = OwnedRef::steal(PyDict_New());
  if (!copy || PyDict_Merge(copy.get(), mapping.get(), 1) < 0) return nullptr;
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030D0000 && defined(VELK_KNOWN_FRAME_LAYOUT)
  if (!had_dict) Py_CLEAR(running->f_locals);
#elif PY_VERSION_HEX < 0x030B0000
  if (!had_dict) Py_CLEAR(frame->f_locals);
#endif
  return copy.release();
}

int line_number(PyFrameObject* frame) {
#if defined(VELK_KNOWN_FRAME_LAYOUT)
  const auto* object = reinterpret_cast<const FrameObject*>(frame);
  if (object->f_lineno != 0) return object->f_lineno;
  InterpreterFrame* running = object->f_frame;
  auto* code = reinterpret_cast<PyCodeObject*>(running->f_code);
  return cached_line(code, last_instruction(running, code) * static_cast<int>(sizeof(_Py_CODEUNIT)));
#else
  return PyFrame_GetLineNumber(frame);
#endif
}

}  // namespace velk::frames
