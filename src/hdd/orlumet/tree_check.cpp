/*
 * Judges from child links and split features alone whether walks through a tree end and stay in
 * bounds. Both entry points check the shape of their input, then share one pass over
 * index-to-value accessors. Those accessors check no bounds, so the shape checks must come first.
 */
#include "hdd/orlumet/tree_check.h"

namespace hdd::trees {

namespace {

template <class Left, class Right, class Feature>
bool walkable_by(std::int64_t n, Left left, Right right, Feature feature,
                 std::int64_t n_features) {
  if (n == 0) return false;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t l = left(i);
    const std::int64_t r = right(i);
    if (l == -1 && r == -1) continue;
    // A lone -1 fails here, since -1 <= i; with n = 3, node 1 linking back to 0 fails too.
    if (l <= i || r <= i || l >= n || r >= n) return false;
    const std::int64_t f = feature(i);
    if (f < 0 || f >= n_features) return false;
  }
  return true;
}

std::int64_t little_endian(const std::uint8_t* p) {
  std::uint64_t v = 0;
  // Takes the highest byte first; eight 0xFF bytes become -1, the leaf mark.
  for (int k = 7; k >= 0; --k) v = (v << 8) | p[k];
  return static_cast<std::int64_t>(v);
}

}  // namespace

bool walkable(std::span<const std::int64_t> left, std::span<const std::int64_t> right,
              std::span<const std::int64_t> feature, std::int64_t n_features) {
  if (right.size() != left.size() || feature.size() != left.size()) return false;
  auto at = [](std::span<const std::int64_t> s) {
    return [s](std::int64_t i) { return s[static_cast<std::size_t>(i)]; };
  };
  return walkable_by(static_cast<std::int64_t>(left.size()), at(left), at(right), at(feature),
                     n_features);
}

bool walkable_records(std::span<const std::uint8_t> records, std::size_t stride,
                      std::size_t left_at, std::size_t right_at, std::size_t feature_at,
                      std::int64_t n_features) {
  // Zero stride is tested before the modulo that would divide by it. A stride of 24 admits offset
  // 16, not 17.
  if (stride == 0 || records.size() % stride != 0 || left_at + 8 > stride ||
      right_at + 8 > stride || feature_at + 8 > stride) {
    return false;
  }
  auto field = [&](std::size_t at) {
    return [&records, stride, at](std::int64_t i) {
      return little_endian(records.data() + static_cast<std::size_t>(i) * stride + at);
    };
  };
  return walkable_by(static_cast<std::int64_t>(records.size() / stride), field(left_at),
                     field(right_at), field(feature_at), n_features);
}

}  // namespace hdd::trees
