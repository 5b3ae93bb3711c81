// Application control, capture fallback and key scripts against stand-in
// desktop tools that record their arguments.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <filesystem>

#include "core/base64.h"
#include "local_automation/local_automation.h"
#include "support/desktop_tools.h"
#include "support/quiet_stderr.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace {

namespace la = local_automation;
using testing_support::DesktopTools;
using Calls = std::vector<std::vector<std::string>>;

// A PNG signature and IHDR start for w x h, then `pad` bytes.
std::string png(uint32_t w, uint32_t h, std::size_t pad = 0) {
  std::string b = "\x89PNG\r\n\x1a\n";
  // The explicit length of 8 keeps the zero bytes, at which a plain C string would end. They hold
  // the chunk length, 13 big-endian, followed by the chunk type.
  b += std::string("\0\0\0\x0dIHDR", 8);
  for (uint32_t v : {w, h}) {
    // Writes the most significant byte first, as PNG does: 1600 is 0x640 and becomes 00 00 06 40.
    // With the 16 bytes before them, width and height end at byte 24.
    for (int s = 24; s >= 0; s -= 8) b += static_cast<char>((v >> s) & 0xff);
  }
  return b + std::string(pad, 'x');
}

// The full script expected for the application name Q"u\ote. Inside the AppleScript literal the
// quote and the backslash each gain a backslash. The comparison is on the whole text, so
// indentation and line breaks count too.
const std::string kBoundsScript =
    "tell application \"System Events\"\n"
    "            tell process \"Q\\\"u\\\\ote\"\n"
    "                set frontWindow to front window\n"
    "                set windowPosition to position of frontWindow\n"
    "                set windowSize to size of frontWindow\n"
    "                return (item 1 of windowPosition as string) & \",\" & (item 2 of windowPosition as string) & "
    "\",\" & (item 1 of windowSize as string) & \",\" & (item 2 of windowSize as string)\n"
    "            end tell\n"
    "        end tell";

TEST(AppScripts, NamesStayOneStringLiteral) {
  // Holds the two characters that matter in an AppleScript literal: an unescaped quote would end
  // it early, and an unescaped backslash would start an escape.
  const std::string name = "Q\"u\\ote";
  EXPECT_EQ(la::activate_script(name), "tell application \"Q\\\"u\\\\ote\" to activate");
  EXPECT_EQ(la::frontmost_script(name),
            "tell application \"System Events\"\n"
            "    set appList to every process whose name contains \"Q\\\"u\\\\ote\"\n"
            "    if (count of appList) > 0 then\n"
            "        set frontmost of item 1 of appList to true\n"
            "    end if\n"
            "    return (count of appList) > 0\n"
            "end tell");
  EXPECT_EQ(la::window_bounds_script(name), kBoundsScript);
}

TEST(Activate, TriesTheThreeWaysInOrder) {
  // `set` prepares the fake tools, `want` is the outcome, and `runs` tells how many of the three
  // commands were really executed, which shows where the attempts stopped.
  struct Case {
    std::function<void(DesktopTools&)> set;
    Result<std::string> want;
    std::size_t runs;
  };
  const Case cases[] = {
      {[](DesktopTools&) {}, "✅ 应用 Notes 已激活 (open -a)", 1},
      {[](DesktopTools& t) { t.rule("open", "", 1, "", "cannot find it"); }, "✅ 应用 Notes 已激活 (osascript)", 2},
      {[](DesktopTools& t) {
         t.rule("open", "", 1);
         t.rule("osascript", "to activate", 1);
         // The third way needs more than a clean exit: the script has to print true, with
         // surrounding blanks and the line end ignored. In the next case it prints nothing and
         // counts as failed.
         t.rule("osascript", "count of appList", 0, " true\\n");
       },
       "✅ 应用 Notes 已激活 (System Events)", 3},
      // Nothing installed or running: the raise matches no process.
      {[](DesktopTools& t) {
         t.rule("open", "", 1);
         t.rule("osascript", "to activate", 1);
       },
       fail("三种方式均无法激活应用: Notes"), 3},
      {[](DesktopTools& t) {
         t.rule("open", "", 1);
         t.rule("osascript", "to activate", 1);
         // Printing true does not help when the exit status is 1.
         t.rule("osascript", "count of appList", 1, "true");
       },
       fail("三种方式均无法激活应用: Notes"), 3},
      {[](DesktopTools& t) {
         t.rule("open", "", 1);
         // An empty pattern matches any arguments, so this one rule fails both osascript attempts.
         t.rule("osascript", "", 1);
       },
       fail("三种方式均无法激活应用: Notes"), 3},
      {[](DesktopTools& t) {
         // A tool that is missing cannot record its call, hence 0 runs although the result is the
         // same error.
         t.remove("open");
         t.remove("osascript");
       },
       fail("三种方式均无法激活应用: Notes"), 0},
  };
  // The commands in the order they are tried. A case with `runs` 2 expects the first two entries
  // and nothing after them.
  const Calls all = {{"open", "-a", "Notes"},
                     {"osascript", "-e", la::activate_script("Notes")},
                     {"osascript", "-e", la::frontmost_script("Notes")}};
  for (const auto& c : cases) {
    DesktopTools tools;
    c.set(tools);
    // The row is a reference into the array, so the pointer difference prints its index when a
    // check fails.
    EXPECT_EQ(la::activate_application("Notes"), c.want) << (&c - cases);
    EXPECT_EQ(tools.calls(), Calls(all.begin(), all.begin() + c.runs));
  }
}

TEST(Launch, ReportsTheToolsErrorOrAMissingTool) {
  DesktopTools tools;
  EXPECT_EQ(la::launch_application("QQ"), "✅ 应用 QQ 已启动");
  tools.rule("open", "", 1, "", "Unable to find application named 'Nope'\\n");
  // The backslash-n of the rule leaves the tool as a real newline, and the error text keeps it
  // untrimmed.
  EXPECT_EQ(la::launch_application("Nope").error(), "启动应用失败: Unable to find application named 'Nope'\n");
  tools.remove("open");
  // When the tool cannot be started at all, the system's error text takes the place of the tool's
  // own output.
  EXPECT_EQ(la::launch_application("QQ").error(), "启动应用失败: No such file or directory");
  EXPECT_FALSE(la::is_app_running("QQ"));
}

TEST(Running, OnlyAnOutputOfTrueCounts) {
  struct Case {
    int code;
    std::string out;
    bool running;
  };
  // Two conditions have to hold: exit status 0 and an output that is exactly true once trimmed. So
  // "  true " counts, while true with status 1 and any other text do not.
  const Case cases[] = {{0, "true\\n", true}, {0, "  true ", true}, {0, "false", false},
                        {0, "", false},       {1, "true", false},   {0, "execution error", false}};
  for (const auto& c : cases) {
    DesktopTools tools;
    tools.rule("osascript", "", c.code, c.out);
    EXPECT_EQ(la::is_app_running("WeChat"), c.running) << c.out;
    EXPECT_EQ(tools.calls(), (Calls{{"osascript", "-e",
                                     "tell application \"System Events\" to (name of processes) contains \"WeChat\""}}));
  }
}

TEST(Running, InstalledAppsAreTheEightInOrder) {
  DesktopTools tools;
  // The rules match on part of the script, so two of the eight applications report as running. The
  // first two entries share a bundle id but are asked about by name, which is why they can differ.
  tools.rule("osascript", "contains \"微信\"", 0, "true\\n");
  tools.rule("osascript", "contains \"Finder\"", 0, "true");
  const auto apps = la::get_installed_apps();
  const std::vector<la::AppInfo> want = {
      {"WeChat", "com.tencent.xinwei", false}, {"微信", "com.tencent.xinwei", true},
      {"QQ", "com.tencent.qq", false},         {"Finder", "com.apple.finder", true},
      {"Safari", "com.apple.Safari", false},   {"Notes", "com.apple.Notes", false},
      {"抖音", "com.ss.mac.ugc.aweme", false},  {"同花顺", "com.hexin.iTHS", false}};
  EXPECT_EQ(apps, want);
  // One query for each application, with no shared process list.
  EXPECT_EQ(tools.calls().size(), 8u);
  // The ordered JSON type keeps the fields in the order they were added, so the dump can be
  // compared as text.
  core::OrderedJson j = apps[1];
  EXPECT_EQ(j.dump(), R"({"name":"微信","bundle_id":"com.tencent.xinwei","is_running":true})");
}

TEST(Bounds, PartsThatDoNotReadCountAsZero) {
  struct Case {
    std::string out;
    std::optional<la::WindowBounds> want;
  };
  // The output must split into exactly four parts; three or five give no bounds at all. Each part
  // is trimmed and may carry a sign. A part that is no 32-bit integer becomes 0 without spoiling
  // the others: 99999999999 is above 2147483647, and 3.5 is not cut to 3.
  const Case cases[] = {
      {"10,20,800,600", la::WindowBounds{10, 20, 800, 600}},
      {" -5 , +7 ,1,2", la::WindowBounds{-5, 7, 1, 2}},
      {"10,20,abc,400", la::WindowBounds{10, 20, 0, 400}},
      {"1,2,99999999999,4", la::WindowBounds{1, 2, 0, 4}},
      {"1,2,3.5,4", la::WindowBounds{1, 2, 0, 4}},
      {"1,2,3", std::nullopt},
      {"1,2,3,4,5", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(la::parse_bounds(c.out), c.want) << c.out;

  DesktopTools tools;
  tools.once("osascript", "front window", 0, "10,20,abc,400\\n");
  EXPECT_EQ(la::get_window_bounds_applescript("Notes"), (la::WindowBounds{10, 20, 0, 400}));
  // A failing script is not reported as an error here: the caller gets zero bounds, the same value
  // that four unreadable parts would give.
  tools.rule("osascript", "front window", 1, "", "no window");
  EXPECT_EQ(la::get_window_bounds_applescript("Notes"), la::WindowBounds{});
}

// TMPDIR pointed at a fresh directory, to see what a capture leaves there.
struct PrivateTmp {
  testing_support::EnvGuard env;
  // Created by the member initialiser, before the constructor body changes TMPDIR, so the
  // directory is not placed inside itself.
  std::filesystem::path dir = testing_support::make_temp_dir("sorvane-tmpdir");
  PrivateTmp() { env.set("TMPDIR", dir.string()); }
  ~PrivateTmp() { std::filesystem::remove_all(dir); }
  bool empty() const { return std::filesystem::is_empty(dir); }
};

TEST(Fallback, PhotographsTheFrontWindowInAPrivateDirectory) {
  DesktopTools tools;
  PrivateTmp tmp;
  // The unreadable width becomes 0 and is passed on, so the region asked for below is 0,0,0,600.
  tools.rule("osascript", "front window", 0, "0,0,abc,600\\n");
  const std::string shot = png(1600, 1200, 10);
  tools.set_shot(shot);
  const auto r = la::capture_app_window_fallback("Notes");
  ASSERT_TRUE(r.success) << r.error.value_or("");
  EXPECT_EQ(r.image_base64, core::base64_encode(shot));
  // The size comes from the header of the picture, not from the bounds, whose width is 0 here.
  EXPECT_EQ(r.width, 1600u);
  EXPECT_EQ(r.height, 1200u);
  const auto calls = tools.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"osascript", "-e", la::window_bounds_script("Notes")}));
  ASSERT_EQ(calls[1].size(), 5u);
  // The last argument is the output path, which differs from run to run, so it is left out here
  // and checked piece by piece below.
  EXPECT_EQ((std::vector<std::string>(calls[1].begin(), calls[1].end() - 1)),
            (std::vector<std::string>{"screencapture", "-R", "0,0,0,600", "-x"}));
  const std::filesystem::path path = calls[1][4];
  // Two levels up: the picture lies in a directory of its own inside TMPDIR, not directly in it.
  EXPECT_EQ(path.parent_path().parent_path(), tmp.dir);
  EXPECT_TRUE(path.parent_path().filename().string().starts_with("sorvane-shot-")) << path;
  EXPECT_EQ(path.filename().string().rfind("vantrel_screenshot_" + std::to_string(::getpid()) + "_", 0), 0u) << path;
  // Both the picture and its directory are gone once the capture has returned; the image lives on
  // in the result as base64.
  EXPECT_TRUE(tmp.empty());

  // A second capture gets a name of its own.
  ASSERT_TRUE(la::capture_app_window_fallback("Notes").success);
  // Each capture makes two calls, bounds and then screencapture, so index 3 is the second picture.
  EXPECT_NE(tools.calls()[3][4], path.string());
}

TEST(Fallback, AnyFileIsReturnedWithoutASizeWhenNotAPng) {
  // The second sample is a real PNG header cut to 23 bytes, one short of a complete height. The
  // capture still succeeds with the bytes as they are, and just the size is left out.
  for (const std::string shot : {std::string("GIF89a not a png at all.."), png(3, 4).substr(0, 23)}) {
    DesktopTools tools;
    tools.rule("osascript", "", 0, "1,2,3,4");
    tools.set_shot(shot);
    const auto r = la::capture_app_window_fallback("Notes");
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.image_base64, core::base64_encode(shot));
    EXPECT_FALSE(r.width || r.height);
  }
}

TEST(Keys, KeyCodesByNameInAnyCase) {
  // Names are found in any case but need to be spelled as listed: "pagedown" is known, "pgup" and
  // "arrowup" are not. "backspace" and "delete" are different keys, 51 and 117. A single letter
  // has no code here, since it is sent as a keystroke instead.
  const std::pair<const char*, std::optional<uint16_t>> cases[] = {
      {"Enter", 36}, {"ENTER", 36}, {"return", 36}, {"esc", 53},      {"Escape", 53},       {"backspace", 51},
      {"delete", 117}, {"F12", 111}, {"up", 126},   {"pagedown", 121}, {"f13", std::nullopt}, {"pgup", std::nullopt},
      {"", std::nullopt}, {"a", std::nullopt}, {"ctrl", std::nullopt}, {"arrowup", std::nullopt}};
  for (const auto& [name, code] : cases) EXPECT_EQ(la::get_macos_keycode(name), code) << name;
}

TEST(Keys, ScriptsForKeysAndCombinations) {
  const std::string se = "tell application \"System Events\" to ";
  struct Case {
    bool combo;
    std::string key;
    Result<std::string> want;
  };
  // A combination is split at each plus sign; the last part is the key, and the parts before it
  // are modifiers, kept in order and even when repeated. Parts are not trimmed, so "ctrl + t"
  // fails on "ctrl " with its blank. Modifiers are checked before the key: "+" gives two empty
  // parts and is refused for the modifier, "ctrl+" for the key. Modifiers ignore case, but the key
  // keeps it: T stays T.
  const Case cases[] = {
      {false, "a", se + "keystroke \"a\""},
      {false, "\"", se + "keystroke \"\\\"\""},
      {false, "Tab", se + "key code 48"},
      {false, "中", fail("不支持的按键: 中")},
      {false, "page_up", fail("不支持的按键: page_up")},
      {true, "ctrl", fail("组合键格式错误，至少需要修饰键+按键，如 ctrl+t")},
      {true, "ctrl + t", fail("不支持的修饰键: ctrl ")},
      {true, "Ctrl+Shift+T", se + "keystroke \"T\" using {control down, shift down}"},
      {true, "cmd+tab", se + "key code 48 using {command down}"},
      {true, "shift+shift+a", se + "keystroke \"a\" using {shift down, shift down}"},
      {true, "fn+t", fail("不支持的修饰键: fn")},
      {true, "ctrl+", fail("不支持的按键: ")},
      {true, "+", fail("不支持的修饰键: ")},
  };
  for (const auto& c : cases) {
    auto got = c.combo ? la::key_combo_script(c.key, std::nullopt) : la::key_press_script(c.key, std::nullopt);
    EXPECT_EQ(got, c.want) << c.key;
  }
  // With a target, the script first brings the application forward and waits half a second, then
  // sends the key inside that process. The name is escaped in both places where it appears.
  EXPECT_EQ(la::key_combo_script("alt+Return", std::string("No\"tes")),
            "tell application \"No\\\"tes\" to activate\n"
            "delay 0.5\n"
            "tell application \"System Events\"\n"
            "    tell process \"No\\\"tes\"\n"
            "        key code 36 using {option down}\n"
            "    end tell\n"
            "end tell");
}

TEST(Keys, RunThroughOsascript) {
  DesktopTools tools;
  // Both functions print the script they run to standard error, which would clutter the test
  // output.
  testing_support::QuietStderr quiet;
  EXPECT_TRUE(la::simulate_key_press("a", std::nullopt));
  EXPECT_TRUE(la::simulate_key_combo("cmd+v", std::string("Notes")));
  EXPECT_EQ(tools.calls(), (Calls{{"osascript", "-e", *la::key_press_script("a", std::nullopt)},
                                  {"osascript", "-e", *la::key_combo_script("cmd+v", std::string("Notes"))}}));
  // Forgets the two calls above, so that the empty list below speaks for the refused key alone: it
  // is turned down while the script is built, before any tool runs.
  tools.clear_calls();
  EXPECT_EQ(la::simulate_key_press("中", std::nullopt).error(), "不支持的按键: 中");
  EXPECT_TRUE(tools.calls().empty());
  tools.rule("osascript", "", 1, "", "not permitted");
  EXPECT_EQ(la::simulate_key_press("a", std::nullopt).error(), "按键失败: not permitted");
  EXPECT_EQ(la::simulate_key_combo("ctrl+t", std::nullopt).error(), "组合键失败: not permitted");
  tools.remove("osascript");
  // A tool that cannot be started has a text of its own, apart from the two prefixes for a script
  // that ran and failed.
  EXPECT_EQ(la::simulate_key_press("a", std::nullopt).error(), "执行 osascript 失败: No such file or directory");
}

TEST(Keys, StandardErrorLinesShowTheTarget) {
  DesktopTools tools;
  // Contains a quote and a backslash, because the log line escapes both inside Some("..."). A call
  // without a target prints None instead.
  const std::string target = "No\"te\\s";
  testing::internal::CaptureStderr();
  ASSERT_TRUE(la::simulate_key_press("tab", target));
  ASSERT_TRUE(la::simulate_key_combo("cmd+v", std::nullopt));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[simulate_key_press] target=Some(\"No\\\"te\\\\s\"), osascript: " + *la::key_press_script("tab", target) +
                "\n[simulate_key_combo] target=None, osascript: " + *la::key_combo_script("cmd+v", std::nullopt) + "\n");
}

}  // namespace
