/*
 * Checks the client's settings, puts a skill's message in front of a closing skill command, makes
 * the call for the configured API format and returns the cleaned reply or the first error.
 */
#include "ai/single_exchange.h"

#include "ai/loop_text.h"

namespace ai {

Result<std::string> single_exchange(const AiClient& client, std::vector<ChatMessage> messages) {
  if (!client.config.enabled) return fail("AI 未启用");
  if (auto s = check_api_key(client.config); !s) return fail(s.error());
  // The request is the plain loop's first one, a skill command included.
  if (!messages.empty() && messages.back().role == "user") {
    if (const SkillInfo* skill = client.check_skill_command(messages.back().content)) {
      // Inserted before the last element, so the user's message stays last.
      messages.insert(messages.end() - 1, detail::skill_message(*skill));
    }
  }
  auto reply = client.config.api_format == ApiFormat::claude ? client.call_claude(std::move(messages))
                                                             : client.call_openai(std::move(messages));
  if (!reply) return fail(std::move(reply.error()));
  return client.clean_response(*reply);
}

}  // namespace ai
