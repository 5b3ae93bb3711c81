/*
 * Sends a conversation to a chat completions endpoint and reduces the answer to one string. Both
 * calls build the system prompt and the request body, send it through send_with_retry, parse the
 * response with read_answer and pass the document to read_reply. A native tool call is rewritten
 * there as a line of the text protocol, so callers find it in the reply text and not in a field of
 * its own. The first step that fails ends the call and its error is returned.
 */
#include <nlohmann/json.hpp>

#include "ai/client.h"
#include "ai/diag.h"
#include "ai/tool_call.h"

namespace ai {

using detail::diag;
using detail::member;

namespace {

// What both calls take from an answer: the reply text or the tool call
// written in the tool-call text protocol.
struct Reply {
  std::string text;
  std::optional<std::pair<std::string, std::string>> tool_call;  // name, arguments
};

// Only an answer without a message is an error; a message whose content is missing or not a string
// gives an empty text. A tool call takes precedence over content, and just the first entry of the
// list is read.
Result<Reply> read_reply(const core::Json& doc) {
  const core::Json* message = first_message(doc);
  if (!message) return fail("无法解析 AI 回复");

  Reply reply;
  const core::Json* calls = member(*message, "tool_calls");
  if (calls && calls->is_array() && !calls->empty()) {
    const core::Json* function = member((*calls)[0], "function");
    // Stands in for a missing function object so that the lookups below need no special case: the
    // name becomes "" and the arguments "{}". It is static because function keeps a pointer to it.
    static const core::Json kEmpty = core::Json::object();
    if (!function) function = &kEmpty;
    const core::Json* name = member(*function, "name");
    const core::Json* args = member(*function, "arguments");
    std::string n = name && name->is_string() ? name->get<std::string>() : "";
    std::string a = tool_call::compact_arguments(args && args->is_string() ? args->get<std::string>() : "{}");
    // Must come before the next line, which moves n and a away.
    reply.text = tool_call::marker_line(n, a);
    reply.tool_call.emplace(std::move(n), std::move(a));
    return reply;
  }
  const core::Json* content = member(*message, "content");
  if (content && content->is_string()) reply.text = content->get<std::string>();
  return reply;
}

}  // namespace

Result<std::string> AiClient::call_openai(std::vector<ChatMessage> messages) const {
  // Used for the log line only; the request function gets the base address itself.
  std::string url = endpoint_url(config.api_base_url, "chat/completions");
  std::string system_prompt = build_system_prompt();
  std::vector<ChatMessage> sent;
  sent.reserve(messages.size());
  for (auto& m : messages) {
    if (is_empty_assistant(m)) {
      diag("[AI] Warning: 跳过空的 assistant 消息");
      continue;
    }
    sent.push_back(std::move(m));
  }
  const ToolDefinitions tools = get_tool_definitions();
  std::string body = build_openai_request_body(config, system_prompt, std::move(sent), tools);
  diag("Calling OpenAI API: " + url + " with model " + config.model + " (with tools)");

  // The body is built once, outside the lambda, so a retry does not assemble the prompt and
  // messages again.
  auto response =
      send_with_retry([&] { return openai_chat_request(config.api_base_url, config.api_key, body); }, "OpenAI");
  if (!response) return fail(response.error());
  auto doc = detail::read_answer(*response, "OpenAI", true);
  if (!doc) return fail(doc.error());
  auto reply = read_reply(*doc);
  if (!reply) return fail(reply.error());
  if (reply->tool_call) {
    diag("OpenAI returned tool call: " + reply->tool_call->first + " with args: " +
         reply->tool_call->second);
  }
  return std::move(reply->text);
}

Result<ReplyWithStats> AiClient::call_openai_with_stats(std::vector<ChatMessage> messages) const {
  std::string system_prompt = build_system_prompt();
  std::vector<ChatMessage> sent = apply_context_budget(system_prompt, std::move(messages));
  // The system prompt is not an element of sent, hence the extra one: 7 messages are logged as "8
  // (system + 7)".
  diag("[AI] Final message count: " + std::to_string(sent.size() + 1) + " (system + " +
       std::to_string(sent.size()) + ")");
  const ToolDefinitions tools = get_tool_definitions();
  std::string body = build_openai_request_body(config, system_prompt, std::move(sent), tools);

  auto response =
      send_with_retry([&] { return openai_chat_request(config.api_base_url, config.api_key, body); }, "OpenAI-Stats");
  if (!response) return fail(response.error());
  auto doc = detail::read_answer(*response, "OpenAI", false);
  if (!doc) return fail(doc.error());

  const core::Json* usage = member(*doc, "usage");
  diag("API usage response: " +
       (usage ? "Some(" + core::dump_compact(*usage) + ")"
              : std::string("None")));
  ReplyWithStats out;
  // An answer without usage is still a good answer; the counts then keep their initial values.
  if (usage) {
    out.prompt_tokens = detail::token_count(member(*usage, "prompt_tokens"));
    out.completion_tokens = detail::token_count(member(*usage, "completion_tokens"));
    out.total_tokens = detail::token_count(member(*usage, "total_tokens"));
  }
  diag("Parsed tokens - prompt: " + detail::show_count(out.prompt_tokens) +
       ", completion: " + detail::show_count(out.completion_tokens) +
       ", total: " + detail::show_count(out.total_tokens));

  // Read after the usage has been logged, so the token counts show up even when the reply turns
  // out to be unreadable.
  auto reply = read_reply(*doc);
  if (!reply) return fail(reply.error());
  out.content = std::move(reply->text);
  return out;
}

}  // namespace ai
