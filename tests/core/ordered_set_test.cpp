/*
 * Checks that the set refuses repeats and trims from its oldest end.
 */
#include "core/ordered_set.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(InsertionOrderedSet, KeepsTheNewestWhenTrimmed) {
  core::InsertionOrderedSet set;
  for (int i = 0; i < 10'001; ++i) {
    EXPECT_TRUE(set.insert("id" + std::to_string(i)));
    // Nothing goes until the 10,001st insert passes the limit. Then the 5,000 oldest are dropped,
    // leaving 5,001 from id5000 on.
    set.trim(10'000, 5'000);
  }
  EXPECT_EQ(set.size(), 5'001u);
  EXPECT_FALSE(set.contains("id0"));
  EXPECT_FALSE(set.contains("id4999"));
  EXPECT_TRUE(set.contains("id5000"));
  EXPECT_TRUE(set.contains("id10000"));
  EXPECT_EQ(set.in_order().front(), "id5000");
}

TEST(InsertionOrderedSet, ARepeatIsRefusedAndKeepsItsPlace) {
  core::InsertionOrderedSet set;
  EXPECT_TRUE(set.insert("a"));
  EXPECT_TRUE(set.insert("b"));
  EXPECT_FALSE(set.insert("a"));
  EXPECT_EQ(set.size(), 2u);
  // The refused repeat did not renew "a", so it is still the oldest and goes first.
  set.trim(1, 1);
  EXPECT_FALSE(set.contains("a"));
  EXPECT_TRUE(set.contains("b"));
  // Trimming below the limit does nothing.
  set.trim(5, 5);
  EXPECT_EQ(set.size(), 1u);
}

}  // namespace
