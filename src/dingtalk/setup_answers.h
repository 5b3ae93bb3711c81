#pragma once
// How the DingTalk one-click setup reads its page scripts' answers: each
// field with the fallback the flow gives it when it is missing or of
// another type, and the answers as they may be written to a log.
//
// Pure functions; any thread. Any JSON value is read without failing.
#include <string>
#include <string_view>

#include "core/json.h"

namespace dingtalk {

// Whether the member is the JSON boolean `want`: a missing member or one
// of another type is neither true nor false.
bool is_bool(const core::Json& answer, std::string_view key, bool want);

// The string members of `list`, in order, joined with `separator`; a value
// that is not an array gives empty text.
std::string join_strings(const core::Json& list, std::string_view separator);

// The log-in check: the first check asks for the QR wait only on
// isLoginPage true; the wait ends only on isLoginPage false.
bool needs_qr_login(const core::Json& first_check);
bool qr_login_seen(const core::Json& check);

struct OrgChoice {
  bool selected = false;
  std::string method;  // "unknown" when missing or not text
  std::string steps;   // the text steps joined with ", "
};
OrgChoice read_org_choice(const core::Json& answer);

struct PermissionReading {
  enum class Kind { denied, switched, granted };
  Kind kind = Kind::granted;
  std::string current_org;  // switched: "未知" when missing or not text
  std::string tried;        // denied: triedOrgs joined with "、"
};
// Only hasPermission false denies; anything else lets the run go on.
PermissionReading read_permission(const core::Json& answer);

// appKey and appSecret (application and credentials scripts), and the
// secret script's secret; empty when missing or not text.
struct AppCredentials {
  std::string key;
  std::string secret;
};
AppCredentials read_app_credentials(const core::Json& answer);
std::string read_secret(const core::Json& answer);

// The answer as compact JSON for a log line: appSecret and secret as
// "******", and every occurrence of their values or of `secret` in any
// text or member name of it masked the same way.
std::string masked_result(const core::Json& answer, std::string_view secret);

}  // namespace dingtalk
