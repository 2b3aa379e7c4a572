// Module entry with multi-phase initialisation: the definition carries no
// functions and no per-module state; the host creates the module and then runs
// the body, which makes everything. A body that fails leaves no module behind,
// so a later import runs it again from its first step.
#pragma once

#include <Python.h>

#include "hdd/common/errors.h"

namespace hdd {

template <void (*Body)(py::module_)>
int exec_module(PyObject* module) {
  try {
    Body(py::reinterpret_borrow<py::module_>(module));
    return 0;
  } catch (...) {
    translate_exception();
    return -1;
  }
}

// Binds `name` to the imported module `dotted` (or, with `attr`, to one of its
// attributes), with the host's ImportError when it is missing.
void bind_import(py::module_ mod, const char* name, const char* dotted, const char* attr = nullptr);

}  // namespace hdd
