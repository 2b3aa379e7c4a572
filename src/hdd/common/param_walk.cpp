/*
 * Applies one module's coercion and range rules to a caller's parameters, changing them in place.
 * The first pass goes over the default keys and fills, coerces and type-tests each value, so the
 * later range and log file tests read settled values. Python failures leave as C++ exceptions, and
 * edits made before one are not rolled back.
 */
#include "hdd/common/param_walk.h"

#include "hdd/common/errors.h"
#include "hdd/common/py_helpers.h"

namespace hdd {

namespace {



bool contains(py::handle obj, py::handle key) {
  const int r = PySequence_Contains(obj.ptr(), key.ptr());
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

bool compare(py::handle value, const Bound& bound) {
  py::int_ limit(bound.value);
  const int r = PyObject_RichCompareBool(value.ptr(), limit.ptr(), bound.op);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

[[noreturn]] void raise_formatted(PyObject* type, py::handle format, py::handle key) {
  // This is Python's `format % key`; if the formatting itself fails, steal throws that error
  // instead of the intended one.
  raise(type, steal(PyNumber_Remainder(format.ptr(), key.ptr())));
}

}  // namespace

void check_params(const py::module_& mod, py::handle param, std::span<const KeyCoercion> coercions,
                  std::span<const RangeTest> ranges) {
  py::object defaults = mod.attr("DEFAULT_PARAM");
  // Copying the keys into a list first keeps the loop valid even if Python code called inside it
  // alters the defaults.
  py::list keys = py::reinterpret_steal<py::list>(PySequence_List(defaults.ptr()));
  if (!keys) throw py::error_already_set();

  for (py::handle key : keys) {
    if (!contains(param, key)) {
      log_warning(mod, "param %s key not set, use default param", key);
      set_item(param, key, get_item(defaults, key));
    }
    for (const KeyCoercion& rule : coercions) {
      if (!equals(key, mod.attr(rule.key_constant))) continue;
      py::object value = get_item(param, key);
      // PyFloat_Check also accepts float subclasses. 5.9 becomes 5 and can then pass the type test
      // against an int default; NaN or infinity makes PyNumber_Long fail, and that error is
      // thrown.
      if (rule.coerce == Coerce::kIntegerPart && PyFloat_Check(value.ptr())) {
        PyObject* converted = PyNumber_Long(value.ptr());
        if (converted == nullptr) throw py::error_already_set();
        set_item(param, key, py::reinterpret_steal<py::object>(converted));
      } else if (rule.coerce == Coerce::kFloat && PyLong_Check(value.ptr())) {
        PyObject* converted = PyNumber_Float(value.ptr());
        if (converted == nullptr) throw py::error_already_set();
        set_item(param, key, py::reinterpret_steal<py::object>(converted));
      }
    }
    // Read again, because a coercion above may have replaced the value.
    py::object value = get_item(param, key);
    // Py_TYPE gives a borrowed reference, so the type takes its own count here before the
    // temporary default value is released.
    py::object expected = py::reinterpret_borrow<py::object>(
        reinterpret_cast<PyObject*>(Py_TYPE(get_item(defaults, key).ptr())));
    if (!is_instance(value, expected)) {
      raise_formatted(PyExc_TypeError, py::str("param %s key type error!"), key);
    }
  }

  for (const RangeTest& test : ranges) {
    py::object key = mod.attr(test.key_constant);
    py::object value = get_item(param, key);
    // With first {Py_LT, 1} and second {Py_GT, 10}, 0 fails on the first, 11 on the second, and 5
    // passes.
    const bool fails = compare(value, test.first) || (test.second.op >= 0 && compare(value, test.second));
    if (fails) raise_formatted(PyExc_Exception, mod.attr("EXEC_STR"), key);
  }

  py::object log_key = mod.attr("LOG_FILE");
  py::object log_file = get_item(param, log_key);
  // Identical objects count as equal without calling their comparison, so a log file just filled
  // from the defaults triggers no switch.
  const int differs = PyObject_RichCompareBool(log_file.ptr(), get_item(defaults, log_key).ptr(), Py_NE);
  if (differs < 0) throw py::error_already_set();
  if (differs == 1) mod.attr("switch_log_file")(log_file);
}

}  // namespace hdd
