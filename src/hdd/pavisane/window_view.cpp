/*
 * Describes an array's own memory as a window of doubles, or declines, and zeroes missing values
 * through that window straight into the array.
 */
#include "hdd/pavisane/window_view.h"

#include <cstdint>

#include "hdd/common/errors.h"

namespace hdd::pavisane {

std::optional<radius::Window> window_of(const py::array& array) {
  if (!py::isinstance<py::array_t<double>>(array) || array.dtype().kind() != 'f' ||
      array.itemsize() != sizeof(double)) {
    return std::nullopt;
  }
  if (array.ndim() != 1 && array.ndim() != 2) return std::nullopt;
  const auto address = reinterpret_cast<std::uintptr_t>(array.data());
  // With an aligned start and whole-element strides, every element at() reaches is aligned too.
  if (address % alignof(double) != 0) return std::nullopt;
  std::ptrdiff_t strides[2] = {0, 0};
  for (py::ssize_t d = 0; d < array.ndim(); ++d) {
    // Byte strides become element strides: -16 gives -2, while 12 has no whole equivalent.
    if (array.strides(d) % static_cast<py::ssize_t>(sizeof(double)) != 0) return std::nullopt;
    strides[d] = array.strides(d) / static_cast<py::ssize_t>(sizeof(double));
  }
  radius::Window w{};
  // Constness is dropped even for a read-only array, so writers must check writeable() first.
  w.data = static_cast<double*>(const_cast<void*>(array.data()));
  w.rows = static_cast<std::size_t>(array.shape(0));
  w.cols = array.ndim() == 2 ? static_cast<std::size_t>(array.shape(1)) : 1;
  w.row_stride = strides[0];
  w.col_stride = array.ndim() == 2 ? strides[1] : 0;
  return w;
}

void zero_missing_in_place(const py::array& array, const radius::Window& w, std::size_t rows) {
  // Counting first lets a read-only array with nothing missing pass.
  if (radius::count_missing(w, rows) == 0) return;
  if (!array.writeable()) raise(PyExc_ValueError, "assignment destination is read-only");
  radius::zero_missing(w, rows);
}

}  // namespace hdd::pavisane
