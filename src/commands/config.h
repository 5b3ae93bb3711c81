#pragma once
// Settings commands: config.json ("check_config", "get_config", "save_config"),
// the embedding endpoint's settings in app_config ("get_embedding_config",
// "save_embedding_config") and the endpoint probe "test_api_connection".
// The first five are synchronous and run on the main thread; the probe is
// asynchronous and blocks only its thread of the blocking pool.
#include <chrono>
#include <optional>
#include <string>

#include "commands/adaptor.h"
#include "config/config.h"
#include "core/result.h"

namespace commands::config {

// The argument of "save_config": the same three optional keys as AppConfig.
struct ConfigInput {
  std::optional<std::string> api_key;   // "apiKey"
  std::optional<std::string> base_url;  // "baseUrl"
  std::optional<std::string> model;     // "model"
};
void read_json(core::JsonReader& r, ConfigInput& c);

Status save_config(const ConfigInput& input);

// The embedding endpoint: the main endpoint, or one of its own.
struct EmbeddingConfigInput {
  bool use_main_config = true;
  std::optional<std::string> api_base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  bool operator==(const EmbeddingConfigInput&) const = default;
};
void read_json(core::JsonReader& r, EmbeddingConfigInput& c);
void to_json(core::OrderedJson& j, const EmbeddingConfigInput& c);

// The four app_config keys, the key masked; the first failed read ends it.
Result<EmbeddingConfigInput> get_embedding_config(const DbHandle& db);
// Writes "embedding_use_main_config" always, then each given field; a masked
// key is not stored. Not atomic: the first failed write ends it.
Status save_embedding_config(const DbHandle& db, const EmbeddingConfigInput& config);

// One probe of an OpenAI-style endpoint with the typed key: true, or the
// message that says what went wrong. A base URL the saves refuse
// (ai::check_base_url) is refused with their text before any request.
// Blocks for up to `timeout` (30 s for the command).
inline constexpr std::chrono::milliseconds kApiTestTimeout = std::chrono::seconds(30);
Result<bool> test_api_connection(const std::string& api_key, const std::string& base_url,
                                 const std::optional<std::string>& model,
                                 std::chrono::milliseconds timeout = kApiTestTimeout);

}  // namespace commands::config
