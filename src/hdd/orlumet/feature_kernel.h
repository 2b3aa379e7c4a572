// Per-disk feature arithmetic over the column arrays of a SMART table.
//
// Rows are identified by their position in the table. A row's disk is given by
// a group code (0..n_groups-1, or -1 for a row without a serial); each disk's
// rows are taken in table order. Every function writes one value per table
// row into `out`; rows without a disk receive NaN (the fills give them 0).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace hdd::features {

// The rows of every disk: disk g owns rows[offsets[g] .. offsets[g + 1]), in
// table order. Rows without a disk are in no group.
struct DiskRows {
  std::vector<std::int64_t> rows;
  std::vector<std::int64_t> offsets;
  std::size_t n_rows = 0;
  std::size_t ungrouped = 0;  // rows whose code is -1
  bool in_table_order = false;  // rows[i] == i: every disk's rows are contiguous
};

// Throws std::invalid_argument for a code outside -1..n_groups-1.
DiskRows group_rows(std::span<const std::int64_t> codes, std::int64_t n_groups);

// Nanosecond value that marks a missing time (NaT).
inline constexpr std::int64_t kMissingTime = INT64_MIN;

// Days since the disk's previous record: seconds / 86400 rounded half to even,
// a gap of 0 counted as 1; NaN for a disk's first record or a missing time.
void day_gaps(const DiskRows& disks, std::span<const std::int64_t> time_ns, std::span<double> out);

// Change per day since the disk's previous record, back-filled within the disk
// and with values strictly between 0 and 1 raised to 1. `filled` receives the
// same values with what stays missing set to 0 (rows without a disk: 0).
void change_per_day(const DiskRows& disks, std::span<const double> values,
                    std::span<const double> gaps, std::span<double> out,
                    std::span<double> filled);

// Number of non-missing values among the disk's records up to this one.
void running_count(const DiskRows& disks, std::span<const double> values, std::span<double> out);

// Running sum per disk that skips missing values (a missing value gives a
// missing sum in its own row), compensated as pandas' grouped cumsum is; an
// infinite sum stays infinite.
void cumulative_sum(const DiskRows& disks, std::span<const double> values, std::span<double> out);

// Sum of the non-missing values among the disk's latest `window` records (0
// where there is none; infinities count as missing), with pandas' compensated
// add/remove scheme. Records whose `count` is below `window` take their
// `cumsum` value instead. `filled` receives the same sums back-filled within
// the disk and with what stays missing set to 0 (rows without a disk: 0).
void rolling_sum(const DiskRows& disks, std::span<const double> values, std::int64_t window,
                 std::span<const double> count, std::span<const double> cumsum,
                 std::span<double> out, std::span<double> filled);

// Back-fill within the disk, then 0 for what is still missing; rows without a
// disk become 0.
void fill_within_disk(const DiskRows& disks, std::span<const double> values, std::span<double> out);

// Whether fill_within_disk would change anything.
bool needs_fill(const DiskRows& disks, std::span<const double> values);

}  // namespace hdd::features
