#include "hdd/orlumet/tree_check.h"

namespace hdd::trees {

bool walkable(std::span<const std::int64_t> left, std::span<const std::int64_t> right,
              std::span<const std::int64_t> feature, std::int64_t n_features) {
  const auto n = static_cast<std::int64_t>(left.size());
  if (n == 0 || right.size() != left.size() || feature.size() != left.size()) return false;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t l = left[static_cast<std::size_t>(i)];
    const std::int64_t r = right[static_cast<std::size_t>(i)];
    if (l == -1 && r == -1) continue;
    if (l <= i || r <= i || l >= n || r >= n) return false;
    const std::int64_t f = feature[static_cast<std::size_t>(i)];
    if (f < 0 || f >= n_features) return false;
  }
  return true;
}

}  // namespace hdd::trees
