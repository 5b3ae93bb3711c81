// The vision test loop on made-up captures, the fake input backend and a
// manual clock, with decisions from the loopback model peer; and the
// actions through the input simulator.
#include <gtest/gtest.h>

#include <thread>

#include "core/base64.h"
#include "core/clock.h"
#include "media/image.h"
#include "support/fake_desktop.h"
#include "support/model_peer.h"
#include "vision_automation/vision_automation.h"

namespace {

namespace va = vision_automation;
namespace la = local_automation;
namespace desk = platform::desktop;
using testing_support::FakeDesktop;
using testing_support::ModelPeer;
using testing_support::PeerReply;
using Step = FakeDesktop::Step;
using namespace std::chrono_literals;

using testing_support::kChat;

// Holds stderr from construction until lines() is called. GoogleTest allows one stderr capture at
// a time, so lines() has to run before another LoopQuiet is built, even where the text is not
// wanted.
struct LoopQuiet {
  LoopQuiet() { testing::internal::CaptureStderr(); }
  std::string lines() { return testing::internal::GetCapturedStderr(); }
};

// Decodes the base64 text and then the picture inside it, so tests compare real pixel sizes rather
// than bytes. The base64 must be valid, since its result is dereferenced unchecked; bytes that are
// no picture give {-1, -1}, which matches no expected size.
std::pair<int, int> jpeg_size(const std::string& base64) {
  auto image = media::image::decode(*core::base64_decode(base64));
  if (!image) return {-1, -1};
  return {image->width, image->height};
}

// px and py are the picture's pixels, while frame is the window's place and size in points. Their
// ratio is the scale the loop works out: 2880 pixels over a frame 1440 wide is scale 2.
la::WindowCaptureWithBounds window_shot(uint32_t px, uint32_t py, la::WindowBounds frame) {
  la::WindowCaptureWithBounds c;
  c.shot.success = true;
  c.shot.image_base64 = testing_support::grey_png_base64(px, py);
  c.shot.width = px;
  c.shot.height = py;
  c.window = frame;
  return c;
}

// Wraps the text as the model's message unchanged, so a test can send prose as easily as a JSON
// action.
PeerReply answer(const std::string& json) { return PeerReply::with_text(json); }

// One run's surroundings: a pass-mode clock, the fake input backend, a
// window of 40 × 30 points at (100, 200) shot at scale 1, a screen shot of
// the same size, and the peer.
struct Rig {
  ModelPeer peer;
  core::ManualClock clock{core::ManualClock::Sleeps::pass};
  std::shared_ptr<FakeDesktop> fake = std::make_shared<FakeDesktop>();
  // Built from fake, so it must stay declared after it: members are initialised in declaration
  // order. Being declared later, it is also destroyed first.
  testing_support::Installed installed{fake};
  la::WindowCaptureWithBounds window = window_shot(40, 30, {100, 200, 40, 30});
  // Scale, width and height stay at their defaults here; the screen picture cases set them when
  // they need shrinking.
  la::ScreenAtPoint screen;
  std::vector<std::pair<int32_t, int32_t>> screen_points;
  // Numbers start at 0, because run() passes the count before raising it. Number 1 is therefore
  // the second activation.
  std::function<void(int)> on_activate;  // gets the activation's number
  int activations = 0;
  core::CancelToken cancel;
  std::vector<va::VisionTestStep> seen;
  std::function<void(const va::VisionTestStep&)> on_step;
  ai::AiConfig ai;
  // Five iterations at most and a delay of 0 ms. A test that queues more than five answers has to
  // raise max_iterations first.
  va::VisionTestConfig config{"Notes", "写一段话", 5, 0};

  Rig() {
    screen.shot.success = true;
    screen.shot.image_base64 = testing_support::grey_png_base64(40, 30);
    ai.enabled = true;
    ai.api_base_url = peer.base_url();
    ai.api_key = "k";
    ai.model = "m";
  }

  // Runs the loop once with every desktop call routed back to this rig. Window and screen are
  // returned as they stand, so each iteration sees the same picture, and the hooks run inside the
  // loop, where they can cancel it at a known point.
  va::VisionTestResult run() {
    va::Desktop d;
    d.clock = &clock;
    d.activate = [this](const std::string& name) -> Result<std::string> {
      if (on_activate) on_activate(activations);
      ++activations;
      return "✅ 应用 " + name + " 已激活 (open -a)";
    };
    d.capture_window = [this](const std::string&) { return window; };
    d.capture_screen = [this](int32_t x, int32_t y) {
      screen_points.emplace_back(x, y);
      return screen;
    };
    LoopQuiet quiet;
    auto r = va::run_vision_test(
        config, ai,
        [this](va::VisionTestStep s) {
          // The step is stored before the hook runs, so a hook that cancels still leaves its own
          // step in seen.
          seen.push_back(s);
          if (on_step) on_step(s);
        },
        cancel, d);
    // Ends the capture before returning, which lets the next rig start its own and lets tests
    // search the log text afterwards.
    stderr_lines = quiet.lines();
    return r;
  }

  // The slices of 100 ms the run slept (settling, pausing, clicking).
  std::size_t slices() const {
    // Counts sleeps of exactly 100 ms. Other lengths, such as the 1000 ms of a wait action, are
    // left out, so the count covers just settling, pausing and clicking.
    std::size_t n = 0;
    for (auto d : clock.sleeps()) n += d == 100ms;
    return n;
  }

  // Parses the body of the i-th chat request, counted from 0. at() throws when the loop sent fewer
  // requests, which fails the test instead of reading past the end.
  nlohmann::json request(std::size_t i) const { return nlohmann::json::parse(peer.requests(kChat).at(i).body); }
  std::string picture_sent(std::size_t i) const {
    // Message 0 is the system prompt and message 1 the user's, whose content holds the text first
    // and the picture second. Storing the URL as a string matters, because the parsed JSON is a
    // temporary gone after this statement.
    const std::string url = request(i)["messages"][1]["content"][1]["image_url"]["url"];
    // Cuts the prefix by its length, leaving the bare base64 that can be compared with a step's
    // screenshot_base64.
    return url.substr(std::string("data:image/jpeg;base64,").size());
  }
  std::string user_text(std::size_t i) const { return request(i)["messages"][1]["content"][0]["text"]; }
  std::string system_prompt(std::size_t i) const { return request(i)["messages"][0]["content"]; }

  std::string stderr_lines;
};

// The expected end of a run. total_iterations and steps are kept apart because they can differ: a
// cancel in the first pause gives 0 iterations but 1 step.
struct End {
  bool success;
  std::string final_status;
  std::optional<std::string> error;
  uint32_t total_iterations;
  std::size_t steps;
};

// Uses EXPECT checks throughout, so one wrong field does not hide the others; what names the table
// row in the output.
void expect_end(const va::VisionTestResult& r, const End& e, const std::string& what) {
  EXPECT_EQ(r.success, e.success) << what;
  EXPECT_EQ(r.final_status, e.final_status) << what;
  EXPECT_EQ(r.error, e.error) << what;
  EXPECT_EQ(r.total_iterations, e.total_iterations) << what;
  EXPECT_EQ(r.steps.size(), e.steps) << what;
}

// Covers the ways a run can end. Runs that finish or fail count the iteration they ended in, so
// "done" as the second answer gives 2, while cancelled runs give the zero-based index of the
// iteration they were in.
TEST(VisionLoop, EndTable) {
  struct Case {
    std::string what;
    std::function<void(Rig&)> set;
    End end;
  };
  // A type action without text succeeds and sends no input, which makes it a neutral step for
  // moving on to the next iteration.
  const std::string type = R"({"action_type":"type","reasoning":"输入"})";
  const Case cases[] = {
      {"AI not enabled", [](Rig& r) { r.ai.enabled = false; },
       {false, "AI 未启用", "请先在设置中启用 AI 并配置 API Key", 0, 0}},
      {"done with its reasoning",
       [&](Rig& r) { r.peer.enqueue(kChat, {answer(type), answer(R"({"action_type":"done","reasoning":"写好了"})")}); },
       {true, "写好了", std::nullopt, 2, 2}},
      {"done without reasoning", [](Rig& r) { r.peer.enqueue(kChat, answer(R"({"action_type":"done"})")); },
       {true, "任务完成", std::nullopt, 1, 1}},
      {"capture failure",
       [](Rig& r) {
         // No answer is queued for this row: the run ends before it asks the model. The failing
         // capture is still recorded as one step.
         r.window.shot.success = false;
         r.window.shot.error = "窗口不见了";
       },
       {false, "截屏失败", "窗口不见了", 1, 1}},
      {"decision failure", [](Rig& r) { r.peer.enqueue(kChat, PeerReply::with_status(500, "oops")); },
       {false, "AI 分析失败", "API 错误 500 Internal Server Error: oops", 1, 1}},
      {"unreadable answer", [](Rig& r) { r.peer.enqueue(kChat, answer("我觉得应该点击按钮")); },
       {false, "AI 分析失败", "AI 未返回有效 JSON: 我觉得应该点击按钮", 1, 1}},
      {"cancelled before the first iteration", [](Rig& r) { r.cancel.cancel(); }, {false, "用户取消", std::nullopt, 0, 0}},
      {"cancelled while settling",
       [&](Rig& r) {
         r.peer.enqueue(kChat, answer(type));
         // Activation 0 belongs to the first iteration and activation 1 to the second. The cancel
         // therefore lands after one recorded step, with index 1 reported as total_iterations.
         r.on_activate = [&r](int n) {
           if (n == 1) r.cancel.cancel();
         };
       },
       {false, "用户取消", std::nullopt, 1, 1}},
      {"cancelled while pausing",
       [&](Rig& r) {
         r.peer.enqueue(kChat, answer(type));
         // The callback runs once the step is recorded and before the pause, so the pause sees the
         // cancel. The step counts, but the run is still in iteration 0.
         r.on_step = [&r](const va::VisionTestStep&) { r.cancel.cancel(); };
       },
       {false, "用户取消", std::nullopt, 0, 1}},
      {"limit reached",
       [&](Rig& r) {
         // With two answers that are not "done", the loop uses up both iterations and ends with an
         // error naming the limit.
         r.config.max_iterations = 2;
         r.peer.enqueue(kChat, {answer(type), answer(type)});
       },
       {false, "达到最大迭代次数", "超过最大迭代次数 2", 2, 2}},
      {"no iterations", [](Rig& r) { r.config.max_iterations = 0; },
       {false, "达到最大迭代次数", "超过最大迭代次数 0", 0, 0}},
  };
  for (const auto& c : cases) {
    // A new rig for each row, so queued answers, the activation count, the cancel token and the
    // recorded sleeps do not carry over.
    Rig rig;
    c.set(rig);
    const auto r = rig.run();
    expect_end(r, c.end, c.what);
    // The callback saw each step as it was recorded.
    ASSERT_EQ(rig.seen.size(), r.steps.size()) << c.what;
    // The sizes were asserted equal just before, which makes indexing seen with the same i valid.
    for (std::size_t i = 0; i < r.steps.size(); ++i) {
      // Compared through their JSON form, so a difference shows up here if the serialisation
      // contains it.
      EXPECT_EQ(core::OrderedJson(rig.seen[i]), core::OrderedJson(r.steps[i])) << c.what;
      // Steps number their iteration from 0, unlike total_iterations of a finished run, which
      // counts from 1.
      EXPECT_EQ(r.steps[i].iteration, i) << c.what;
    }
  }
}

// A failure is recorded as a step of its own with the action type "error". What it carries depends
// on how far the iteration got: a failed capture has no pictures, a failed decision keeps both.
TEST(VisionLoop, ErrorStepsCarryWhatFailed) {
  {
    Rig rig;
    rig.window.shot.success = false;
    rig.window.shot.error = "窗口不见了";
    const auto r = rig.run();
    ASSERT_EQ(r.steps.size(), 1u);
    const auto& s = r.steps[0];
    EXPECT_EQ(s.action.action_type, "error");
    EXPECT_EQ(s.action.reasoning, "截屏失败: 窗口不见了");
    EXPECT_FALSE(s.screenshot_base64 || s.screen_screenshot_base64);
    EXPECT_EQ(s.ai_raw_response, "");
    EXPECT_FALSE(s.success);
    // The window is captured before the model is asked, so a failed capture costs no request.
    EXPECT_EQ(rig.peer.request_count(kChat), 0u);
  }
  {
    Rig rig;
    rig.peer.enqueue(kChat, answer("no json here"));
    const auto r = rig.run();
    ASSERT_EQ(r.steps.size(), 1u);
    const auto& s = r.steps[0];
    EXPECT_EQ(s.action.action_type, "error");
    EXPECT_EQ(s.action.reasoning, "AI 失败: AI 未返回有效 JSON: no json here");
    EXPECT_EQ(s.error, "AI 未返回有效 JSON: no json here");
    // The step keeps the very picture the model was sent, so the failed decision can be inspected
    // afterwards.
    EXPECT_EQ(s.screenshot_base64, rig.picture_sent(0));
    EXPECT_TRUE(s.screen_screenshot_base64);
    // Empty although the model did answer: the unreadable text is found in the error and the
    // reasoning instead.
    EXPECT_EQ(s.ai_raw_response, "");
  }
}

TEST(VisionLoop, PauseSlicesFollowTheDelay) {
  // Pairs of delay in ms and expected slices. The delay is divided by 100 and rounded down, with
  // at least one slice: 250 gives 2, 150 gives 1, and 0 still gives 1.
  const std::pair<uint64_t, std::size_t> cases[] = {{0, 1}, {150, 1}, {250, 2}, {2000, 20}};
  for (const auto& [delay, pause] : cases) {
    Rig rig;
    rig.config.delay_ms = delay;
    // Two answers give a single pause, since "done" ends the run without pausing after it.
    rig.peer.enqueue(kChat, {answer(R"({"action_type":"type"})"), answer(R"({"action_type":"done"})")});
    const auto r = rig.run();
    ASSERT_TRUE(r.success) << delay;
    // Two iterations of ten settle slices, and one pause.
    EXPECT_EQ(rig.slices(), 20 + pause) << delay;
  }
}

// Checks that the picture and the coordinates the model works in agree. The prompt states the
// window's size in points, so a picture with clearly more pixels is scaled down to that size
// before it is sent.
TEST(VisionLoop, PicturesAreShrunkToTheWindowsPoints) {
  struct Case {
    std::string what;
    la::WindowCaptureWithBounds window;
    std::pair<int, int> sent;
    std::string prompt_size;
    std::pair<int32_t, int32_t> centre;
  };
  // The centre is the window's origin plus half its size: -1441 + 720 = -721 and -3 + 450 = 447.
  // At scale 1.1 the picture stays 110 wide although the prompt says 100. A width of 0 is raised
  // to 1 for picture and prompt, while the centre stays at x = -7.
  const Case cases[] = {
      {"retina", window_shot(2880, 1800, {0, 0, 1440, 900}), {1440, 900}, "1440x900", {720, 450}},
      {"scale 1", window_shot(1440, 900, {-1441, -3, 1440, 900}), {1440, 900}, "1440x900", {-721, 447}},
      {"scale 1.1 is kept", window_shot(110, 100, {0, 0, 100, 100}), {110, 100}, "100x100", {50, 50}},
      {"width 0 is 1", window_shot(3, 2, {-7, 5, 0, 2}), {1, 2}, "1x2", {-7, 6}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.window = c.window;
    rig.peer.enqueue(kChat, answer(R"({"action_type":"done"})"));
    const auto r = rig.run();
    ASSERT_TRUE(r.success) << c.what << ": " << r.error.value_or("");
    EXPECT_EQ(jpeg_size(rig.picture_sent(0)), c.sent) << c.what;
    EXPECT_EQ(r.steps[0].screenshot_base64, rig.picture_sent(0)) << c.what;
    EXPECT_NE(rig.system_prompt(0).find("分辨率 " + c.prompt_size + " 像素"), std::string::npos) << c.what;
    // One decision means one iteration, and so one screen capture, asked for at the window's
    // centre.
    ASSERT_EQ(rig.screen_points.size(), 1u);
    EXPECT_EQ(rig.screen_points[0], c.centre) << c.what;
  }
  Rig rig;
  rig.window = window_shot(2880, 1800, {0, 0, 1440, 900});
  rig.peer.enqueue(kChat, answer(R"({"action_type":"done"})"));
  rig.run();
  EXPECT_NE(rig.stderr_lines.find("[vision] 截图 2880x1800 px, 窗口逻辑 1440x900 @ (0,0), scale=(2.0,2.0)\n"),
            std::string::npos)
      << rig.stderr_lines;
}

// The screen picture is optional. When it is missing or its capture fails, the loop logs a line
// and carries on, and the steps have neither the picture nor an error.
TEST(VisionLoop, ScreenPictures) {
  struct Case {
    std::string what;
    std::function<void(la::ScreenAtPoint&)> set;
    std::optional<std::pair<int, int>> sent;  // none: the step has no screen picture
    std::string line;
  };
  // Shrinking needs both a scale and the sizes: 200x100 at scale 2 with sizes 100x50 is sent as
  // 100x50, but without the sizes it stays 200x100.
  const Case cases[] = {
      {"retina screen",
       [](la::ScreenAtPoint& s) {
         s.shot.image_base64 = testing_support::grey_png_base64(200, 100);
         s.scale = 2.0f;
         s.width = 100;
         s.height = 50;
       },
       std::pair{100, 50}, "[vision] 屏幕截图 JPEG 大小: "},
      {"scale without sizes",
       [](la::ScreenAtPoint& s) {
         s.shot.image_base64 = testing_support::grey_png_base64(200, 100);
         s.scale = 2.0f;
       },
       std::pair{200, 100}, "屏幕截图=有"},
      {"no image", [](la::ScreenAtPoint& s) { s.shot.image_base64.reset(); }, std::nullopt, "[vision] 屏幕截图为空"},
      {"failed",
       [](la::ScreenAtPoint& s) {
         s.shot.success = false;
         s.shot.error = "BadMatch";
       },
       std::nullopt, "[vision] 屏幕截图失败: BadMatch"},
      {"failed without a reason", [](la::ScreenAtPoint& s) { s.shot.success = false; }, std::nullopt,
       "[vision] 屏幕截图失败: 未知"},
  };
  for (const auto& c : cases) {
    Rig rig;
    c.set(rig.screen);
    // The wait action adds a second iteration, so the checks below show that the outcome holds for
    // a later step as well as the first.
    rig.peer.enqueue(kChat, {answer(R"({"action_type":"wait"})"), answer(R"({"action_type":"done"})")});
    const auto r = rig.run();
    ASSERT_TRUE(r.success) << c.what;
    ASSERT_EQ(r.steps.size(), 2u);
    for (const auto& s : r.steps) {
      EXPECT_TRUE(s.success) << c.what;
      EXPECT_EQ(s.error, std::nullopt) << c.what;
      if (c.sent) {
        ASSERT_TRUE(s.screen_screenshot_base64) << c.what;
        EXPECT_EQ(jpeg_size(*s.screen_screenshot_base64), *c.sent) << c.what;
      } else {
        EXPECT_EQ(s.screen_screenshot_base64, std::nullopt) << c.what;
      }
    }
    EXPECT_NE(rig.stderr_lines.find(c.line), std::string::npos) << c.what << "\n" << rig.stderr_lines;
  }
}

// Several rows break more than one thing at once, and the expected text shows which check comes
// first: the failure flag, then the image, then the width, then the height, and last the decoding.
TEST(VisionLoop, CaptureFailuresInTheirOrder) {
  struct Case {
    std::string what;
    std::function<void(Rig&)> set;
    std::string error;
  };
  // The two screen rows differ from a screen capture that merely failed: a picture that is present
  // but cannot be decoded ends the run, just as a bad window picture does.
  const Case cases[] = {
      {"failed with everything missing",
       [](Rig& r) {
         r.window.shot = {};
         r.window.shot.error = "X11 截图失败: BadMatch";
       },
       "X11 截图失败: BadMatch"},
      {"failed without a reason", [](Rig& r) { r.window.shot = {}; }, "截图失败"},
      {"no image and no sizes",
       [](Rig& r) {
         r.window.shot.image_base64.reset();
         r.window.shot.width.reset();
       },
       "截图为空"},
      {"no width nor height",
       [](Rig& r) {
         r.window.shot.width.reset();
         r.window.shot.height.reset();
       },
       "无截图宽度"},
      {"no height", [](Rig& r) { r.window.shot.height.reset(); }, "无截图高度"},
      {"not base64", [](Rig& r) { r.window.shot.image_base64 = "@@@@"; }, "Base64 解码失败: "},
      {"not a picture", [](Rig& r) { r.window.shot.image_base64 = core::base64_encode("plain text"); },
       "图像解码失败: "},
      {"screen not base64", [](Rig& r) { r.screen.shot.image_base64 = "@@@@"; }, "屏幕截图 Base64 解码失败: "},
      {"screen not a picture", [](Rig& r) { r.screen.shot.image_base64 = core::base64_encode("\x89PNG\r\n\x1a\nxx"); },
       "屏幕截图解码失败: "},
  };
  for (const auto& c : cases) {
    Rig rig;
    c.set(rig);
    const auto r = rig.run();
    EXPECT_EQ(r.final_status, "截屏失败") << c.what;
    ASSERT_TRUE(r.error) << c.what;
    // A prefix match, because the decoding errors go on with details from the decoder.
    EXPECT_TRUE(r.error->starts_with(c.error)) << c.what << ": " << *r.error;
    ASSERT_EQ(r.steps.size(), 1u) << c.what;
    EXPECT_EQ(r.steps[0].action.reasoning, "截屏失败: " + *r.error) << c.what;
    EXPECT_EQ(rig.peer.request_count(kChat), 0u) << c.what;
  }
}

// The model's coordinates are relative to the window, so its origin is added: -1440 + 100 = -1340
// and 200 + 50 = 250. The second click gives 16441 - 1440 = 15001, one past the upper bound of
// 15000.
TEST(VisionLoop, ClicksGoToTheWindowAndUnsafePointsAreRefused) {
  Rig rig;
  rig.window = window_shot(40, 30, {-1440, 200, 40, 30});
  rig.peer.enqueue(kChat, {answer(R"({"action_type":"click","x":100,"y":50,"reasoning":"点击"})"),
                           answer(R"({"action_type":"click","x":16441,"y":-200})"),
                           answer(R"({"action_type":"done"})")});
  const auto r = rig.run();
  ASSERT_TRUE(r.success);
  ASSERT_EQ(r.steps.size(), 3u);
  EXPECT_TRUE(r.steps[0].success);
  EXPECT_FALSE(r.steps[1].success);
  EXPECT_EQ(r.steps[1].error, "坐标超出安全范围: (15001, 0)");
  // The refused click leaves no event at all: the range is checked before the pointer moves.
  EXPECT_EQ(rig.fake->events(), (std::vector<std::string>{"move -1340,250", "click"}));
  EXPECT_NE(rig.stderr_lines.find("[vision] click: window_offset=(-1440,200) + ai=(100,50) => screen=(-1340,250)\n"),
            std::string::npos);
  // The third request lists both earlier actions, the refused one included. An action without
  // reasoning shows empty parentheses.
  EXPECT_TRUE(rig.user_text(2).ends_with("1. click (点击)\n2. click ()\n\n根据当前状态决定下一步，避免重复。直接返回JSON。"))
      << rig.user_text(2);
  // Two settle rounds of ten and a click's settle between them, three pauses.
  EXPECT_EQ(rig.slices(), 30u + 1 + 2);
}

// An action that fails marks its own step and the loop goes on to the next decision, unlike a
// failed capture or decision, which ends the run.
TEST(VisionLoop, FailedActionsAreRecordedAndTheRunGoesOn) {
  Rig rig;
  rig.peer.enqueue(kChat, {answer(R"({"action_type":"key","key":"ENTER"})"),
                           answer(R"({"action_type":"key","key":"F5","reasoning":"刷新"})"),
                           answer(R"({"action_type":"key"})"), answer(R"({"action_type":"scroll"})"),
                           answer(R"({"action_type":"type","text":"你好"})"), answer(R"({"action_type":"done"})")});
  // Six answers are queued, more than the rig's limit of five.
  rig.config.max_iterations = 10;
  const auto r = rig.run();
  ASSERT_TRUE(r.success);
  ASSERT_EQ(r.steps.size(), 6u);
  // One entry per step. A key action without a key counts as success and does nothing, while an
  // unsupported key and an unknown action type are errors.
  const std::optional<std::string> errors[] = {std::nullopt, "不支持的按键: F5", std::nullopt, "未知操作: scroll",
                                               std::nullopt, std::nullopt};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(r.steps[i].error, errors[i]) << i;
    EXPECT_EQ(r.steps[i].success, !errors[i]) << i;
  }
  // Of the six actions just two reach the input backend: ENTER, as key 0, and the typed text.
  EXPECT_EQ(rig.fake->events(), (std::vector<std::string>{"key 0", "type 你好"}));
  EXPECT_NE(rig.user_text(5).find("2. key (刷新)\n3. key ()\n4. scroll ()\n5. type ()\n"), std::string::npos)
      << rig.user_text(5);
  EXPECT_EQ(r.total_iterations, 6u);
}

// Leaves capture_window and capture_screen unset, so the loop falls back to its own captures,
// which read the windows and screens of the installed fake.
TEST(VisionLoop, TheProgramsCapturesThroughTheDesktopLayer) {
  // The default window and screen capture on the fake backend; its screen
  // capture failing leaves the steps without a screen picture.
  auto fake = std::make_shared<FakeDesktop>();
  const uint8_t blue[4] = {0x33, 0x66, 0x99, 255};
  FakeDesktop::Window win;
  win.info = {1, "Notes", "", 10, 20, 8, 6};
  // 16 x 12 pixels for a window of 8 x 6 points, so scale 2, and the loop has to shrink the
  // picture.
  win.bitmap = testing_support::solid_bitmap(desk::PixelFormat::bgra8, 16, 12, blue);
  fake->windows = {win};
  fake->screens = {{1, 0, 0, 1024, 768, 1.0f}};
  // The failure stays set for the whole run, which is why neither step has a screen picture.
  fake->failures[Step::capture_screen] = "BadMatch";
  testing_support::Installed installed(fake);
  ModelPeer peer;
  peer.enqueue(kChat, {answer(R"({"action_type":"click","x":1,"y":2})"), answer(R"({"action_type":"done"})")});
  ai::AiConfig ai;
  ai.enabled = true;
  ai.api_base_url = peer.base_url();
  core::ManualClock clock(core::ManualClock::Sleeps::pass);
  va::Desktop d;
  d.clock = &clock;
  // A failed activation is logged and the run goes on, as the final success shows.
  d.activate = [](const std::string&) -> Result<std::string> { return fail("不在"); };
  LoopQuiet quiet;
  // Passing nullptr as the callback is allowed; the steps are still returned in the result.
  const auto r = va::run_vision_test({"Notes", "t", 3, 0}, ai, nullptr, core::CancelToken(), d);
  const std::string lines = quiet.lines();
  ASSERT_TRUE(r.success) << r.error.value_or("");
  ASSERT_EQ(r.steps.size(), 2u);
  for (const auto& s : r.steps) {
    EXPECT_EQ(s.screen_screenshot_base64, std::nullopt);
    EXPECT_EQ(s.error, std::nullopt);
    ASSERT_TRUE(s.screenshot_base64);
    EXPECT_EQ(jpeg_size(*s.screenshot_base64), (std::pair{8, 6}));  // 16 × 12 pixels of 8 × 6 points
  }
  // The window's origin (10, 20) plus the model's (1, 2), in points: the scale of 2 does not enter
  // into it.
  EXPECT_EQ(fake->events(), (std::vector<std::string>{"move 11,22", "click"}));
  EXPECT_NE(lines.find("[vision] 激活失败: 不在\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("[vision] 屏幕截图失败: "), std::string::npos) << lines;
}

// Cancels while the model's answer is still outstanding. The loop must give up the request at once
// rather than wait for the reply, and it records no step for the interrupted iteration.
TEST(VisionLoop, ACancelDuringTheDecisionClosesTheRequest) {
  ModelPeer peer;
  PeerReply held = answer(R"({"action_type":"done"})");
  // Longer than the time limit checked below, so a run that waited for the answer would fail the
  // test.
  held.delay = 10s;
  peer.enqueue(kChat, held);
  auto fake = std::make_shared<FakeDesktop>();
  testing_support::Installed installed(fake);
  ai::AiConfig ai;
  ai.enabled = true;
  ai.api_base_url = peer.base_url();
  va::Desktop d;  // the real clock
  d.activate = [](const std::string&) -> Result<std::string> { return "ok"; };
  d.capture_window = [](const std::string&) { return window_shot(4, 4, {0, 0, 4, 4}); };
  d.capture_screen = [](int32_t, int32_t) { return la::ScreenAtPoint{}; };
  core::CancelToken cancel;
  std::vector<va::VisionTestStep> seen;

  LoopQuiet quiet;
  std::thread canceller([&] {
    // Waits for the request to arrive, so the cancel falls in the decision and not in the settling
    // before it. If no request comes within 20 s the thread returns without cancelling, and the
    // join below cannot hang on it.
    if (!peer.wait_for_requests(1, 20s)) return;
    std::this_thread::sleep_for(1s);
    cancel.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  const auto r = va::run_vision_test({"Notes", "t", 3, 0}, ai, [&](va::VisionTestStep s) { seen.push_back(s); },
                                     cancel, d);
  const auto took = std::chrono::steady_clock::now() - started;
  // Joined before any check and before leaving the scope: the thread refers to peer and cancel,
  // and destroying a thread that is still joinable ends the program.
  canceller.join();
  const std::string lines = quiet.lines();
  expect_end(r, {false, "用户取消（AI 分析中）", std::nullopt, 0, 0}, "cancel");
  EXPECT_TRUE(seen.empty());
  // One second of settling, one of waiting: far from the peer's ten.
  EXPECT_LT(took, 6s);
  // The peer itself must see the connection close, which shows that the request was dropped and
  // not left running behind the returned result.
  EXPECT_TRUE(peer.wait_for_hangups(1, 3s));
  EXPECT_NE(lines.find("[vision] AI 请求被用户取消\n"), std::string::npos) << lines;
}

// ---- Actions -------------------------------------------------------------

TEST(ExecuteAction, ThroughTheInputSimulator) {
  struct Case {
    std::string what;
    va::AiAction action;
    std::function<void(FakeDesktop&)> set;
    std::optional<std::string> error;  // a prefix
    std::vector<std::string> events;
  };
  // Fills the action's fields in order, with the reasoning left empty, so each row names just what
  // it needs.
  auto act = [](std::string type, int32_t x = 0, int32_t y = 0, std::optional<std::string> text = {},
                std::optional<std::string> key = {}) {
    return va::AiAction{std::move(type), x, y, std::move(text), std::move(key), std::nullopt};
  };
  auto none = [](FakeDesktop&) {};
  // The accepted range is -5000 to 15000 with both ends included: -5010 + 10 = -5000 passes and
  // -5011 + 10 = -5001 does not. INT32_MAX + 10 is reported as 2147483657, so the sum is formed in
  // a wider type and does not wrap. A failing click still leaves its move event, and an exception
  // from the backend comes back as an error.
  const Case cases[] = {
      {"click", act("click", 5, 6), none, std::nullopt, {"move 15,26", "click"}},
      {"lowest corner", act("click", -5010, -5020), none, std::nullopt, {"move -5000,-5000", "click"}},
      {"highest corner", act("click", 14990, 14980), none, std::nullopt, {"move 15000,15000", "click"}},
      {"below the range", act("click", -5011, 0), none, "坐标超出安全范围: (-5001, 20)", {}},
      {"past int32", act("click", INT32_MAX, 0), none, "坐标超出安全范围: (2147483657, 20)", {}},
      {"no connection", act("click", 1, 1), [](FakeDesktop& f) { f.failures[Step::open_input] = "no display"; },
       "XTest 初始化失败: no display", {}},
      {"move fails", act("click", 1, 1), [](FakeDesktop& f) { f.failures[Step::move] = "BadValue"; },
       "移动鼠标失败: BadValue", {}},
      {"click fails", act("click", 1, 1), [](FakeDesktop& f) { f.failures[Step::click] = "BadAccess"; },
       "点击失败: BadAccess", {"move 11,21"}},
      {"fault", act("click", 1, 1), [](FakeDesktop& f) { f.throws[Step::open_input] = true; }, "XTest 初始化失败: ",
       {}},
      {"type", act("type", 0, 0, "中文 ok"), none, std::nullopt, {"type 中文 ok"}},
      {"type without text", act("type"), none, std::nullopt, {}},
      {"type without a connection", act("type", 0, 0, "a"),
       [](FakeDesktop& f) { f.failures[Step::open_input] = "gone"; }, "XTest 失败: gone", {}},
      {"type fails", act("type", 0, 0, "a"), [](FakeDesktop& f) { f.failures[Step::type] = "NoSymbol"; },
       "输入失败: NoSymbol", {}},
      {"ENTER", act("key", 0, 0, {}, "ENTER"), none, std::nullopt, {"key 0"}},
      {"Return", act("key", 0, 0, {}, "Return"), none, std::nullopt, {"key 0"}},
      {"PageDown", act("key", 0, 0, {}, "PageDown"), none, std::nullopt, {"key 13"}},
      {"esc", act("key", 0, 0, {}, "esc"), none, std::nullopt, {"key 2"}},
      {"delete", act("key", 0, 0, {}, "delete"), none, std::nullopt, {"key 4"}},
      {"F5", act("key", 0, 0, {}, "F5"), none, "不支持的按键: F5", {}},
      {"key without a key", act("key"), none, std::nullopt, {}},
      {"key without a connection", act("key", 0, 0, {}, "tab"),
       [](FakeDesktop& f) { f.failures[Step::open_input] = "gone"; }, "XTest 失败: gone", {}},
      {"done", act("done"), none, std::nullopt, {}},
      {"scroll", act("scroll"), none, "未知操作: scroll", {}},
      {"Click is not click", act("Click"), none, "未知操作: Click", {}},
  };
  for (const auto& c : cases) {
    auto fake = std::make_shared<FakeDesktop>();
    c.set(*fake);
    testing_support::Installed installed(fake);
    core::ManualClock clock(core::ManualClock::Sleeps::pass);
    LoopQuiet quiet;
    // The origin is passed as plain numbers; no window or model takes part here.
    auto got = va::execute_action(c.action, 10, 20, clock);
    // The text is dropped, but the call is needed: it ends the capture before the next round
    // begins another.
    quiet.lines();
    if (c.error) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(got.error().starts_with(*c.error)) << c.what << ": " << got.error();
    } else {
      // Reading error() here is fine for a successful result, because GoogleTest evaluates the
      // streamed message only when the check fails.
      EXPECT_TRUE(got) << c.what << ": " << got.error();
    }
    // Checked for failures too, so a row with an error also shows how far the input got.
    EXPECT_EQ(fake->events(), c.events) << c.what;
  }
}

TEST(ExecuteAction, WaitsOnTheClock) {
  auto fake = std::make_shared<FakeDesktop>();
  testing_support::Installed installed(fake);
  core::ManualClock clock(core::ManualClock::Sleeps::pass);
  LoopQuiet quiet;
  // Naming just the type leaves the other fields at their defaults, which is all a wait needs.
  ASSERT_TRUE(va::execute_action({"wait"}, 0, 0, clock));
  ASSERT_TRUE(va::execute_action({"click", 1, 1}, 0, 0, clock));
  quiet.lines();
  // A wait sleeps once for 1000 ms and a click once for 100 ms. The click's sleep has the length
  // of a settle slice, which is why Rig::slices() counts it as well.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{1000ms, 100ms}));
}

}  // namespace
