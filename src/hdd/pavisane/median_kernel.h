// The trailing running median that smooths each disk's samples.
#pragma once

#include <cstddef>

namespace hdd::median {

// out[i] = median of in[i - window + 1 .. i] for i >= window - 1, NaN before
// that and wherever the window holds a missing or infinite value (pandas'
// rolling median with its default minimum of `window` values, which treats
// infinities as missing). `in` is read with an element stride. For an even
// window the median is the mean of the two middle values.
void rolling_median(const double* in, std::ptrdiff_t stride, std::size_t n, std::size_t window,
                    double* out);

}  // namespace hdd::median
