#pragma once
// Environment variables that hold secrets (access tokens, passwords) inside
// the env objects that MCP servers and skills keep. The page sees their
// values masked by core::mask_key; a masked value that comes back from the
// page stands for the stored one and is never stored itself.
//
// Only values of variables whose name contains PASSWORD, PASS, KEY, SECRET,
// TOKEN, AUTH or CREDENTIAL (ASCII case ignored) are touched; other members,
// and values that are not texts, pass unchanged. The same rule decides which
// settings are sealed at rest. Pure functions; thread-safe.
//
// Text nested deeper than the JSON depth limit (core::kMaxJsonDepth) is never
// read: the text functions fail with the reader's text for it, so that no
// copy, comparison or mask of it can recurse without bound.
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace core {

bool is_secret_env_name(std::string_view name);

// The object with each secret text value masked; anything but an object
// comes back unchanged.
OrderedJson mask_secret_env(const OrderedJson& env);

// The object sent back from the page with each masked secret value replaced
// by the stored object's value of that name; a masked value without a stored
// text to stand for is left out.
OrderedJson keep_stored_secret_env(const OrderedJson& sent, const OrderedJson& stored);

// The same for env objects kept as JSON text. Text that is not a JSON object
// comes back as it is, and so does an object in which nothing changes. Text
// nested too deep fails; a stored text nested too deep counts as none.
Result<std::string> mask_secret_env_text(std::string_view env);
Result<std::string> keep_stored_secret_env_text(std::string_view sent, const std::optional<std::string>& stored);

// A skill's configuration keeps its variables in its "env" object, and
// readers fall back to text members of the same name at the top level, so
// both levels follow the rules above; every other member (the instructions
// among them) passes unchanged. Kept as JSON text, as the env texts above.
Result<std::string> mask_secret_config_text(std::string_view config);
Result<std::string> keep_stored_secret_config_text(std::string_view sent, const std::optional<std::string>& stored);

}  // namespace core
