#include "commands/config.h"

#include "commands/registry.h"

namespace commands::config {

void read_json(core::JsonReader& r, ConfigInput& c) {
  r.record("struct ConfigInput").no_duplicates();
  r.opt("apiKey", c.api_key).opt("baseUrl", c.base_url).opt("model", c.model);
}

Status save_config(const ConfigInput& input) {
  return ::config::save_config(::config::AppConfig{input.api_key, input.base_url, input.model});
}

}  // namespace commands::config

namespace commands {

void register_config_commands(CommandTable& table) {
  table.add("check_config", Kind::sync, handler([] { return ::config::is_configured(); }));
  table.add("get_config", Kind::sync, handler([] { return ::config::load_config(); }));
  table.add("save_config", Kind::sync,
            handler(&config::save_config, arg<config::ConfigInput>("config")));
}

}  // namespace commands
