#include "hdd/orlumet/feature_kernel.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace hdd::features {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void check_size(std::size_t expected, std::size_t got) {
  if (expected != got) throw std::invalid_argument("column length does not match the table");
}

// Rows without a disk keep `value`; every grouped row is written by the caller.
void reset_ungrouped(const DiskRows& disks, std::span<double> out, double value = kNaN) {
  if (disks.ungrouped == 0) return;
  for (double& v : out) v = value;
}

// The j-th record of one disk: its table row. A table already grouped by disk
// (the usual case, a sorted table) is walked without the indirection, which
// lets the compiler vectorise the loops.
struct Contiguous {
  std::int64_t first;
  std::int64_t operator[](std::size_t j) const { return first + static_cast<std::int64_t>(j); }
};
struct Scattered {
  const std::int64_t* rows;
  std::int64_t operator[](std::size_t j) const { return rows[j]; }
};

template <class F>
void for_each_disk(const DiskRows& disks, F&& f) {
  const std::size_t n_groups = disks.offsets.empty() ? 0 : disks.offsets.size() - 1;
  for (std::size_t g = 0; g < n_groups; ++g) {
    const std::int64_t begin = disks.offsets[g];
    const auto m = static_cast<std::size_t>(disks.offsets[g + 1] - begin);
    if (m == 0) continue;
    if (disks.in_table_order) {
      f(Contiguous{begin}, m);
    } else {
      f(Scattered{disks.rows.data() + begin}, m);
    }
  }
}

// One disk's values back-filled (a missing value takes the next known one)
// and what stays missing set to 0; `in` and `out` may be the same.
template <class Rows>
void fill_disk(Rows rows, std::size_t m, std::span<const double> in, std::span<double> out) {
  double next = kNaN;
  for (std::size_t j = m; j-- > 0;) {
    double v = in[rows[j]];
    if (v != v) v = next;
    else next = v;
    out[rows[j]] = v != v ? 0.0 : v;
  }
}

// pandas' rolling-sum state: Kahan add and remove with separate
// compensations, and a run of equal values summed as value * count so that a
// constant stretch comes out free of rounding artefacts.
struct RollingSum {
  std::int64_t nobs = 0;
  double sum = 0.0;
  double comp_add = 0.0;
  double comp_remove = 0.0;
  std::int64_t same_run = 0;
  double prev_value = 0.0;

  void reset(double first) {
    prev_value = first;
    same_run = 0;
    sum = comp_add = comp_remove = 0.0;
    nobs = 0;
  }
  void add(double v) {
    if (v != v) return;
    ++nobs;
    const double y = v - comp_add;
    const double t = sum + y;
    comp_add = t - sum - y;
    sum = t;
    same_run = v == prev_value ? same_run + 1 : 1;
    prev_value = v;
  }
  void remove(double v) {
    if (v != v) return;
    --nobs;
    const double y = -v - comp_remove;
    const double t = sum + y;
    comp_remove = t - sum - y;
    sum = t;
  }
  double value() const {
    if (nobs == 0) return 0.0;
    return same_run >= nobs ? prev_value * static_cast<double>(nobs) : sum;
  }
};

}  // namespace

DiskRows group_rows(std::span<const std::int64_t> codes, std::int64_t n_groups) {
  if (n_groups < 0) throw std::invalid_argument("negative number of disks");
  DiskRows disks;
  disks.n_rows = codes.size();
  const auto groups = static_cast<std::size_t>(n_groups);
  disks.offsets.assign(groups + 1, 0);
  for (std::int64_t c : codes) {
    if (c == -1) {
      ++disks.ungrouped;
    } else if (c < 0 || c >= n_groups) {
      throw std::invalid_argument("disk code out of range");
    } else {
      ++disks.offsets[static_cast<std::size_t>(c) + 1];
    }
  }
  for (std::size_t g = 0; g < groups; ++g) disks.offsets[g + 1] += disks.offsets[g];
  disks.rows.resize(codes.size() - disks.ungrouped);
  std::vector<std::int64_t> next(disks.offsets.begin(), disks.offsets.end() - 1);
  bool in_order = disks.ungrouped == 0;
  for (std::size_t r = 0; r < codes.size(); ++r) {
    const std::int64_t c = codes[r];
    if (c < 0) continue;
    const auto slot = static_cast<std::size_t>(next[static_cast<std::size_t>(c)]++);
    disks.rows[slot] = static_cast<std::int64_t>(r);
    in_order = in_order && slot == r;
  }
  disks.in_table_order = in_order;
  return disks;
}

void day_gaps(const DiskRows& disks, std::span<const std::int64_t> time_ns, std::span<double> out) {
  check_size(disks.n_rows, time_ns.size());
  check_size(disks.n_rows, out.size());
  reset_ungrouped(disks, out);
  for_each_disk(disks, [&](auto rows, std::size_t m) {
    out[rows[0]] = kNaN;
    for (std::size_t j = 1; j < m; ++j) {
      const std::int64_t t1 = time_ns[rows[j]];
      const std::int64_t t0 = time_ns[rows[j - 1]];
      if (t1 == kMissingTime || t0 == kMissingTime) {
        out[rows[j]] = kNaN;
        continue;
      }
      std::int64_t delta = 0;
      if (__builtin_sub_overflow(t1, t0, &delta)) {
        throw std::overflow_error("Overflow in int64 addition");
      }
      // Seconds first, as pandas' total_seconds does, then days.
      const double days = static_cast<double>(delta) / 1e9 / 86400.0;
      const double rounded = std::nearbyint(days);
      out[rows[j]] = rounded == 0.0 ? 1.0 : rounded;
    }
  });
}

void change_per_day(const DiskRows& disks, std::span<const double> values,
                    std::span<const double> gaps, std::span<double> out,
                    std::span<double> filled) {
  check_size(disks.n_rows, values.size());
  check_size(disks.n_rows, gaps.size());
  check_size(disks.n_rows, out.size());
  check_size(disks.n_rows, filled.size());
  reset_ungrouped(disks, out);
  reset_ungrouped(disks, filled, 0.0);
  for_each_disk(disks, [&](auto rows, std::size_t m) {
    out[rows[0]] = kNaN;
    for (std::size_t j = 1; j < m; ++j) {
      out[rows[j]] = (values[rows[j]] - values[rows[j - 1]]) / gaps[rows[j]];
    }
    // Back-fill from the newest record: each missing rate takes the next one
    // that is known; what is left missing is the disk's trailing records, so
    // the filled copy only needs their zeros.
    double next = kNaN;
    for (std::size_t j = m; j-- > 0;) {
      double d = out[rows[j]];
      if (d != d) d = next;
      else next = d;
      if (d > 0.0 && d < 1.0) d = 1.0;
      out[rows[j]] = d;
      filled[rows[j]] = d != d ? 0.0 : d;
    }
  });
}

void running_count(const DiskRows& disks, std::span<const double> values, std::span<double> out) {
  check_size(disks.n_rows, values.size());
  check_size(disks.n_rows, out.size());
  reset_ungrouped(disks, out);
  for_each_disk(disks, [&](auto rows, std::size_t m) {
    double count = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
      if (values[rows[j]] == values[rows[j]]) count += 1.0;
      out[rows[j]] = count;
    }
  });
}

void cumulative_sum(const DiskRows& disks, std::span<const double> values, std::span<double> out) {
  check_size(disks.n_rows, values.size());
  check_size(disks.n_rows, out.size());
  reset_ungrouped(disks, out);
  for_each_disk(disks, [&](auto rows, std::size_t m) {
    double accum = 0.0;
    double comp = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
      const double v = values[rows[j]];
      if (v != v) {
        out[rows[j]] = kNaN;
        continue;
      }
      const double y = v - comp;
      const double t = accum + y;
      // Once the sum is infinite it stays so (or turns NaN on an opposite
      // infinity), as a running sum does; the compensation would only turn
      // it into NaN.
      comp = std::isfinite(t) ? t - accum - y : 0.0;
      accum = t;
      out[rows[j]] = t;
    }
  });
}

void rolling_sum(const DiskRows& disks, std::span<const double> values, std::int64_t window,
                 std::span<const double> count, std::span<const double> cumsum,
                 std::span<double> out, std::span<double> filled) {
  check_size(disks.n_rows, values.size());
  check_size(disks.n_rows, count.size());
  check_size(disks.n_rows, cumsum.size());
  check_size(disks.n_rows, out.size());
  check_size(disks.n_rows, filled.size());
  if (window < 0) throw std::invalid_argument("window must be an integer 0 or greater");
  reset_ungrouped(disks, out);
  reset_ungrouped(disks, filled, 0.0);
  const double window_d = static_cast<double>(window);
  const auto w = static_cast<std::uint64_t>(window);
  for_each_disk(disks, [&](auto rows, std::size_t m) {
    // Rolling windows treat infinities as missing.
    auto at = [&](std::size_t j) {
      const double v = values[rows[j]];
      return std::isinf(v) ? kNaN : v;
    };
    RollingSum state;
    std::size_t prev_start = 0;
    std::size_t prev_end = 0;
    for (std::size_t i = 0; i < m; ++i) {
      const std::size_t end = i + 1;
      const std::size_t start = w == 0 ? end : (end > w ? end - w : 0);
      double sum = 0.0;
      if (start < end) {
        if (i == 0 || start >= prev_end) {
          state.reset(at(start));
          for (std::size_t j = start; j < end; ++j) state.add(at(j));
        } else {
          for (std::size_t j = prev_start; j < start; ++j) state.remove(at(j));
          for (std::size_t j = prev_end; j < end; ++j) state.add(at(j));
        }
        sum = state.value();
      }
      prev_start = start;
      prev_end = end;
      const std::int64_t r = rows[i];
      out[r] = count[r] < window_d ? cumsum[r] : sum;
    }
    // The filled copy from the disk's sums just written, still in cache.
    fill_disk(rows, m, out, filled);
  });
}

void fill_within_disk(const DiskRows& disks, std::span<const double> values, std::span<double> out) {
  check_size(disks.n_rows, values.size());
  check_size(disks.n_rows, out.size());
  reset_ungrouped(disks, out, 0.0);
  for_each_disk(disks, [&](auto rows, std::size_t m) { fill_disk(rows, m, values, out); });
}

bool needs_fill(const DiskRows& disks, std::span<const double> values) {
  if (disks.ungrouped != 0) return true;
  bool missing = false;
  for (double v : values) missing |= v != v;
  return missing;
}

}  // namespace hdd::features
