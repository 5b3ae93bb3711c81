/*
 * Carries out the app tools a model can call: listing, activating, capturing, clicking, typing and
 * pressing keys in local applications. execute_app_tool picks the function by tool name; those
 * that take arguments parse them as JSON, check the required ones and pass the work to
 * local_automation. Success and failure alike come back as text for the model to read, so a caller
 * cannot tell them apart by type. The functions keep no state between calls, so a click after a
 * screenshot depends on the model passing on the coordinates it was shown.
 */
#include "ai/app_tools.h"

#include <nlohmann/json.hpp>

#include "ai/diag.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/text.h"
#include "local_automation/local_automation.h"

namespace ai {

using detail::diag;

namespace {

// A multiple of 4, so a cut preview still ends on a whole base64 group: 8000 characters decode to
// 6000 bytes.
constexpr std::size_t kPreviewChars = 8000;

// The arguments object, or the text for the model.
Result<core::Json> read_args(const std::string& args) {
  // Only the JSON syntax is checked here; required members are left to each tool. The error is
  // already worded as the tool's answer, so callers return it unchanged.
  auto value = core::parse_json_value(args);
  if (!value) return fail("参数解析失败: " + value.error());
  return value;
}

// A null sleeper in the options means the real clock. The result is a reference, so a sleeper
// passed in must outlive the tool call.
core::Sleeper& sleeper(const AppToolOptions& options) {
  return options.sleeper ? *options.sleeper : core::real_sleeper();
}

std::string input_failure(const local_automation::InputFailure& f) {
  using local_automation::InputStep;
  // Typing and key failures leave the switch and share the text input message below it.
  switch (f.step) {
    case InputStep::open: return "❌ 初始化输入模拟器失败: " + f.error;
    case InputStep::move: return "❌ 鼠标移动失败: " + f.error;
    case InputStep::click: return "❌ 鼠标点击失败: " + f.error;
    case InputStep::type:
    case InputStep::key: break;
  }
  return "❌ 文本输入失败: " + f.error;
}

}  // namespace

std::string execute_app_list() {
  std::string text = "📱 支持的本地应用列表:\n\n| 应用 | 状态 |\n|------|------|\n";
  for (const auto& app : local_automation::get_installed_apps()) {
    text += "| " + app.name + " | " + (app.is_running ? "🟢 运行中" : "⚪ 未运行") + " |\n";
  }
  text += "\n**提示:** 使用 `app_activate` 激活应用，`app_screenshot` 截取窗口。";
  return text;
}

std::string execute_app_activate(const std::string& args) {
  auto value = read_args(args);
  if (!value) return value.error();
  auto name = core::text_member(*value, "app_name");
  if (!name) return "缺少 app_name 参数";
  diag("[app_activate] 激活应用: " + *name);
  // Launching is tried only after activation fails, and if both fail the answer carries both
  // errors, since either may explain the problem.
  auto activated = local_automation::activate_application(*name);
  if (activated) return "✅ " + *activated;
  diag("[app_activate] 激活失败，尝试启动: " + activated.error());
  auto launched = local_automation::launch_application(*name);
  if (launched) return "✅ 已启动: " + *launched;
  return "❌ 激活和启动都失败: 激活=" + activated.error() + ", 启动=" + launched.error();
}

std::string execute_app_screenshot(const std::string& args) {
  auto value = read_args(args);
  if (!value) return value.error();
  auto name = core::text_member(*value, "app_name");
  if (!name) return "缺少 app_name 参数";
  diag("[app_screenshot] 截取窗口: " + *name);
  const auto capture = local_automation::capture_app_window_with_bounds(*name);
  const auto& shot = capture.shot;
  if (!shot.success) return "❌ 截图失败: " + shot.error.value_or("");
  const std::string image = shot.image_base64.value_or("");
  // Base64 is ASCII, so characters are bytes.
  const std::string preview = image.substr(0, kPreviewChars);
  // The window's position and size are reported apart from the image's pixel size because the two
  // sizes can differ. The closing hint adds an offset in the window to its position: a window at
  // x=100 with a target 40 to the right gives x=140.
  const auto& w = capture.window;
  return "✅ 截图成功\n\n**窗口信息:**\n- 窗口位置: x=" + std::to_string(w.x) + ", y=" + std::to_string(w.y) +
         "\n- 窗口尺寸: " + std::to_string(w.width) + "x" + std::to_string(w.height) +
         "\n- 图像像素: " + std::to_string(shot.width.value_or(0)) + "x" + std::to_string(shot.height.value_or(0)) +
         "\n\n**截图数据 (base64 PNG, 前" + std::to_string(core::utf8_length(preview)) + "字符):**\n" + preview +
         (core::utf8_length(image) > kPreviewChars ? "...(已截断)" : "") +
         "\n\n**提示:** 你可以用窗口位置(x,y)加上目标元素在窗口内的相对偏移来计算 app_click 的屏幕绝对坐标。";
}

std::string execute_app_click(const std::string& args, const AppToolOptions& options) {
  auto value = read_args(args);
  if (!value) return value.error();
  // x is read first, so when both coordinates are missing only x is named. Nothing is clicked
  // unless both can be read.
  auto x = local_automation::read_coordinate(*value, "x");
  if (!x) return "缺少 x 坐标参数";
  auto y = local_automation::read_coordinate(*value, "y");
  if (!y) return "缺少 y 坐标参数";
  const std::string at = std::to_string(*x) + ", " + std::to_string(*y);
  diag("[app_click] 点击坐标: (" + at + ")");
  if (auto clicked = local_automation::click_at(*x, *y, options.before_click, sleeper(options)); !clicked) {
    return input_failure(clicked.error());
  }
  return "✅ 已点击坐标 (" + at + ")";
}

std::string execute_app_type(const std::string& args, const AppToolOptions& options) {
  auto value = read_args(args);
  if (!value) return value.error();
  auto text = core::text_member(*value, "text");
  if (!text) return "缺少 text 参数";
  // The application name is optional; without it the text goes to whatever has the focus. With it,
  // a failed activation returns before typing, so the text does not land in another window. There
  // is no launch fallback here, unlike in execute_app_activate.
  if (auto name = core::text_member(*value, "app_name")) {
    diag("[app_type] 先激活应用: " + *name + ", 然后输入: " + *text);
    auto activated = local_automation::activate_application(*name);
    if (!activated) return "❌ 激活应用 " + *name + " 失败: " + activated.error();
    // Gives the activated window time to take the focus before the text is sent.
    sleeper(options).sleep_for(options.after_activate);
  }
  diag("[app_type] 输入文本: " + *text);
  if (auto typed = local_automation::type_at_focus(*text); !typed) return input_failure(typed.error());
  return "✅ 已输入文本: " + *text;
}

std::string execute_app_key(const std::string& args) {
  auto value = read_args(args);
  if (!value) return value.error();
  auto key = core::text_member(*value, "key");
  if (!key) return "缺少 key 参数";
  auto name = core::text_member(*value, "app_name");
  diag("[app_key] 目标应用: " + local_automation::shown_target(name) + ", 按键: " + *key);
  // A plus sign anywhere in the key selects the combination path: "ctrl+c" is sent as a
  // combination, "enter" as a single press. The optional application name is handed on in both
  // cases.
  if (key->find('+') != std::string::npos) {
    auto done = local_automation::simulate_key_combo(*key, name);
    return done ? "✅ 已按组合键: " + *key : "❌ 组合键失败: " + done.error();
  }
  auto done = local_automation::simulate_key_press(*key, name);
  return done ? "✅ 已按键: " + *key : "❌ 按键失败: " + done.error();
}

// An empty optional means the name is not an app tool, which lets the caller tell that apart from
// a tool that ran and failed, since a failure is still a string.
std::optional<std::string> execute_app_tool(std::string_view tool, const std::string& args,
                                            const AppToolOptions& options) {
  if (tool == "app_list") return execute_app_list();
  if (tool == "app_activate") return execute_app_activate(args);
  if (tool == "app_screenshot") return execute_app_screenshot(args);
  if (tool == "app_click") return execute_app_click(args, options);
  if (tool == "app_type") return execute_app_type(args, options);
  if (tool == "app_key") return execute_app_key(args);
  return std::nullopt;
}

}  // namespace ai
