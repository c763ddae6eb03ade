// What velk reads from a running frame on every event: a function frame's
// variables and the frame's line number. The interpreter's public API
// builds a dict of the variables (3.11 and 3.12 leave it in the frame,
// deleting, with a KeyError raised and cleared, each unbound name; from 3.13
// on it is a proxy that looks every name up again) and walks the code's line
// table for the line. Here both are read from the interpreter's own frame
// layout on the versions whose layout this unit checks when it is compiled
// (3.9 to 3.13): the variables straight from the frame's slots, the line
// from a table kept per code object and instruction. On any other version,
// and for any frame in a state the direct read does not cover, the public
// API is used, and gives the same result.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <vector>

#include "utils/ref.hpp"

namespace velk::frames {

// Whether this build reads function frames' variables directly.
bool reads_variables_directly() noexcept;

// A variable of a frame: its name, borrowed from the frame's code object
// (which the running frame holds, and whose names never change), and its
// value.
struct Variable {
  PyObject* name;
  OwnedRef value;
};

// Appends a function frame's bound variables (arguments, locals, cell and
// free variables) to `out`, in the order and with the values the public
// API gives; false, having appended nothing, when the frame must be read
// through the public API (see fast_locals()).
bool read_variables(PyFrameObject* frame, std::vector<Variable>& out);

// Empties `variables`, asking once for all of them whether references may
// be released (see compat::may_release_references).
void release_variables(std::vector<Variable>& variables) noexcept;

// A new dict of a function frame's bound variables (arguments, locals,
// cell and free variables), in the order and with the values the public
// API gives. Null with no error set when the frame must be read through
// the public API: its variables are not fast locals (module code, class
// bodies, exec), something made the frame's own locals mapping (locals(),
// a debugger, f_locals set from outside), or its state or this
// interpreter's layout is one the direct read does not cover. Null with an
// error set when memory runs out.
PyObject* fast_locals(PyFrameObject* frame);

// A new dict of the frame's variables through the public API (f_locals
// copied), leaving the frame as it was: what fast_locals() must equal.
// Null with an error set on failure.
PyObject* public_locals(PyFrameObject* frame);

// PyFrame_GetLineNumber(frame), with the line of each (code, instruction)
// kept after its first look-up.
int line_number(PyFrameObject* frame);

}  // namespace velk::frames

namespace velk {
using frames::Variable;
}  // namespace velk
