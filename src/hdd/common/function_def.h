// Module-level functions defined from C++: real builtin function objects whose
// `inspect.signature` comes from a text signature at the head of the docstring,
// whose arguments are parsed by the interpreter's own parser (so wrong counts
// and names raise the host's TypeError), and whose `__self__` is the module
// that holds them, so that their bodies read the module's attributes at call
// time.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <string>

#include <pybind11/pybind11.h>

namespace hdd {

namespace py = pybind11;

inline constexpr std::size_t kMaxParams = 5;

// The arguments of one call, in parameter order; a parameter that has a
// default and was not passed holds None.
struct Call {
  py::module_ mod;
  std::array<py::handle, kMaxParams> args;
  py::handle operator[](std::size_t i) const { return args[i]; }
};

using Impl = py::object (*)(const Call&);

struct FunctionDef {
  const char* name;
  std::array<const char*, kMaxParams> params;  // unused slots stay nullptr
  int n_required;                              // the rest default to None
  Impl impl;
  const char* doc = nullptr;
};

// "name($module, a, b, c=None)\n--\n\n" followed by the documentation text.
std::string text_signature(const FunctionDef& def);

// Parses the arguments, runs the body and turns any C++ exception into the
// matching Python error.
PyObject* call_function(const FunctionDef& def, PyObject* self, PyObject* args, PyObject* kwargs);

template <const FunctionDef& Def>
PyObject* trampoline(PyObject* self, PyObject* args, PyObject* kwargs) {
  return call_function(Def, self, args, kwargs);
}

// A new function object for Def, bound to `mod`.
template <const FunctionDef& Def>
py::object make_function(py::module_ mod) {
  static const std::string doc = text_signature(Def);
  static PyMethodDef method{
      Def.name,
      reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&trampoline<Def>)),
      METH_VARARGS | METH_KEYWORDS, doc.c_str()};
  py::object module_name = mod.attr("__name__");
  PyObject* fn = PyCFunction_NewEx(&method, mod.ptr(), module_name.ptr());
  if (fn == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(fn);
}

// Makes the function and binds it under its name in `mod`.
template <const FunctionDef& Def>
void define_function(py::module_ mod) {
  mod.attr(Def.name) = make_function<Def>(mod);
}

}  // namespace hdd
