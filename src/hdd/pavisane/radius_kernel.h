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

// Whether window_radius can measure the first `rows` rows: at least two rows
// and two columns, every value finite.
bool measurable(const Window& w, std::size_t rows);

// How far above the smallest spread a spread may lie and still count as tied
// with it, for `rows` points taken from `cols` columns whose largest distance
// is about `largest_distance`.
double tie_tolerance(std::size_t rows, std::size_t cols, double largest_distance);

// The radius of the first `rows` rows, which hold no missing value: the rows
// are projected onto their two principal axes; each point's spread is the
// 75th percentile (linear interpolation, its own zero distance included) of
// its distances to all points; the central points are those whose spread is
// the smallest, up to tie_tolerance; the radius is `valid_factor` times the
// largest distance from a central point. The order of the rows plays no part,
// down to the last bit. Throws std::invalid_argument for a window that is not
// measurable.
double window_radius(const Window& w, std::size_t rows, double valid_factor);

}  // namespace hdd::radius
