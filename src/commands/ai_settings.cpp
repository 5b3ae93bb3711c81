/*
 * Reads, saves and tests the AI settings that chat uses, kept both as flat keys and in the default
 * model's row. Saving runs its checks first, then writes the flat keys, then copies the same
 * endpoint into the default row if there is one. Reading masks the key on the way out and saving
 * recognises that mask on the way back, so the two must agree on its form.
 */
#include "commands/ai_settings.h"

#include <nlohmann/json.hpp>

#include <charconv>

#include "ai/client.h"
#include "ai/single_exchange.h"
#include "commands/registry.h"
#include "core/text.h"
#include "database/database.h"

namespace commands::ai {

using ::ai::AiConfig;

AiConfig get_ai_config(const DbHandle& db) {
  AiConfig config = ::ai::load_ai_config_from_db(db);
  config.api_key = core::mask_key(config.api_key);
  return config;
}

Status save_ai_config(const DbHandle& db, const AiConfig& config) {
  const bool masked = core::is_masked_key(config.api_key);
  // Refuse before the first write rather than leave half the settings saved.
  if (!config.api_base_url.empty()) {
    if (auto s = ::ai::check_base_url(config.api_base_url); !s) return s;
  }
  // A new key has to be sealed, so the database is asked beforehand; an empty or masked key skips
  // the question.
  if (!masked && !config.api_key.empty()) {
    if (auto s = db->ready_to_seal(); !s) return s;
  }
  const std::pair<const char*, std::string> keys[] = {
      {"ai_enabled", config.enabled ? "true" : "false"},
      {"ai_api_format", std::string(::ai::to_string(config.api_format))},
      {"ai_api_base_url", config.api_base_url},
      {"ai_api_key", config.api_key},
      {"ai_model", config.model},
      {"ai_temperature", ::ai::temperature_text(config.temperature)},
      {"ai_max_tokens", std::to_string(config.max_tokens)},
      {"ai_system_prompt", config.system_prompt},
      {"ai_memory_mode", std::string(::ai::to_string(config.memory_mode))},
  };
  for (const auto& [key, value] : keys) {
    // The string_view makes this compare characters; comparing the char pointers themselves would
    // depend on where the literals are placed.
    if (masked && std::string_view(key) == "ai_api_key") continue;
    if (auto s = db->set_config(key, value); !s) return s;
  }

  auto model = db->get_default_ai_model();
  if (!model) return fail(model.error());
  // Without a default model there is no row to bring into line, so the save is complete here.
  if (!*model) return {};
  const database::AiModel& m = **model;
  // The row's temperature from the saved text, so 0.7 stays 0.7.
  const std::string text = ::ai::temperature_text(config.temperature);
  // Starts from the plain conversion because from_chars leaves its target untouched when the text
  // does not parse.
  double temperature = config.temperature;
  std::from_chars(text.data(), text.data() + text.size(), temperature);
  database::AiModelInput input{m.name,  std::string(::ai::to_string(config.api_format)),
                               config.api_base_url, core::keep_stored_secret(config.api_key, m.api_key),
                               config.model, temperature, static_cast<int64_t>(config.max_tokens)};
  return db->update_ai_model(m.id, input);
}

// Loads the config directly rather than through get_ai_config, because the model call needs the
// real key and not its mask.
Result<std::string> test_ai_connection(const DbHandle& db) {
  ::ai::AiClient client(::ai::load_ai_config_from_db(db));
  return ::ai::single_exchange(client, {{"user", std::string(kConnectionTestMessage), std::nullopt}});
}

}  // namespace commands::ai

namespace commands {

void register_ai_settings_commands(CommandTable& table) {
  table.add("get_ai_config", Kind::sync, handler(&ai::get_ai_config, db));
  table.add("save_ai_config", Kind::sync, handler(&ai::save_ai_config, db, arg<::ai::AiConfig>("config")));
  table.add("test_ai_connection", Kind::async, handler(&ai::test_ai_connection, db));
}

}  // namespace commands
