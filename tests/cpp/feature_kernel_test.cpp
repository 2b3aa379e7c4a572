#include "hdd/orlumet/feature_kernel.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace hdd::features {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kDay = 86'400'000'000'000;

// Compares element by element, NaN matching NaN.
void expect_values(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << "row " << i << " is " << got[i];
    } else {
      EXPECT_DOUBLE_EQ(got[i], want[i]) << "row " << i;
    }
  }
}

struct Features {
  std::vector<double> gaps, diff, diff_filled, count, cumsum, roll, roll_filled;
};

Features run(const std::vector<std::int64_t>& codes, std::int64_t n_groups,
             const std::vector<std::int64_t>& days, const std::vector<double>& values,
             std::int64_t window) {
  const std::size_t n = codes.size();
  DiskRows disks = group_rows(codes, n_groups);
  std::vector<std::int64_t> time(n);
  for (std::size_t i = 0; i < n; ++i) time[i] = days[i] * kDay;
  Features f;
  for (auto* v : {&f.gaps, &f.diff, &f.diff_filled, &f.count, &f.cumsum, &f.roll, &f.roll_filled}) {
    v->assign(n, -1.0);
  }
  day_gaps(disks, time, f.gaps);
  change_per_day(disks, values, f.gaps, f.diff, f.diff_filled);
  running_count(disks, values, f.count);
  cumulative_sum(disks, f.diff, f.cumsum);
  rolling_sum(disks, f.diff, window, f.count, f.cumsum, f.roll, f.roll_filled);
  return f;
}

TEST(FeatureKernel, WorkedExampleOfOneDisk) {
  const Features f = run({0, 0, 0, 0, 0}, 1, {1, 2, 3, 5, 6}, {10, 10.5, 12, 13, 13}, 3);
  expect_values(f.gaps, {kNaN, 1, 1, 2, 1});
  expect_values(f.diff, {1, 1, 1.5, 1, 0});
  expect_values(f.count, {1, 2, 3, 4, 5});
  expect_values(f.cumsum, {1, 2, 3.5, 4.5, 4.5});
  expect_values(f.roll, {1, 2, 3.5, 3.5, 2.5});
}

TEST(FeatureKernel, DisksInterleavedInTheTableKeepTheirOwnHistory) {
  // Disk 0 on rows 0, 2, 4 and disk 1 on rows 1, 3; values never cross.
  const Features f = run({0, 1, 0, 1, 0}, 2, {1, 1, 2, 3, 4}, {10, 100, 12, 94, 15}, 2);
  expect_values(f.gaps, {kNaN, kNaN, 1, 2, 2});
  expect_values(f.diff, {2, -3, 2, -3, 1.5});
  expect_values(f.count, {1, 1, 2, 2, 3});
  expect_values(f.roll, {2, -3, 4, -6, 3.5});
}

TEST(FeatureKernel, SingleRecordDiskAndRowWithoutDiskEndAsZeros) {
  const Features f = run({0, -1, 1, 1}, 2, {1, 1, 1, 2}, {5, 7, 1, 3}, 14);
  expect_values(f.diff, {kNaN, kNaN, 2, 2});
  expect_values(f.diff_filled, {0, 0, 2, 2});
  expect_values(f.count, {1, kNaN, 1, 2});
  expect_values(f.roll_filled, {0, 0, 2, 4});
}

TEST(FeatureKernel, GapsRoundHalfToEvenAndZeroCountsAsOne) {
  DiskRows disks = group_rows(std::vector<std::int64_t>(5, 0), 1);
  const std::vector<std::int64_t> time = {0, 0, kDay / 2, 3 * kDay, 3 * kDay + 5 * kDay / 2};
  std::vector<double> gaps(5);
  day_gaps(disks, time, gaps);
  // 0 days -> 1, 0.5 -> 0 -> 1, 2.5 -> 2, 2.5 -> 2.
  expect_values(gaps, {kNaN, 1, 1, 2, 2});
}

TEST(FeatureKernel, MissingTimeGivesMissingGap) {
  DiskRows disks = group_rows(std::vector<std::int64_t>(3, 0), 1);
  const std::vector<std::int64_t> time = {0, kMissingTime, 2 * kDay};
  std::vector<double> gaps(3);
  day_gaps(disks, time, gaps);
  expect_values(gaps, {kNaN, kNaN, kNaN});
}

TEST(FeatureKernel, WindowOfOneKeepsEachRate) {
  const Features f = run({0, 0, 0}, 1, {1, 2, 3}, {1, 4, 2}, 1);
  expect_values(f.roll, f.diff);
}

TEST(FeatureKernel, RollingSumSkipsMissingAndInfiniteValues) {
  DiskRows disks = group_rows(std::vector<std::int64_t>(5, 0), 1);
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> values = {1, inf, 1, kNaN, 2};
  const std::vector<double> count = {9, 9, 9, 9, 9};  // every record past the window
  std::vector<double> out(5);
  std::vector<double> filled(5);
  rolling_sum(disks, values, 2, count, values, out, filled);
  expect_values(out, {1, 1, 1, 1, 2});
}

TEST(FeatureKernel, RunOfEqualValuesSumsWithoutDrift) {
  DiskRows disks = group_rows(std::vector<std::int64_t>(10, 0), 1);
  const std::vector<double> values(10, 0.1);
  const std::vector<double> count(10, 99);
  std::vector<double> out(10);
  std::vector<double> filled(10);
  rolling_sum(disks, values, 3, count, values, out, filled);
  for (std::size_t i = 2; i < out.size(); ++i) EXPECT_EQ(out[i], 0.1 * 3) << i;
}

TEST(FeatureKernel, CompensatedCumulativeSum) {
  DiskRows disks = group_rows(std::vector<std::int64_t>(4, 0), 1);
  std::vector<double> out(4);
  cumulative_sum(disks, std::vector<double>{1.0, 1e-16, 1e-16, kNaN}, out);
  EXPECT_EQ(out[2], 1.0 + 2e-16);
  EXPECT_TRUE(std::isnan(out[3]));
}

TEST(FeatureKernel, InfiniteCumulativeSumStaysInfinite) {
  DiskRows disks = group_rows(std::vector<std::int64_t>(5, 0), 1);
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> out(5);
  cumulative_sum(disks, std::vector<double>{1, inf, 2, kNaN, -inf}, out);
  expect_values(out, {1, inf, inf, kNaN, kNaN});
}

TEST(FeatureKernel, RejectsCodesOutOfRangeAndLengthMismatch) {
  EXPECT_THROW(group_rows(std::vector<std::int64_t>{0, 2}, 2), std::invalid_argument);
  EXPECT_THROW(group_rows(std::vector<std::int64_t>{-2}, 1), std::invalid_argument);
  DiskRows disks = group_rows(std::vector<std::int64_t>{0, 0}, 1);
  std::vector<double> shorter(1);
  std::vector<double> out(2);
  EXPECT_THROW(fill_within_disk(disks, shorter, out), std::invalid_argument);
  EXPECT_THROW(rolling_sum(disks, out, -1, out, out, out, out), std::invalid_argument);
}

}  // namespace
}  // namespace hdd::features
