// The Feishu setup's reading of its scripts' answers over any JSON text:
// a call counts as done only with "ok" true and no refusal code, log texts
// are UTF-8 JSON pieces, the credentials line never keeps the secret, and
// the lines the run writes of an answer keep neither the secret nor the
// token it carries, as they are or as JSON shows them.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/redact.h"
#include "core/text.h"
#include "feishu/setup_answers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto parsed = core::parse_json_value(input);
  if (!parsed) return 0;
  const auto& answer = *parsed;
  namespace s = feishu::setup;

  if (s::console_call_done(answer)) {
    if (!s::is_true(answer, "ok")) std::abort();
    const auto code = answer.find("code");
    if (code != answer.end() && !code->is_null() && !(code->is_number() && *code == 0)) std::abort();
  }
  for (bool with_code : {true, false}) {
    const std::string details = s::console_call_details(answer, with_code);
    if (core::utf8_sanitize(details) != details || !details.starts_with("status=")) std::abort();
  }
  const std::string shown = s::credentials_for_log(answer);
  auto back = core::parse_json_value(shown);
  if (!back || (back->is_object() && back->contains("app_secret"))) std::abort();
  // The run's lines of this answer, with its own secret and token hidden.
  const std::string secret = core::text_member(answer, "app_secret").value_or("");
  const std::string token = core::text_member(answer, "csrfToken").value_or("");
  for (const std::string& line : {"Credentials result: " + shown, "Permission API result: " + core::dump_compact(answer),
                                  "⚠️ 权限 API 返回: " + s::console_call_details(answer, true),
                                  "✅ 事件订阅配置完成: " + core::text_member(answer, "msg").value_or("")}) {
    const std::string masked = core::mask_values(line, std::vector<std::string>{secret, token});
    for (const std::string& value : {secret, token}) {
      // The mask is made of asterisks, so a value with one may show again.
      if (value.empty() || value.find('*') != std::string::npos) continue;
      const std::string quoted = core::dump_compact(core::Json(value));
      if (masked.find(value) != std::string::npos) std::abort();
      if (masked.find(quoted.substr(1, quoted.size() - 2)) != std::string::npos) std::abort();
    }
  }
  for (const char* key : {"isLoggedIn", "success", "published", "approved"}) {
    const bool yes = answer.is_object() && answer.contains(key) && answer[key] == true;
    if (s::is_true(answer, key) != yes) std::abort();
  }
  for (const char* key : {"app_id", "app_secret", "csrfToken", "msg"}) {
    const std::string text = core::text_member(answer, key).value_or("");
    const bool is_text = answer.is_object() && answer.contains(key) && answer[key].is_string();
    if (is_text ? text != answer[key].get<std::string>() : !text.empty()) std::abort();
  }
  return 0;
}
