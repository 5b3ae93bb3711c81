/*
 * Operates the WeChat desktop window by looking at it: the window is raised and photographed, a
 * vision model is asked about the picture, and its JSON answer is read. The reading commands go
 * through read_window and return contacts or messages. The acting commands go through locate,
 * shift the model's positions by the window's place on the screen, and then click and type. Clock,
 * capture function, script environment and request limit come from replaceable settings, read
 * again at each use.
 */
#include "commands/wechat_native.h"

#include <nlohmann/json.hpp>

#include "ai/client.h"
#include "ai/config.h"
#include "commands/registry.h"
#include "core/clock.h"
#include "core/diag.h"
#include "core/http.h"
#include "core/process.h"
#include "core/text.h"
#include "core/tunable.h"
#include "local_automation/local_automation.h"
#include "vision_automation/vision_automation.h"

namespace commands::wechat_native {

namespace la = local_automation;
using namespace std::chrono_literals;

namespace {

// Used to launch, raise, photograph and look up the window. The click positions depend on the
// picture and the origin belonging to the same application, so they share this one name.
constexpr const char* kApp = "WeChat";

const core::Tunable<Settings> command_settings;

// Gives the clock from the settings, or the real one when none is set. The settings hold just a
// pointer, so a clock put there has to outlive the commands that use it.
core::Clock& clock() {
  core::Clock* c = command_settings.get().clock;
  return c ? *c : core::real_clock();
}

// The key is written even when the value is absent, so the page finds null and not a missing
// member.
void put_optional(core::OrderedJson& j, const char* key, const std::optional<std::string>& v) {
  j[key] = v ? core::OrderedJson(*v) : core::OrderedJson(nullptr);
}

// Reads leniently, since a model need not keep to the requested form. A missing key and a list
// that does not read both give an empty list, which the caller cannot tell from a list with no
// entries.
template <class T>
std::vector<T> list_of(const core::Json& answer, const char* key) {
  const core::Json* m = core::member(answer, key);
  if (!m) return {};
  auto list = core::JsonReader::value<std::vector<T>>(*m, "", nullptr);
  return list ? std::move(*list) : std::vector<T>{};
}

// Counts as found just for a JSON true. A missing member, or the text "true", is a no.
bool found(const core::Json& object) {
  const core::Json* v = core::member(object, "found", core::JsonKind::boolean);
  return v && v->get<bool>();
}

// A model position plus the origin, in 32-bit arithmetic that wraps.
int32_t offset(int32_t position, int32_t origin) {
  // The sum is made on unsigned values because signed overflow is undefined in C++. 100 and 250
  // give 350; 2147483647 and 1 wrap to -2147483648.
  return static_cast<int32_t>(static_cast<uint32_t>(position) + static_cast<uint32_t>(origin));
}

// Sets the error and leaves the lists and the chat name unset, so they reach the page as null.
WechatAnalysisResult failed_result(std::optional<std::string> error) {
  WechatAnalysisResult r;
  r.error = std::move(error);
  return r;
}

// Raise WeChat, let it settle and photograph its window. A capture that
// failed comes back as its record for the caller to word.
Result<la::ScreenshotResult> photograph() {
  // A window that cannot be raised fails the call itself. A capture that goes wrong is instead
  // reported inside the returned record, so callers have to check both.
  auto activated = la::activate_application(kApp);
  if (!activated) return fail(activated.error());
  // Waits through clock(), so a clock from the settings decides how long this really takes.
  clock().sleep_for(300ms);
  // A capture function from the settings takes the place of the real window capture.
  auto capture = settings().capture;
  return capture ? capture(kApp) : la::capture_app_window(kApp);
}

// The model's answer to the prompt about a successful capture. With
// disabled_text set, settings that are not enabled reject with it.
Result<std::string> ask(const database::DbHandle& db, const la::ScreenshotResult& shot, const std::string& prompt,
                        std::optional<std::string_view> disabled_text) {
  // A capture can report success and still carry no picture. This is checked before the settings
  // are loaded and the model is asked.
  if (!shot.image_base64) return fail("截图成功但没有图像数据");
  ::ai::AiConfig config = ::ai::load_ai_config_from_db(db);
  if (disabled_text && !config.enabled) return fail(std::string(*disabled_text));
  return analyze_image_with_ai(config, *shot.image_base64, prompt);
}

}  // namespace

void to_json(core::OrderedJson& j, const WechatContact& c) {
  j = core::OrderedJson::object();
  j["name"] = c.name;
  j["has_unread"] = c.has_unread;
  put_optional(j, "last_message", c.last_message);
}

void to_json(core::OrderedJson& j, const WechatChatMessage& m) {
  j = core::OrderedJson::object();
  j["content"] = m.content;
  j["is_self"] = m.is_self;
  put_optional(j, "time", m.time);
}

void to_json(core::OrderedJson& j, const WechatAnalysisResult& r) {
  j = core::OrderedJson::object();
  j["success"] = r.success;
  // Null and an empty list mean different things to the page: null when the command did not fill
  // the list, [] when it did and nothing was recognised.
  j["contacts"] = r.contacts ? core::OrderedJson(*r.contacts) : core::OrderedJson(nullptr);
  j["messages"] = r.messages ? core::OrderedJson(*r.messages) : core::OrderedJson(nullptr);
  put_optional(j, "current_chat", r.current_chat);
  put_optional(j, "error", r.error);
}

// Name and unread mark have to be present, while the last message may be missing, since the
// prompts ask for what the picture shows.
void read_json(core::JsonReader& reader, WechatContact& c) {
  reader.record("struct WechatContact").req("name", c.name).req("has_unread", c.has_unread).opt("last_message",
                                                                                                  c.last_message);
}

// The time is optional because the prompt asks for it just where it is visible.
void read_json(core::JsonReader& reader, WechatChatMessage& m) {
  reader.record("struct WechatChatMessage").req("content", m.content).req("is_self", m.is_self).opt("time", m.time);
}

// Returns a copy, so a change made meanwhile does not disturb a caller that is using its settings.
Settings settings() { return command_settings.get(); }
void set_settings(const Settings& s) { command_settings.set(s); }

// ---- Reading the model's answer ----------------------------------------

Result<core::Json> read_answer(std::string_view answer) {
  // A model may put its JSON inside a Markdown code fence although the prompts ask for bare JSON,
  // and the parser would refuse the fence.
  return core::parse_json_value(vision_automation::strip_fences(answer));
}

std::vector<WechatContact> contacts_of(const core::Json& answer) { return list_of<WechatContact>(answer, "contacts"); }

std::vector<WechatChatMessage> messages_of(const core::Json& answer) {
  return list_of<WechatChatMessage>(answer, "messages");
}

// A coordinate that is missing or cannot be read becomes 0. wechat_native_select_contact relies on
// this when it treats 0,0 as no position.
int32_t coordinate(const core::Json& object, std::string_view key) {
  return la::read_coordinate(object, key).value_or(0);
}

// ---- The window origin --------------------------------------------------

std::string window_position_script(std::string_view name) {
  // A Python string literal escapes "\" and "\"" the way AppleScript does.
  return R"PY(
import Quartz

def get_window_bounds(app_name):
    window_list = Quartz.CGWindowListCopyWindowInfo(
        Quartz.kCGWindowListOptionOnScreenOnly | Quartz.kCGWindowListExcludeDesktopElements,
        Quartz.kCGNullWindowID
    )
    for window in window_list:
        owner = window.get("kCGWindowOwnerName", "")
        if app_name.lower() in owner.lower():
            bounds = window.get("kCGWindowBounds", {})
            x = bounds.get("X", 0)
            y = bounds.get("Y", 0)
            print(f"{x},{y}")
            return
    print("-1,-1")

get_window_bounds(")PY" +
         la::applescript_string(name) + "\")\n";
}

// Reads the one line the script prints: "120,45" and a line break give 120 and 45. Anything that
// is not two integers around one comma gives no origin.
std::optional<std::pair<int32_t, int32_t>> parse_window_origin(std::string_view output) {
  std::string_view s = core::trim_white_space(output);
  std::size_t comma = s.find(',');
  // A second comma refuses the text, so "1,2,3" is not read as 1 and 2.
  if (comma == std::string_view::npos || s.find(',', comma + 1) != std::string_view::npos) return std::nullopt;
  auto x = core::parse_strict_int64(s.substr(0, comma));
  auto y = core::parse_strict_int64(s.substr(comma + 1));
  // The range is checked before the values are narrowed to 32 bits. Refusing negative numbers also
  // catches "-1,-1", which the script prints when no window matches.
  if (!x || !y || *x > INT32_MAX || *y > INT32_MAX || *x < 0 || *y < 0) return std::nullopt;
  return std::pair<int32_t, int32_t>{static_cast<int32_t>(*x), static_cast<int32_t>(*y)};
}

// Asks the window system through a short Python script. Whatever goes wrong ends as an absent
// origin, and the callers then refuse to click.
std::optional<std::pair<int32_t, int32_t>> get_app_window_position(const std::string& name) {
  auto env = settings().script_env;
  core::process::Command command{{"python3", "-c", window_position_script(name)},
                                 env ? std::move(*env) : core::process::current_environment(), std::nullopt};
  core::process::RunOptions options;
  // Without a deadline a hanging interpreter would hold up the command.
  options.deadline = la::tool_deadline();
  // 64 KiB for each stream, far more than the one short line expected.
  options.stdout_cap = 64u << 10;
  options.stderr_cap = 64u << 10;
  auto r = core::process::run(command, options);
  // A script that cannot import Quartz exits with an error and ends here, as does one that ran out
  // of time.
  if (!r || r->timed_out || !r->status.success()) return std::nullopt;
  return parse_window_origin(core::utf8_sanitize(r->out.bytes));
}

// ---- The model ------------------------------------------------------------

std::string contacts_prompt() {
  return R"P(请仔细分析这张微信截图，识别左侧的联系人列表（聊天列表）。

请以 JSON 格式返回结果，格式如下：
{
  "contacts": [
    {"name": "联系人名称", "has_unread": false, "last_message": "最后一条消息预览"},
    ...
  ],
  "current_chat": "当前正在聊天的联系人名称（如果有的话）"
}

注意：
1. 只返回 JSON，不要有其他文字
2. 如果某个联系人旁边有未读消息标记（红点或数字），设置 has_unread 为 true
3. current_chat 是右侧聊天区域显示的联系人名称
4. 如果无法识别，返回空数组 {"contacts": [], "current_chat": null})P";
}

// Asks for the same "contacts" form as contacts_prompt, so contacts_of reads both answers. The
// member names in the example have to stay equal to those in read_json.
std::string unread_prompt() {
  return R"P(请仔细分析这张微信截图，找出左侧联系人列表中有未读消息标记（红点或数字）的联系人。

请以 JSON 格式返回结果：
{
  "contacts": [
    {"name": "联系人名称", "has_unread": true, "last_message": "消息预览（如果可见）"},
    ...
  ]
}

注意：
1. 只返回有未读消息的联系人
2. 只返回 JSON，不要有其他文字
3. 如果没有未读消息，返回空数组 {"contacts": []})P";
}

// The number goes into the text as it is: 5 asks for the latest 5 messages. It is a request to the
// model; the answer is not cut to that length afterwards. The order, newest last, also rests on
// the model.
std::string messages_prompt(uint32_t count) {
  return R"P(请仔细分析这张微信截图，识别右侧聊天区域的消息内容。

请以 JSON 格式返回最近 )P" +
         std::to_string(count) + R"P( 条消息，格式如下：
{
  "current_chat": "当前聊天的联系人名称",
  "messages": [
    {"content": "消息内容", "is_self": false, "time": "时间（如果可见）"},
    ...
  ]
}

注意：
1. 只返回 JSON，不要有其他文字
2. is_self 为 true 表示我发的消息（通常在右侧），false 表示对方的消息（通常在左侧）
3. 按时间顺序排列，最新的在最后
4. 如果没有聊天消息，返回空数组)P";
}

// The name is put between the quotes unchanged. Positions are asked for relative to the
// screenshot, which is why the caller adds the window origin before clicking.
std::string contact_position_prompt(std::string_view contact_name) {
  return "请仔细分析这张微信截图，找到联系人 \"" + std::string(contact_name) + R"P(" 在左侧列表中的位置。

请以 JSON 格式返回该联系人所在位置的中心点坐标（相对于整个截图的像素坐标）:
{
  "found": true,
  "x": 100,
  "y": 200
}

如果找不到这个联系人，返回:
{
  "found": false,
  "x": 0,
  "y": 0
}

只返回 JSON，不要有其他文字。)P";
}

// Asks for both targets at once, so one picture and one request serve the whole send. Each target
// has its own "found", and the caller checks them separately.
std::string send_targets_prompt() {
  return R"P(请仔细分析这张微信截图，找到以下两个元素的位置：
1. 消息输入框（通常在聊天区域底部，用于输入消息的文本框）
2. 发送按钮（通常在输入框右侧或下方）

请以 JSON 格式返回这两个元素的中心点坐标（相对于整个截图的像素坐标）:
{
  "input_box": {"x": 300, "y": 600, "found": true},
  "send_button": {"x": 500, "y": 600, "found": true}
}

如果找不到某个元素，设置 found 为 false。
只返回 JSON，不要有其他文字。)P";
}

// Sends one prompt with one picture and returns the text of the model's first message. Each stage
// that can fail has its own wording, so the error shows whether the connection, the status, the
// body or the content was at fault.
Result<std::string> analyze_image_with_ai(const ::ai::AiConfig& config, const std::string& image_base64,
                                          const std::string& prompt) {
  auto client = core::http::Client::build(core::http::ClientOptions(settings().request_limit));
  if (!client) return fail("创建 HTTP 客户端失败: " + client.error());
  // The picture travels inside the request as a data URL labelled PNG, so image_base64 has to be
  // bare base64 of a PNG file.
  core::Json messages = core::Json::array(
      {::ai::build_openai_message_json({"user", prompt, std::vector<std::string>{"data:image/png;base64," + image_base64}})});
  auto request = ::ai::openai_chat_request(config, ::ai::openai_body_text(::ai::openai_body(config.model, std::move(messages), 4096)));
  if (!request) return fail(request.error());

  auto response = client->send(*request);
  // No response arrived at all; a response with an error status is handled next.
  if (!response) return fail("API 请求失败: " + response.error().text);
  // A status outside 200 to 299, such as 404, is a failure. Its body goes into the message because
  // services usually explain themselves there; a body that cannot be read is quoted as empty.
  if (response->status < 200 || response->status > 299) {
    auto text = response->text();
    return fail("API 返回错误 " + core::http::status_text(response->status) + ": " +
                core::quote_outside(text ? *text : std::string()));
  }
  auto text = response->text();
  if (!text) return fail("解析响应失败: " + text.error());
  auto parsed = core::parse_json_value(*text);
  if (!parsed) return fail("解析响应失败: " + parsed.error());

  // Valid JSON can still lack a message text, which gives a failure of its own below.
  if (auto content = ::ai::first_message_content(*parsed)) return std::move(*content);
  return fail("无法从 API 响应中提取内容");
}

// ---- The commands ---------------------------------------------------------

namespace {

// A reading command: a failed capture or an answer that does not read ends
// it with a result (the latter worded by parse_error from the reader's text
// and the whole answer); otherwise fill() takes what the answer says.
Result<WechatAnalysisResult> read_window(
    const database::DbHandle& db, const std::string& prompt, std::optional<std::string_view> disabled_text,
    const std::function<std::string(const std::string& reader, const std::string& answer)>& parse_error,
    const std::function<void(const core::Json& answer, WechatAnalysisResult& r)>& fill) {
  auto shot = photograph();
  if (!shot) return fail(shot.error());
  // The command itself succeeds here and carries the error inside its result, unlike the failure
  // one line up, which rejects the call.
  if (!shot->success) return failed_result(shot->error);
  auto answer = ask(db, *shot, prompt, disabled_text);
  if (!answer) return fail(answer.error());
  auto parsed = read_answer(*answer);
  if (!parsed) return failed_result(parse_error(parsed.error(), *answer));
  WechatAnalysisResult r;
  // An answer that parses counts as a success even if its lists are missing; fill then leaves them
  // empty.
  r.success = true;
  fill(*parsed, r);
  return r;
}

// An acting command's answer about where to click.
Result<core::Json> locate(const database::DbHandle& db, const std::string& prompt) {
  // Takes the same path as read_window, but each problem is a failure: without a readable answer
  // there is nothing to click.
  auto shot = photograph();
  if (!shot) return fail(shot.error());
  if (!shot->success) return fail(shot->error.value_or("截图失败"));
  auto answer = ask(db, *shot, prompt, "AI 未启用");
  if (!answer) return fail(answer.error());
  auto parsed = read_answer(*answer);
  if (!parsed) return fail("解析失败: " + parsed.error());
  return parsed;
}

}  // namespace

Result<std::string> wechat_native_launch() {
  // A failed launch is just logged. Whether the command succeeds is decided by the activation
  // below, which may still work if WeChat is already running.
  if (auto launched = la::launch_application(kApp); !launched) core::diag("启动微信: " + launched.error());
  clock().sleep_for(1s);
  auto activated = la::activate_application(kApp);
  if (!activated) return fail(activated.error());
  return std::string("✅ 微信已启动并激活");
}

Result<WechatAnalysisResult> wechat_native_get_contacts(const database::DbHandle& db) {
  return read_window(
      db, contacts_prompt(), "AI 未启用，请先在设置中启用",
      [](const std::string& reader, const std::string& answer) {
        return "解析 AI 返回失败: " + reader + " - 原始返回: " + answer;
      },
      [](const core::Json& j, WechatAnalysisResult& r) {
        r.contacts = contacts_of(j);
        r.current_chat = core::text_member(j, "current_chat");
      });
}

// current_chat stays unset, since this prompt does not ask for it.
Result<WechatAnalysisResult> wechat_native_get_unread(const database::DbHandle& db) {
  return read_window(
      db, unread_prompt(), std::nullopt,
      [](const std::string& reader, const std::string&) { return "解析失败: " + reader; },
      [](const core::Json& j, WechatAnalysisResult& r) { r.contacts = contacts_of(j); });
}

// Asks for 10 messages when the page gives no count.
Result<WechatAnalysisResult> wechat_native_get_messages(const database::DbHandle& db,
                                                        std::optional<uint32_t> count) {
  return read_window(
      db, messages_prompt(count.value_or(10)), "AI 未启用",
      [](const std::string& reader, const std::string& answer) { return "解析失败: " + reader + " - 原始: " + answer; },
      [](const core::Json& j, WechatAnalysisResult& r) {
        r.messages = messages_of(j);
        r.current_chat = core::text_member(j, "current_chat");
      });
}

// Finds the contact in the picture and clicks it. With the model's 100,200 and a window at 120,45
// the click lands at 220,245.
Result<std::string> wechat_native_select_contact(const database::DbHandle& db, const std::string& contact_name) {
  auto parsed = locate(db, contact_position_prompt(contact_name));
  if (!parsed) return fail(parsed.error());
  if (!found(*parsed)) return fail("未找到联系人: " + contact_name);
  const int32_t x = coordinate(*parsed, "x"), y = coordinate(*parsed, "y");
  // Just both values at zero are refused; a single zero is a valid edge position.
  if (x == 0 && y == 0) return fail("无法获取联系人位置");
  // The model's position is inside the window; without the window's place
  // on the screen there is nowhere sound to click.
  auto origin = get_app_window_position(kApp);
  if (!origin) return fail("无法获取微信窗口位置");
  auto click = la::simulate_mouse_click(offset(x, origin->first), offset(y, origin->second));
  if (!click.success) return fail(click.error.value_or("点击失败"));
  // Gives the chat time to open before success is reported, as the next command may photograph the
  // window straight away.
  clock().sleep_for(500ms);
  return "✅ 已选择联系人: " + contact_name;
}

// Writes into whichever chat is open, as there is no contact parameter; the chat has to be
// selected beforehand. The targets and the origin are all checked before the first click, so a
// failed search types nothing.
Result<std::string> wechat_native_send_message(const database::DbHandle& db, const std::string& message) {
  auto parsed = locate(db, send_targets_prompt());
  if (!parsed) return fail(parsed.error());

  const core::Json* input_box = core::member(*parsed, "input_box");
  if (!input_box) return fail("未找到输入框信息");
  if (!found(*input_box)) return fail("AI 未能识别到输入框");
  const core::Json* send_button = core::member(*parsed, "send_button");
  if (!send_button) return fail("未找到发送按钮信息");
  if (!found(*send_button)) return fail("AI 未能识别到发送按钮");

  // Fetched once and used for both targets, so the two clicks share the same origin.
  auto origin = get_app_window_position(kApp);
  if (!origin) return fail("无法获取微信窗口位置");
  auto point = [&](const core::Json& target) {
    return std::pair{offset(coordinate(target, "x"), origin->first), offset(coordinate(target, "y"), origin->second)};
  };
  // With the window at 120,45 an input box at 300,600 is clicked at 420,645 and a send button at
  // 500,600 at 620,645.
  const auto [input_x, input_y] = point(*input_box);
  const auto [send_x, send_y] = point(*send_button);

  // The click puts the keyboard focus into the input box; without it the typed text would go
  // wherever the focus happens to be.
  if (auto click = la::simulate_mouse_click(input_x, input_y); !click.success) {
    return fail("点击输入框失败: " + click.error.value_or(""));
  }
  clock().sleep_for(200ms);
  // A failure here ends the command before the send button is clicked. Text already typed is not
  // removed.
  if (auto typed = la::simulate_keyboard_type(message); !typed.success) return fail(typed.error.value_or("输入失败"));
  clock().sleep_for(200ms);
  // At this point the message is in the box, so a failed click leaves it there unsent.
  if (auto click = la::simulate_mouse_click(send_x, send_y); !click.success) {
    return fail("点击发送按钮失败: " + click.error.value_or(""));
  }
  // Reports that the clicks and the typing went through; the chat is not photographed again to
  // confirm the message.
  return "✅ 消息已发送: " + message;
}

}  // namespace commands::wechat_native

namespace commands {

void register_wechat_native_commands(CommandTable& table) {
  namespace w = wechat_native;
  // Launching waits a second for WeChat to come up: off the main thread.
  table.add("wechat_native_launch", Kind::blocking, handler(&w::wechat_native_launch));
  // The rows from here on wait for a capture and a model request, so they are asynchronous.
  table.add("wechat_native_get_contacts", Kind::async, handler(&w::wechat_native_get_contacts, db));
  table.add("wechat_native_get_unread", Kind::async, handler(&w::wechat_native_get_unread, db));
  table.add("wechat_native_get_messages", Kind::async,
            handler(&w::wechat_native_get_messages, db, opt<uint32_t>("count")));
  table.add("wechat_native_select_contact", Kind::async,
            handler(&w::wechat_native_select_contact, db, arg<std::string>("contactName")));
  table.add("wechat_native_send_message", Kind::async,
            handler(&w::wechat_native_send_message, db, arg<std::string>("message")));
}

}  // namespace commands
