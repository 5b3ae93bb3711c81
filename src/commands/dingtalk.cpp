// The DingTalk channel's commands: start, stop, status, the credential
// test and the one-click app setup. Asynchronous: their bodies block (the
// token request, the 500 ms waits of the manager, the setup's browser
// steps) on the blocking pool.
#include "commands/registry.h"
#include "core/text.h"
#include "database/database.h"
#include "dingtalk/dingtalk_client.h"
#include "dingtalk/setup_app.h"
#include "dingtalk/stream.h"

namespace commands {

namespace {

using database::DbHandle;

constexpr const char* kDefaultBotName = "SorvaneBot";

// Gives nullopt both for a key that is not stored and for a read that failed, so callers cannot
// tell the two apart. `db` is used unchecked and must not be null.
std::optional<std::string> stored(const DbHandle& db, const std::string& key) {
  auto value = db->get_config_value(key);
  return value ? *value : std::nullopt;
}

// A masked secret from the page means the stored one.
dingtalk::DingTalkConfig config_from_page(const DbHandle& db, std::string client_id, const std::string& secret) {
  return {std::move(client_id), core::keep_stored_secret(secret, stored(db, dingtalk::kClientSecretKey))};
}

Result<std::string> start_dingtalk_channel(core::Services& services, const DbHandle& db, std::string client_id,
                                           std::string client_secret) {
  // The secret is resolved before the writes below, so that a masked value from the page is turned
  // back into the stored secret first and the mask is not saved over it.
  const dingtalk::DingTalkConfig config = config_from_page(db, std::move(client_id), client_secret);
  (void)db->set_config(dingtalk::kClientIdKey, config.client_id);
  (void)db->set_config(dingtalk::kClientSecretKey, config.client_secret);
  // The token request decides nothing but whether a default bot name is written. When it fails,
  // the channel is still started with the same config.
  if (dingtalk::DingTalkClient(config).get_access_token()) {
    const auto name = stored(db, dingtalk::kBotNameKey);
    // An empty stored name counts as none; a name already there is kept.
    if (!name || name->empty()) (void)db->set_config(dingtalk::kBotNameKey, kDefaultBotName);
  }
  // Reached even when a write above failed: the manager is handed the config itself and does not
  // depend on those writes for it.
  dingtalk::dingtalk_manager(services)->start(config, db);
  return std::string("钉钉通道已启动");
}

Result<std::string> stop_dingtalk_channel(core::Services& services) {
  dingtalk::dingtalk_manager(services)->stop();
  return std::string("钉钉通道已停止");
}

Result<core::OrderedJson> get_dingtalk_status(core::Services& services, const DbHandle& db) {
  feishu::FeishuStatus status = dingtalk::dingtalk_manager(services)->get_status();
  // The manager's own name wins. The stored one fills in for an absent or empty name, and with
  // neither the field stays as the manager gave it.
  if (!status.bot_name || status.bot_name->empty()) {
    const auto name = stored(db, dingtalk::kBotNameKey);
    if (name && !name->empty()) status.bot_name = *name;
  }
  return core::OrderedJson(status);
}

// Uses the same secret rule as the start, but stores nothing and does not touch the manager.
Result<std::string> test_dingtalk_connection(const DbHandle& db, std::string client_id, std::string client_secret) {
  auto token = dingtalk::DingTalkClient(config_from_page(db, std::move(client_id), client_secret)).get_access_token();
  if (!token) return fail(token.error());
  return "✅ 认证成功 (token: " + std::string(core::utf8_truncate_bytes(*token, 10)) + "...)\n" +
         "✅ ClientID / ClientSecret 验证通过";
}

// The page gets the secret masked; finish_setup has stored it, so a start
// with the masked value uses the stored one.
Result<core::OrderedJson> setup_dingtalk_app(core::Services& services, const DbHandle& db) {
  dingtalk::SetupAppOptions options = dingtalk::command_setup_options(services);
  // Options that already carry a manager keep it; the one of this services set is the fallback.
  if (!options.finish.manager) options.finish.manager = dingtalk::dingtalk_manager(services);
  auto config = dingtalk::setup_dingtalk_app_via_browser(db, options);
  if (!config) return fail(config.error());
  core::OrderedJson answer;
  answer["client_id"] = config->client_id;
  answer["client_secret"] = core::mask_key(config->client_secret);
  return answer;
}

}  // namespace

// The handler arguments stand in the order of each function's parameters. The quoted camelCase
// names are the keys the page sends, so renaming one breaks its caller.
void register_dingtalk_commands(CommandTable& table) {
  table.add("start_dingtalk_channel", Kind::async,
            handler(&start_dingtalk_channel, services, db, arg<std::string>("clientId"), arg<std::string>("clientSecret")));
  table.add("stop_dingtalk_channel", Kind::async, handler(&stop_dingtalk_channel, services));
  table.add("get_dingtalk_status", Kind::async, handler(&get_dingtalk_status, services, db));
  table.add("test_dingtalk_connection", Kind::async,
            handler(&test_dingtalk_connection, db, arg<std::string>("clientId"), arg<std::string>("clientSecret")));
  table.add("setup_dingtalk_app", Kind::async, handler(&setup_dingtalk_app, services, db));
}

}  // namespace commands
