#include "hdd/common/numpy_views.h"

namespace hdd {

DoubleArray as_doubles(py::handle array) {
  DoubleArray out = DoubleArray::ensure(array);
  if (!out) throw py::error_already_set();
  return out;
}

Int64Array as_int64(py::handle array) {
  Int64Array out = Int64Array::ensure(array);
  if (!out) throw py::error_already_set();
  return out;
}

}  // namespace hdd
