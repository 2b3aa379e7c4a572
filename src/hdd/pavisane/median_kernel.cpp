/*
 * Smooths one series by sorting a fresh copy of each full window of finite values, so every such
 * position costs a sort of `window` elements and the input stays untouched.
 */
#include "hdd/pavisane/median_kernel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace hdd::median {

void rolling_median(const double* in, std::ptrdiff_t stride, std::size_t n, std::size_t window,
                    double* out) {
  if (window == 0) throw std::invalid_argument("window must be at least 1");
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> sorted;
  sorted.reserve(window);
  // Positions since the last value that is missing or infinite.
  std::size_t clean_run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = in[static_cast<std::ptrdiff_t>(i) * stride];
    clean_run = std::isfinite(v) ? clean_run + 1 : 0;
    // A run of `window` finite values ending at i also means i + 1 >= window, so the start index i
    // + 1 - window below cannot wrap around.
    if (clean_run < window) {
      out[i] = kNaN;
      continue;
    }
    sorted.clear();
    for (std::size_t j = i + 1 - window; j <= i; ++j) {
      sorted.push_back(in[static_cast<std::ptrdiff_t>(j) * stride]);
    }
    std::sort(sorted.begin(), sorted.end());
    const std::size_t mid = window / 2;
    // Sorted values 1, 2, 4, 9 have mid = 2 and give (2 + 4) / 2 = 3.
    out[i] = window % 2 == 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2.0;
  }
}

}  // namespace hdd::median
