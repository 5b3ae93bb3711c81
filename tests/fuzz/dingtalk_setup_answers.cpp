// The DingTalk setup's reading of its seven page scripts' answers over any
// JSON value: each field falls back as the flow says, the log-in readings
// never agree on both ends, and the answer as logged is JSON none of whose
// texts or member names holds appSecret, secret or the run's secret.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "dingtalk/setup_answers.h"

namespace {

bool member_is(const core::Json& v, const char* key, bool want) {
  return v.is_object() && v.contains(key) && v[key].is_boolean() && v[key].get<bool>() == want;
}

// Whether a text or member name anywhere in the value holds `part`.
bool holds(const core::Json& v, const std::string& part) {
  if (v.is_string()) return v.get_ref<const std::string&>().find(part) != std::string::npos;
  if (v.is_array()) {
    for (const auto& item : v) {
      if (holds(item, part)) return true;
    }
  }
  if (v.is_object()) {
    for (const auto& [name, item] : v.items()) {
      if (name.find(part) != std::string::npos || holds(item, part)) return true;
    }
  }
  return false;
}

// A "*" of the mask could make a secret of its own.
bool checkable(const std::string& secret) { return !secret.empty() && secret.find('*') == std::string::npos; }

void check_masked(const core::Json& answer, const std::string& secret) {
  auto back = core::parse_json_value(dingtalk::masked_result(answer, secret));
  if (!back) std::abort();
  if (checkable(secret) && holds(*back, secret)) std::abort();
  for (const char* key : {"appSecret", "secret"}) {
    const std::string value = core::text_member(answer, key).value_or("");
    if (checkable(value) && holds(*back, value)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = core::parse_json_value(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const core::Json& answer = *parsed;

  // Log-in check.
  if (dingtalk::needs_qr_login(answer) && dingtalk::qr_login_seen(answer)) std::abort();
  if (dingtalk::needs_qr_login(answer) != member_is(answer, "isLoginPage", true)) std::abort();

  // Organisation.
  const auto org = dingtalk::read_org_choice(answer);
  if (org.selected != member_is(answer, "selected", true)) std::abort();
  if (org.method.empty() && !(answer.is_object() && answer.contains("method"))) std::abort();

  // Permission: only false denies.
  using Kind = dingtalk::PermissionReading::Kind;
  const auto rights = dingtalk::read_permission(answer);
  if ((rights.kind == Kind::denied) != member_is(answer, "hasPermission", false)) std::abort();
  if (rights.kind == Kind::switched && rights.current_org.empty() &&
      !(answer.contains("currentOrg") && answer["currentOrg"].is_string())) {
    std::abort();
  }
  if (rights.kind != Kind::denied && !rights.tried.empty()) std::abort();

  // Application, credentials and secret scripts.
  const auto got = dingtalk::read_app_credentials(answer);
  for (const std::string& secret : {got.secret, dingtalk::read_secret(answer), std::string("Sx9_fuzzSecret-0123")}) {
    check_masked(answer, secret);
  }
  return 0;
}
