// NumPy windows handed to the radius kernel without copying them.
#pragma once

#include <optional>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "hdd/pavisane/radius_kernel.h"

namespace hdd::pavisane {

namespace py = pybind11;

// A 1-d or 2-d float64 array whose strides are whole elements, as a kernel
// window over its own memory (a 1-d array is one column); nothing otherwise.
std::optional<radius::Window> window_of(const py::array& array);

// Zeroes the missing values of the first `rows` rows, refusing, as NumPy's
// own assignment does, an array that may not be written when there is
// something to write.
void zero_missing_in_place(const py::array& array, const radius::Window& w, std::size_t rows);

}  // namespace hdd::pavisane
