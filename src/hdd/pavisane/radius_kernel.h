// The scan radius of one training window: rows are sample positions, columns
// the window's disks. The window may be a strided view into a larger matrix;
// missing values are zeroed through it, in place.
#pragma once

#include <cstddef>

namespace hdd::radius {

// A window of doubles addressed through element strides (either may be
// negative, as NumPy views allow).
struct Window {
  double* data;
  std::size_t rows;
  std::size_t cols;
  std::ptrdiff_t row_stride;
  std::ptrdiff_t col_stride;

  double& at(std::size_t r, std::size_t c) const {
    return data[static_cast<std::ptrdiff_t>(r) * row_stride + static_cast<std::ptrdiff_t>(c) * col_stride];
  }
};

// Rows before the first row whose every value is missing (all rows when there
// is none; 0 when the first row is all missing).
std::size_t rows_before_gap(const Window& w);

// Number of missing values in the first `rows` rows.
std::size_t count_missing(const Window& w, std::size_t rows);

// Sets the missing values of the first `rows` rows to 0.
void zero_missing(const Window& w, std::size_t rows);

// The radius of the first `rows` rows, which hold no missing value: the rows
// are projected onto their two principal axes; each point's spread is the
// 75th percentile (linear interpolation, its own zero distance included) of
// its distances to all points; the central points are those whose spread
// equals the smallest exactly; the radius is `valid_factor` times the largest
// distance from a central point. Throws std::invalid_argument for fewer than
// two rows or columns, or a value that is not finite.
double window_radius(const Window& w, std::size_t rows, double valid_factor);

}  // namespace hdd::radius
