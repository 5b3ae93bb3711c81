// The application-control tools with stand-in desktop tools and the fake
// input backend, whose events record the waits between the steps too.
#include <gtest/gtest.h>

#include <functional>

#include "ai/app_tools.h"
#include "core/clock.h"
#include "local_automation/local_automation.h"
#include "support/desktop_tools.h"
#include "support/fake_desktop.h"
#include "support/quiet_stderr.h"

namespace {

using testing_support::DesktopTools;
using testing_support::FakeDesktop;
using Step = FakeDesktop::Step;

// Puts each wait into the fake desktop's event list instead of sleeping, so one list shows waits
// and input actions in the order they happened. It keeps only a reference, so the desktop has to
// outlive it.
class RecordedWaits final : public core::Sleeper {
 public:
  explicit RecordedWaits(FakeDesktop& d) : d_(d) {}
  void sleep_for(std::chrono::milliseconds d) override { d_.record("wait " + std::to_string(d.count())); }

 private:
  FakeDesktop& d_;
};

// Member order matters: desk must exist before installed and waits are built from it, and it goes
// away after both. The options hold the address of waits inside this same object, so a copied
// Fixture would still point at the original's sleeper.
struct Fixture {
  DesktopTools tools;
  std::shared_ptr<FakeDesktop> desk = std::make_shared<FakeDesktop>();
  testing_support::Installed installed{desk};
  RecordedWaits waits{*desk};
  testing_support::QuietStderr quiet;
  ai::AppToolOptions options;
  Fixture() { options.sleeper = &waits; }
  // A tool name that execute_app_tool doesn't know comes back as an empty optional, and value()
  // then throws, which fails the test.
  std::string run(std::string_view tool, const std::string& args) {
    return ai::execute_app_tool(tool, args, options).value();
  }
  std::vector<std::string> events() const { return desk->events(); }
};

TEST(AppTools, ListShowsTheEightWithTheirStates) {
  Fixture f;
  // The two replies end differently and both must count as running. The other six names have no
  // rule and must show as not running.
  f.tools.rule("osascript", "contains \"QQ\"", 0, "true\\n");
  f.tools.rule("osascript", "contains \"Safari\"", 0, "true");
  EXPECT_EQ(f.run("app_list", ""),
            "📱 支持的本地应用列表:\n\n| 应用 | 状态 |\n|------|------|\n"
            "| WeChat | ⚪ 未运行 |\n| 微信 | ⚪ 未运行 |\n| QQ | 🟢 运行中 |\n| Finder | ⚪ 未运行 |\n"
            "| Safari | 🟢 运行中 |\n| Notes | ⚪ 未运行 |\n| 抖音 | ⚪ 未运行 |\n| 同花顺 | ⚪ 未运行 |\n"
            "\n**提示:** 使用 `app_activate` 激活应用，`app_screenshot` 截取窗口。");
}

TEST(AppTools, ActivateFallsBackToALaunch) {
  {
    // With no rule set, the first way of activating succeeds. The second tick belongs to the inner
    // message, which the tool prefixes with its own.
    Fixture f;
    EXPECT_EQ(f.run("app_activate", R"({"app_name":"Notes"})"), "✅ ✅ 应用 Notes 已激活 (open -a)");
  }
  {
    Fixture f;
    // Only the first open fails, while osascript fails every time. That uses up the activation
    // attempts and leaves the later launch, the same open command again, to succeed.
    f.tools.once("open", "", 1);
    f.tools.rule("osascript", "", 1);
    EXPECT_EQ(f.run("app_activate", R"({"app_name":"Notes"})"), "✅ 已启动: ✅ 应用 Notes 已启动");
    EXPECT_EQ(f.tools.calls().back(), (std::vector<std::string>{"open", "-a", "Notes"}));
  }
  {
    Fixture f;
    // Here open fails every time, so the answer has to carry both errors; only the launch part
    // repeats the command's stderr.
    f.tools.rule("open", "", 1, "", "gone");
    f.tools.rule("osascript", "", 1);
    EXPECT_EQ(f.run("app_activate", R"({"app_name":"Nope"})"),
              "❌ 激活和启动都失败: 激活=三种方式均无法激活应用: Nope, 启动=启动应用失败: gone");
  }
}

TEST(AppTools, ArgumentErrors) {
  Fixture f;
  // A value of the wrong type is reported just like a missing one. 1.5 is not an integer and
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit number. With only x given, the
  // complaint moves on to y.
  const std::pair<std::string, std::string> cases[] = {
      {"app_activate", "{}"},
      {"app_screenshot", R"({"app_name":5})"},
      {"app_click", R"({"x":"100","y":5})"},
      {"app_click", R"({"x":1.5,"y":5})"},
      {"app_click", R"({"x":18446744073709551615,"y":5})"},
      {"app_click", R"({"x":1})"},
      {"app_type", R"({"app_name":"Notes"})"},
      {"app_key", R"({"app_name":"Notes"})"},
  };
  // Paired with cases by index, so a new case needs its text at the same position.
  const std::string want[] = {"缺少 app_name 参数", "缺少 app_name 参数", "缺少 x 坐标参数", "缺少 x 坐标参数",
                              "缺少 x 坐标参数",    "缺少 y 坐标参数",    "缺少 text 参数",  "缺少 key 参数"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(f.run(cases[i].first, cases[i].second), want[i]) << cases[i].second;
  }
  // Only the prefix is compared, because the rest is the JSON parser's own wording.
  EXPECT_TRUE(f.run("app_key", "not json").starts_with("参数解析失败: ")) << f.run("app_key", "not json");
  // Bad arguments must be turned away before any command runs or any input is sent, across all the
  // calls above.
  EXPECT_TRUE(f.tools.calls().empty());
  EXPECT_TRUE(f.events().empty());
  // Called directly because run() would throw on the empty optional that an unknown tool gives.
  EXPECT_EQ(ai::execute_app_tool("app_other", "{}", f.options), std::nullopt);
}

TEST(AppTools, ScreenshotPreviewIsCutAt8000) {
  Fixture f;
  f.tools.rule("osascript", "front window", 0, "10,-20,800,600");
  // 15,000 bytes make 20,000 base64 characters.
  std::string png = "\x89PNG\r\n\x1a\n" + std::string("\0\0\0\x0dIHDR\0\0\x06\x40\0\0\x04\xb0", 16);
  // The filler isn't valid image data, so the pixel size in the answer can only come from the
  // header: 0x640 by 0x4b0 is 1600 by 1200, as opposed to the window's 800x600.
  png.resize(15000, 'x');
  f.tools.set_shot(png);
  const std::string text = f.run("app_screenshot", R"({"app_name":"Notes"})");
  const std::string head =
      "✅ 截图成功\n\n**窗口信息:**\n- 窗口位置: x=10, y=-20\n- 窗口尺寸: 800x600\n- 图像像素: 1600x1200\n\n"
      "**截图数据 (base64 PNG, 前8000字符):**\n";
  const std::string tail =
      "...(已截断)\n\n**提示:** 你可以用窗口位置(x,y)加上目标元素在窗口内的相对偏移来计算 app_click 的屏幕绝对坐标。";
  ASSERT_TRUE(text.starts_with(head)) << text.substr(0, 300);
  ASSERT_TRUE(text.ends_with(tail));
  // Exactly 8000 of the 20,000 characters may stand between head and tail.
  EXPECT_EQ(text.size(), head.size() + 8000 + tail.size());

  DesktopTools refusing;
  refusing.rule("osascript", "", 0, "1,2,3,4");
  refusing.rule("screencapture", "", 1, "", "no permission");
  EXPECT_EQ(f.run("app_screenshot", R"({"app_name":"Notes"})"), "❌ 截图失败: 截图命令失败: no permission");
}

TEST(AppTools, ClickMovesWaitsAndClicks) {
  Fixture f;
  // Negative coordinates are valid, and the pause has to fall between the move and the click.
  EXPECT_EQ(f.run("app_click", R"({"x":-100,"y":50})"), "✅ 已点击坐标 (-100, 50)");
  EXPECT_EQ(f.events(), (std::vector<std::string>{"move -100,50", "wait 100", "click"}));
  // The low 32 bits of a 64-bit coordinate.
  EXPECT_EQ(f.run("app_click", R"({"x":4294967301,"y":-4294967296})"), "✅ 已点击坐标 (5, 0)");

  // A refusing backend and one that throws both end in the failed step's
  // text, never in an exception out of the tool.
  struct Case {
    Step step;
    bool throws;
    std::string want;
  };
  const Case cases[] = {{Step::open_input, false, "❌ 初始化输入模拟器失败: boom"},
                        {Step::move, false, "❌ 鼠标移动失败: boom"},
                        {Step::click, false, "❌ 鼠标点击失败: boom"},
                        {Step::open_input, true, "❌ 初始化输入模拟器失败: XTest: fake fault"},
                        {Step::move, true, "❌ 鼠标移动失败: XTest: fake fault"},
                        {Step::click, true, "❌ 鼠标点击失败: XTest: fake fault"}};
  for (const auto& c : cases) {
    // A new fixture for each case keeps one injected fault from reaching the next.
    Fixture g;
    if (c.throws) {
      g.desk->throws[c.step] = true;
    } else {
      g.desk->failures[c.step] = "boom";
    }
    EXPECT_EQ(g.run("app_click", R"({"x":1,"y":2})"), c.want);
  }
}

TEST(AppTools, TypeActivatesFirstOnlyWhenNamed) {
  {
    Fixture f;
    EXPECT_EQ(f.run("app_type", R"({"text":"你好 world"})"), "✅ 已输入文本: 你好 world");
    EXPECT_EQ(f.events(), (std::vector<std::string>{"type 你好 world"}));
    EXPECT_TRUE(f.tools.calls().empty());
  }
  {
    Fixture f;
    EXPECT_EQ(f.run("app_type", R"({"text":"hi","app_name":"Notes"})"), "✅ 已输入文本: hi");
    // The pause after activation comes before the first character, and a single open is enough
    // when it succeeds.
    EXPECT_EQ(f.events(), (std::vector<std::string>{"wait 300", "type hi"}));
    EXPECT_EQ(f.tools.calls(), (std::vector<std::vector<std::string>>{{"open", "-a", "Notes"}}));
  }
  {
    Fixture f;
    f.tools.rule("open", "", 1);
    f.tools.rule("osascript", "", 1);
    EXPECT_EQ(f.run("app_type", R"({"text":"hi","app_name":"Notes"})"),
              "❌ 激活应用 Notes 失败: 三种方式均无法激活应用: Notes");
    // A failed activation must stop the tool before the wait and the typing, or the text would go
    // to whichever window has the focus.
    EXPECT_TRUE(f.events().empty());
  }
  const std::pair<std::function<void(FakeDesktop&)>, std::string> failures[] = {
      {[](FakeDesktop& d) { d.failures[Step::type] = "no focus"; }, "❌ 文本输入失败: no focus"},
      {[](FakeDesktop& d) { d.throws[Step::type] = true; }, "❌ 文本输入失败: XTest: fake fault"},
      {[](FakeDesktop& d) { d.failures[Step::open_input] = "no display"; }, "❌ 初始化输入模拟器失败: no display"},
  };
  for (const auto& [set, want] : failures) {
    Fixture f;
    set(*f.desk);
    EXPECT_EQ(f.run("app_type", R"({"text":"hi"})"), want);
  }
}

TEST(AppTools, KeysAndCombinationsGoThroughOsascript) {
  struct Case {
    std::string args;
    std::string want;
    std::optional<std::string> script;  // what osascript got, if anything
  };
  // A lone plus is read as a combination with nothing before the separator, so the modifier named
  // in the error is empty. The case with an app takes its script from key_press_script, so it
  // checks that the tool passes both values on, not the script's wording.
  const Case cases[] = {
      {R"({"key":"ctrl+t"})", "✅ 已按组合键: ctrl+t",
       "tell application \"System Events\" to keystroke \"t\" using {control down}"},
      {R"({"key":"+"})", "❌ 组合键失败: 不支持的修饰键: ", std::nullopt},
      {R"({"key":"Return"})", "✅ 已按键: Return", "tell application \"System Events\" to key code 36"},
      {R"({"key":"a","app_name":"Notes"})", "✅ 已按键: a", *local_automation::key_press_script("a", "Notes")},
      {R"({"key":"中"})", "❌ 按键失败: 不支持的按键: 中", std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f;
    EXPECT_EQ(f.run("app_key", c.args), c.want) << c.args;
    const auto calls = f.tools.calls();
    if (c.script) {
      // Comparing the whole call list also shows that no separate activation runs first, even when
      // an app is named.
      EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{"osascript", "-e", *c.script}})) << c.args;
    } else {
      EXPECT_TRUE(calls.empty()) << c.args;
    }
  }
}

}  // namespace
