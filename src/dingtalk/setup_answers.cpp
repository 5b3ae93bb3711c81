/*
 * Turns the loosely typed JSON answers of the setup's page scripts into small structs, and makes
 * copies of them fit for a log. The readers go through is_bool, core::text_member and
 * joined_member, which treat a missing member and one of the wrong type alike, so a script that
 * answers something odd leads to a fallback and not to a failure. masked_result first collects the
 * secrets and then lets mask_texts walk the whole value.
 */
#include "dingtalk/setup_answers.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "core/redact.h"

namespace dingtalk {

namespace {

constexpr const char* kMasked = "******";

// The strings of the array member, joined; empty when it is no array.
std::string joined_member(const core::Json& answer, std::string_view key, std::string_view separator) {
  const core::Json* list = core::member(answer, key, core::JsonKind::array);
  return list ? join_strings(*list, separator) : std::string();
}

std::string masked(const std::string& text, const std::vector<std::string>& hidden) {
  return core::mask_values(text, hidden);
}

// Masks inside every text of the value, member names included, so that an
// echo of the secret is hidden whatever the writer later escapes, and the
// answer stays JSON.
void mask_texts(core::Json& value, const std::vector<std::string>& hidden) {
  if (value.is_string()) {
    value = masked(value.get<std::string>(), hidden);
  } else if (value.is_array()) {
    for (auto& item : value) mask_texts(item, hidden);
  } else if (value.is_object()) {
    // Member names cannot be changed in place, so the object is built anew. Items are masked
    // before they are moved; if two names become equal by masking, the later item replaces the
    // earlier.
    core::Json out = core::Json::object();
    for (auto& [name, item] : value.items()) {
      mask_texts(item, hidden);
      out[masked(name, hidden)] = std::move(item);
    }
    value = std::move(out);
  }
}

}  // namespace

bool is_bool(const core::Json& answer, std::string_view key, bool want) {
  const auto* m = core::member(answer, key, core::JsonKind::boolean);
  return m && m->get<bool>() == want;
}

std::string join_strings(const core::Json& list, std::string_view separator) {
  std::string out;
  if (!list.is_array()) return out;
  bool first = true;
  for (const auto& item : list) {
    if (!item.is_string()) continue;
    // A flag, not a test for empty output, decides on the separator: "" and "a" joined with ", "
    // give ", a".
    if (!first) out += separator;
    out += item.get_ref<const std::string&>();
    first = false;
  }
  return out;
}

// These two are not opposites. An answer without isLoginPage starts no QR wait, yet does not end
// one already running.
bool needs_qr_login(const core::Json& first_check) { return is_bool(first_check, "isLoginPage", true); }
bool qr_login_seen(const core::Json& check) { return is_bool(check, "isLoginPage", false); }

OrgChoice read_org_choice(const core::Json& answer) {
  OrgChoice c;
  c.selected = is_bool(answer, "selected", true);
  c.method = core::text_member(answer, "method").value_or("unknown");
  c.steps = joined_member(answer, "steps", ", ");
  return c;
}

PermissionReading read_permission(const core::Json& answer) {
  PermissionReading r;
  // Denial is tested first and wins over switchedOrg true in the same answer.
  if (is_bool(answer, "hasPermission", false)) {
    r.kind = PermissionReading::Kind::denied;
    r.tried = joined_member(answer, "triedOrgs", "、");
  } else if (is_bool(answer, "switchedOrg", true)) {
    r.kind = PermissionReading::Kind::switched;
    r.current_org = core::text_member(answer, "currentOrg").value_or("未知");
  }
  return r;
}

AppCredentials read_app_credentials(const core::Json& answer) {
  return {core::text_member(answer, "appKey").value_or(""), core::text_member(answer, "appSecret").value_or("")};
}

std::string read_secret(const core::Json& answer) { return core::text_member(answer, "secret").value_or(""); }

std::string masked_result(const core::Json& answer, std::string_view secret) {
  core::Json shown = answer;
  std::vector<std::string> hidden;
  // An empty text occurs at every position and so is no value to search for; the loop below skips
  // empty members for the same reason.
  if (!secret.empty()) hidden.emplace_back(secret);
  if (shown.is_object()) {
    for (const char* key : {"appSecret", "secret"}) {
      auto it = shown.find(key);
      if (it == shown.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
      // The value must be copied before it is overwritten, since mask_texts needs it to find
      // echoes elsewhere. Only top-level members are looked up by name; deeper ones are hidden
      // where they repeat a collected value.
      hidden.push_back(it->get<std::string>());
      *it = kMasked;
    }
  }
  mask_texts(shown, hidden);
  return core::dump_compact(shown);
}

}  // namespace dingtalk
