/*
 * Turns the error returns of CPython calls into C++ exceptions and their new references into owned
 * objects, so callers need neither check results nor release them. The functions share no state,
 * but each needs the GIL held, since they work on live objects and the thread's pending error.
 */
#include "hdd/common/py_helpers.h"

#include <string>

#include "hdd/common/errors.h"

namespace hdd {

py::object steal(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// Pulls n items and then tries one more, so an endless iterator is still refused after n + 1
// steps.
std::vector<py::object> unpack(py::handle obj, std::size_t n) {
  PyObject* it = PyObject_GetIter(obj.ptr());
  if (it == nullptr) {
    // Only a type with neither an iterator slot nor sequence access gets the rewritten message; a
    // TypeError raised inside an object's own `__iter__` passes through unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj.ptr())->tp_iter == nullptr &&
        !PySequence_Check(obj.ptr())) {
      PyErr_Clear();
      const std::string msg =
          std::string("cannot unpack non-iterable ") + Py_TYPE(obj.ptr())->tp_name + " object";
      raise(PyExc_TypeError, msg.c_str());
    }
    throw py::error_already_set();
  }
  py::object iter = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    PyObject* item = PyIter_Next(iter.ptr());
    if (item == nullptr) {
      // A null item means either exhaustion or an error, and only the pending error tells them
      // apart. With n = 3 and two items, i is 2 and the message says "expected 3, got 2".
      if (PyErr_Occurred()) throw py::error_already_set();
      const std::string msg = "not enough values to unpack (expected " + std::to_string(n) +
                              ", got " + std::to_string(i) + ")";
      raise(PyExc_ValueError, msg.c_str());
    }
    out.push_back(py::reinterpret_steal<py::object>(item));
  }
  PyObject* extra = PyIter_Next(iter.ptr());
  if (extra != nullptr) {
    // The surplus item is a new reference that nothing owns, so it is released before raise leaves
    // the function.
    Py_DECREF(extra);
    const std::string msg = "too many values to unpack (expected " + std::to_string(n) + ")";
    raise(PyExc_ValueError, msg.c_str());
  }
  if (PyErr_Occurred()) throw py::error_already_set();
  return out;
}

py::object get_item(py::handle obj, py::handle key) {
  PyObject* v = PyObject_GetItem(obj.ptr(), key.ptr());
  if (v == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

void set_item(py::handle obj, py::handle key, py::handle value) {
  // PyObject_SetItem does not steal the value's reference, so callers may pass temporaries.
  if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

bool truth(py::handle obj) {
  const int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

std::string repr_text(py::handle obj) { return py::repr(obj).cast<std::string>(); }

bool is_instance(py::handle obj, py::handle cls) {
  const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool equals(py::handle obj, py::handle other) {
  // The same object counts as equal without a comparison, so a NaN equals itself here.
  const int r = PyObject_RichCompareBool(obj.ptr(), other.ptr(), Py_EQ);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

}  // namespace hdd
