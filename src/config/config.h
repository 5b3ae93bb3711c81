#pragma once
// The basic model settings file config.json in the configuration directory
// (~/.sorvanebot): read with the key masked, merged on save, and the
// "is any API key known" check used by the first-run wizard.
//
// Nothing is cached; every call reads the file afresh. Callers are the
// synchronous settings commands on the main thread, but every function is
// safe on any thread.
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace database {
class Database;
}

namespace config {

// The record of config.json; each field absent or a string.
struct AppConfig {
  std::optional<std::string> api_key;   // "apiKey"
  std::optional<std::string> base_url;  // "baseUrl"
  std::optional<std::string> model;     // "model"
  bool operator==(const AppConfig&) const = default;
};

void read_json(core::JsonReader& r, AppConfig& c);
void to_json(core::OrderedJson& j, const AppConfig& c);

// The configuration directory: home + ".sorvanebot".
Result<std::filesystem::path> get_config_dir();

// The file's contents with the key masked; a missing file gives all fields absent.
Result<AppConfig> load_config();

// Merges the given fields into the file (a key containing "..." is kept as
// stored), then removes temporary files of earlier saves that died midway.
Status save_config(const AppConfig& config);

// Removes the temporary files of saves that died midway; for start-up.
void remove_stale_temp_files();

// True when config.json holds a non-empty key, else when vantrel.db's
// app_config holds a non-empty "ai_api_key"; false on every failure. The
// second form asks the open handle on vantrel.db instead of opening the file.
bool is_configured();
bool is_configured(database::Database& db);

// The file's text for a record: two-blank indentation, keys in field order.
std::string serialize_config(const AppConfig& config);

}  // namespace config
