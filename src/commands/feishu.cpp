// The Feishu channel's commands: start, stop and watch the long connection,
// check an app's credentials, and set an app up in the browser.
// Asynchronous: they run on the blocking pool, where the manager's stop may
// wait its 500 ms and the setup its minutes of browser calls.
#include "commands/registry.h"
#include "core/text.h"
#include "database/database.h"
#include "feishu/feishu_client.h"
#include "feishu/feishu_ws.h"
#include "feishu/setup_app.h"

namespace commands {

namespace {

using database::DbHandle;

std::optional<std::string> setting(const DbHandle& db, const std::string& key) {
  if (!db) return std::nullopt;
  auto value = db->get_config_value(key);
  if (!value) return std::nullopt;
  return *value;
}

// A masked secret from the page stands for the stored one.
feishu::FeishuConfig config_of(const DbHandle& db, std::string app_id, const std::string& app_secret) {
  return feishu::FeishuConfig{std::move(app_id), core::keep_stored_secret(app_secret, setting(db, "feishu_app_secret")),
                              std::nullopt, std::nullopt};
}

std::string start_feishu_channel(const DbHandle& db, std::string app_id, std::string app_secret) {
  feishu::FeishuConfig config = config_of(db, std::move(app_id), app_secret);
  if (db) {
    (void)db->set_config("feishu_app_id", config.app_id);
    (void)db->set_config("feishu_app_secret", config.app_secret);
  }
  if (auto info = feishu::FeishuClient(config).get_bot_info()) {
    const auto name = info->value("/bot/app_name"_json_pointer, core::Json());
    if (name.is_string() && db) (void)db->set_config("feishu_bot_name", name.get<std::string>());
  }
  feishu::feishu_manager()->start(std::move(config), db);
  return "飞书通道已启动";
}

std::string stop_feishu_channel() {
  feishu::feishu_manager()->stop();
  return "飞书通道已停止";
}

feishu::FeishuStatus get_feishu_status(const DbHandle& db) {
  feishu::FeishuStatus status = feishu::feishu_manager()->get_status();
  if (!status.bot_name) {
    if (auto name = setting(db, "feishu_bot_name"); name && !name->empty()) status.bot_name = std::move(*name);
  }
  return status;
}

Result<std::string> test_feishu_connection(const DbHandle& db, std::string app_id, std::string app_secret) {
  return feishu::test_connection(config_of(db, std::move(app_id), app_secret));
}

// The page gets the secret masked; the setup has stored it, so a start with
// the masked value uses the stored one.
Result<feishu::FeishuConfig> setup_feishu_app(core::Services& services, const DbHandle& db) {
  feishu::SetupAppOptions options = feishu::command_setup_options(services);
  if (!options.manager) options.manager = feishu::feishu_manager(services);
  auto config = feishu::setup_feishu_app_via_browser(db, options);
  if (!config) return fail(config.error());
  config->app_secret = core::mask_key(config->app_secret);
  return std::move(*config);
}

}  // namespace

void register_feishu_commands(CommandTable& table) {
  table.add("start_feishu_channel", Kind::async,
            handler(&start_feishu_channel, db, arg<std::string>("appId"), arg<std::string>("appSecret")));
  table.add("stop_feishu_channel", Kind::async, handler(&stop_feishu_channel));
  table.add("get_feishu_status", Kind::async, handler(&get_feishu_status, db));
  table.add("test_feishu_connection", Kind::async,
            handler(&test_feishu_connection, db, arg<std::string>("appId"), arg<std::string>("appSecret")));
  table.add("setup_feishu_app", Kind::async, handler(&setup_feishu_app, services, db));
}

}  // namespace commands
