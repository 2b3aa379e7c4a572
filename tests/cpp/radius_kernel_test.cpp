#include "hdd/pavisane/radius_kernel.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace hdd::radius {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

Window rows_of(std::vector<double>& cells, std::size_t cols) {
  return {cells.data(), cells.size() / cols, cols, static_cast<std::ptrdiff_t>(cols), 1};
}

TEST(RadiusKernel, ThreePointsOfARightTriangle) {
  std::vector<double> cells = {0, 0, 3, 0, 0, 4};
  Window w = rows_of(cells, 2);
  EXPECT_EQ(window_radius(w, rows_before_gap(w), 1.0), 4.0);
  EXPECT_EQ(window_radius(w, rows_before_gap(w), 0.5), 2.0);
}

TEST(RadiusKernel, AllMissingRowCutsTheWindow) {
  std::vector<double> cells = {0, 0, 3, 0, kNaN, kNaN, 0, 4};
  Window w = rows_of(cells, 2);
  const std::size_t kept = rows_before_gap(w);
  EXPECT_EQ(kept, 2u);
  EXPECT_EQ(window_radius(w, kept, 1.0), 3.0);
}

TEST(RadiusKernel, MissingValuesBecomeZeroThroughStridedView) {
  // A 3 x 4 matrix; the window is its columns 1..2, a view with row stride 4.
  std::vector<double> matrix = {9, 0, kNaN, 9, 9, 3, 0, 9, 9, 0, 4, 9};
  Window w{matrix.data() + 1, 3, 2, 4, 1};
  const std::size_t kept = rows_before_gap(w);
  EXPECT_EQ(count_missing(w, kept), 1u);
  zero_missing(w, kept);
  EXPECT_EQ(matrix[2], 0.0);
  EXPECT_EQ(matrix[0], 9.0);
  EXPECT_EQ(window_radius(w, kept, 1.0), 4.0);
}

TEST(RadiusKernel, EqualRowsHaveRadiusZero) {
  std::vector<double> cells(30, 2.5);
  Window w = rows_of(cells, 3);
  EXPECT_EQ(window_radius(w, w.rows, 1.0), 0.0);
}

TEST(RadiusKernel, ProjectionKeepsDistancesOfPlanarData) {
  // Points of a plane embedded in three columns: the projection onto the
  // two principal axes preserves their distances, so the radius is the one
  // of the planar points (the right triangle: 4).
  std::vector<double> cells;
  const double planar[3][2] = {{0, 0}, {3, 0}, {0, 4}};
  const double a = 1 / std::sqrt(2.0);
  for (const auto& p : planar) {
    cells.push_back(a * p[0]);
    cells.push_back(a * p[0]);
    cells.push_back(p[1]);
  }
  Window w = rows_of(cells, 3);
  EXPECT_NEAR(window_radius(w, w.rows, 1.0), 4.0, 1e-12);
}

TEST(RadiusKernel, PrunedSearchAgreesWithExhaustiveSpread) {
  // The radius from the exhaustive definition, on two columns (where the
  // projection is the identity), for clouds with duplicates and ties.
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal(0.0, 1.0);
  for (int trial = 0; trial < 40; ++trial) {
    const std::size_t n = 2 + static_cast<std::size_t>(trial * 13 % 300);
    std::vector<double> cells(2 * n);
    for (double& v : cells) v = trial % 2 ? std::round(normal(rng) * 3) : normal(rng);
    std::vector<double> p(n);
    std::vector<double> d(n);
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t j = 0; j < n; ++j) {
        d[j] = std::hypot(cells[2 * j] - cells[2 * r], cells[2 * j + 1] - cells[2 * r + 1]);
      }
      std::sort(d.begin(), d.end());
      const double pos = 0.75 * static_cast<double>(n - 1);
      const auto f = static_cast<std::size_t>(pos);
      const double t = pos - static_cast<double>(f);
      const double diff = d[f + 1] - d[f];
      p[r] = t >= 0.5 ? d[f + 1] - diff * (1 - t) : d[f] + diff * t;
    }
    const double best = *std::min_element(p.begin(), p.end());
    double want = 0;
    for (std::size_t r = 0; r < n; ++r) {
      if (p[r] != best) continue;
      for (std::size_t j = 0; j < n; ++j) {
        want = std::max(want, std::hypot(cells[2 * j] - cells[2 * r], cells[2 * j + 1] - cells[2 * r + 1]));
      }
    }
    Window w = rows_of(cells, 2);
    EXPECT_NEAR(window_radius(w, n, 1.0), want, 1e-12 * std::max(1.0, want)) << "trial " << trial;
  }
}

TEST(RadiusKernel, RefusesTooSmallOrNonFiniteWindows) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> cells;
    std::size_t cols;
  };
  const std::vector<Case> refused = {
      {{1, 2}, 2}, {{1, 2, 3}, 1}, {{1, 2, inf, 0}, 2}, {{1, 2, 3, 4, -inf, 6}, 2}, {{1, kNaN, 3, 4}, 2}};
  for (Case c : refused) {
    Window w = rows_of(c.cells, c.cols);
    EXPECT_FALSE(measurable(w, w.rows));
    EXPECT_THROW(window_radius(w, w.rows, 1.0), std::invalid_argument);
  }
  std::vector<double> square = {1, 2, 3, 4};
  EXPECT_TRUE(measurable(rows_of(square, 2), 2));
  std::vector<double> first_gap = {kNaN, kNaN, 1, 2};
  EXPECT_EQ(rows_before_gap(rows_of(first_gap, 2)), 0u);
}

// Points t * direction + offset for whole t: their spreads, in units of the
// direction's length, are quarters of whole numbers, so ties are exact here.
struct Line {
  std::vector<long> t;
  std::vector<double> direction;
  std::vector<double> offset;
};

std::vector<double> cells_of(const Line& line) {
  std::vector<double> cells;
  for (long t : line.t) {
    for (std::size_t c = 0; c < line.direction.size(); ++c) {
      cells.push_back(static_cast<double>(t) * line.direction[c] + line.offset[c]);
    }
  }
  return cells;
}

double exact_radius(const Line& line) {
  const std::size_t n = line.t.size();
  const std::size_t quarters = 3 * (n - 1);  // 4 x the 75th percentile's position
  std::vector<long> spread(n);
  std::vector<long> farthest(n, 0);
  for (std::size_t r = 0; r < n; ++r) {
    std::vector<long> d;
    for (long t : line.t) d.push_back(std::labs(t - line.t[r]));
    std::sort(d.begin(), d.end());
    const std::size_t f = quarters / 4;
    const long part = static_cast<long>(quarters % 4);
    spread[r] = 4 * d[f] + (part != 0 ? part * (d[f + 1] - d[f]) : 0);
    farthest[r] = d.back();
  }
  const long best = *std::min_element(spread.begin(), spread.end());
  long radius = 0;
  for (std::size_t r = 0; r < n; ++r) {
    if (spread[r] == best) radius = std::max(radius, farthest[r]);
  }
  double length = 0;
  for (double v : line.direction) length += v * v;
  return static_cast<double>(radius) * std::sqrt(length);
}

std::vector<long> whole(long n) {
  std::vector<long> t(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) t[static_cast<std::size_t>(i)] = i;
  return t;
}

std::vector<Line> lines() {
  std::vector<Line> out = {
      {whole(10), {1, 2, 3}, {0, 0, 0}},           // four rows tie: radius 6 sqrt(14)
      {{0, 1, 2, 3, 10}, {1, 1, 1}, {0, 0, 0}},    // two rows tie: radius 9 sqrt(3)
      {whole(12), {3, 4}, {0.5, -2}},              // two columns, taken as they are
      {{4, -3, 9, 0, 0, 7, -3, 2, 9}, {1, -2, 0.5, 4}, {1e6, -7, 3, 0}},
  };
  for (long n : {4, 7, 25, 60, 301}) out.push_back({whole(n), {2, -1, 3, 1}, {100, -7, 3, 0.5}});
  return out;
}

TEST(RadiusKernel, RowsWhoseSpreadsTieExactlyAllCount) {
  for (const Line& line : lines()) {
    std::vector<double> cells = cells_of(line);
    Window w = rows_of(cells, line.direction.size());
    const double want = exact_radius(line);
    EXPECT_NEAR(window_radius(w, w.rows, 1.0), want, 1e-12 * want) << line.t.size() << " rows";
  }
  std::vector<double> first = cells_of(lines()[0]);
  EXPECT_NEAR(window_radius(rows_of(first, 3), 10, 1.0), 6 * std::sqrt(14.0), 1e-12);
  std::vector<double> second = cells_of(lines()[1]);
  EXPECT_NEAR(window_radius(rows_of(second, 3), 5, 1.0), 9 * std::sqrt(3.0), 1e-12);
}

TEST(RadiusKernel, RowOrderPlaysNoPart) {
  std::vector<std::vector<double>> windows;
  std::vector<std::size_t> widths;
  for (const Line& line : lines()) {
    windows.push_back(cells_of(line));
    widths.push_back(line.direction.size());
  }
  // samples in tenths and in whole values, as collectors report them
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal(5.0, 2.0);
  for (std::size_t cols : {2, 3, 5}) {
    for (double unit : {0.1, 1.0}) {
      std::vector<double> cells(40 * cols);
      for (double& v : cells) v = std::round(normal(rng) / unit) * unit;
      windows.push_back(cells);
      widths.push_back(cols);
    }
  }
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const std::size_t k = widths[i];
    std::vector<double> cells = windows[i];
    const double want = window_radius(rows_of(cells, k), cells.size() / k, 1.0);
    // the rows bottom up, through a view with a negative row stride
    Window reversed{cells.data() + cells.size() - k, cells.size() / k, k, -static_cast<std::ptrdiff_t>(k), 1};
    EXPECT_EQ(window_radius(reversed, reversed.rows, 1.0), want) << "window " << i;
    for (int trial = 0; trial < 5; ++trial) {
      std::vector<std::size_t> order(cells.size() / k);
      for (std::size_t r = 0; r < order.size(); ++r) order[r] = r;
      std::shuffle(order.begin(), order.end(), rng);
      std::vector<double> shuffled;
      for (std::size_t r : order) shuffled.insert(shuffled.end(), cells.begin() + r * k, cells.begin() + (r + 1) * k);
      EXPECT_EQ(window_radius(rows_of(shuffled, k), order.size(), 1.0), want) << "window " << i;
    }
  }
}

TEST(RadiusKernel, ConstantColumnsAddNoAxisHoweverLarge) {
  std::mt19937_64 rng(5);
  std::normal_distribution<double> normal(0.0, 1.0);
  const std::size_t n = 150;  // enough rows that a plain sum of 1e20 is no longer exact
  std::vector<double> base(n * 3);
  for (double& v : base) v = normal(rng);
  const std::vector<std::vector<double>> constant_sets = {{1e20}, {1e300}, {-1e300}, {1e20, 1e300, -3e150}};
  for (const std::vector<double>& constants : constant_sets) {
    const std::size_t k = 3 + constants.size();
    std::vector<double> with(n * k);
    std::vector<double> zeros(n * k, 0.0);
    for (std::size_t r = 0; r < n; ++r) {
      // the constant columns first, the varying ones after them
      for (std::size_t c = 0; c < constants.size(); ++c) with[r * k + c] = constants[c];
      for (std::size_t c = 0; c < 3; ++c) {
        with[r * k + constants.size() + c] = base[r * 3 + c];
        zeros[r * k + constants.size() + c] = base[r * 3 + c];
      }
    }
    EXPECT_DOUBLE_EQ(window_radius(rows_of(with, k), n, 1.0), window_radius(rows_of(zeros, k), n, 1.0))
        << constants.size() << " constant columns, the first " << constants[0];
  }
}

}  // namespace
}  // namespace hdd::radius
