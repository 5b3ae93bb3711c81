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
  return feishu::FeishuConfig{std::move(app_id), core::keep_stored_secret(app_secret, setting(db, feishu::kAppSecretKey)),
                              std::nullopt, std::nullopt};
}

Result<std::string> start_feishu_channel(core::Services& services, const DbHandle& db, std::string app_id,
                                         std::string app_secret) {
  feishu::FeishuConfig config = config_of(db, std::move(app_id), app_secret);
  if (db) {
    (void)db->set_config(feishu::kAppIdKey, config.app_id);
    (void)db->set_config(feishu::kAppSecretKey, config.app_secret);
  }
  if (auto info = feishu::FeishuClient(config).get_bot_info()) {
    const auto name = info->value("/bot/app_name"_json_pointer, core::Json());
    if (name.is_string() && db) (void)db->set_config(feishu::kBotNameKey, name.get<std::string>());
  }
  feishu::feishu_manager(services)->start(std::move(config), db);
  return std::string("飞书通道已启动");
}

Result<std::string> stop_feishu_channel(core::Services& services) {
  feishu::feishu_manager(services)->stop();
  return std::string("飞书通道已停止");
}

Result<core::OrderedJson> get_feishu_status(core::Services& services, const DbHandle& db) {
  feishu::FeishuStatus status = feishu::feishu_manager(services)->get_status();
  if (!status.bot_name) {
    if (auto name = setting(db, feishu::kBotNameKey); name && !name->empty()) status.bot_name = std::move(*name);
  }
  return core::OrderedJson(status);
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
            handler(&start_feishu_channel, services, db, arg<std::string>("appId"), arg<std::string>("appSecret")));
  table.add("stop_feishu_channel", Kind::async, handler(&stop_feishu_channel, services));
  table.add("get_feishu_status", Kind::async, handler(&get_feishu_status, services, db));
  table.add("test_feishu_connection", Kind::async,
            handler(&test_feishu_connection, db, arg<std::string>("appId"), arg<std::string>("appSecret")));
  table.add("setup_feishu_app", Kind::async, handler(&setup_feishu_app, services, db));
}

}  // namespace commands
