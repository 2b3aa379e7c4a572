// Raising Python exceptions from C++ and turning C++ exceptions into Python ones.
#pragma once

#include <Python.h>

#include <pybind11/pybind11.h>

namespace hdd {

namespace py = pybind11;

// Sets `type(message)` as the current Python error and unwinds to the caller.
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise(PyObject* type, py::handle message);

// Called inside a catch block: sets the Python error matching the exception
// being handled. Returns nullptr so callers can `return translate_exception();`.
PyObject* translate_exception() noexcept;

}  // namespace hdd
