/*
 * Holds what the model calls of both wire formats share: building message and body JSON, sending
 * with retries, and reading answers. A conversation can pass through apply_context_budget, becomes
 * body text in one of the build functions, goes out through send_with_retry and comes back as JSON
 * from detail::read_answer, where helpers such as first_choice pick parts without copying. The
 * call limits are process-wide state, so set_call_limits must run before a client is constructed
 * for its attempt limit to count.
 */
#include "ai/client.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "ai/diag.h"
#include "core/tunable.h"
#include "core/text.h"

namespace ai {

namespace detail {

// The body is read before the status is judged, so that a refusal can quote what the server said.
// Any status outside 200 to 299 fails; print_error decides only whether that failure also goes to
// the diagnostics.
Result<core::Json> read_answer(const core::http::Response& response, std::string_view api, bool print_error) {
  auto text = response.text();
  if (!text) return fail("读取响应失败: " + text.error());
  if (response.status < 200 || response.status > 299) {
    std::string status = core::http::status_text(response.status);
    const std::string quoted = core::quote_outside(*text);
    if (print_error) diag(std::string(api) + " API error: " + status + " - " + quoted);
    return fail("API 返回错误 " + status + ": " + quoted);
  }
  auto parsed = core::parse_json_value(*text);
  if (!parsed) return fail("解析响应失败: " + parsed.error());
  return std::move(*parsed);
}

// Takes JSON integers only: null, 12.5, "12" and -1 all give nothing. is_number_integer is true
// for unsigned values too, so those are handled first and the sign test is left to the signed
// ones.
std::optional<uint32_t> token_count(const core::Json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return static_cast<uint32_t>(value->get<uint64_t>());
  int64_t v = value->get<int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<uint32_t>(static_cast<uint64_t>(v));
}

std::string show_count(const std::optional<uint32_t>& count) {
  return count ? "Some(" + std::to_string(*count) + ")" : "None";
}

std::optional<int64_t> int64_member(const core::Json& value, std::string_view key) {
  const core::Json* v = member(value, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  // An unsigned value above INT64_MAX would turn negative in the conversion below, so it counts as
  // absent: 9223372036854775807 is kept, 9223372036854775808 is not.
  if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
  return v->get<int64_t>();
}

}  // namespace detail

using detail::diag;

namespace {

// Counts the retries after the first attempt, so at most 4 requests go out. The "/3" in
// send_with_retry's message is written by hand and must follow a change here.
constexpr int kMaxRetries = 3;

core::Tunable<CallLimits> limits_setting;

core::http::Client model_http_client() {
  auto client = core::http::Client::build(core::http::ClientOptions(call_limits().model_attempt));
  if (client) return std::move(*client);
  // Only a limit that is not positive fails here; the program's own holds.
  return *core::http::Client::build(core::http::ClientOptions(CallLimits{}.model_attempt));
}

bool retried_status(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

bool retried_error(core::http::ErrorKind kind) {
  using core::http::ErrorKind;
  return kind == ErrorKind::timeout || kind == ErrorKind::connect || kind == ErrorKind::send;
}

core::Json temperature_json(float temperature) {
  double t = static_cast<double>(temperature);
  // JSON has no NaN or infinity, so those become null. Widening keeps the float's own value: 0.7f
  // goes out as about 0.69999999, not 0.7.
  return std::isfinite(t) ? core::Json(t) : core::Json(nullptr);
}


// Moves the strings out of the message, so the caller must not read them afterwards. An empty
// image list counts as none and keeps content a plain string.
core::Json openai_message(ChatMessage&& m) {
  core::Json j = core::Json::object();
  if (!m.images || m.images->empty()) {
    j["content"] = std::move(m.content);
  } else {
    core::Json parts = core::Json::array();
    parts.push_back({{"text", std::move(m.content)}, {"type", "text"}});
    for (auto& image : *m.images) {
      core::Json url = core::Json::object();
      url["url"] = std::move(image);
      parts.push_back({{"image_url", std::move(url)}, {"type", "image_url"}});
    }
    j["content"] = std::move(parts);
  }
  j["role"] = std::move(m.role);
  return j;
}

core::Json claude_message(ChatMessage&& m) {
  core::Json j = core::Json::object();
  // Every role but "assistant" becomes "user", a "system" message in the conversation included;
  // the system prompt has its own key in the body.
  std::string role = m.role == "assistant" ? "assistant" : "user";
  if (!m.images || m.images->empty()) {
    j["content"] = std::move(m.content);
  } else {
    core::Json blocks = core::Json::array();
    for (auto& image : *m.images) {
      std::string media_type = "image/png";
      std::string data;
      constexpr std::string_view kMarker = ";base64,";
      // Splits a data URI into media type and payload. In "data:image/jpeg;base64,AAAA" the marker
      // is at 15, so the type is the 10 characters from 5 and the payload starts at 15 + 8 = 23. A
      // string without the prefix or the marker is taken whole, as a PNG.
      std::size_t marker = image.size() >= 5 && image.starts_with("data:")
                               ? image.find(kMarker, 5)
                               : std::string::npos;
      if (marker != std::string::npos) {
        media_type = image.substr(5, marker - 5);
        data = image.substr(marker + kMarker.size());
      } else {
        data = std::move(image);
      }
      core::Json source = core::Json::object();
      source["data"] = std::move(data);
      source["media_type"] = std::move(media_type);
      source["type"] = "base64";
      blocks.push_back({{"source", std::move(source)}, {"type", "image"}});
    }
    blocks.push_back({{"text", std::move(m.content)}, {"type", "text"}});
    j["content"] = std::move(blocks);
  }
  j["role"] = std::move(role);
  return j;
}

}  // namespace

void read_json(core::JsonReader& r, ChatMessage& m) {
  r.record("struct ChatMessage")
      .no_duplicates()
      .req("role", m.role)
      .req("content", m.content)
      .opt("images", m.images);
}

std::string_view to_string(PromptLevel level) {
  switch (level) {
    case PromptLevel::Minimal: return "Minimal";
    case PromptLevel::Chat: return "Chat";
    case PromptLevel::Search: return "Search";
    case PromptLevel::Tool: return "Tool";
    case PromptLevel::Browser: return "Browser";
    // Full leaves the switch, so a value outside the enumerators gets a text too.
    case PromptLevel::Full: break;
  }
  return "Full";
}

AiClient::AiClient(AiConfig c)
    : config(std::move(c)), http_client(model_http_client()), sleeper(&core::real_sleeper()) {}

// attempt counts the retries made: 0 is the first request, 3 the last. When the last attempt still
// gets a retried status, that response is returned as a success, so callers must judge the status
// themselves, as read_answer does.
Result<core::http::Response> AiClient::send_with_retry(
    const std::function<core::http::Request()>& build, std::string_view label) const {
  if (auto s = check_stored_key(config); !s) return fail(s.error());
  const std::string tag = "[" + std::string(label) + "] ";
  const auto cancelled = [] { return fail(std::string(core::http::kCancelledText)); };
  for (int attempt = 0;; ++attempt) {
    // Catches a cancel that came before the first attempt or after a wait has ended.
    if (cancel.cancelled()) return cancelled();
    if (attempt >= 1) {
      // The shift doubles the wait: a first wait of 2000 ms gives 2000, 4000 and 8000 for attempts
      // 1, 2 and 3.
      long ms = static_cast<long>(call_limits().first_retry_wait.count()) << (attempt - 1);
      diag(tag + "第 " + std::to_string(attempt) + " 次重试，等待 " + std::to_string(ms) + "ms...");
      if (!sleeper->sleep_cancellable(std::chrono::milliseconds(ms), cancel)) return cancelled();
    }
    core::http::Request request = build();
    request.cancel = cancel;
    auto response = http_client.send(request);
    // Tested before the retry rules, so that a cancel ends with its fixed text and not as a failed
    // request.
    if (!response && response.error().kind == core::http::ErrorKind::cancelled) return cancelled();
    std::string next = "，将重试 (attempt " + std::to_string(attempt + 1) + "/3)";
    if (!response) {
      const auto& error = response.error();
      if (retried_error(error.kind) && attempt < kMaxRetries) {
        diag(tag + "请求出错: " + error.text + next);
        continue;
      }
      return fail("请求失败 (已重试 " + std::to_string(attempt) + " 次): " + error.text);
    }
    if (retried_status(response->status) && attempt < kMaxRetries) {
      diag(tag + "请求返回 " + core::http::status_text(response->status) + next);
      continue;
    }
    return std::move(*response);
  }
}

void set_call_limits(const CallLimits& value) { limits_setting.set(value); }

CallLimits call_limits() { return limits_setting.get(); }

std::string stored_key_unreadable_text(std::string_view reason) {
  return "The stored API key cannot be read (" + std::string(reason) + "); save the key again";
}

Status check_stored_key(const AiConfig& config) {
  if (config.key_error) return fail(stored_key_unreadable_text(*config.key_error));
  return {};
}

// The order matters: an unreadable key is reported as such even when api_key is empty.
Status check_api_key(const AiConfig& config) {
  if (auto s = check_stored_key(config); !s) return s;
  if (config.api_key.empty()) return fail("API Key 未配置");
  return {};
}

// "base//" with "messages" gives "base/messages"; an empty base gives "/messages".
std::string endpoint_url(std::string_view base_url, std::string_view operation) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url(base_url);
  url += '/';
  url += operation;
  return url;
}

core::Json openai_body(std::string_view model, core::Json messages, uint32_t max_tokens) {
  core::Json body = core::Json::object();
  body["max_tokens"] = max_tokens;
  body["messages"] = std::move(messages);
  body["model"] = std::string(model);
  return body;
}

std::string openai_body_text(const core::Json& body) { return core::dump_compact(body); }

core::http::Request openai_chat_request(std::string_view base_url, std::string_view api_key, std::string body) {
  core::http::Request request;
  request.method = "POST";
  request.url = endpoint_url(base_url, "chat/completions");
  request.header("Content-Type", "application/json");
  request.header("Authorization", "Bearer " + std::string(api_key));
  request.body = std::move(body);
  return request;
}

Result<core::http::Request> openai_chat_request(const AiConfig& config, std::string body) {
  if (auto s = check_stored_key(config); !s) return fail(s.error());
  return openai_chat_request(config.api_base_url, config.api_key, std::move(body));
}

// The pointer leads into answer and is valid only while answer lives unchanged; the same holds for
// first_message, which builds on it.
const core::Json* first_choice(const core::Json& answer) {
  const core::Json* choices = detail::member(answer, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return nullptr;
  return &(*choices)[0];
}

const core::Json* first_message(const core::Json& answer) {
  const core::Json* choice = first_choice(answer);
  return choice ? detail::member(*choice, "message") : nullptr;
}

std::optional<std::string> first_message_content(const core::Json& answer) {
  const core::Json* message = first_message(answer);
  const core::Json* content = message ? detail::member(*message, "content") : nullptr;
  if (content && content->is_string()) return content->get<std::string>();
  return std::nullopt;
}

// openai_message empties what it is given, so it gets a copy and the caller's message stays whole.
core::Json build_openai_message_json(const ChatMessage& message) {
  return openai_message(ChatMessage(message));
}

core::Json build_claude_message_json(const ChatMessage& message) {
  return claude_message(ChatMessage(message));
}

bool is_empty_assistant(const ChatMessage& message) {
  return message.role == "assistant" && core::trim(message.content).empty();
}

// Walks back from the newest message and stops at the first that does not fit, even if an older,
// shorter one would, so that apart from blank assistant messages the result has no gaps. A prompt
// of 3000 bytes is estimated at 3000 / 3 + 1 = 1001 tokens and leaves 198999.
std::vector<ChatMessage> apply_context_budget(std::string_view system_prompt,
                                              std::vector<ChatMessage> conversation) {
  constexpr std::size_t kContextTokens = 200000;
  std::size_t prompt_estimate = system_prompt.size() / 3 + 1;
  // The sizes are unsigned, so subtracting a larger estimate would wrap to a huge budget; this
  // test gives 0 instead.
  std::size_t budget = prompt_estimate >= kContextTokens ? 0 : kContextTokens - prompt_estimate;
  diag("[AI] System prompt estimated tokens: " + std::to_string(prompt_estimate) +
       ", available for messages: " + std::to_string(budget));

  std::vector<ChatMessage> taken;
  for (auto it = conversation.rbegin(); it != conversation.rend(); ++it) {
    if (is_empty_assistant(*it)) {
      diag("[AI] Warning: 跳过空的 assistant 消息");
      continue;
    }
    std::size_t cost = it->content.size() / 3;
    // A message is charged a third of its bytes plus 1: 10 bytes cost 3 + 1 = 4 and so need a
    // budget of at least 4. Images are not part of the estimate.
    if (cost < budget) {
      budget -= std::min(budget, cost + 1);
      taken.push_back(std::move(*it));
      continue;
    }
    if (!taken.empty()) {
      diag("[AI] Dropped " + std::to_string(conversation.size() - taken.size()) +
           " messages due to context limit");
    } else {
      // Reached only while nothing has been taken, so that the newest message is cut rather than
      // dropped. A budget of 5 keeps at most 15 bytes; a budget of 0 leaves the text empty.
      std::size_t full = it->content.size();
      std::size_t keep = core::utf8_truncate_bytes(it->content, 3 * budget).size();
      it->content.resize(keep);
      diag("[AI] Warning: Last message truncated from " + std::to_string(full) + " to " +
           std::to_string(keep) + " chars");
      taken.push_back(std::move(*it));
    }
    break;
  }
  std::reverse(taken.begin(), taken.end());
  return taken;
}

std::shared_ptr<const BuiltinTools> builtin_tools(core::Json list) {
  auto made = std::make_shared<BuiltinTools>();
  // The text is made before the move empties list. append_json relies on both describing the same
  // entries.
  made->text = core::dump_compact(list);
  made->list = std::move(list);
  return made;
}

core::Json ToolDefinitions::to_json() const {
  core::Json list = builtin ? builtin->list : core::Json::array();
  // Each entry must be non-null and hold one complete JSON value, since append_json puts the same
  // text in unparsed.
  for (const auto& entry : mcp) list.push_back(core::Json::parse(*entry));
  return list;
}

void ToolDefinitions::append_json(std::string& out) const {
  const std::string_view head = builtin ? std::string_view(builtin->text) : std::string_view("[]");
  std::size_t size = head.size() + 1;
  for (const auto& entry : mcp) size += entry->size() + 1;
  // One allocation for the whole list: a big text grown step by step costs
  // more in fresh memory than in copying.
  out.reserve(out.size() + size);
  // The head loses its "]" so that entries can follow: "[]" with entries A and B becomes "[", "A",
  // ",B" and "]". The first entry gets a comma only when built-in entries precede it.
  out += head.substr(0, head.size() - 1);
  bool first = !builtin || builtin->list.empty();
  for (const auto& entry : mcp) {
    if (!first) out += ',';
    first = false;
    out += *entry;
  }
  out += ']';
}

namespace {

// Every member of the body but "tools", which sorts last.
core::Json openai_body_head(const AiConfig& config, std::string_view system_prompt, std::vector<ChatMessage> messages) {
  core::Json list = core::Json::array();
  list.get_ref<core::Json::array_t&>().reserve(messages.size() + 1);
  list.push_back({{"content", std::string(system_prompt)}, {"role", "system"}});
  for (auto& m : messages) list.push_back(openai_message(std::move(m)));

  core::Json body = openai_body(config.model, std::move(list), config.max_tokens);
  // With a fixed temperature the key is left out altogether, not sent as null.
  if (!config.requires_fixed_temperature()) body["temperature"] = temperature_json(config.temperature);
  body["tool_choice"] = "auto";
  return body;
}

}  // namespace

std::string build_openai_request_body(const AiConfig& config, std::string_view system_prompt,
                                      std::vector<ChatMessage> messages, const core::Json& tools) {
  core::Json body = openai_body_head(config, system_prompt, std::move(messages));
  body["tools"] = tools.is_array() ? tools : core::Json::array();
  return core::dump_compact(body);
}

// Splices the tool list in as text, which spares parsing each MCP entry. The key order matches the
// other overload only while "tools" sorts after every head key; "tool_choice" comes before it
// because "_" precedes "s". A new head key that sorts later would break this.
std::string build_openai_request_body(const AiConfig& config, std::string_view system_prompt,
                                      std::vector<ChatMessage> messages, const ToolDefinitions& tools) {
  std::string text = core::dump_compact(openai_body_head(config, system_prompt, std::move(messages)));
  // The head's closing brace gives way to the last member.
  text.pop_back();
  text += ",\"tools\":";
  tools.append_json(text);
  text += '}';
  return text;
}

std::string build_claude_request_body(const AiConfig& config, std::string_view system_prompt,
                                      std::vector<ChatMessage> messages, bool with_temperature) {
  core::Json list = core::Json::array();
  list.get_ref<core::Json::array_t&>().reserve(messages.size());
  for (auto& m : messages) {
    if (!is_empty_assistant(m)) list.push_back(claude_message(std::move(m)));
  }
  core::Json body = core::Json::object();
  body["max_tokens"] = config.max_tokens;
  body["messages"] = std::move(list);
  body["model"] = config.model;
  // The system prompt is a key of its own here, where the OpenAI-style body makes it the first
  // message.
  body["system"] = std::string(system_prompt);
  if (with_temperature) body["temperature"] = temperature_json(config.temperature);
  return core::dump_compact(body);
}

}  // namespace ai
