// Whether a decision tree read from a model file can be walked safely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace hdd::trees {

// Node i is a leaf when both children are -1; otherwise both children lie
// after it (so every walk ends) and inside the tree, and it splits on a
// feature in [0, n_features). A tree this system trains always holds.
bool walkable(std::span<const std::int64_t> left, std::span<const std::int64_t> right,
              std::span<const std::int64_t> feature, std::int64_t n_features);

// The same rule over the tree's node records as they are stored: records of
// `stride` bytes, each holding its children and its feature as little-endian
// 64-bit integers at the byte offsets given.
bool walkable_records(std::span<const std::uint8_t> records, std::size_t stride,
                      std::size_t left_at, std::size_t right_at, std::size_t feature_at,
                      std::int64_t n_features);

}  // namespace hdd::trees
