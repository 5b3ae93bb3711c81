#pragma once
// One model exchange outside the agent loop: one question, one answer.
//
// It makes the plain loop's first checks ("AI 未启用", "API Key 未配置")
// and sends exactly the plain loop's first request, then answers the reply
// passed through clean_response. Nothing in the reply is executed: a tool
// call in it comes back as text, and no second request is ever made.
// Automatic routing and the connection tests use it.
//
// Blocks for the model call with its retries (no lock held): call it on the
// blocking pool. May be called from several threads at once.
#include <string>
#include <vector>

#include "ai/client.h"
#include "core/result.h"

namespace ai {

Result<std::string> single_exchange(const AiClient& client, std::vector<ChatMessage> messages);

}  // namespace ai
