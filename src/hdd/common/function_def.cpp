#include "hdd/common/function_def.h"

#include "hdd/common/errors.h"

namespace hdd {

namespace {

std::size_t param_count(const FunctionDef& def) {
  std::size_t n = 0;
  while (n < kMaxParams && def.params[n] != nullptr) ++n;
  return n;
}

}  // namespace

std::string text_signature(const FunctionDef& def) {
  std::string sig = def.name;
  sig += "($module";
  const std::size_t n = param_count(def);
  for (std::size_t i = 0; i < n; ++i) {
    sig += ", ";
    sig += def.params[i];
    if (static_cast<int>(i) >= def.n_required) sig += "=None";
  }
  sig += ")\n--\n\n";
  if (def.doc != nullptr) sig += def.doc;
  return sig;
}

PyObject* call_function(const FunctionDef& def, PyObject* self, PyObject* args, PyObject* kwargs) {
  const std::size_t n = param_count(def);
  // The interpreter's parser gives the host's own messages for missing,
  // surplus and unknown arguments.
  std::string format(static_cast<std::size_t>(def.n_required), 'O');
  if (static_cast<std::size_t>(def.n_required) < n) {
    format += '|';
    format.append(n - static_cast<std::size_t>(def.n_required), 'O');
  }
  format += ':';
  format += def.name;
  std::array<char*, kMaxParams + 1> keywords{};
  for (std::size_t i = 0; i < n; ++i) keywords[i] = const_cast<char*>(def.params[i]);

  std::array<PyObject*, kMaxParams> v{};
  const char* f = format.c_str();
  char** kw = keywords.data();
  int ok = 0;
  switch (n) {
    case 1: ok = PyArg_ParseTupleAndKeywords(args, kwargs, f, kw, &v[0]); break;
    case 2: ok = PyArg_ParseTupleAndKeywords(args, kwargs, f, kw, &v[0], &v[1]); break;
    case 3: ok = PyArg_ParseTupleAndKeywords(args, kwargs, f, kw, &v[0], &v[1], &v[2]); break;
    case 4:
      ok = PyArg_ParseTupleAndKeywords(args, kwargs, f, kw, &v[0], &v[1], &v[2], &v[3]);
      break;
    case 5:
      ok = PyArg_ParseTupleAndKeywords(args, kwargs, f, kw, &v[0], &v[1], &v[2], &v[3], &v[4]);
      break;
    default: PyErr_SetString(PyExc_SystemError, "unsupported parameter count"); return nullptr;
  }
  if (!ok) return nullptr;

  try {
    Call call{py::reinterpret_borrow<py::module_>(self), {}};
    for (std::size_t i = 0; i < n; ++i) call.args[i] = v[i] != nullptr ? v[i] : Py_None;
    py::object result = def.impl(call);
    return result.release().ptr();
  } catch (...) {
    return translate_exception();
  }
}

}  // namespace hdd
