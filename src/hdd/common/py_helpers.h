// Small conveniences over the interpreter objects the module bodies work with.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

namespace hdd {

namespace py = pybind11;

// The new reference a C-API call returned, owned; the pending Python error
// is thrown when the call failed (returned nullptr).
py::object steal(PyObject* result);

// `a, b, c = obj` with the interpreter's own errors: TypeError for a value that
// cannot be iterated, ValueError for too few or too many members.
std::vector<py::object> unpack(py::handle obj, std::size_t n);

// obj[key], obj[key] = value and bool(obj), with the interpreter's errors.
py::object get_item(py::handle obj, py::handle key);
void set_item(py::handle obj, py::handle key, py::handle value);
bool truth(py::handle obj);

// repr(obj) as text, for messages.
std::string repr_text(py::handle obj);

// isinstance(obj, cls) with the interpreter's semantics (subclasses included).
bool is_instance(py::handle obj, py::handle cls);

// obj == other with the interpreter's semantics.
bool equals(py::handle obj, py::handle other);

// Runs `cleanup` without letting its own failure hide the error in flight.
template <class F>
void quietly(F&& cleanup) noexcept {
  try {
    cleanup();
  } catch (...) {
    PyErr_Clear();
  }
}

// Records go through the holding module's `logger`, read when the line is
// written; formats and their arguments are passed to the logger unformatted.
template <class... A>
void log_info(const py::module_& mod, A&&... a) {
  mod.attr("logger").attr("info")(std::forward<A>(a)...);
}

template <class... A>
void log_warning(const py::module_& mod, A&&... a) {
  mod.attr("logger").attr("warning")(std::forward<A>(a)...);
}

}  // namespace hdd
