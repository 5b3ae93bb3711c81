#include "runtime_manager/runtime_manager.h"

#include <gtest/gtest.h>

#include "support/invoke.h"

namespace {

TEST(RuntimesDir, InsideTheApplicationDataDirectory) {
  testing_support::TestApp app(std::filesystem::path("/data/sorvanebot"));
  EXPECT_EQ(runtime_manager::get_runtimes_dir(&app), std::filesystem::path("/data/sorvanebot/runtimes"));
  EXPECT_FALSE(std::filesystem::exists("/data/sorvanebot/runtimes")) << "nothing is created";
}

TEST(RuntimesDirDeathTest, StopsWithoutAnApplicationDataDirectory) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing_support::TestApp app;
  EXPECT_DEATH(runtime_manager::get_runtimes_dir(&app), "Failed to get app data dir");
}

}  // namespace
