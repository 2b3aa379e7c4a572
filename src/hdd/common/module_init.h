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

// The definition of module NAME, whose body is the function BODY, and its
// entry point PyInit_NAME, the one symbol the module exports.
#define HDD_MODULE(NAME, BODY)                                                         \
  namespace {                                                                          \
  PyModuleDef_Slot NAME##_slots[] = {                                                  \
      {Py_mod_exec, reinterpret_cast<void*>(&::hdd::exec_module<&BODY>)},              \
      {0, nullptr},                                                                    \
  };                                                                                   \
  PyModuleDef NAME##_definition = {                                                    \
      PyModuleDef_HEAD_INIT, #NAME, nullptr, 0, nullptr, NAME##_slots,                 \
      nullptr,               nullptr, nullptr,                                        \
  };                                                                                   \
  }                                                                                    \
  PyMODINIT_FUNC PyInit_##NAME() { return PyModuleDef_Init(&NAME##_definition); }

// Binds `name` to the imported module `dotted` (or, with `attr`, to one of its
// attributes), with the host's ImportError when it is missing.
void bind_import(py::module_ mod, const char* name, const char* dotted, const char* attr = nullptr);

}  // namespace hdd
