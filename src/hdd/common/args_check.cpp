#include "hdd/common/args_check.h"

#include <cstddef>

#include "hdd/common/errors.h"
#include "hdd/common/py_helpers.h"

namespace hdd {

namespace {

// What args_check keeps for one operation: the operation, its parameter names
// in signature order, and the module whose PARAM, DEFAULT_PARAM and
// param_check the wrapper uses.
struct WrapperObject {
  PyObject_HEAD
  PyObject* func;
  PyObject* args_keys;
  PyObject* module;
  PyObject* dict;  // receives the operation's metadata (functools.wraps)
};

py::object wrapper_call_impl(WrapperObject* self, PyObject* args, PyObject* kwargs) {
  py::module_ mod = py::reinterpret_borrow<py::module_>(self->module);
  py::tuple keys = py::reinterpret_borrow<py::tuple>(self->args_keys);

  // The caller's named arguments first, in their order; the caller's mapping
  // is left alone.
  py::dict named;
  if (kwargs != nullptr) named = py::reinterpret_steal<py::dict>(PyDict_Copy(kwargs));
  if (!named) throw py::error_already_set();

  // Positional arguments under their parameter names; a name also passed by
  // name keeps its place and takes the positional value.
  const Py_ssize_t n_args = PyTuple_GET_SIZE(args);
  for (Py_ssize_t i = 0; i < n_args; ++i) {
    PyObject* key = PySequence_GetItem(keys.ptr(), i);  // IndexError past the last name
    if (key == nullptr) throw py::error_already_set();
    py::object k = py::reinterpret_steal<py::object>(key);
    named[k] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, i));
  }

  py::object param_key = mod.attr("PARAM");
  if (wrapper_supplies_default_param(py::handle(self->func)) && !named.contains(param_key)) {
    named[param_key] = mod.attr("DEFAULT_PARAM");
  }

  // Visit in order; param_check runs at the parameter set's turn, so a bad
  // path named after it fails only once the set has been checked.
  py::list items = py::reinterpret_steal<py::list>(PyDict_Items(named.ptr()));
  for (py::handle item : items) {
    py::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
    py::handle value = PyTuple_GET_ITEM(item.ptr(), 1);
    if (equals(key, param_key)) {
      if (!PyDict_Check(value.ptr())) raise(PyExc_TypeError, "param is not a dict!");
      mod.attr("param_check")(value);
    } else if (!PyUnicode_Check(value.ptr())) {
      raise(PyExc_TypeError, "path is not a str!");
    }
  }

  py::tuple no_positional;
  PyObject* result = PyObject_Call(self->func, no_positional.ptr(), named.ptr());
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

PyObject* wrapper_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  try {
    return wrapper_call_impl(reinterpret_cast<WrapperObject*>(self), args, kwargs)
        .release()
        .ptr();
  } catch (...) {
    return translate_exception();
  }
}

// A routine to the host's documentation tools: `help()` and pydoc render an
// object as a function (signature and docstring) only when `inspect.isroutine`
// holds, and for an object of a non-function type that means a `__get__`
// without a `__set__`. Reached through a class or an instance, the wrapper
// stays itself, as it was without one.
PyObject* wrapper_descr_get(PyObject* self, PyObject*, PyObject*) {
  Py_INCREF(self);
  return self;
}

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* w = reinterpret_cast<WrapperObject*>(self);
  Py_VISIT(w->func);
  Py_VISIT(w->args_keys);
  Py_VISIT(w->module);
  Py_VISIT(w->dict);
  return 0;
}

int wrapper_clear(PyObject* self) {
  auto* w = reinterpret_cast<WrapperObject*>(self);
  Py_CLEAR(w->func);
  Py_CLEAR(w->args_keys);
  Py_CLEAR(w->module);
  Py_CLEAR(w->dict);
  return 0;
}

void wrapper_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  wrapper_clear(self);
  Py_TYPE(self)->tp_free(self);
}

PyGetSetDef wrapper_getset[] = {
    {const_cast<char*>("__dict__"), PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyTypeObject* wrapper_type() {
  static PyTypeObject type = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = wrapper_type_name();
    t.tp_basicsize = sizeof(WrapperObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_call = wrapper_call;
    t.tp_traverse = wrapper_traverse;
    t.tp_clear = wrapper_clear;
    t.tp_dealloc = wrapper_dealloc;
    t.tp_getset = wrapper_getset;
    t.tp_descr_get = wrapper_descr_get;
    t.tp_dictoffset = offsetof(WrapperObject, dict);
    t.tp_alloc = PyType_GenericAlloc;
    t.tp_free = PyObject_GC_Del;
    return t;
  }();
  if (PyType_Ready(&type) < 0) throw py::error_already_set();
  return &type;
}

py::object args_check_impl(const Call& c) {
  py::handle func = c[0];
  // Parameter names in signature order, through the module's inspect.
  py::object sig = c.mod.attr("inspect").attr("signature")(func);
  py::object names = sig.attr("parameters");
  py::tuple args_keys = py::reinterpret_steal<py::tuple>(PySequence_Tuple(names.ptr()));
  if (!args_keys) throw py::error_already_set();

  PyTypeObject* type = wrapper_type();
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) throw py::error_already_set();
  auto* w = reinterpret_cast<WrapperObject*>(obj);
  w->func = py::reinterpret_borrow<py::object>(func).release().ptr();
  w->args_keys = args_keys.release().ptr();
  w->module = py::reinterpret_borrow<py::object>(c.mod).release().ptr();
  py::object wrapper = py::reinterpret_steal<py::object>(obj);

  return c.mod.attr("functools").attr("wraps")(func)(wrapper);
}

}  // namespace

const FunctionDef kArgsCheck{"args_check", {"func"}, 1, &args_check_impl};

}  // namespace hdd
