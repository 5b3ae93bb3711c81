// Answers of Feishu's open API as the client reads them: "code", "msg", the
// tenant token with its "expire", the reply and the bot information. Every
// outcome is one of the client's texts and a success needs code 0.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "feishu/feishu_client.h"

namespace {

void check_error(const std::string& error, std::initializer_list<std::string_view> prefixes) {
  if (core::utf8_sanitize(error) != error) std::abort();
  for (auto p : prefixes) {
    if (error.starts_with(p)) return;
  }
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto answer = feishu::read_api_answer(input);
  if (answer && core::utf8_sanitize(answer->msg) != answer->msg) std::abort();

  auto token = feishu::read_token_answer(input);
  if (token) {
    if (!answer || answer->code != 0 || !answer->body.contains("tenant_access_token")) std::abort();
    if (answer->body["tenant_access_token"] != token->token) std::abort();
  } else {
    check_error(token.error(), {"解析飞书响应失败: ", "飞书 API 错误 (code=", "响应中缺少 tenant_access_token"});
  }

  auto reply = feishu::read_reply_answer(input);
  if (reply) {
    if (*reply != feishu::kReplySuccess || !answer || answer->code != 0) std::abort();
  } else {
    check_error(reply.error(), {"解析响应失败: ", "回复消息失败 (code="});
  }

  auto bot = feishu::read_bot_info_answer(input);
  if (bot) {
    if (!answer || answer->code != 0 || *bot != answer->body) std::abort();
  } else {
    check_error(bot.error(), {"解析机器人信息失败: ", "获取机器人信息失败 (code="});
  }
  return 0;
}
