// One decision of the vision model: the request, and the answer read down
// to one AiAction.
#include <nlohmann/json.hpp>

#include <tuple>

#include "ai/client.h"
#include "core/diag.h"
#include "core/http.h"
#include "core/text.h"
#include "core/tunable.h"
#include "vision_automation/vision_automation.h"

namespace vision_automation {

namespace {

// Read once per decision, when the HTTP client is built, so a new limit reaches the next decision
// and not one already under way.
const core::Tunable<std::chrono::milliseconds> limit_setting{std::chrono::seconds(120)};

// Both limits shorten only what is logged or put into an error text; the parsing works on the
// whole answer.
constexpr std::size_t kRawPreviewBytes = 300;
constexpr std::size_t kUnreadablePreviewBytes = 200;

// A null pointer, a non-object, a missing key and a value of another type all give the fallback.
// An API answer without choices or with a null content therefore ends up as empty text instead of
// an exception.
std::string string_member(const core::Json* object, std::string_view key, std::string fallback) {
  if (!object || !object->is_object()) return fallback;
  auto it = object->find(key);
  if (it == object->end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// The parse error is dropped because analyze_and_decide may try a second text and words the final
// failure itself.
std::optional<AiAction> read_action(std::string_view text) {
  auto action = core::read_json_text<AiAction>(text);
  if (!action) return std::nullopt;
  return std::move(*action);
}

}  // namespace

void to_json(core::OrderedJson& j, const AiAction& a) {
  j = core::OrderedJson::object();
  j["action_type"] = a.action_type;
  j["x"] = a.x;
  j["y"] = a.y;
  j["text"] = a.text;
  j["key"] = a.key;
  j["reasoning"] = a.reasoning;
}

// Takes two shapes: an object read by member name, or an array read by position as action_type, x,
// y, text, key, reasoning. The value of action_type is not checked here; execute_action refuses a
// name it does not know.
void read_json(core::JsonReader& r, AiAction& a) {
  if (r.node().is_array()) {
    std::tuple<std::string, int32_t, int32_t, std::optional<std::string>, std::optional<std::string>,
               std::optional<std::string>>
        values;
    // Read into a temporary first, so a bad array leaves the action as it was.
    if (auto s = read_value(r, values); !s) {
      r.fail(s.error());
      return;
    }
    // text, key and reasoning share one type, so swapping two of them here would still compile and
    // silently mix up the fields.
    std::tie(a.action_type, a.x, a.y, a.text, a.key, a.reasoning) = std::move(values);
    return;
  }
  r.record("struct AiAction").no_duplicates().req("action_type", a.action_type);
  // Absent coordinates are 0; a null one is as wrong as a fraction.
  if (r.node().is_object() && r.node().contains("x")) r.req("x", a.x);
  if (r.node().is_object() && r.node().contains("y")) r.req("y", a.y);
  r.opt("text", a.text).opt("key", a.key).opt("reasoning", a.reasoning);
}

std::chrono::milliseconds decision_limit() { return limit_setting.get(); }
void set_decision_limit(std::chrono::milliseconds limit) { limit_setting.set(limit); }

// execute_action adds the answered x and y to the window's origin without scaling, so width and
// height must be in the units of that origin, not in raw capture pixels.
std::string decision_system_prompt(std::string_view task, uint32_t width, uint32_t height) {
  const std::string w = std::to_string(width), h = std::to_string(height);
  std::string p;
  p += "你是一个计算机操作助手。你的任务是通过分析应用截图来完成用户指定的任务。\n";
  p += "\n";
  p += "## 当前任务\n";
  p += task;
  p += "\n\n";
  p += "## 截图信息\n";
  p += "这是目标应用窗口的截图，分辨率 " + w + "x" + h + " 像素，坐标原点在左上角。\n";
  p += "\n";
  p += "## 返回格式\n";
  p += "严格返回 JSON，不要包含任何其他文字、markdown 标记或思考过程。\n";
  p += "\n";
  // These names are matched literally: "done" by the loop, the others by execute_action. A new
  // operation needs a line here and a branch there.
  p += "可用操作:\n";
  p += "- \"click\": 点击坐标 (提供 x, y)\n";
  p += "- \"type\": 输入文本 (提供 text)\n";
  p += "- \"key\": 按键 (提供 key: enter/tab/escape/backspace/delete/up/down/left/right/space)\n";
  p += "- \"wait\": 等待加载\n";
  p += "- \"done\": 任务完成\n";
  p += "\n";
  p += "示例:\n";
  p += "{\"action_type\":\"click\",\"x\":200,\"y\":150,\"reasoning\":\"点击搜索框\"}\n";
  p += "{\"action_type\":\"type\",\"text\":\"Hello\",\"reasoning\":\"输入文字\"}\n";
  p += "{\"action_type\":\"done\",\"reasoning\":\"任务已完成\"}\n";
  p += "\n";
  p += "## 规则\n";
  p += "1. x,y 坐标相对于应用窗口截图（0~" + w + ", 0~" + h + "）\n";
  p += "2. 每次只返回一个操作的 JSON\n";
  p += "3. 不要重复已完成的操作\n";
  p += "4. 无法继续则返回 done\n";
  p += "5. 直接返回 JSON，不要任何额外文字";
  return p;
}

// Each request carries just the system prompt and this one user message, so the list is how the
// model learns of earlier steps. A first click reads "1. click (点击搜索框)"; coordinates and outcomes
// are not included.
std::string decision_user_text(const std::vector<AiAction>& history) {
  std::string text = "请观察应用截图，决定下一步操作。直接返回JSON。";
  if (history.empty()) return text;
  text += "\n\n已执行历史:\n";
  for (std::size_t i = 0; i < history.size(); ++i) {
    text += std::to_string(i + 1) + ". " + history[i].action_type + " (" + history[i].reasoning.value_or("") + ")\n";
  }
  text += "\n根据当前状态决定下一步，避免重复。直接返回JSON。";
  return text;
}

std::string decision_request_body(const ai::AiConfig& config, std::string_view screenshot_base64,
                                  std::string_view task, const std::vector<AiAction>& history,
                                  uint32_t width, uint32_t height) {
  // The image/jpeg label relies on prepare_picture, which encodes every picture as JPEG, even one
  // it does not resize.
  core::Json image_part = {{"type", "image_url"},
                           {"image_url", {{"url", "data:image/jpeg;base64," + std::string(screenshot_base64)}}}};
  core::Json text_part = {{"type", "text"}, {"text", decision_user_text(history)}};
  core::Json messages =
      core::Json::array({core::Json{{"role", "system"}, {"content", decision_system_prompt(task, width, height)}},
                         core::Json{{"role", "user"}, {"content", core::Json::array({text_part, image_part})}}});
  return ai::openai_body_text(ai::openai_body(config.model, std::move(messages), 4096));
}

// Goes from the picture to the request, from the response to the message text, and from that to
// one action. Failures come back as text, a cancelled request among them, so the caller must look
// at the token to tell a cancel from a real error.
Result<Decision> analyze_and_decide(const ai::AiConfig& config, const std::string& screenshot_base64,
                                    const std::string& task, const std::vector<AiAction>& history,
                                    uint32_t width, uint32_t height, const core::CancelToken& cancel) {
  core::http::ClientOptions options(decision_limit());
  auto client = core::http::Client::build(options);
  if (!client) return fail("HTTP 客户端创建失败: " + client.error());

  auto request =
      ai::openai_chat_request(config, decision_request_body(config, screenshot_base64, task, history, width, height));
  if (!request) return fail(request.error());
  // Must be set before send, as it lets a cancel end a request that is still waiting.
  request->cancel = cancel;

  auto response = client->send(*request);
  if (!response) return fail("API 请求失败: " + response.error().text);
  // An HTTP error status still counts as a delivered response, so it needs its own check before
  // the body is read as an answer.
  if (response->status < 200 || response->status > 299) {
    return fail("API 错误 " + core::http::status_text(response->status) + ": " +
                core::quote_outside(response->text().value_or("")));
  }
  auto body = response->text();
  if (!body) return fail("解析响应失败: " + body.error());
  auto answer = core::parse_json_value(*body);
  if (!answer) return fail("解析响应失败: " + answer.error());

  // The pointer may go straight into string_member, which turns a null one into "?".
  const core::Json* choice = ai::first_choice(*answer);
  const std::string finish = string_member(choice, "finish_reason", "?");
  core::diag("[vision] API finish_reason: " + finish);
  const core::Json* message = ai::first_message(*answer);
  std::string content = string_member(message, "content", "");

  std::string raw;
  // Blank covers a missing, null or non-string content as well as white space. The model's
  // reasoning text is then searched for the last object that mentions action_type.
  if (core::trim_white_space(content).empty()) {
    const std::string rc = string_member(message, "reasoning_content", "");
    core::diag("[vision] content 为空，尝试从 reasoning_content 提取 JSON (len=" + std::to_string(rc.size()) + ")");
    auto found = extract_last_json(rc);
    if (!found) return fail("AI 未生成有效操作 (finish_reason=" + finish + ")");
    raw = std::move(*found);
  } else {
    raw = std::move(content);
  }
  core::diag("[vision] AI raw: " + std::string(core::utf8_truncate_bytes(raw, kRawPreviewBytes)));

  // Only this copy loses its code fences; raw stays as received because it is returned with the
  // decision.
  const std::string decision = strip_fences(raw);
  // First the whole text, then the last object inside it: `好的 {"action_type":"done"}` fails the
  // first try and passes the second. raw is moved only once a try has succeeded, so the second try
  // still has it.
  if (auto action = read_action(decision)) return Decision{std::move(*action), std::move(raw)};
  if (auto object = extract_last_json(decision)) {
    if (auto action = read_action(*object)) return Decision{std::move(*action), std::move(raw)};
  }
  // An unreadable answer is a failed decision, not a finished task.
  return fail("AI 未返回有效 JSON: " + std::string(core::utf8_truncate_bytes(decision, kUnreadablePreviewBytes)));
}

}  // namespace vision_automation
