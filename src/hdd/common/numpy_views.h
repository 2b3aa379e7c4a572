// Typed views of NumPy arrays for the kernels.
#pragma once

#include <cstdint>
#include <span>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace hdd {

namespace py = pybind11;

using DoubleArray = py::array_t<double, py::array::c_style>;
using Int64Array = py::array_t<std::int64_t, py::array::c_style>;

// The array as contiguous doubles, converted or copied only when it is not
// already one.
DoubleArray as_doubles(py::handle array);
Int64Array as_int64(py::handle array);

inline std::span<const double> view(const DoubleArray& a) {
  return {a.data(), static_cast<std::size_t>(a.size())};
}
inline std::span<double> mutable_view(DoubleArray& a) {
  return {a.mutable_data(), static_cast<std::size_t>(a.size())};
}
inline std::span<const std::int64_t> view(const Int64Array& a) {
  return {a.data(), static_cast<std::size_t>(a.size())};
}

}  // namespace hdd
