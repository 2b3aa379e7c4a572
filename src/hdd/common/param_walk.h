// The parameter check both modules run on a call's parameter set: walk the
// keys of DEFAULT_PARAM in order, fill what is missing (with a warning), coerce
// numbers where a key asks for it, test every value's type against its
// default's, test the ranges in the module's order, and switch the log file
// when the set names another one. Each module passes its own rules.
#pragma once

#include <span>

#include <pybind11/pybind11.h>

#include "hdd/common/function_def.h"

namespace hdd {

namespace py = pybind11;

enum class Coerce {
  kIntegerPart,  // a float becomes int(value), truncated toward zero
  kFloat,        // an int (booleans included) becomes float(value)
};

struct KeyCoercion {
  const char* key_constant;  // name of the module attribute holding the key
  Coerce coerce;
};

// A range test fails when any of its comparisons holds.
struct Bound {
  int op;  // Py_LT, Py_LE, Py_GE, ...
  long value;
};

struct RangeTest {
  const char* key_constant;
  Bound first;
  Bound second{-1, 0};  // op -1: no second comparison
};

void check_params(const py::module_& mod, py::handle param, std::span<const KeyCoercion> coercions,
                  std::span<const RangeTest> ranges);

// The body of a module's param_check(param), over that module's rules.
template <const auto& Coercions, const auto& Ranges>
py::object param_check(const Call& c) {
  check_params(c.mod, c[0], Coercions, Ranges);
  return py::none();
}

}  // namespace hdd
