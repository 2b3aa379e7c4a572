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
  std::vector<double> one_row = {1, 2};
  Window w1 = rows_of(one_row, 2);
  EXPECT_THROW(window_radius(w1, 1, 1.0), std::invalid_argument);
  std::vector<double> one_col = {1, 2, 3};
  Window w2 = rows_of(one_col, 1);
  EXPECT_THROW(window_radius(w2, 3, 1.0), std::invalid_argument);
  std::vector<double> infinite = {1, 2, std::numeric_limits<double>::infinity(), 0};
  Window w3 = rows_of(infinite, 2);
  EXPECT_THROW(window_radius(w3, 2, 1.0), std::invalid_argument);
  std::vector<double> first_gap = {kNaN, kNaN, 1, 2};
  EXPECT_EQ(rows_before_gap(rows_of(first_gap, 2)), 0u);
}

}  // namespace
}  // namespace hdd::radius
