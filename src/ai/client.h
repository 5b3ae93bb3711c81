#pragma once
// AiClient: one configured model endpoint and everything a model call needs
// around it (skills, MCP tools, search settings, storage handle, prompt
// level), with the two wire formats it speaks:
//
//   call_openai / call_openai_with_stats   OpenAI-style chat completions
//   call_claude / call_claude_with_stats   Anthropic-style messages
//
// and the agent loops built on them: chat_with_stats (memory recall, rounds
// of model call and tool call, progress check, stop requests, cancellation,
// statistics) and chat_with_logging / chat (the plain alternation). Each
// reply goes to the process-wide tool dispatcher (ai/dispatcher.h).
//
// Every request goes through send_with_retry: time-outs, failures to connect
// or to send, and the statuses 429, 500, 502, 503 and 504 are tried again at
// most three times, after 2 s, 4 s and 8 s. The waits go through `sleeper`
// and hold no lock. Cancelling `cancel` ends the request in flight and the
// wait between attempts at once, and no attempt starts after it: the call
// then fails with core::http::kCancelledText.
//
// The calls block until the answer is read (each attempt is limited to the
// HTTP client's 300 s), and the loops for their whole run, tools included:
// run them on the blocking pool. So a call against an endpoint that never
// answers ends after 4 × 300 s + 14 s of waits (call_limits() below). A
// client never
// changes after it is set up, holds no lock, and may be used by several
// threads at once.
//
// Diagnostics go to standard error, one line each; no line ever holds a key.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// McpToolInfo holds a JSON value, which needs the complete type.
#include <nlohmann/json.hpp>

#include "ai/config.h"
#include "core/clock.h"
#include "core/http.h"
#include "core/json.h"
#include "core/result.h"
#include "core/runtime.h"
#include "database/handle.h"

namespace ai {

struct ToolRun;

// One message handed to a model call. The calls add the system prompt
// themselves; callers pass only the conversation.
struct ChatMessage {
  std::string role;
  std::string content;
  std::optional<std::vector<std::string>> images;  // normally data URIs
};

// "role" and "content" are required strings, "images" an optional array of
// strings (null means none); other keys are ignored.
void read_json(core::JsonReader& reader, ChatMessage& message);

// An installed, enabled skill as the client offers it.
struct SkillInfo {
  std::string name;
  std::string description;
  std::optional<std::string> category;
  std::optional<std::string> instructions;
  std::optional<int64_t> linked_account_id;
};

// A tool of a running MCP server as the client offers it. `definition` is
// the tool's catalogue entry as JSON text, shared by every request and
// every copy of the client; mcp_tool_info makes it from the other fields
// (change them through a new mcp_tool_info). Without it, each request
// writes the entry itself.
struct McpToolInfo {
  std::string server;
  std::string name;
  std::optional<std::string> description;
  std::optional<core::Json> input_schema;
  std::shared_ptr<const std::string> definition;
};
McpToolInfo mcp_tool_info(std::string server, std::string name, std::optional<std::string> description,
                          std::optional<core::Json> input_schema);

// Built-in catalogue entries with their compact JSON text.
struct BuiltinTools {
  core::Json list = core::Json::array();
  std::string text = "[]";
};
std::shared_ptr<const BuiltinTools> builtin_tools(core::Json list);

// The tools offered with an OpenAI-style request, in order: the built-in
// entries (none when null), then one per MCP tool. Both are shared, not
// copied: the catalogue makes the built-in list once for each set of
// settings it depends on.
struct ToolDefinitions {
  std::shared_ptr<const BuiltinTools> builtin;
  std::vector<std::shared_ptr<const std::string>> mcp;

  std::size_t size() const { return (builtin ? builtin->list.size() : 0) + mcp.size(); }
  // The list as one JSON array value.
  core::Json to_json() const;
  // The list as compact JSON text, exactly as to_json() would be written.
  void append_json(std::string& out) const;
};

// How much of the system prompt and the tool catalogue a request gets.
enum class PromptLevel : uint8_t { Minimal = 0, Chat = 1, Search = 2, Tool = 3, Browser = 4, Full = 5 };
std::string_view to_string(PromptLevel level);
// Whether the system prompt of this level offers the shell tool. Elsewhere a
// fenced shell block in an answer is an example for the reader, not a call.
constexpr bool offers_shell(PromptLevel level) { return level == PromptLevel::Tool || level == PromptLevel::Full; }

// One recorded step of an agent run. duration_ms is set on tool steps only.
struct ExecutionStep {
  std::string step_type;  // "thinking", "result", or the tool's name
  std::string name;
  std::optional<std::string> input;
  std::string output;
  std::string status;
  std::optional<uint64_t> duration_ms;
  bool operator==(const ExecutionStep&) const = default;
};

// The answer of an agent run with its statistics. The token fields are sums
// over all model calls, absent when the sum is 0 (total: when both are 0).
struct AiResponse {
  std::string content;
  std::string model;
  std::optional<uint32_t> prompt_tokens;
  std::optional<uint32_t> completion_tokens;
  std::optional<uint32_t> total_tokens;
  uint32_t iterations = 0;
  std::vector<std::string> tool_calls;
  std::vector<std::string> skills_used;
  std::vector<ExecutionStep> execution_steps;
};

// Progress reports of the agent loops: level (info, debug, error), source
// ("agent", "api", "skill", "memory", "tool" or "tool:" + name) and message,
// in the order of a `logs` row. Called synchronously on the loop's thread.
using LogFn = std::function<void(const database::LogLevel& level, std::string_view source,
                                 std::string_view message)>;
// The reports stored as `logs` rows through database::log_row, one row per
// report with its level (debug ones too), source and message: kept while
// the database cannot take it, and a refused row loses only itself. The
// scheduler and the AI chat commands pass it to their runs; the channels
// put the reports in their message's row batch instead. Without a database
// it stores nothing.
LogFn log_rows(std::shared_ptr<database::Database> db);

// The loops stop after this many model calls.
inline constexpr uint32_t kMaxIterations = 100;

// A reply with the token counts the endpoint reported (each may be absent).
struct ReplyWithStats {
  std::string content;
  std::optional<uint32_t> prompt_tokens;
  std::optional<uint32_t> completion_tokens;
  std::optional<uint32_t> total_tokens;
};

class AiClient {
 public:
  // A plain client: no skills, no tools, no search settings, no storage,
  // prompt level Full, and an HTTP client whose limit per request is
  // call_limits().model_attempt (300 s).
  explicit AiClient(AiConfig config);

  AiConfig config;
  std::vector<SkillInfo> skills;
  std::vector<McpToolInfo> mcp_tools;
  std::vector<std::string> unauthorized_skills;
  std::optional<std::string> search_api_key;
  std::optional<std::string> search_base_url;
  core::http::Client http_client;
  std::shared_ptr<database::Database> db;
  bool allow_ai_schedule = false;
  PromptLevel prompt_level = PromptLevel::Full;
  // Where the waits between attempts happen; tests put a recorder here.
  core::Sleeper* sleeper;
  // Shared by every request of this client and its copies; a task gives
  // its own token here so that its cancel reaches the model calls.
  core::CancelToken cancel;

  // The system prompt for this client's level (prompt.cpp): the configured
  // prompt and the sections the level asks for. Built afresh for every
  // request from the database's rows as they are (the account list and
  // "owner_email", kept until the settings tables change, see
  // Database::settings_stamp) when `db` is set; drops only the block a
  // failed read needed. Never fails.
  std::string build_system_prompt() const;
  // The tool catalogue sent as "tools" with every OpenAI-style request
  // (tool_catalogue.cpp): entries {"function": {...}, "type": "function"},
  // the built-in tools this client's settings allow, then every MCP tool.
  // Writes its diagnostic lines; never fails.
  ToolDefinitions get_tool_definitions() const;

  // One turn: the reply text, or a native tool call written as
  // "__TOOL_CALL__:" name ":" arguments.
  Result<std::string> call_openai(std::vector<ChatMessage> messages) const;
  // The same turn with the context budget applied, and the token counts.
  Result<ReplyWithStats> call_openai_with_stats(std::vector<ChatMessage> messages) const;
  Result<std::string> call_claude(std::vector<ChatMessage> messages) const;
  Result<ReplyWithStats> call_claude_with_stats(std::vector<ChatMessage> messages) const;

  // --- The agent loops (agent.cpp, plain_loop.cpp). They block for the
  // whole run (model calls, tools): call them on the blocking pool.

  // Runs the conversation to its end: memory recall, then rounds of model
  // call and tool call until an answer without tool call, a "[STOP]", a
  // cancel of `cancel` (asked before the recall and at the start of every
  // round; the request in flight ends at once) or more than 100 rounds.
  Result<AiResponse> chat_with_stats(std::vector<ChatMessage> messages, const LogFn& on_log) const;
  // The same alternation without recall, cancellation, progress check,
  // stop requests and statistics; answers the cleaned final reply.
  // before_request, when given, runs right before every model request: the
  // channels write the rows they hold there, so that none waits in memory
  // while the model answers and no transaction spans a request.
  Result<std::string> chat_with_logging(std::vector<ChatMessage> messages, const LogFn& on_log,
                                        const std::function<void()>& before_request = {}) const;
  // chat_with_logging that reports to nobody.
  Result<std::string> chat(std::vector<ChatMessage> messages) const;

  // --- Reply handling (reply_text.cpp, dispatcher.cpp). Pure except the
  // dispatcher, which runs the tool and blocks until it ends.

  // The skill a "/name ..." message invokes, or null. The pointer is into
  // `skills` and lives as long as this client.
  const SkillInfo* check_skill_command(std::string_view user_message) const;
  // The final reply without thinking blocks and progress markers, trimmed.
  std::string clean_response(std::string_view reply) const;
  // Appends to `used` the skills the run used without naming them.
  void detect_implicit_skill_usage(std::string_view user_message,
                                   const std::vector<std::string>& tool_names,
                                   std::vector<std::string>& used) const;
  // The command of the first non-empty fenced shell, bash or sh block.
  std::optional<std::string> extract_shell_command(std::string_view reply) const;
  // Hands the reply to the tool dispatcher: the tool's result text, or
  // nothing when the reply calls no tool.
  std::optional<std::string> try_execute_tool_call_with_context(
      std::string_view reply, const std::optional<std::string>& user_message) const;
  // The same, with the reading of the reply the tool ran from
  // (ai/dispatcher.h), for the loop that names its steps.
  std::optional<ToolRun> run_tool_call(std::string_view reply,
                                       const std::optional<std::string>& user_message) const;

  // --- Hosted-account cookie restore (account_restore.cpp). Blocks for one
  // browser call; call on the blocking pool. Never fails: every outcome is a
  // diagnostic line.

  // After a browser_navigate to `url`: the credentials of the newest
  // "authorized" account on the same registrable domain go into the browser.
  static void try_restore_hosted_account_cookies(const std::shared_ptr<database::Database>& db,
                                                 const std::string& url);
  // Runs the restore script these credentials call for, if any.
  static void inject_account_cookies(const core::Json& credentials, const std::string& url);
  // The registrable domain of a lower-case host by the Public Suffix List;
  // an IP address, or a name the list gives none for, is its own root.
  static std::string extract_root_domain(std::string_view host);

  // Sends build()'s request until it gets an answer that is not retried (see
  // above); `label` only names the routine in diagnostics.
  Result<core::http::Response> send_with_retry(const std::function<core::http::Request()>& build,
                                               std::string_view label) const;
};

// The time limits of the model and embedding calls. The defaults are the
// program's; tests set shorter ones before building clients. A client takes
// its attempt limit when it is built and the wait when it retries.
struct CallLimits {
  std::chrono::milliseconds model_attempt{std::chrono::seconds(300)};  // one attempt, the whole request
  std::chrono::milliseconds first_retry_wait{std::chrono::seconds(2)};  // doubled for each later retry
  std::chrono::milliseconds embedding{std::chrono::seconds(30)};        // the one embedding request
};
void set_call_limits(const CallLimits& limits);
CallLimits call_limits();

// --- Request building, shared by the calls, the tests and the benchmarks.

// How a cancelled turn ends.
inline constexpr std::string_view kCancelledTurnText = "任务已取消";

// The refusal of a call whose settings carry a key that cannot be read.
std::string stored_key_unreadable_text(std::string_view reason);
// The key rule of every model request: settings whose stored key cannot be
// read send nothing, and fail with stored_key_unreadable_text.
Status check_stored_key(const AiConfig& config);
// The key rule, and "API Key 未配置" for settings without a key.
Status check_api_key(const AiConfig& config);

// base_url without its trailing "/"s, then "/" and the operation.
std::string endpoint_url(std::string_view base_url, std::string_view operation);

// --- One OpenAI-style chat-completions request, for every caller that
// speaks the format: the chat calls, the vision decision, the WeChat window
// reading and the connection probe. Each caller words its own failures.

// The keys every body has: "max_tokens", "messages" and "model".
core::Json openai_body(std::string_view model, core::Json messages, uint32_t max_tokens);
// The body's text as sent: keys in ascending order, and bytes that are not
// UTF-8 replaced by U+FFFD rather than failing.
std::string openai_body_text(const core::Json& body);
// POST base_url + "/chat/completions" with the body, a JSON content type and
// the key as a bearer token.
core::http::Request openai_chat_request(std::string_view base_url, std::string_view api_key, std::string body);
// The same to the settings' endpoint with their key, under the key rule:
// nothing is built when the stored key cannot be read.
Result<core::http::Request> openai_chat_request(const AiConfig& config, std::string body);
// choices[0] of an answer, and its "message", whatever they hold; null
// when there is none.
const core::Json* first_choice(const core::Json& answer);
const core::Json* first_message(const core::Json& answer);
// The first message's "content" when it is a string.
std::optional<std::string> first_message_content(const core::Json& answer);

// One OpenAI-style message: plain content, or a text part followed by one
// image part per image.
core::Json build_openai_message_json(const ChatMessage& message);
// One Anthropic-style message: role "assistant" or "user", images as base64
// blocks before the text block.
core::Json build_claude_message_json(const ChatMessage& message);

// True for an assistant message with blank content (images do not count);
// such messages are never sent.
bool is_empty_assistant(const ChatMessage& message);

// The messages that fit a budget of 200,000 estimated tokens (3 bytes a
// token) beside the system prompt, newest first taken, returned oldest
// first; the newest message alone is cut to fit when it does not.
std::vector<ChatMessage> apply_context_budget(std::string_view system_prompt,
                                              std::vector<ChatMessage> conversation);

// The body texts exactly as sent. The OpenAI-style one takes the messages as
// they are (already filtered or budgeted); the Anthropic-style one leaves
// out blank assistant messages itself.
std::string build_openai_request_body(const AiConfig& config, std::string_view system_prompt,
                                      std::vector<ChatMessage> messages, const core::Json& tools);
// The same with the catalogue's list, whose shared entries go into the text
// as they are.
std::string build_openai_request_body(const AiConfig& config, std::string_view system_prompt,
                                      std::vector<ChatMessage> messages, const ToolDefinitions& tools);
std::string build_claude_request_body(const AiConfig& config, std::string_view system_prompt,
                                      std::vector<ChatMessage> messages, bool with_temperature);

}  // namespace ai
