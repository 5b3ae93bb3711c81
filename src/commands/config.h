#pragma once
// Settings commands: config.json ("check_config", "get_config", "save_config").
// Synchronous; run on the main thread.
#include <optional>
#include <string>

#include "commands/adaptor.h"
#include "config/config.h"

namespace commands::config {

// The argument of "save_config": the same three optional keys as AppConfig.
struct ConfigInput {
  std::optional<std::string> api_key;   // "apiKey"
  std::optional<std::string> base_url;  // "baseUrl"
  std::optional<std::string> model;     // "model"
};
void read_json(core::JsonReader& r, ConfigInput& c);

Status save_config(const ConfigInput& input);

}  // namespace commands::config
