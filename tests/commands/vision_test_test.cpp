// The vision test commands and their events through the router, with the
// loopback model peer, made-up captures and a manual clock; the preview and
// its pixel conversions through the fake desktop backend.
#include "commands/vision_test.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/base64.h"
#include "core/clock.h"
#include "fixture.h"
#include "platform/desktop.h"
#include "support/fake_desktop.h"
#include "support/model_peer.h"

namespace {

namespace vt = commands::vision_test;
namespace va = vision_automation;
namespace la = local_automation;
namespace desk = platform::desktop;
using testing_support::FakeDesktop;
using testing_support::ModelPeer;
using testing_support::PeerReply;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

const char* const kPath = "/v1/chat/completions";

// A run's surroundings: the router with a model that points at the peer,
// a window of 40 × 30 points and a clock whose sleeps pass at once.
struct Rig {
  // The order of the members matters: f is declared last and so is destroyed first, while the
  // peer, the clock and the fake desktop it was used with still exist.
  ModelPeer peer;
  core::ManualClock clock{core::ManualClock::Sleeps::pass};
  std::shared_ptr<FakeDesktop> fake = std::make_shared<FakeDesktop>();
  testing_support::Installed installed{fake};
  cmdtest::Fixture f;

  explicit Rig(bool ai_enabled = true) {
    va::Desktop d;
    // The run's desktop keeps the address of this Rig's clock, so the destructor has to replace
    // the desktop before the clock is gone.
    d.clock = &clock;
    d.activate = [](const std::string& name) -> Result<std::string> { return "✅ 应用 " + name + " 已激活 (open -a)"; };
    d.capture_window = [](const std::string&) {
      // The picture has as many pixels as the window has points, 40 by 30, so picture and window
      // coordinates differ by the window's origin alone.
      la::WindowCaptureWithBounds c;
      c.shot.success = true;
      c.shot.image_base64 = testing_support::grey_png_base64(40, 30);
      c.shot.width = 40;
      c.shot.height = 30;
      c.window = {100, 200, 40, 30};
      return c;
    };
    d.capture_screen = [](int32_t, int32_t) {
      la::ScreenAtPoint s;
      s.shot.success = true;
      s.shot.image_base64 = testing_support::grey_png_base64(64, 48);
      return s;
    };
    vt::set_run_desktop(d);
    Json config = {{"enabled", ai_enabled}, {"api_format", "openai"}, {"api_base_url", peer.base_url()},
                   {"api_key", "k"}, {"model", "m"}, {"temperature", 0.7}, {"max_tokens", 10},
                   {"system_prompt", ""}, {"memory_mode", "none"}};
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(f.call("save_ai_config", Json{{"config", config}}.dump()));
    // GoogleTest allows one stderr capture at a time, so a test that holds a Rig cannot start
    // another one.
    testing::internal::CaptureStderr();
  }
  ~Rig() {
    // Ends the capture begun in the constructor and drops its text; left open, it would make the
    // next Rig's capture abort the program.
    testing::internal::GetCapturedStderr();
    vt::set_run_desktop(va::Desktop{});
  }

  Json status() { return f.json("get_vision_test_status"); }
  // Until the run has ended and stored its result.
  Json finished() {
    // The start command answers before the run has ended, so this polls in real time: 3000 tries
    // with 10 ms between them give a run at least 30 seconds. After that the test is marked failed
    // and the latest status returned, so the caller still gets a value.
    for (int i = 0; i < 3000; ++i) {
      Json s = status();
      if (!s["running"].get<bool>()) return s;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the run did not end";
    return status();
  }
  std::vector<Json> events(const std::string& name) {
    std::vector<Json> out;
    // Keeps the order in which the app recorded the events, so index 0 is the first one of that
    // name.
    for (const auto& [event, payload] : f.app.events()) {
      if (event == name) out.push_back(Json::parse(payload));
    }
    return out;
  }
};

// Json is ordered_json here, which keeps keys as they were written, so the joined names check the
// order as well as the set. A space follows each key, the last one too.
std::string key_list(const Json& j) {
  std::string out;
  for (const auto& [k, v] : j.items()) out += k + " ";
  return out;
}

TEST(VisionTestCommands, ARunEmitsItsStepsThenItsEndAndStoresTheResult) {
  Rig rig;
  // Two replies for two iterations: the click lets the run go on, and done ends it well before the
  // iteration limit.
  rig.peer.enqueue(kPath, {PeerReply::with_text(R"({"action_type":"click","x":5,"y":6,"reasoning":"点一下"})"),
                           PeerReply::with_text(R"({"action_type":"done","reasoning":"好了"})")});
  EXPECT_EQ(rig.f.json("start_vision_test", R"({"appName":"Notes","taskDescription":"写字"})"),
            "✅ 视觉自动化测试已启动");
  Json s = rig.finished();
  // Stops on null, since looking up a key in a non-const null Json would insert it quietly instead
  // of failing.
  ASSERT_FALSE(s["result"].is_null());
  EXPECT_EQ(s["result"]["final_status"], "好了");
  EXPECT_EQ(s["result"]["steps"].size(), 2u);
  EXPECT_EQ(key_list(s), "running result ");

  auto steps = rig.events("vision_test:step");
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(key_list(steps[0]), "iteration action_type x y text reasoning success error thumbnail screen_thumbnail ");
  EXPECT_EQ(steps[0]["action_type"], "click");
  EXPECT_EQ(steps[0]["x"], 5);
  EXPECT_EQ(steps[0]["reasoning"], "点一下");
  // The tiny grey picture is far below the thumbnail limit, so the event carries the same text as
  // the stored step.
  EXPECT_EQ(steps[0]["thumbnail"], s["result"]["steps"][0]["screenshot_base64"]);
  // The iteration counts from zero, so the second step is 1 while total_iterations below is 2.
  EXPECT_EQ(steps[1]["iteration"], 1);
  auto done = rig.events("vision_test:complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].dump(), R"({"success":true,"total_iterations":2,"final_status":"好了","error":null})");
  // The pause after the click: 2 s when delayMs is left out.
  std::chrono::milliseconds slept{0};
  // Adds up whatever the run slept, not just the pause after the click, hence a lower bound and
  // not an exact value. The manual clock lets no real time pass for it.
  for (auto d : rig.clock.sleeps()) slept += d;
  EXPECT_GE(slept, 2000ms);
}

TEST(VisionTestCommands, IterationsDefaultToTwentyAndZeroIsUsedAsGiven) {
  Rig rig;
  const std::string wait = R"({"action_type":"wait","reasoning":"等"})";
  // Five replies more than the default limit, so the run stops at twenty because of the limit and
  // not because the peer has run out.
  for (int i = 0; i < 25; ++i) rig.peer.enqueue(kPath, PeerReply::with_text(wait));
  // A null maxIterations counts as left out. A delayMs of 0 is given only to this first run.
  rig.f.json("start_vision_test", R"({"appName":"Notes","taskDescription":"t","maxIterations":null,"delayMs":0})");
  EXPECT_EQ(rig.finished()["result"]["total_iterations"], 20);
  EXPECT_EQ(rig.peer.request_count(kPath), 20u);

  // Zero is a real limit and not a request for the default: the run ends at once with the text for
  // a reached limit, and the peer's count stays at 20 although replies are still queued.
  rig.f.json("start_vision_test", R"({"appName":"Notes","taskDescription":"t","maxIterations":0})");
  Json s = rig.finished();
  EXPECT_EQ(s["result"]["total_iterations"], 0);
  EXPECT_EQ(s["result"]["final_status"], "达到最大迭代次数");
  EXPECT_EQ(rig.peer.request_count(kPath), 20u);
}

TEST(VisionTestCommands, OneRunAtATimeAndAStopEndsIt) {
  Rig rig;
  EXPECT_EQ(rig.f.json("stop_vision_test"), "没有正在运行的测试");
  // A reply that never comes holds the winning run inside its model request, so the other start is
  // sure to meet a run still going.
  rig.peer.enqueue(kPath, PeerReply::stalled());
  const std::string args = R"({"appName":"Notes","taskDescription":"t"})";
  commands::Answer first, second;
  // Both starts race from their own threads. Each writes its own Answer, and both are joined
  // before either is read.
  std::thread a([&] { first = rig.f.call("start_vision_test", args); });
  std::thread b([&] { second = rig.f.call("start_vision_test", args); });
  a.join();
  b.join();
  // Exactly one start may succeed, but which one is left to the scheduler, so the next line takes
  // the error from whichever lost.
  ASSERT_NE(first.has_value(), second.has_value());
  EXPECT_EQ(first ? second.error() : first.error(), "已有视觉测试正在运行，请先停止");
  // The request must have reached the peer before the stop, because the final status names the
  // stage in which the run was cancelled.
  ASSERT_TRUE(rig.peer.wait_for_requests(1, 30s));
  EXPECT_EQ(rig.status().dump(), R"({"running":true,"result":null})");

  // This answer says only that stopping has begun; the run ends later on its own, so finished()
  // has to poll for the result.
  EXPECT_EQ(rig.f.json("stop_vision_test"), "⏹️ 正在停止视觉测试...");
  Json s = rig.finished();
  EXPECT_EQ(s["result"]["final_status"], "用户取消（AI 分析中）");
  auto done = rig.events("vision_test:complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["success"], false);
  EXPECT_EQ(rig.peer.request_count(kPath), 1u) << "one run only";
}

// At quit the set's stop cancels a run still going and waits for its end;
// a start after it runs nothing.
TEST(VisionTestCommands, TheSetsStopCancelsARunAndWaitsForIt) {
  Rig rig;
  rig.peer.enqueue(kPath, PeerReply::stalled());
  const std::string args = R"({"appName":"Notes","taskDescription":"t"})";
  rig.f.json("start_vision_test", args);
  ASSERT_TRUE(rig.peer.wait_for_requests(1, 30s));

  // No polling follows: the completion event and the cleared running flag must be there as soon as
  // stop() returns, which shows that it waited.
  const auto outcomes = rig.f.services.stop();
  EXPECT_TRUE(std::any_of(outcomes.begin(), outcomes.end(),
                          [](const core::StopOutcome& o) { return o.name == "vision test" && o.finished; }));
  auto done = rig.events("vision_test:complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["final_status"], "用户取消（AI 分析中）");
  EXPECT_EQ(rig.status()["running"], false);

  // The answer is not examined. What counts is that no run is going, the result is null and the
  // peer has seen no second request.
  rig.f.call("start_vision_test", args);
  EXPECT_EQ(rig.status().dump(), R"({"running":false,"result":null})");
  EXPECT_EQ(rig.peer.request_count(kPath), 1u);
}

TEST(VisionTestCommands, ADisabledModelRefusesAndClearsTheLastResult) {
  Rig rig;
  rig.peer.enqueue(kPath, PeerReply::with_text(R"({"action_type":"done"})"));
  rig.f.json("start_vision_test", R"({"appName":"Notes","taskDescription":"t"})");
  // Makes sure there is a result to lose, so that the null checked further down shows a clearing
  // and not an initial state.
  EXPECT_FALSE(rig.finished()["result"].is_null());

  // Saves the full settings again with only enabled changed, so the refusal comes from that flag.
  Json off = {{"config", {{"enabled", false}, {"api_format", "openai"}, {"api_base_url", rig.peer.base_url()},
                          {"api_key", "k"}, {"model", "m"}, {"temperature", 0.7}, {"max_tokens", 10},
                          {"system_prompt", ""}, {"memory_mode", "none"}}}};
  ASSERT_TRUE(rig.f.call("save_ai_config", off.dump()));
  // The refusal comes back as an error, yet it still drops the previous result and leaves nothing
  // running to stop.
  EXPECT_EQ(rig.f.error("start_vision_test", R"({"appName":"Notes","taskDescription":"t"})"),
            "AI 未启用，请先在设置中启用 AI 并配置 API Key");
  EXPECT_EQ(rig.status().dump(), R"({"running":false,"result":null})");
  EXPECT_EQ(rig.f.json("stop_vision_test"), "没有正在运行的测试");
}

TEST(VisionTestCommands, AModelFailureInBytesThatAreNotTextIsStillReported) {
  Rig rig;
  // The byte 0xff cannot occur in UTF-8, and nlohmann's dump throws on such text by default. The
  // byte must therefore become U+FFFD before the error goes into an event or the stored result.
  rig.peer.enqueue(kPath, PeerReply::with_body("busy \xff", 500));
  rig.f.json("start_vision_test", R"({"appName":"Notes","taskDescription":"t"})");
  Json s = rig.finished();
  const std::string e = "API 错误 500 Internal Server Error: busy \uFFFD";
  EXPECT_EQ(s["result"]["error"], e);
  // The failed request is kept as a step of its own with the error in its reasoning, so one step
  // event precedes the completion event.
  EXPECT_EQ(s["result"]["steps"][0]["action"]["reasoning"], "AI 失败: " + e);
  ASSERT_EQ(rig.events("vision_test:step").size(), 1u);
  auto done = rig.events("vision_test:complete");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["final_status"], "AI 分析失败");
  EXPECT_EQ(done[0]["error"], e);
}

TEST(VisionStepEvent, CutsThePicturesToTheirLimits) {
  va::VisionTestStep step;
  step.iteration = 3;
  step.action = {"error", 0, 0, std::nullopt, std::nullopt, std::string("截屏失败: gone")};
  std::string window(120000, 'A');
  // B is the last character kept and C the first one cut, so a limit that is off by one in either
  // direction changes the compared text.
  window[49999] = 'B';
  window[50000] = 'C';
  step.screenshot_base64 = window;
  // 60000 characters exceed the window picture's limit of 50000 but not the screen picture's
  // 80000, so this one passes whole.
  step.screen_screenshot_base64 = std::string(60000, 'D');
  step.error = "gone";
  const auto e = vt::step_event(step);
  EXPECT_EQ(e.thumbnail, window.substr(0, 50000));
  EXPECT_EQ(e.screen_thumbnail, step.screen_screenshot_base64);
  // One character over the limit, so exactly one is cut.
  step.screen_screenshot_base64 = std::string(80001, 'D');
  step.screenshot_base64.reset();
  const auto cut = vt::step_event(step);
  EXPECT_EQ(cut.screen_thumbnail->size(), 80000u);
  EXPECT_EQ(cut.thumbnail, std::nullopt);
  // Checks the start alone, because 80000 characters of picture follow. Pictures and texts that
  // are absent are written as null, not left out.
  EXPECT_TRUE(Json(cut).dump().starts_with(
      R"({"iteration":3,"action_type":"error","x":0,"y":0,"text":null,"reasoning":"截屏失败: gone","success":false,)"
      R"("error":"gone","thumbnail":null,"screen_thumbnail":"DDD)"));
}

// ---- Preview ---------------------------------------------------------------

FakeDesktop::Window window(uint64_t id, std::string title, std::string bundle, uint32_t width) {
  FakeDesktop::Window w;
  w.info = {id, std::move(title), std::move(bundle), 0, 0, 10, 10};
  // The window's id becomes the red value, so the first byte of the decoded picture tells which
  // window was captured. Ids must stay below 256 for that.
  const uint8_t rgba[4] = {uint8_t(id), 2, 3, 255};
  w.bitmap = testing_support::solid_bitmap(desk::PixelFormat::bgra8, width, 2, rgba);
  return w;
}

TEST(VisionPreview, TakesTheFirstWindowByTitleOrBundle) {
  auto fake = std::make_shared<FakeDesktop>();
  // The larger WeChat window comes second: order decides, not size.
  fake->windows = {window(1, "Notes", "com.apple.Notes", 3), window(2, "Chat", "com.tencent.xinWeChat", 4),
                   window(3, "WeChat", "", 9)};
  testing_support::Installed in(fake);
  const std::pair<const char*, Result<uint32_t>> cases[] = {
      {"wechat", 2u},  // the bundle identifier of the second, before the third's title
      {"NOTES", 1u},   {"chat", 2u}, {"", 1u}, {"Safari", fail("未找到应用窗口: Safari")},
  };
  // The windows are tried in order, each by title and bundle identifier without regard to case.
  // For "wechat" the second window matches through com.tencent.xinWeChat, so the third, whose
  // title matches, is not reached.
  for (const auto& [name, chosen] : cases) {
    auto got = vt::vision_test_capture_preview(name);
    if (!chosen) {
      EXPECT_EQ(got.error(), chosen.error()) << name;
      continue;
    }
    ASSERT_TRUE(got) << name << ": " << got.error();
    auto pic = testing_support::decode_base64_png(got->image_base64);
    EXPECT_EQ(pic.pixels[0], *chosen) << name;
    EXPECT_EQ(Json(*got).dump().find(R"({"image_base64":")"), 0u);
    EXPECT_EQ(got->height, 2u);
  }
}

TEST(VisionPreview, FailuresAnswerTheirTexts) {
  using Step = FakeDesktop::Step;
  auto fake = std::make_shared<FakeDesktop>();
  fake->windows = {window(1, "Notes", "", 3)};
  testing_support::Installed in(fake);

  // Without access the preview asks for it once and fails if it is still refused. With
  // grant_on_request set, the same call goes on to capture, so no second try is needed.
  fake->access = false;
  EXPECT_EQ(vt::vision_test_capture_preview("Notes").error(), "无法获取屏幕录制权限");
  EXPECT_EQ(fake->access_requests(), 1);
  fake->grant_on_request = true;
  EXPECT_TRUE(vt::vision_test_capture_preview("Notes"));
  fake->access = true;

  const std::pair<Step, const char*> steps[] = {
      {Step::windows, "获取窗口列表失败: no"},
      {Step::configure, "创建截图配置失败: no"},
      {Step::frame, "截图失败: no"},
      {Step::bitmap, "获取 bitmap 失败: no"},
  };
  for (const auto& [step, text] : steps) {
    // Replaces the whole map, so one step fails at a time and the prefix of the error names it.
    fake->failures = {{step, "no"}};
    EXPECT_EQ(vt::vision_test_capture_preview("Notes").error(), text);
  }
  fake->failures.clear();
  // An exception thrown by the backend must come back as a failed result; if it escaped, the test
  // would fail here.
  fake->throws[Step::frame] = true;
  EXPECT_FALSE(vt::vision_test_capture_preview("Notes"));
}

TEST(VisionPreview, ConvertsEachPixelForm) {
  auto one_pixel = [](desk::PixelFormat f, std::vector<uint8_t> data) {
    desk::Bitmap b;
    b.format = f;
    b.width = 1;
    b.height = 1;
    // The stride is simply the size of the data, so too little data also gives a stride shorter
    // than a pixel.
    b.stride = data.size();
    b.data = std::move(data);
    return b;
  };
  // Chroma 128 is neutral, so the luma 128 goes unchanged into red, green and blue. Scaling from
  // video range would give 130 instead.
  desk::Bitmap ycbcr = one_pixel(desk::PixelFormat::ycbcr_biplanar, {128});
  ycbcr.chroma_width = 1;
  ycbcr.chroma_height = 1;
  ycbcr.chroma_stride = 2;
  ycbcr.chroma = {128, 128};
  // Half floats 1.5, 0.5, -0.5, 1.0, little-endian.
  const std::pair<desk::Bitmap, std::vector<uint8_t>> cases[] = {
      {one_pixel(desk::PixelFormat::bgra8, {1, 2, 3, 4}), {3, 2, 1, 4}},
      {one_pixel(desk::PixelFormat::packed_10_10_10_2, {0xff, 0xff, 0xff, 0xff}), {255, 255, 255, 255}},
      {one_pixel(desk::PixelFormat::rgba_half, {0x00, 0x3e, 0x00, 0x38, 0x00, 0xb8, 0x00, 0x3c}), {255, 127, 0, 255}},
      {ycbcr, {128, 128, 128, 255}},
  };
  // The expected bytes are RGBA: bgra8 1,2,3,4 swaps to 3,2,1,4. Half floats are clamped to 0 to 1
  // and then cut, not rounded: 1.5 gives 255, -0.5 gives 0, and 0.5 gives 127 from 127.5.
  for (const auto& [bitmap, rgba] : cases) {
    auto got = vt::bitmap_to_base64_png(bitmap);
    ASSERT_TRUE(got) << got.error();
    auto pic = testing_support::decode_base64_png(got->image_base64);
    EXPECT_EQ(pic.pixels, rgba) << int(bitmap.format);
    EXPECT_EQ(got->width, 1u);
  }
  // Two bytes cannot hold a four-byte pixel, so the size is checked before the conversion reads
  // past the data.
  desk::Bitmap short_one = one_pixel(desk::PixelFormat::bgra8, {1, 2});
  EXPECT_EQ(vt::bitmap_to_base64_png(short_one).error(), "PNG 编码失败: bitmap shorter than its size");
}

}  // namespace
