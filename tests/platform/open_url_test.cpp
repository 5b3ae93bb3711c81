#include "platform/open_url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "core/services.h"
#include "support/eventually.h"
#include "support/stand_in_opener.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(OpenUrl, TheAddressIsTheOpenersOneArgumentUntouched) {
  testing_support::StandInOpener opener;
  // Shell characters and spaces must reach the opener as one argument.
  const std::string hostile = "https://example.com/a b?x=1;touch /tmp/pwned&y=$(id)'\"";
  ASSERT_TRUE(platform::open_url("https://example.com/login"));
  ASSERT_TRUE(platform::open_url(hostile));
  EXPECT_THAT(opener.opened(), ElementsAre("https://example.com/login", hostile));
}

TEST(OpenUrl, FailuresAreClearErrors) {
  {
    testing_support::StandInOpener opener;
    opener.exit_with(3);
    auto r = platform::open_url("https://example.com/");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(), HasSubstr("exit code 3"));
    EXPECT_THAT(r.error(), HasSubstr("no handler for this address"));
    // xdg-open would read these as options, or open them with some other
    // program: none starts it.
    for (const char* address : {"", "--help", "-v", "file:///etc/passwd", "/usr/bin/xterm", " https://example.com/"}) {
      auto refused = platform::open_url(address);
      ASSERT_FALSE(refused) << address;
      EXPECT_EQ(refused.error(), "not a web address") << address;
    }
    EXPECT_EQ(opener.opened().size(), 1u);
  }
  const std::string old = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent", 1);
  auto missing = platform::open_url("https://example.com/");
  ::setenv("PATH", old.c_str(), 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "xdg-open: No such file or directory");
}

// A link opened from the window: the set's stop waits for an opener still
// running, so its failure line is written before the stop returns.
TEST(OpenUrl, InTheBackgroundTheServicesSetWaitsForTheOpener) {
  testing_support::StandInOpener opener;
  opener.exit_with(3);
  opener.pause_first(300ms);
  auto services = std::make_unique<core::Services>();
  testing::internal::CaptureStderr();
  platform::open_url_in_background(*services, "https://example.com/a");
  ASSERT_TRUE(testing_support::eventually([&] { return !opener.opened().empty(); }));

  const auto outcomes = services->stop();
  const std::string written = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::any_of(outcomes.begin(), outcomes.end(),
                          [](const core::StopOutcome& o) { return o.name == "link openers" && o.finished; }));
  EXPECT_THAT(written, HasSubstr("[shell] could not open a link in the browser: xdg-open failed: exit code 3"));
  services.reset();
  EXPECT_THAT(opener.opened(), ElementsAre("https://example.com/a"));
}

}  // namespace
