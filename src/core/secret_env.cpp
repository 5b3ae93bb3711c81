#include "core/secret_env.h"

#include <nlohmann/json.hpp>

#include "core/text.h"

namespace core {

bool is_secret_env_name(std::string_view name) {
  const std::string upper = [&] {
    std::string s(name);
    for (char& c : s) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
  }();
  for (std::string_view word : {"PASSWORD", "KEY", "SECRET", "TOKEN"}) {
    if (upper.find(word) != std::string::npos) return true;
  }
  return false;
}

OrderedJson mask_secret_env(const OrderedJson& env) {
  if (!env.is_object()) return env;
  OrderedJson out = env;
  for (auto& [name, value] : out.items()) {
    if (value.is_string() && is_secret_env_name(name)) value = mask_key(value.get<std::string>());
  }
  return out;
}

OrderedJson keep_stored_secret_env(const OrderedJson& sent, const OrderedJson& stored) {
  if (!sent.is_object()) return sent;
  OrderedJson out = OrderedJson::object();
  for (const auto& [name, value] : sent.items()) {
    if (!value.is_string() || !is_secret_env_name(name) || !is_masked_key(value.get<std::string>())) {
      out[name] = value;
      continue;
    }
    if (!stored.is_object()) continue;
    auto it = stored.find(name);
    if (it != stored.end() && it->is_string()) out[name] = *it;
  }
  return out;
}

namespace {

std::optional<OrderedJson> parse_object(std::string_view text) {
  OrderedJson value = OrderedJson::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

}  // namespace

std::string mask_secret_env_text(std::string_view env) {
  auto value = parse_object(env);
  if (!value) return std::string(env);
  OrderedJson masked = mask_secret_env(*value);
  if (masked == *value) return std::string(env);
  return masked.dump();
}

std::string keep_stored_secret_env_text(std::string_view sent, const std::optional<std::string>& stored) {
  auto value = parse_object(sent);
  if (!value) return std::string(sent);
  OrderedJson kept = keep_stored_secret_env(*value, stored ? parse_object(*stored).value_or(OrderedJson()) : OrderedJson());
  if (kept == *value) return std::string(sent);
  return kept.dump();
}

namespace {

OrderedJson env_of(const OrderedJson& config) {
  if (!config.is_object()) return OrderedJson();
  auto it = config.find("env");
  return it == config.end() ? OrderedJson() : *it;
}

}  // namespace

std::string mask_secret_config_text(std::string_view config) {
  auto value = parse_object(config);
  if (!value) return std::string(config);
  OrderedJson masked = mask_secret_env(*value);
  if (auto env = env_of(*value); env.is_object()) masked["env"] = mask_secret_env(env);
  if (masked == *value) return std::string(config);
  return masked.dump();
}

std::string keep_stored_secret_config_text(std::string_view sent, const std::optional<std::string>& stored) {
  auto value = parse_object(sent);
  if (!value) return std::string(sent);
  const OrderedJson old = stored ? parse_object(*stored).value_or(OrderedJson()) : OrderedJson();
  OrderedJson kept = keep_stored_secret_env(*value, old);
  if (auto env = env_of(*value); env.is_object()) kept["env"] = keep_stored_secret_env(env, env_of(old));
  if (kept == *value) return std::string(sent);
  return kept.dump();
}

}  // namespace core
