// Step sequences and the desktop automation commands, through the fake
// desktop backend and the stand-in desktop tools.
#include "commands/automation.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/runtime.h"
#include "fixture.h"
#include "local_automation/local_automation.h"
#include "support/desktop_tools.h"
#include "support/fake_desktop.h"

namespace {

namespace au = commands::automation;
namespace desk = platform::desktop;
using testing_support::DesktopTools;
using testing_support::FakeDesktop;
using testing_support::Installed;
using Lines = std::vector<std::string>;

const uint8_t kGreen[4] = {0x10, 0xc0, 0x20, 255};

// The shared setup for the desktop tests. Both waits are set to zero so that clicks and
// activations do not slow the tests down; they are process-wide settings, not members of this
// object.
struct Desktop {
  std::shared_ptr<FakeDesktop> fake = std::make_shared<FakeDesktop>();
  DesktopTools tools;
  Desktop() {
    local_automation::set_click_wait(std::chrono::milliseconds(0));
    local_automation::set_activation_wait(std::chrono::milliseconds(0));
    fake->screens = {{1, 0, 0, 64, 48, 1.0f}};
    FakeDesktop::Window w;
    w.info = {5, "Safari — Start", "com.apple.Safari", 10, 20, 30, 40};
    // The bitmap is 3 pixels wide and the screen 64, so the width of a shot tells whether the
    // window or the whole screen was captured. The colour bytes are in BGRA order.
    w.bitmap = testing_support::solid_bitmap(desk::PixelFormat::bgra8, 3, 2, kGreen);
    fake->windows = {w};
  }
};

std::vector<au::AutomationStep> steps_of(const char* json) {
  auto r = core::JsonReader::value<std::vector<au::AutomationStep>>(core::Json::parse(json));
  // A list that fails to parse comes back empty, and an empty list runs successfully, so the parse
  // error has to be reported here.
  EXPECT_TRUE(r) << r.error();
  return r.value_or(std::vector<au::AutomationStep>{});
}

// On a pool thread, as the command runs.
au::AutomationResult run(const char* json, core::Clock& clock) {
  auto steps = steps_of(json);
  // GoogleTest allows one stderr capture at a time, so run() must not be called from a test that
  // is already capturing.
  testing::internal::CaptureStderr();
  // get() blocks until the pool thread is done, which keeps the references captured by the lambda
  // valid.
  auto r = core::blocking([&] { return au::run_automation_sequence(steps, clock); }).get();
  testing::internal::GetCapturedStderr();
  return r;
}

// Keeps the fields in their declared order, so the exact string comparisons cover the order as
// well as the values.
std::string dump(const au::AutomationResult& r) { return core::OrderedJson(r).dump(); }

TEST(AutomationSequence, RunsEachStepInOrderAndKeepsTheShot) {
  Desktop d;
  Installed in(d.fake);
  core::ManualClock clock(core::ManualClock::Sleeps::pass);
  auto r = run(R"([{"action":"launch","params":{"app":"Safari"}},
                   {"action":"wait","params":{"ms":500}},
                   {"action":"screenshot","params":{"app":"Safari"}},
                   {"action":"click","params":{"x":100,"y":200}}])",
               clock);
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.steps_completed, 4u);
  EXPECT_EQ(r.results, (Lines{"启动应用: Safari", "等待 500ms", "截取应用窗口成功: Safari", "点击 (100, 200)"}));
  EXPECT_EQ(r.error, std::nullopt);
  // The window's own picture, not a fallback shot.
  ASSERT_TRUE(r.screenshot);
  auto pic = testing_support::decode_base64_png(*r.screenshot);
  EXPECT_EQ(pic.width, 3);
  // Green is the second byte in both BGRA and RGBA, so the expected value is the same after the
  // conversion to PNG.
  EXPECT_EQ(pic.pixels[1], 0xc0);
  // Only the wait step sleeps on this clock.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)}));
  EXPECT_EQ(d.fake->events(), (Lines{"move 100,200", "click"}));
  // Launching, then the activation before the capture.
  EXPECT_EQ(d.tools.calls(), (std::vector<Lines>{{"open", "-a", "Safari"}, {"open", "-a", "Safari"}}));
}

TEST(AutomationSequence, TheFirstFailingStepEndsItWithoutTheShot) {
  Desktop d;
  Installed in(d.fake);
  // Makes open fail with exit code 1 for Ghost; the text given here is what the launch step
  // repeats in its error.
  d.tools.rule("open", "Ghost", 1, "", "Unable to find application named 'Ghost'");
  core::ManualClock clock(core::ManualClock::Sleeps::pass);
  struct Case {
    const char* what;
    const char* steps;
    std::string answer;
  };
  // steps_completed counts only the steps that finished. In the first case the screenshot step
  // succeeded and stays in results, yet the picture itself is dropped because a later step failed.
  const Case cases[] = {
      {"the second of three", R"([{"action":"screenshot","params":{}},{"action":"launch","params":{"app":"Ghost"}},
                                  {"action":"click","params":{"x":1,"y":1}}])",
       R"({"success":false,"steps_completed":1,"results":["全屏截图成功"],)"
       R"("error":"启动应用失败: Unable to find application named 'Ghost'","screenshot":null})"},
      {"an unsupported key", R"([{"action":"key","params":{"key":"hyper"}},{"action":"click","params":{}}])",
       R"({"success":false,"steps_completed":0,"results":[],"error":"不支持的按键: hyper","screenshot":null})"},
      {"a refused activation", R"([{"action":"activate","params":{"app":"Ghost"}}])",
       R"({"success":false,"steps_completed":0,"results":[],"error":"三种方式均无法激活应用: Ghost","screenshot":null})"},
  };
  // Activation falls back from open to osascript, so both have to fail before it gives up. The
  // launch case is unaffected and still reports the failure of open.
  d.tools.rule("osascript", "Ghost", 1);
  for (const auto& c : cases) {
    auto r = run(c.steps, clock);
    EXPECT_EQ(dump(r), c.answer) << c.what;
  }
  EXPECT_TRUE(d.fake->events().empty()) << "no later step ran";

  d.fake->failures[FakeDesktop::Step::open_input] = "no XTest";
  EXPECT_EQ(dump(run(R"([{"action":"type","params":{"text":"x"}}])", clock)),
            R"({"success":false,"steps_completed":0,"results":[],"error":"初始化输入模拟器失败: no XTest","screenshot":null})");
  // Replaces the whole map, so the input failure set above is gone and only the screen listing
  // fails.
  d.fake->failures = {{FakeDesktop::Step::screens, "gone"}};
  EXPECT_EQ(run(R"([{"action":"screenshot","params":{"app":7}}])", clock).error, "获取屏幕失败: gone")
      << "a screenshot whose app is not a string is of the full screen";
}

TEST(AutomationSequence, ReadsParametersLeniently) {
  Desktop d;
  Installed in(d.fake);
  core::ManualClock clock(core::ManualClock::Sleeps::pass);
  // Parameters that are missing or of the wrong type become 0 or an empty string, and an unknown
  // action is reported as a result; neither ends the sequence.
  auto r = run(R"([{"action":"Click","params":{"x":1}},
                   {"action":"click","params":{"x":12.5,"y":"7"}},
                   {"action":"click","params":{"x":4294967396,"y":-3}},
                   {"action":"click","params":{"x":18446744073709551615,"y":-4294967297}},
                   {"action":"click","params":[1,2]},
                   {"action":"type","params":{"text":5}},
                   {"action":"launch","params":null},
                   {"action":"screenshot","params":{"app":null}}])",
               clock);
  ASSERT_TRUE(r.success) << r.error.value_or("");
  // Whole numbers that fit 64 signed bits keep their low 32 bits: 4294967396 is 2^32 + 100 and
  // gives 100, -4294967297 is -2^32 - 1 and gives -1. 18446744073709551615 does not fit and gives
  // 0, as do 12.5 and the string "7".
  EXPECT_EQ(r.results, (Lines{"未知操作: Click", "点击 (0, 0)", "点击 (100, -3)", "点击 (0, -1)", "点击 (0, 0)",
                              "输入文本: ", "启动应用: ", "全屏截图成功"}));
  // Four move and click pairs for the four lower-case click steps; the capitalised one leaves no
  // event, since action names are matched by case.
  EXPECT_EQ(d.fake->events(), (Lines{"move 0,0", "click", "move 100,-3", "click", "move 0,-1", "click", "move 0,0",
                                     "click", "type "}));
  // A launch without a name still runs open with an empty one, while the full-screen shot
  // activates nothing.
  EXPECT_EQ(d.tools.calls(), (std::vector<Lines>{{"open", "-a", ""}}));
  ASSERT_TRUE(r.screenshot);
  EXPECT_EQ(testing_support::decode_base64_png(*r.screenshot).width, 64);
}

TEST(AutomationSequence, WaitTakesANonNegativeIntegerElseOneSecond) {
  Desktop d;
  Installed in(d.fake);
  using ms = std::chrono::milliseconds;
  const std::pair<const char*, int64_t> cases[] = {
      {"{}", 1000}, {R"({"ms":-5})", 1000}, {R"({"ms":2.5})", 1000}, {R"({"ms":"300"})", 1000},
      {R"({"ms":0})", 0}, {R"({"ms":250})", 250},
  };
  for (const auto& [params, waited] : cases) {
    core::ManualClock clock(core::ManualClock::Sleeps::pass);
    const std::string steps = std::string(R"([{"action":"wait","params":)") + params + "}]";
    auto r = run(steps.c_str(), clock);
    EXPECT_EQ(r.results, (Lines{"等待 " + std::to_string(waited) + "ms"})) << params;
    auto slept = clock.sleeps();
    // The sleeps are summed, so the test holds whether a wait is made in one piece or several, and
    // whether a zero wait sleeps at all.
    ms total{0};
    for (auto s : slept) total += s;
    EXPECT_EQ(total, ms(waited)) << params;
  }
}

TEST(AutomationSequence, AnEmptyListSucceedsAtOnce) {
  core::ManualClock clock;
  // Nothing is installed and the call is made directly, as an empty list never reaches the
  // desktop.
  EXPECT_EQ(dump(au::run_automation_sequence({}, clock)),
            R"({"success":true,"steps_completed":0,"results":[],"error":null,"screenshot":null})");
}

TEST(AutomationCommands, AnswerThroughTheRouter) {
  // The fixture's services first: the desktop's short waits go into them.
  cmdtest::Fixture f;
  Desktop d;
  Installed in(d.fake);
  testing::internal::CaptureStderr();

  // A step without params refuses the whole list before anything runs.
  EXPECT_EQ(f.error("run_automation_sequence",
                    R"({"steps":[{"action":"click","params":{"x":1,"y":1}},{"action":"wait"}]})"),
            "invalid args `steps` for command `run_automation_sequence`: missing field `params`");
  EXPECT_EQ(f.error("run_automation_sequence", R"({"steps":[{"params":{}}]})"),
            "invalid args `steps` for command `run_automation_sequence`: missing field `action`");
  EXPECT_TRUE(d.fake->events().empty());
  // The unknown field note is ignored. The raw string needs the j delimiter because the click text
  // contains a closing bracket followed by a quote.
  EXPECT_EQ(f.json("run_automation_sequence", R"({"steps":[{"action":"click","params":{"x":1,"y":2},"note":1}]})")
                .dump(),
            R"j({"success":true,"steps_completed":1,"results":["点击 (1, 2)"],"error":null,"screenshot":null})j");

  d.fake->pointer_at = {1, 2};
  EXPECT_EQ(f.json("get_mouse_position").dump(), "[1,2]");
  d.fake->failures[FakeDesktop::Step::open_input] = "no XTest";
  // A pointer that cannot be read answers the origin and not an error.
  EXPECT_EQ(f.json("get_mouse_position").dump(), "[0,0]");
  // A failed click is reported inside a normal answer, which repeats the coordinates, so callers
  // have to look at success.
  EXPECT_EQ(f.json("simulate_click", R"({"x":5,"y":6})").dump(),
            R"({"success":false,"x":5,"y":6,"error":"初始化输入模拟器失败: no XTest"})");
  d.fake->failures.clear();

  EXPECT_EQ(f.json("simulate_key", R"({"key":"enter"})").dump(), "null");
  ASSERT_EQ(d.tools.calls().size(), 1u);
  // Exactly one tool has run so far, and the script in its last argument presses enter by key
  // code.
  EXPECT_NE(d.tools.calls()[0].back().find("key code 36"), std::string::npos) << d.tools.calls()[0].back();
  EXPECT_EQ(f.error("simulate_key", R"({"key":"hyper"})"), "不支持的按键: hyper");

  // The window path on the pool, the fallback for a name without a window.
  auto shot = f.json("capture_app_screen", R"({"appName":"safari"})");
  EXPECT_EQ(shot["success"], true);
  EXPECT_EQ(shot["width"], 3);
  d.tools.rule("osascript", "front window", 0, "1,2,3,4");
  // The explicit length of 24 is needed because the text holds zero bytes. It covers the PNG
  // signature and the header up to width 5 and height 6; the answer takes its size from there, not
  // from the 3 and 4 in the window bounds.
  d.tools.set_shot(std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x05\0\0\0\x06", 24));
  shot = f.json("capture_app_screen", R"({"appName":"Notes"})");
  EXPECT_EQ(shot["width"], 5);
  EXPECT_EQ(shot["height"], 6);

  EXPECT_EQ(f.json("capture_screen")["width"], 64);
  EXPECT_EQ(f.json("is_app_running", R"({"appName":"Notes"})").dump(), "false");
  // Only scripts that ask about QQ get this answer, and its trailing newline must not keep it from
  // counting as true.
  d.tools.rule("osascript", "contains \"QQ\"", 0, "true\n");
  auto apps = f.json("get_installed_apps");
  // The list has a fixed eight entries whether or not they run; only is_running varies.
  ASSERT_EQ(apps.size(), 8u);
  EXPECT_EQ(apps[2].dump(), R"({"name":"QQ","bundle_id":"com.tencent.qq","is_running":true})");
  EXPECT_EQ(apps[0]["is_running"], false);
  EXPECT_EQ(f.json("launch_app", R"({"appName":"Notes"})").dump(), R"("✅ 应用 Notes 已启动")");
  d.tools.rule("open", "Ghost", 1);
  d.tools.rule("osascript", "Ghost", 1);
  EXPECT_EQ(f.error("activate_app", R"({"appName":"Ghost"})"), "三种方式均无法激活应用: Ghost");
  testing::internal::GetCapturedStderr();
}

}  // namespace
