/*
 * Finds the tool call in a model's reply, runs it and returns the tool's text. tool_call::read
 * splits the reply into up to three call forms, and Dispatcher tries them in a fixed order until
 * one yields a result. The work itself is done by the functions in ToolExecutors, by registered
 * skills or by MCP servers. Failures of a tool come back as text, while an empty optional means
 * that no call was carried out. AiClient reaches the current dispatcher through a process-wide
 * slot guarded by a mutex, and the lock is released before any tool runs.
 */
#include "ai/dispatcher.h"

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <mutex>

#include "ai/client.h"
#include "ai/diag.h"
#include "ai/tool_executors.h"
#include "core/redact.h"
#include "core/text.h"
#include "mcp/mcp.h"
#include "skills/skill.h"

namespace ai {

using detail::diag;

namespace {

// Shortens text for the diagnostic lines only; callers of a tool receive its full result.
std::string preview(std::string_view text) { return std::string(core::utf8_truncate_bytes(text, 200)); }

// The arguments as JSON, or the parser's error.
Result<core::Json> parse_args(std::string_view text) { return core::parse_json_value(text); }

// Used for skills and MCP tools: a call with broken arguments still goes ahead with {}, and the
// tool itself decides what is missing. The built-in tools handle a parse error on their own.
core::Json parse_or_empty_object(std::string_view text) {
  auto parsed = parse_args(text);
  return parsed ? std::move(*parsed) : core::Json::object();
}

// The lenient reading of a "command" value out of text that is not JSON.
std::optional<std::string> extract_command_leniently(const std::string& args) {
  // Turns each \" into a plain quote and resumes after it, so echo \"hi\" becomes echo "hi". Other
  // escapes, such as \n, stay as two characters.
  auto unescape_quotes = [](std::string s) {
    for (std::size_t at = s.find("\\\""); at != std::string::npos; at = s.find("\\\"", at + 1)) {
      s.replace(at, 2, "\"");
    }
    return s;
  };
  static const RE2 pattern(R"re("command"\s*:\s*"([^"]*(?:\\"[^"]*)*)")re");
  std::string captured;
  // The match may start anywhere, so damage around the pair does no harm: {"command":"ls",} is not
  // valid JSON but still yields ls.
  if (RE2::PartialMatch(args, pattern, &captured)) {
    std::string command = unescape_quotes(captured);
    if (!command.empty()) return command;
  }
  // Second attempt, for text the pattern does not match or where it captures nothing. It needs no
  // closing quote, so {"command":"ls -l yields ls -l.
  std::size_t key = args.find("\"command\"");
  if (key == std::string::npos) return std::nullopt;
  // 9 is the length of "command" with its two quotes, so the search starts right behind the key.
  std::size_t colon = args.find(':', key + 9);
  if (colon == std::string::npos) return std::nullopt;
  std::size_t i = colon + 1;
  while (i < args.size() && (args[i] == ' ' || args[i] == '\t' || args[i] == '\n' || args[i] == '\r')) ++i;
  if (i + 1 >= args.size() || args[i] != '"') return std::nullopt;
  std::string value;
  for (++i; i < args.size(); ++i) {
    // Copies a backslash together with the character after it, so that an escaped quote does not
    // end the value.
    if (args[i] == '\\' && i + 1 < args.size()) {
      value += args[i];
      value += args[++i];
    } else if (args[i] == '"') {
      break;
    } else {
      value += args[i];
    }
  }
  std::string command = unescape_quotes(value);
  if (value.empty() || command.empty()) return std::nullopt;
  return command;
}

// Holds nothing but the shared executors and changes nothing in its const methods. The pointer
// must not be null. An unset executor generally makes its tool unavailable, but call_mcp_tool is
// called without a test and has to be set.
class Dispatcher final : public ToolDispatcher {
 public:
  explicit Dispatcher(std::shared_ptr<const ToolExecutors> executors) : x_(std::move(executors)) {}

  std::optional<std::string> dispatch(const AiClient& client, std::string_view reply,
                                      const std::optional<std::string>& user_message) const override {
    // Same path as run; only the parsed reading is dropped.
    auto ran = run(client, reply, user_message);
    if (!ran) return std::nullopt;
    return std::move(ran->result);
  }

  std::optional<ToolRun> run(const AiClient& client, std::string_view reply,
                             const std::optional<std::string>& user_message) const override {
    tool_call::Reading reading = tool_call::read(reply);
    std::optional<std::string> result;
    // The order decides which call wins when a reply holds several forms. An error text counts as
    // a result and ends the search; only an empty optional, such as the one for an unknown tool
    // name, lets the next form have its turn.
    if (reading.marker) result = marker_form(client, *reading.marker, user_message);
    // The shell form runs only if an executor is set and the client's prompt level offers the
    // shell.
    if (!result && x_->shell && reading.shell && offers_shell(client.prompt_level)) {
      result = x_->shell(reading.shell->command);
    }
    if (!result && reading.tool_call) result = tool_call_form(client, *reading.tool_call);
    if (!result) return std::nullopt;
    return ToolRun{std::move(*result), std::move(reading)};
  }

 private:
  std::optional<std::string> marker_form(const AiClient& client, const tool_call::MarkerCall& call,
                                         const std::optional<std::string>& user_message) const {
    const std::string& name = call.name;
    const std::string& args = call.arguments;
    diag("Processing OpenAI tool call: " + name);

    // Names are looked up among the built-in tools, then the skills, then the client's MCP tools,
    // so a built-in tool hides a skill of the same name. If its executor is unset, the lookup goes
    // on and the skill is found.
    if (auto result = built_in(client, name, args, user_message)) return result;

    if (auto skill = skills::skill_registry().get(name)) {
      diag("[NATIVE_SKILL] Executing: " + name + " with args: " + args);
      auto result = skill->execute(parse_or_empty_object(args));
      // The failure is returned as text, so the caller sees it and no other call form is tried.
      if (!result) {
        diag("[NATIVE_SKILL] Error: " + result.error().display());
        return "技能执行失败: " + result.error().display();
      }
      diag("[NATIVE_SKILL] Success: " + preview(*result));
      return std::move(*result);
    }

    for (const auto& tool : client.mcp_tools) {
      // When two servers offer a tool of the same name, the one listed first is used.
      if (tool.name != name) continue;
      diag("[MCP_TOOL] Found MCP tool: " + name + " on server: " + tool.server);
      core::Json value = parse_or_empty_object(args);
      diag("[MCP_TOOL] Arguments: " + core::dump_compact(value));
      return call_mcp(client, tool.server, name, value, "[MCP_TOOL] Success: ", "[MCP_TOOL] Error: ",
                      "MCP 工具调用失败: ");
    }
    diag("[TOOL_CALL] Unknown tool: " + name);
    // Empty rather than an error text, which lets run go on to the other call forms.
    return std::nullopt;
  }

  // The built-in tool of that name, when its executor exists.
  std::optional<std::string> built_in(const AiClient& client, const std::string& name, const std::string& args,
                                      const std::optional<std::string>& user_message) const {
    const ToolExecutors& x = *x_;
    // Names with this prefix are checked against a closed list. One that is not listed gets no
    // built-in tool, but may still be a skill or an MCP tool.
    if (name.starts_with("app_")) {
      static const std::string_view kApps[] = {"app_key", "app_type", "app_list", "app_click", "app_activate",
                                               "app_screenshot"};
      for (std::string_view app : kApps) {
        // app_list is given an empty text in place of whatever arguments the model wrote.
        if (name == app && x.app) return x.app(name, name == "app_list" ? std::string() : args);
      }
      return std::nullopt;
    }
    if (name == "web_fetch" && x.web_fetch) return web_fetch(args);
    if ((name == "web_search" || name == "brave-search" || name == "brave_search") && x.web_search) {
      return web_search(client, args, user_message);
    }
    if (name == "send_email" && x.send_email) return send_email(client, args);
    if (name == "execute_shell" && x.shell) return execute_shell(args);
    // Only the creation of a task receives the client's allow_ai_schedule setting; listing,
    // deleting and toggling are called without it.
    if (name == "schedule_task" && x.schedule_task) return x.schedule_task(client.db, client.allow_ai_schedule, args);
    if (name == "list_scheduled_tasks" && x.list_scheduled_tasks) return x.list_scheduled_tasks(client.db);
    if (name == "delete_scheduled_task" && x.delete_scheduled_task) return x.delete_scheduled_task(client.db, args);
    if (name == "toggle_scheduled_task" && x.toggle_scheduled_task) return x.toggle_scheduled_task(client.db, args);
    return std::nullopt;
  }

  std::string web_fetch(const std::string& args) const {
    auto value = parse_args(args);
    std::optional<std::string> url = value ? core::text_member(*value, "url") : std::nullopt;
    // Broken JSON and a missing url end in the same hint, which shows the expected form of the
    // call.
    if (!url) return R"(访问失败: 请提供有效的URL。例如: web_fetch({"url":"https://example.com"}))";
    diag("Executing web_fetch for URL: " + *url);
    return x_->web_fetch(*url);
  }

  std::string web_search(const AiClient& client, const std::string& args,
                         const std::optional<std::string>& user_message) const {
    std::optional<std::string> query;
    int64_t count = 5;
    if (auto value = parse_args(args)) {
      query = core::text_member(*value, "query");
      // "q" is consulted only when "query" gives no text at all. An empty "query" skips it and
      // goes on to the user's message below.
      if (!query) query = core::text_member(*value, "q");
      const core::Json* c = detail::member(*value, "count");
      if (c && c->is_number_unsigned()) {
        // Limits the number before the cast, which could otherwise turn it negative:
        // 18446744073709551615 becomes 9223372036854775807. Negative numbers, fractions and
        // strings leave the count at 5.
        count = static_cast<int64_t>(std::min<uint64_t>(c->get<uint64_t>(), INT64_MAX));
      } else if (c && c->is_number_integer() && c->get<int64_t>() >= 0) {
        count = c->get<int64_t>();
      }
    }
    // Also reached when the arguments did not parse, so a broken call still searches for what the
    // user asked.
    if ((!query || query->empty()) && user_message) {
      diag("web_search query is empty, using user query: " + *user_message);
      query = *user_message;
    }
    if (!query || query->empty()) {
      diag("web_search called but query is empty or missing");
      return R"(搜索失败: 请提供搜索关键词。例如: web_search({"query": "东方电子 股价"}))";
    }
    return x_->web_search(client, *query, count);
  }

  std::string send_email(const AiClient& client, const std::string& args) const {
    auto value = parse_args(args);
    if (!value) return "发送失败：参数解析错误";
    // A missing member becomes an empty text, so the one test below covers absent and empty alike.
    // The body may be empty.
    std::string to = core::text_member(*value, "to").value_or("");
    std::string subject = core::text_member(*value, "subject").value_or("");
    std::string body = core::text_member(*value, "body").value_or("");
    if (to.empty() || subject.empty()) return "发送失败：收件人和主题不能为空";
    return x_->send_email(client.db, to, subject, body);
  }

  std::string execute_shell(const std::string& args) const {
    // Redaction applies to the diagnostic line only; the shell receives the command unchanged.
    diag("[execute_shell] Raw args JSON: " + core::redact_sshpass_password(args));
    auto value = parse_args(args);
    if (value) {
      if (auto command = core::text_member(*value, "command")) {
        diag("[execute_shell] Executing command: " + core::redact_sshpass_password(*command));
        return x_->shell(*command);
      }
      diag("[execute_shell] JSON parsed but no 'command' field found: " + core::dump_compact(*value));
      // Valid JSON without a command ends here. The lenient reading is kept for text that failed
      // to parse.
      return "命令执行失败：缺少 command 参数";
    }
    diag("[execute_shell] JSON parse error: " + value.error() +
         " for input: " + core::redact_sshpass_password(args));
    if (auto command = extract_command_leniently(args)) {
      diag("[execute_shell] Extracted command via fallback: " + core::redact_sshpass_password(*command));
      return x_->shell(*command);
    }
    return "命令解析失败：" + value.error();
  }

  // Shared by the marker form and the tool_call block, which differ only in the wording passed in
  // for the diagnostics and the error text.
  std::string call_mcp(const AiClient& client, const std::string& server, const std::string& tool,
                       const core::Json& args, const char* success_line, const char* error_line,
                       const char* error_prefix) const {
    std::optional<std::string> navigated;
    // Noted before the call, because the cookies to restore depend on the address asked for.
    if (tool == "browser_navigate") navigated = core::text_member(args, "url");
    auto result = x_->call_mcp_tool(server, tool, args);
    if (!result) {
      diag(error_line + result.error());
      return error_prefix + result.error();
    }
    diag(success_line + preview(*result));
    // Runs only after a successful navigation. A failed call has already returned above.
    if (navigated && x_->restore_cookies) {
      diag("[MCP_TOOL] browser_navigate completed, restoring hosted account cookies...");
      x_->restore_cookies(client.db, *navigated);
    }
    return std::move(*result);
  }

  std::optional<std::string> tool_call_form(const AiClient& client, const tool_call::ToolCallBlock& block) const {
    diag("Found tool_call block: " + block.content);
    // A block that was found but could not be parsed counts as no call, so run answers with an
    // empty optional.
    if (!block.call) {
      diag("Failed to parse tool_call JSON");
      return std::nullopt;
    }
    diag("Executing MCP tool: " + block.tool + " on server " + block.server);
    return call_mcp(client, block.server, block.tool, block.arguments, "Tool result: ", "Tool call failed: ",
                    "工具调用失败: ");
  }

  std::shared_ptr<const ToolExecutors> x_;
};

// A static inside a function is created on first use, and the language makes that creation
// thread-safe, so the order of start-up does not matter.
std::mutex& slot_mutex() {
  static std::mutex m;
  return m;
}

// Callers must hold slot_mutex. The first access builds the default dispatcher under that lock, so
// building it must not call tool_dispatcher or install_tool_dispatcher, which would lock the same
// mutex again.
std::shared_ptr<const ToolDispatcher>& slot() {
  static std::shared_ptr<const ToolDispatcher> d = make_default_tool_dispatcher();
  return d;
}

}  // namespace

// Default for dispatchers that implement only dispatch. The reply is read a second time, as
// dispatch does not hand back its reading; Dispatcher overrides this and reads once.
std::optional<ToolRun> ToolDispatcher::run(const AiClient& client, std::string_view reply,
                                           const std::optional<std::string>& user_message) const {
  auto result = dispatch(client, reply, user_message);
  if (!result) return std::nullopt;
  return ToolRun{std::move(*result), tool_call::read(reply)};
}

std::shared_ptr<const ToolDispatcher> make_tool_dispatcher(std::shared_ptr<const ToolExecutors> executors) {
  return std::make_shared<Dispatcher>(std::move(executors));
}

std::shared_ptr<const ToolDispatcher> make_default_tool_dispatcher() {
  return make_tool_dispatcher(default_tool_executors());
}

// Returns a copy of the pointer, so a dispatcher in use stays alive even if another one is
// installed meanwhile.
std::shared_ptr<const ToolDispatcher> tool_dispatcher() {
  std::lock_guard lock(slot_mutex());
  return slot();
}

std::shared_ptr<const ToolDispatcher> install_tool_dispatcher(std::shared_ptr<const ToolDispatcher> d) {
  std::lock_guard lock(slot_mutex());
  // After the swap d holds the previous dispatcher, which the caller can install again later. On a
  // first call that is the default one, built just before the swap.
  std::swap(slot(), d);
  return d;
}

std::optional<std::string> AiClient::try_execute_tool_call_with_context(
    std::string_view reply, const std::optional<std::string>& user_message) const {
  auto dispatcher = tool_dispatcher();
  // A null dispatcher may be installed; tool calls then do nothing and give an empty optional.
  return dispatcher ? dispatcher->dispatch(*this, reply, user_message) : std::nullopt;
}

std::optional<ToolRun> AiClient::run_tool_call(std::string_view reply,
                                               const std::optional<std::string>& user_message) const {
  // Differs from the method above in that the result comes with the reading of the reply.
  auto dispatcher = tool_dispatcher();
  return dispatcher ? dispatcher->run(*this, reply, user_message) : std::nullopt;
}

}  // namespace ai
