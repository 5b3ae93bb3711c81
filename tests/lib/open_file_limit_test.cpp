// The start-up's raise of the open-descriptor limit: a lowered soft limit
// comes back up to the hard one, and one already there stays.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "lib/services.h"

namespace {

TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max < 128) GTEST_SKIP() << "needs a finite hard limit";

  rlimit lowered = saved;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(lib::raise_open_file_limit().value(), uint64_t(saved.rlim_max));
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(now.rlim_max, saved.rlim_max) << "the hard limit is left alone";

  EXPECT_EQ(lib::raise_open_file_limit().value(), uint64_t(saved.rlim_max)) << "already raised: unchanged";
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
