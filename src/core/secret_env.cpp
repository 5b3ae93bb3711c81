/*
 * Hides secret values in JSON settings on their way out and puts the stored ones back on their way
 * in. The object functions do the work on one level of members; the text functions parse, call
 * them, and compare the result with what was parsed. Only a changed object is written out anew, so
 * unchanged text keeps its own spacing.
 */
#include "core/secret_env.h"

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace core {

// Matches anywhere in the name: db_passwd becomes DB_PASSWD and holds PASS, and MONKEY counts as
// well because it holds KEY.
bool is_secret_env_name(std::string_view name) {
  const std::string upper = [&] {
    std::string s(name);
    for (char& c : s) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
  }();
  // PASS covers PASSWORD and PASSWD, CREDENTIAL its plural.
  for (std::string_view word : {"PASS", "KEY", "SECRET", "TOKEN", "AUTH", "CREDENTIAL"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

OrderedJson mask_secret_env(const OrderedJson& env) {
  if (!env.is_object()) return env;
  OrderedJson out = env;
  for (auto& [name, value] : out.items()) {
    // Looks at direct members only; a nested object is no string and stays as it is, which is why
    // the config functions treat "env" separately.
    if (value.is_string() && is_secret_env_name(name)) value = mask_key(value.get<std::string>());
  }
  return out;
}

OrderedJson keep_stored_secret_env(const OrderedJson& sent, const OrderedJson& stored) {
  if (!sent.is_object()) return sent;
  OrderedJson out = OrderedJson::object();
  for (const auto& [name, value] : sent.items()) {
    // Three kinds of member pass as sent: non-texts, names that are not secret, and secrets typed
    // anew, which thereby replace the stored value.
    if (!value.is_string() || !is_secret_env_name(name) || !is_masked_key(value.get<std::string>())) {
      out[name] = value;
      continue;
    }
    if (!stored.is_object()) continue;
    auto it = stored.find(name);
    // With API_KEY sent masked and "k1" stored, the result holds "k1"; with nothing stored,
    // API_KEY is missing from it, so the mask itself is not saved. Names found only in stored are
    // not added, so a variable removed by the sender stays removed.
    if (it != stored.end() && it->is_string()) out[name] = *it;
  }
  return out;
}

namespace {

// The object of text, nothing for text that is no JSON object, or the
// reader's text for text nested too deep to read.
Result<std::optional<OrderedJson>> parse_object(std::string_view text) {
  if (auto deep = nesting_error(text)) return fail(*deep);
  auto value = parse_ordered_json(text);
  if (!value || !value->is_object()) return std::optional<OrderedJson>();
  return std::optional<OrderedJson>(std::move(*value));
}

// A stored text that cannot be read stands for nothing.
OrderedJson stored_object(const std::optional<std::string>& stored) {
  if (!stored) return OrderedJson();
  auto value = parse_object(*stored);
  // Both layers are tested: the read may have failed, or succeeded without finding an object. The
  // null given then makes every masked value count as having no stored text.
  return value && *value ? std::move(**value) : OrderedJson();
}

// Null stands for a missing "env" as well as for a config that is no object; callers test
// is_object() before using it.
OrderedJson env_of(const OrderedJson& config) {
  if (!config.is_object()) return OrderedJson();
  auto it = config.find("env");
  return it == config.end() ? OrderedJson() : *it;
}

}  // namespace

Result<std::string> mask_secret_env_text(std::string_view env) {
  auto value = parse_object(env);
  if (!value) return fail(value.error());
  if (!*value) return std::string(env);
  OrderedJson masked = mask_secret_env(**value);
  if (masked == **value) return std::string(env);
  return dump_compact(masked);
}

Result<std::string> keep_stored_secret_env_text(std::string_view sent, const std::optional<std::string>& stored) {
  auto value = parse_object(sent);
  if (!value) return fail(value.error());
  if (!*value) return std::string(sent);
  OrderedJson kept = keep_stored_secret_env(**value, stored_object(stored));
  if (kept == **value) return std::string(sent);
  return dump_compact(kept);
}

Result<std::string> mask_secret_config_text(std::string_view config) {
  auto value = parse_object(config);
  if (!value) return fail(value.error());
  if (!*value) return std::string(config);
  const OrderedJson& object = **value;
  OrderedJson masked = mask_secret_env(object);
  // The pass above left "env" as it was, since its value is an object, so masking the original
  // here loses nothing.
  if (auto env = env_of(object); env.is_object()) masked["env"] = mask_secret_env(env);
  if (masked == object) return std::string(config);
  return dump_compact(masked);
}

Result<std::string> keep_stored_secret_config_text(std::string_view sent, const std::optional<std::string>& stored) {
  auto value = parse_object(sent);
  if (!value) return fail(value.error());
  if (!*value) return std::string(sent);
  const OrderedJson& object = **value;
  const OrderedJson old = stored_object(stored);
  OrderedJson kept = keep_stored_secret_env(object, old);
  // Each level is restored from its own level: a masked value inside "env" is looked up in the
  // stored "env", not among the stored top-level members.
  if (auto env = env_of(object); env.is_object()) kept["env"] = keep_stored_secret_env(env, env_of(old));
  if (kept == object) return std::string(sent);
  return dump_compact(kept);
}

}  // namespace core
