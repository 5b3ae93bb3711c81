/*
 * Speaks the Anthropic-style messages format for AiClient. Both calls build the URL and body text
 * once, give send_with_retry a callback that makes a new request for each attempt, and pass the
 * response to detail::read_answer, which turns bad statuses and unparsable bodies into failures.
 * The plain call then needs a text in the first content block, while the stats call also sends the
 * temperature, reads the usage counts and accepts a content array without text.
 */
#include <nlohmann/json.hpp>

#include "ai/client.h"
#include "ai/diag.h"

namespace ai {

using detail::diag;
using detail::member;

namespace {

core::http::Request claude_request(const std::string& url, const std::string& key,
                                   const std::string& body) {
  core::http::Request request;
  request.method = "POST";
  request.url = url;
  request.header("Content-Type", "application/json");
  request.header("x-api-key", key);
  request.header("anthropic-version", "2023-06-01");
  request.body = body;
  return request;
}

// "content"[0]."text" when it is a string.
const core::Json* first_text(const core::Json& doc) {
  // Looks at block 0 alone and returns a pointer into doc, so doc must outlive it; an empty array
  // or a first block without text gives null.
  const core::Json* content = member(doc, "content");
  if (!content || !content->is_array() || content->empty()) return nullptr;
  const core::Json* text = member((*content)[0], "text");
  return text && text->is_string() ? text : nullptr;
}

}  // namespace

Result<std::string> AiClient::call_claude(std::vector<ChatMessage> messages) const {
  std::string url = endpoint_url(config.api_base_url, "messages");
  std::string body = build_claude_request_body(config, build_system_prompt(), std::move(messages),
                                               /*with_temperature=*/false);
  diag("Calling Claude API: " + url + " with model " + config.model);

  // Capturing by reference holds because send_with_retry calls the lambda only before it returns.
  auto response =
      send_with_retry([&] { return claude_request(url, config.api_key, body); }, "Claude");
  if (!response) return fail(response.error());
  auto doc = detail::read_answer(*response, "Claude", true);
  if (!doc) return fail(doc.error());
  const core::Json* text = first_text(*doc);
  if (!text) return fail("无法解析 AI 回复");
  return text->get<std::string>();
}

Result<ReplyWithStats> AiClient::call_claude_with_stats(std::vector<ChatMessage> messages) const {
  std::string url = endpoint_url(config.api_base_url, "messages");
  std::string body = build_claude_request_body(config, build_system_prompt(), std::move(messages),
                                               /*with_temperature=*/true);
  auto response =
      send_with_retry([&] { return claude_request(url, config.api_key, body); }, "Claude-Stats");
  if (!response) return fail(response.error());
  auto doc = detail::read_answer(*response, "Claude", false);
  if (!doc) return fail(doc.error());
  // A body without the array is no messages answer at all (most often the
  // other format's server): an empty reply would pass for a real one.
  const core::Json* content = member(*doc, "content");
  if (!content || !content->is_array()) return fail("无法解析 AI 回复");

  ReplyWithStats out;
  if (const core::Json* usage = member(*doc, "usage")) {
    out.prompt_tokens = detail::token_count(member(*usage, "input_tokens"));
    out.completion_tokens = detail::token_count(member(*usage, "output_tokens"));
  }
  // One count reported alone leaves the total absent. The sum is made in 64 bits and capped:
  // 4,000,000,000 + 1,000,000,000 gives 4,294,967,295, not a wrapped 705,032,704.
  if (out.prompt_tokens && out.completion_tokens) {
    uint64_t sum = uint64_t(*out.prompt_tokens) + *out.completion_tokens;
    out.total_tokens = static_cast<uint32_t>(std::min<uint64_t>(sum, UINT32_MAX));
  }
  // Without a text in the first block, content stays empty and the counts are still returned.
  if (const core::Json* text = first_text(*doc)) out.content = text->get<std::string>();
  return out;
}

}  // namespace ai
