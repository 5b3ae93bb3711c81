// Screen and window capture and the input functions through the fake
// desktop backend, with stand-in desktop tools for the fallback.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/runtime.h"
#include "local_automation/local_automation.h"
#include "support/desktop_tools.h"
#include "support/fake_desktop.h"
#include "support/scoped_env.h"

namespace {

namespace la = local_automation;
namespace desk = platform::desktop;
using testing_support::DesktopTools;
using testing_support::FakeDesktop;
using testing_support::Installed;
using Step = FakeDesktop::Step;

// In the order red, green, blue, alpha, which is how the decoded PNG is compared. The three
// colours differ, so swapping red and blue would be off by 0x66.
const uint8_t kBlue[4] = {0x33, 0x66, 0x99, 255};

std::shared_ptr<FakeDesktop> fake_with_screens() {
  auto d = std::make_shared<FakeDesktop>();
  // Screen 7 covers x from 0 to 191 at scale 2. Screen 9 begins at x 192 and sits 20 higher, so it
  // covers y from -20 to 81. The tests below use these edges.
  d->screens = {{7, 0, 0, 192, 108, 2.0f}, {9, 192, -20, 128, 102, 1.0f}};
  return d;
}

FakeDesktop::Window window(uint64_t id, std::string title, std::string bundle, std::string app, double w, double h,
                           bool app_throws = false) {
  FakeDesktop::Window win;
  // The id doubles as x, which lets a result tell which window was picked. The y of 0.5 becomes 0
  // in the reported bounds.
  win.info = {id, std::move(title), std::move(bundle), double(id), 0.5, w, h};
  win.app_name = std::move(app);
  win.app_name_throws = app_throws;
  // Two pixels wide whatever the frame says: a captured width of 2 means the picture came from the
  // window itself and not from screencapture.
  win.bitmap = testing_support::solid_bitmap(desk::PixelFormat::bgra8, 2, 2, kBlue);
  return win;
}

// Runs the call on a thread of the blocking pool.
template <class F>
auto on_pool(F f) {
  // Waits for the result, so the call is over before the test goes on, and the return value comes
  // straight back.
  return core::blocking(std::move(f)).get();
}

// The capture of standard error starts with the object but ends in lines(), not in a destructor.
// GoogleTest allows one such capture at a time, so lines() has to be called before another Quiet
// is made.
struct Quiet {
  Quiet() { testing::internal::CaptureStderr(); }
  std::string lines() { return testing::internal::GetCapturedStderr(); }
};

TEST(WindowChoice, LargestMatchByTitleBundleOrApplication) {
  using W = std::vector<FakeDesktop::Window>;
  struct Case {
    const char* what;
    std::string name;
    W windows;
    Result<int32_t> chosen_x;  // windows are told apart by their x
  };
  // A name matches in any case and anywhere in the text. Among matches the area decides: 100, 400
  // and 900 in the first case, while the 99x99 window matches nothing and is passed over. 40x30
  // and 30x40 are both 1200, and the earlier one stays. In the case with the fault, the 500x500
  // window loses its application name and with it the match, so the 5x5 window wins.
  const Case cases[] = {
      {"Ab matches all three ways, the largest wins", "Ab",
       W{window(1, "xaBy", "", "", 10, 10), window(2, "", "", "Tab", 20, 20), window(3, "", "org.sample.abc", "", 30, 30),
         window(4, "none", "none", "none", 99, 99)},
       3},
      {"the larger of 800x600 and 1200x800", "ab", W{window(1, "ab", "", "", 800, 600), window(2, "AB", "", "", 1200, 800)},
       2},
      {"zero area is never chosen", "ab", W{window(1, "ab", "", "", 0, 600), window(2, "ab", "", "", 800, 0)},
       fail("X11 未找到 ab 的窗口")},
      {"the first of equal areas", "ab", W{window(1, "ab", "", "", 40, 30), window(2, "ab", "", "", 30, 40)}, 1},
      {"an empty name matches every window", "", W{window(1, "p", "q", "r", 5, 5), window(2, "", "", "", 6, 6)}, 2},
      {"a fault reading the application gives no name", "ab",
       W{window(1, "", "", "ab", 500, 500, true), window(2, "", "", "ab", 5, 5)}, 2},
      {"no windows", "ab", W{}, fail("X11 未找到 ab 的窗口")},
  };
  for (const auto& c : cases) {
    auto d = std::make_shared<FakeDesktop>();
    d->windows = c.windows;
    Installed in(d);
    Quiet quiet;
    auto got = la::find_and_capture_window(c.name);
    quiet.lines();
    if (!c.chosen_x) {
      EXPECT_EQ(got.error(), c.chosen_x.error()) << c.what;
      // A failed result holds no window, so the checks below are skipped for it.
      continue;
    }
    ASSERT_TRUE(got) << c.what << ": " << got.error();
    EXPECT_EQ(got->window.x, *c.chosen_x) << c.what;
  }
}

TEST(WindowCapture, EachPixelFormatBecomesTheSamePng) {
  struct Case {
    desk::PixelFormat format;
    std::size_t stride;
    int tolerance;
  };
  // A stride of 5 * 4 + 12 is 32 bytes for a row of 20, so 12 padding bytes per row must be
  // skipped or the picture shears. The other formats pass through fewer bits or a colour
  // conversion, which may move a channel by one step; plain BGRA has to be exact.
  const Case cases[] = {{desk::PixelFormat::bgra8, 0, 0},
                        {desk::PixelFormat::bgra8, 5 * 4 + 12, 0},
                        {desk::PixelFormat::packed_10_10_10_2, 5 * 4 + 8, 1},
                        {desk::PixelFormat::rgba_half, 0, 1},
                        {desk::PixelFormat::ycbcr_biplanar, 7, 1}};
  for (const auto& c : cases) {
    auto d = std::make_shared<FakeDesktop>();
    auto w = window(1, "Notes", "org.notes", "notes", 10.9, 3.2);
    // Negative with a fraction, to tell truncation from rounding down: -4.7 becomes -4, not -5.
    // The width 10.9 becomes 10 and the height 3.2 becomes 3.
    w.info.x = -4.7;
    w.bitmap = testing_support::solid_bitmap(c.format, 5, 3, kBlue, c.stride);
    d->windows = {w};
    Installed in(d);
    Quiet quiet;
    auto got = la::find_and_capture_window("notes");
    const std::string lines = quiet.lines();
    ASSERT_TRUE(got) << got.error();
    // The image size is that of the bitmap, 5x3 pixels, and is independent of the window's logical
    // 10x3.
    EXPECT_EQ(got->width, 5u);
    EXPECT_EQ(got->height, 3u);
    // The frame is truncated toward zero.
    EXPECT_EQ(got->window, (la::WindowBounds{-4, 0, 10, 3}));
    // Decoded first, because the check is on the pixels and not on how the PNG happens to be
    // compressed.
    const auto img = testing_support::decode_base64_png(got->image_base64);
    ASSERT_EQ(img.channels, 4);
    ASSERT_EQ(img.width, 5);
    // i % 4 walks through the four channels, and the conversion to int keeps the difference from
    // wrapping below zero.
    for (std::size_t i = 0; i < img.pixels.size(); ++i) {
      EXPECT_LE(std::abs(int(img.pixels[i]) - int(kBlue[i % 4])), c.tolerance) << int(c.format) << " byte " << i;
    }
    EXPECT_EQ(lines,
              "[x11] 找到 notes 窗口: title=\"Notes\", bounds=(-4,0,10,3)\n"
              "[x11] 截图完成: 5x3 px, 窗口逻辑 10x3\n");
  }
}

TEST(WindowCapture, ServiceFailuresFaultsAndRefusals) {
  struct Case {
    const char* what;
    std::function<void(FakeDesktop&)> set;
    std::string error;
  };
  // Each row breaks one step, and the prefix of the error names that step. An exception gives one
  // fixed text whichever step threw it. The short bitmap has 3 bytes where 2x2 pixels of 4 bytes
  // need 16, and is refused before anything is read past its end.
  const Case cases[] = {
      {"refused", [](FakeDesktop& d) { d.access = false; }, "X11 无法获取屏幕录制权限（X11）"},
      {"list", [](FakeDesktop& d) { d.failures[Step::windows] = "gone"; }, "X11 获取窗口列表失败: gone"},
      {"configure", [](FakeDesktop& d) { d.failures[Step::configure] = "窗口不在屏幕上"; },
       "X11 截图配置失败: 窗口不在屏幕上"},
      {"frame", [](FakeDesktop& d) { d.failures[Step::frame] = "BadMatch"; }, "X11 截图失败: BadMatch"},
      {"bitmap", [](FakeDesktop& d) { d.failures[Step::bitmap] = "不支持的像素格式 (depth 16, bpp 16)"; },
       "X11 bitmap 失败: 不支持的像素格式 (depth 16, bpp 16)"},
      {"short bitmap", [](FakeDesktop& d) { d.windows[0].bitmap.data.resize(3); },
       "X11 bitmap 失败: bitmap shorter than its size"},
      {"fault in the list", [](FakeDesktop& d) { d.throws[Step::windows] = true; }, "X11 内部 panic（已静默）"},
      {"fault in the frame", [](FakeDesktop& d) { d.throws[Step::frame] = true; }, "X11 内部 panic（已静默）"},
  };
  for (const auto& c : cases) {
    auto d = std::make_shared<FakeDesktop>();
    d->windows = {window(1, "Notes", "", "", 2, 2)};
    c.set(*d);
    Installed in(d);
    Quiet quiet;
    EXPECT_EQ(la::find_and_capture_window("Notes").error(), c.error) << c.what;
    quiet.lines();
  }

  // Access asked for once more, and granted then.
  auto d = std::make_shared<FakeDesktop>();
  d->windows = {window(1, "Notes", "", "", 2, 2)};
  // The first look finds no access; the request then grants it, and the capture goes on within the
  // same call. One request is enough.
  d->access = false;
  d->grant_on_request = true;
  Installed in(d);
  Quiet quiet;
  EXPECT_TRUE(la::find_and_capture_window("Notes"));
  quiet.lines();
  EXPECT_EQ(d->access_requests(), 1);
}

TEST(WindowCapture, WithBoundsFallsBackToTheAppleScriptBounds) {
  DesktopTools tools;
  tools.rule("osascript", "front window", 0, "5,6,70,80");
  // A bare PNG header of 140x160 pixels, 0x8c by 0xa0. That is twice the 70x80 bounds of the
  // script, so picture size and window bounds cannot be mistaken for each other. The length of 24
  // keeps the zero bytes.
  tools.set_shot(std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x8c\0\0\0\xa0", 24));
  auto d = std::make_shared<FakeDesktop>();
  d->windows = {window(3, "Notes", "", "", 30, 40)};
  Installed in(d);

  Quiet quiet;
  auto r = la::capture_app_window_with_bounds("Notes");
  EXPECT_TRUE(r.shot.success);
  // These bounds come from the window's own frame, and no tool has run, so the script's 5,6,70,80
  // played no part.
  EXPECT_EQ(r.window, (la::WindowBounds{3, 0, 30, 40}));
  EXPECT_EQ(r.shot.width, 2u);
  EXPECT_TRUE(tools.calls().empty());

  // The exception makes the window path fail, so the same call now gets both bounds and picture
  // from the tools.
  d->throws[Step::windows] = true;
  r = la::capture_app_window_with_bounds("Notes");
  const std::string lines = quiet.lines();
  ASSERT_TRUE(r.shot.success);
  EXPECT_EQ(r.window, (la::WindowBounds{5, 6, 70, 80}));
  EXPECT_EQ(r.shot.width, 140u);
  EXPECT_EQ(r.shot.height, 160u);
  EXPECT_NE(lines.find("[x11] capture_app_window_with_bounds 失败，回退到 screencapture\n"), std::string::npos) << lines;
  EXPECT_EQ(tools.calls().size(), 3u);  // bounds, bounds again for the image, screencapture

  // Both failing: the fallback's error and zero bounds.
  DesktopTools refusing;
  refusing.rule("osascript", "", 1, "", "denied");
  Quiet again;
  r = la::capture_app_window_with_bounds("Notes");
  again.lines();
  EXPECT_FALSE(r.shot.success);
  EXPECT_EQ(r.shot.error, "获取窗口信息失败: denied");
  EXPECT_EQ(r.window, la::WindowBounds{});
}

TEST(WindowCapture, AppWindowTakesTheWindowPathOnlyWithARuntime) {
  // Removes the pause that follows an activation, so the test does not spend real time on it.
  la::set_activation_wait(std::chrono::milliseconds(0));
  DesktopTools tools;
  tools.rule("osascript", "front window", 0, "1,2,3,4");
  // Three pixels wide, against 2 for the window's bitmap: the width alone tells which path made
  // the picture.
  tools.set_shot(std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x03\0\0\0\x04", 24));
  auto d = std::make_shared<FakeDesktop>();
  d->windows = {window(3, "Notes", "", "", 30, 40)};
  Installed in(d);

  // On the pool: activation, then the window itself.
  Quiet quiet;
  auto r = on_pool([] { return la::capture_app_window("Notes"); });
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.width, 2u);
  // Activation was the one tool call; bounds and picture came from the desktop.
  EXPECT_EQ(tools.calls(), (std::vector<std::vector<std::string>>{{"open", "-a", "Notes"}}));

  // On this thread (no runtime): the fallback directly.
  tools.clear_calls();
  r = la::capture_app_window("Notes");
  std::string lines = quiet.lines();
  ASSERT_TRUE(r.success);
  EXPECT_EQ(r.width, 3u);
  EXPECT_NE(lines.find("[capture_app_window] 无 asio runtime，回退到 screencapture\n"), std::string::npos) << lines;
  EXPECT_EQ(tools.calls().size(), 3u);

  // A fault on the window path is silenced and the fallback follows.
  d->throws[Step::frame] = true;
  Quiet again;
  r = on_pool([] { return la::capture_app_window("Notes"); });
  lines = again.lines();
  EXPECT_EQ(r.width, 3u);
  EXPECT_NE(lines.find("[capture_app_window] X11 失败: X11 内部 panic（已静默）, 回退到 screencapture\n"),
            std::string::npos)
      << lines;

  // Nothing is captured when activation fails.
  DesktopTools refusing;
  refusing.rule("open", "", 1);
  refusing.rule("osascript", "", 1);
  r = on_pool([] { return la::capture_app_window("Nope"); });
  EXPECT_EQ(r.error, "激活应用失败: 三种方式均无法激活应用: Nope");
  // The three calls are the three ways to activate. Neither the bounds script nor screencapture
  // ran after them.
  EXPECT_EQ(refusing.calls().size(), 3u);
}

TEST(Screens, FullScreenIsTheFirstScreen) {
  auto d = fake_with_screens();
  Installed in(d);
  auto r = la::capture_full_screen();
  ASSERT_TRUE(r.success) << r.error.value_or("");
  // Physical pixels: 192x108 at scale 2 gives 384x216.
  EXPECT_EQ(r.width, 384u);
  EXPECT_EQ(r.height, 216u);
  // The first byte carries the id of the captured screen, here 7, and so tells it from screen 9.
  EXPECT_EQ(testing_support::decode_base64_png(*r.image_base64).pixels[0], 7);

  const std::pair<std::function<void(FakeDesktop&)>, std::string> failures[] = {
      {[](FakeDesktop& f) { f.failures[Step::screens] = "no X display (DISPLAY is not set)"; },
       "获取屏幕失败: no X display (DISPLAY is not set)"},
      {[](FakeDesktop& f) { f.screens.clear(); }, "没有找到可用的屏幕"},
      {[](FakeDesktop& f) { f.failures[Step::capture_screen] = "BadMatch"; }, "截图失败: BadMatch"},
  };
  for (const auto& [set, error] : failures) {
    // A fresh fake for each case, so a failure set for one does not reach the next.
    auto f = fake_with_screens();
    set(*f);
    Installed other(f);
    const auto failed = la::capture_full_screen();
    EXPECT_FALSE(failed.success);
    EXPECT_EQ(failed.error, error);
    // A failed capture carries neither image nor size, just its error.
    EXPECT_FALSE(failed.image_base64 || failed.width || failed.height);
  }
}

TEST(Screens, ScreenAtPointPicksByTheLeftAndTopEdges) {
  struct Case {
    int32_t px, py;
    uint32_t id;
    bool inside;
  };
  // A screen reaches from its left and top edge up to, but not including, x + width and y +
  // height. Screen 9 ends at -20 + 102 = 82, so y 82 is outside. A point on no screen falls back
  // to the first one, id 7.
  const Case cases[] = {
      {192, 10, 9, true},   // the left edge belongs to the screen
      {191, 10, 7, true},   // x + width does not
      {200, -20, 9, true},  // the top edge
      {200, 82, 7, false},  // y + height: outside every screen
      {-1, 5, 7, false},
  };
  auto d = fake_with_screens();
  Installed in(d);
  for (const auto& c : cases) {
    Quiet quiet;
    const auto r = la::capture_screen_at_point(c.px, c.py);
    const std::string lines = quiet.lines();
    ASSERT_TRUE(r.shot.success);
    const auto& s = c.id == 7 ? d->screens[0] : d->screens[1];
    EXPECT_EQ(r.x, s.x);
    EXPECT_EQ(r.y, s.y);
    EXPECT_EQ(r.width, s.width);
    EXPECT_EQ(r.scale, s.scale);
    // The picture is in physical pixels, the position and width in logical ones: screen 7 is 192
    // wide and its picture 384.
    EXPECT_EQ(r.shot.width, static_cast<uint32_t>(s.width * s.scale));
    const std::string at = "(" + std::to_string(s.x) + "," + std::to_string(s.y) + ")";
    std::string want = "[multi-screen] 截取屏幕: id=" + std::to_string(c.id) + ", offset=" + at + ", logical=" +
                       std::to_string(s.width) + "x" + std::to_string(s.height) +
                       ", scale=" + (c.id == 7 ? "2.0" : "1.0") + "\n";
    // The line about the point is printed when a screen contains it. In the fallback cases the
    // capture line stands alone, which is how the log tells the two apart.
    if (c.inside) {
      want = "[multi-screen] 点 (" + std::to_string(c.px) + "," + std::to_string(c.py) + ") 在屏幕 id=" +
             std::to_string(c.id) + " 范围 (" + std::to_string(s.x) + "," + std::to_string(s.y) + "," +
             std::to_string(s.width) + "," + std::to_string(s.height) + ") 内\n" + want;
    }
    EXPECT_EQ(lines, want) << c.px << "," << c.py;
  }

  d->failures[Step::capture_screen] = "gone";
  Quiet quiet;
  auto r = la::capture_screen_at_point(200, 0);
  quiet.lines();
  EXPECT_EQ(r.shot.error, "屏幕截图失败: gone");
  // The screen had been chosen before its capture failed, so its position is kept, while width
  // stays 0 and scale 1.
  EXPECT_EQ(r.x, 192);
  EXPECT_EQ(r.y, -20);
  EXPECT_EQ(r.width, 0u);
  EXPECT_EQ(r.scale, 1.0f);
  // Replaces the whole map, so the capture failure set above is gone. Without a list no screen can
  // be chosen, and the position stays 0 as well.
  d->failures = {{Step::screens, "gone"}};
  r = la::capture_screen_at_point(200, 0);
  EXPECT_EQ(r.shot.error, "获取屏幕列表失败: gone");
  EXPECT_EQ(r.x, 0);
  EXPECT_EQ(r.scale, 1.0f);
}

TEST(Input, ClickTypeAndPointerThroughTheSession) {
  // Removes the real pause of a click from the test.
  la::set_click_wait(std::chrono::milliseconds(0));
  auto d = std::make_shared<FakeDesktop>();
  Installed in(d);
  core::OrderedJson j = la::simulate_mouse_click(-100, 50);
  EXPECT_EQ(j.dump(), R"({"success":true,"x":-100,"y":50,"error":null})");
  j = la::simulate_keyboard_type("a中é\n");
  EXPECT_EQ(j.dump(), R"({"success":true,"text":"a中é\n","error":null})");
  EXPECT_TRUE(la::simulate_keyboard_type("").success);
  // Coordinates left of the first screen are passed on unchanged, and an empty text still reaches
  // the desktop as a call of its own.
  EXPECT_EQ(d->events(), (std::vector<std::string>{"move -100,50", "click", "type a中é\n", "type "}));
  EXPECT_EQ(la::get_mouse_position(), (std::pair<int32_t, int32_t>{-100, 50}));

  // Step that fails, whether a click or typing is tried, expected error. Opening the input session
  // appears twice because both kinds of call begin with it.
  const std::tuple<Step, bool, std::string> failures[] = {
      {Step::open_input, true, "初始化输入模拟器失败: no XTest"},
      {Step::move, true, "移动鼠标失败: no XTest"},
      {Step::click, true, "点击失败: no XTest"},
      {Step::type, false, "输入文本失败: no XTest"},
      {Step::open_input, false, "初始化输入模拟器失败: no XTest"},
  };
  for (const auto& [step, click, error] : failures) {
    // Assigning the map leaves exactly one failing step, so the error can come from no other.
    d->failures = {{step, "no XTest"}};
    if (click) {
      const auto r = la::simulate_mouse_click(3, 4);
      EXPECT_FALSE(r.success);
      EXPECT_EQ(r.error, error);
      // The result repeats what was asked for even when it failed, here the coordinates and below
      // the text.
      EXPECT_EQ(r.x, 3);
    } else {
      const auto r = la::simulate_keyboard_type("hi");
      EXPECT_FALSE(r.success);
      EXPECT_EQ(r.error, error);
      EXPECT_EQ(r.text, "hi");
    }
  }
  d->failures = {{Step::pointer, "gone"}};
  // A pointer that cannot be read is reported as 0,0; the caller gets no sign of the failure, even
  // though the last position was -100,50.
  EXPECT_EQ(la::get_mouse_position(), (std::pair<int32_t, int32_t>{0, 0}));
  d->failures.clear();
  // An exception from the desktop does not escape the click; it becomes an unsuccessful result.
  d->throws[Step::move] = true;
  EXPECT_FALSE(la::simulate_mouse_click(1, 1).success);
}

TEST(WithoutADisplay, CaptureAndInputFailWithTheirTexts) {
  testing_support::EnvGuard env;
  // No fake desktop is installed in this test, so the calls reach the platform's own X11 code and
  // fail there for want of a display.
  env.set("DISPLAY", std::nullopt);
  la::set_click_wait(std::chrono::milliseconds(0));
  DesktopTools tools;
  tools.rule("osascript", "front window", 0, "1,2,3,4");
  tools.set_shot(std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x03\0\0\0\x04", 24));

  EXPECT_EQ(la::capture_full_screen().error, "获取屏幕失败: no X display (DISPLAY is not set)");
  EXPECT_EQ(la::find_and_capture_window("xclock").error(), "X11 无法获取屏幕录制权限（X11）");
  Quiet quiet;
  // Succeeds all the same, because the fallback runs the fake tools, which need no display. The
  // width of 3 is that of their picture.
  const auto r = la::capture_app_window_with_bounds("xclock");
  quiet.lines();
  EXPECT_TRUE(r.shot.success);
  EXPECT_EQ(r.shot.width, 3u);
  EXPECT_EQ(la::simulate_mouse_click(5, 6).error, "初始化输入模拟器失败: no X display (DISPLAY is not set)");
  EXPECT_EQ(la::simulate_keyboard_type("x").error, "初始化输入模拟器失败: no X display (DISPLAY is not set)");
  EXPECT_EQ(la::get_mouse_position(), (std::pair<int32_t, int32_t>{0, 0}));

  // Set but unreachable. The next call sees the changed variable and names the display in its
  // error.
  env.set("DISPLAY", ":987");
  EXPECT_EQ(la::capture_full_screen().error, "获取屏幕失败: cannot open the X display :987");
}

TEST(PngSize, ReadsTheHeaderOfAPngOnly) {
  // Width and height are big-endian: 00 00 06 40 is 1600 and 00 00 04 b0 is 1200. The explicit
  // length of 24 keeps the zero bytes in the string.
  const std::string header = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x06\x40\0\0\x04\xb0", 24);
  EXPECT_EQ(la::png_size(header), (std::pair<uint32_t, uint32_t>{1600, 1200}));
  // One byte short of the full height, so no size is given, not even the width.
  EXPECT_EQ(la::png_size(header.substr(0, 23)), std::nullopt);
  // Swaps the first six bytes for six others, so length and size fields stay intact and the
  // signature is the one thing wrong.
  EXPECT_EQ(la::png_size("GIF89a" + header.substr(6)), std::nullopt);
  EXPECT_EQ(la::png_size(""), std::nullopt);
}

}  // namespace
