#include "hdd/orlumet/tree_check.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace hdd::trees {
namespace {

using V = std::vector<std::int64_t>;

TEST(TreeCheck, TrainedShapeIsWalkable) {
  // 0 splits into 1 and 4; 1 splits into 2 and 3.
  EXPECT_TRUE(walkable(V{1, 2, -1, -1, -1}, V{4, 3, -1, -1, -1}, V{0, 2, -2, -2, -2}, 3));
  EXPECT_TRUE(walkable(V{-1}, V{-1}, V{-2}, 1));
}

TEST(TreeCheck, RefusesLinksAndFeaturesThatLeadAstray) {
  const V feature{0, -2, -2};
  EXPECT_FALSE(walkable(V{1, -1, -1}, V{9, -1, -1}, feature, 1));    // beyond the nodes
  EXPECT_FALSE(walkable(V{0, -1, -1}, V{2, -1, -1}, feature, 1));    // back to itself
  EXPECT_FALSE(walkable(V{-5, -1, -1}, V{2, -1, -1}, feature, 1));   // negative
  EXPECT_FALSE(walkable(V{1, -1, -1}, V{-1, -1, -1}, feature, 1));   // one child only
  EXPECT_FALSE(walkable(V{1, -1, -1}, V{2, -1, -1}, V{1, -2, -2}, 1));  // feature out of range
  EXPECT_FALSE(walkable(V{}, V{}, V{}, 1));
}

}  // namespace
}  // namespace hdd::trees
