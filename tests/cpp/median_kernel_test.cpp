#include "hdd/pavisane/median_kernel.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace hdd::median {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void expect_values(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << "row " << i;
    } else {
      EXPECT_EQ(got[i], want[i]) << "row " << i;
    }
  }
}

TEST(RollingMedian, TrailingWindowOfFive) {
  const std::vector<double> in = {1, 0.2, 3, 4, 5, 6, -1, 9};
  std::vector<double> out(in.size());
  rolling_median(in.data(), 1, in.size(), 5, out.data());
  expect_values(out, {kNaN, kNaN, kNaN, kNaN, 3, 4, 4, 5});
}

TEST(RollingMedian, InfinityEmptiesEveryWindowItIsIn) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> in = {1, 2, 3, 4, 5, inf, 7, 8, 9, 10, 11, 12};
  std::vector<double> out(in.size());
  rolling_median(in.data(), 1, in.size(), 5, out.data());
  expect_values(out, {kNaN, kNaN, kNaN, kNaN, 3, kNaN, kNaN, kNaN, kNaN, kNaN, 9, 10});
}

TEST(RollingMedian, StridedColumnAndEvenWindow) {
  // Column 1 of a 4 x 2 row-major matrix.
  const std::vector<double> matrix = {0, 4, 0, 1, 0, 3, 0, 2};
  std::vector<double> out(4);
  rolling_median(matrix.data() + 1, 2, 4, 2, out.data());
  expect_values(out, {kNaN, 2.5, 2, 2.5});
}

TEST(RollingMedian, ShortColumnIsAllMissing) {
  const std::vector<double> in = {1, 2, 3, 4};
  std::vector<double> out(in.size());
  rolling_median(in.data(), 1, in.size(), 5, out.data());
  expect_values(out, {kNaN, kNaN, kNaN, kNaN});
}

}  // namespace
}  // namespace hdd::median
