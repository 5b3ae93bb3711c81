// A whole vision test on a private Xvfb: the real X11 capture and input,
// stand-in activation tools, xev as the application and the loopback model
// peer as the model.
#include <gtest/gtest.h>

#include "core/base64.h"
#include "media/image.h"
#include "platform/desktop.h"
#include "support/desktop_tools.h"
#include "support/fake_desktop.h"
#include "support/model_peer.h"
#include "support/x_clients.h"
#include "support/xvfb.h"
#include "vision_automation/vision_automation.h"

namespace {

namespace va = vision_automation;
using namespace std::chrono_literals;

// The window-relative "(x,y)" of xev's next ButtonPress.
std::string next_button_press(testing_support::XClient& xev) {
  // xev prints the event's name on one line and its coordinates on the next, so the header is
  // consumed first and the line after it is read.
  if (!xev.line_with("ButtonPress event")) return "none";
  auto l = xev.line();
  const auto root = l ? l->find(", root:(") : std::string::npos;
  if (root == std::string::npos) return "none";
  // For "(20,30), root:(121,131)" the search runs backwards from ", root:(" to the bracket opening
  // the window's own pair, so the result is "(20,30)" and not the root pair.
  const auto open = l->rfind('(', root);
  return l->substr(open, root - open);
}

TEST(VisionOnX11, XevIsClickedWhereTheModelSaid) {
  testing_support::Xvfb x("1024x768x24");
  testing_support::XClient xev(x.display(), {"xev", "-geometry", "400x300+100+100"});
  // Expose means the window is mapped, so the run has something to find and capture.
  ASSERT_TRUE(xev.line_with("Expose event"));
  testing_support::Installed in(platform::desktop::x11_backend(x.display()));
  testing_support::DesktopTools tools;  // open, osascript: succeed and print nothing

  testing_support::ModelPeer peer;
  // One click, then done: the two replies account for the two steps and two iterations checked
  // below.
  peer.enqueue("/v1/chat/completions",
               {testing_support::PeerReply::with_text(R"({"action_type":"click","x":20,"y":30,"reasoning":"点"})"),
                testing_support::PeerReply::with_text(R"({"action_type":"done","reasoning":"好了"})")});
  ai::AiConfig ai;
  ai.enabled = true;
  ai.api_base_url = peer.base_url();

  // Held back so that a failed run can show its own output in the assertion.
  testing::internal::CaptureStderr();
  const auto r = va::run_vision_test({"Event Tester", "点击窗口", 5, 0}, ai, nullptr, core::CancelToken());
  const std::string lines = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(r.success) << r.final_status << " " << r.error.value_or("") << "\n" << lines;
  EXPECT_EQ(r.final_status, "好了");
  EXPECT_EQ(r.steps.size(), 2u);
  EXPECT_EQ(r.total_iterations, 2u);
  EXPECT_TRUE(r.steps[0].success) << r.steps[0].error.value_or("");
  EXPECT_EQ(next_button_press(xev), "(20,30)");

  // The first request carries the picture taken before the click. Cutting its data URL after the
  // comma leaves the base64 part.
  const auto body = peer.requests("/v1/chat/completions").at(0).json();
  const std::string url = body["messages"][1]["content"][1]["image_url"]["url"];
  auto jpeg = core::base64_decode(url.substr(url.find(',') + 1));
  ASSERT_TRUE(jpeg);
  auto image = media::image::decode(*jpeg);
  ASSERT_TRUE(image);
  // The size of xev's window, not of the 1024x768 screen, so the model's point counts from the
  // window's corner.
  EXPECT_EQ(image->width, 400);
  EXPECT_EQ(image->height, 300);
  EXPECT_TRUE(r.steps[0].screen_screenshot_base64);
}

}  // namespace
