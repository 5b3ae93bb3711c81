// The channels' time limits: the program's defaults, and a test's shorter
// ones read back whole.
#include "core/channel_limits.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

TEST(ChannelLimits, DefaultsAndAShortenedSet) {
  const core::ChannelLimits defaults = core::channel_limits();
  EXPECT_EQ(defaults.platform_request, 60s);
  EXPECT_EQ(defaults.custom_request, 120s);
  EXPECT_EQ(defaults.webhook_read, 30s);
  EXPECT_EQ(defaults.websocket_open, 30s);
  EXPECT_EQ(defaults.file_download, 30s);

  // The five values all differ, so two fields swapped on the way in or out would show up in the
  // checks below.
  core::set_channel_limits({200ms, 300ms, 400ms, 500ms, 600ms});
  const core::ChannelLimits short_ones = core::channel_limits();
  EXPECT_EQ(short_ones.platform_request, 200ms);
  EXPECT_EQ(short_ones.custom_request, 300ms);
  EXPECT_EQ(short_ones.webhook_read, 400ms);
  EXPECT_EQ(short_ones.websocket_open, 500ms);
  EXPECT_EQ(short_ones.file_download, 600ms);
  // The limits belong to the whole process, so they are put back for tests that run later in the
  // same one.
  core::set_channel_limits(defaults);
}

}  // namespace
