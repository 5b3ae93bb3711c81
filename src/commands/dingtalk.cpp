// The DingTalk channel's commands: start, stop, status, the credential
// test and the one-click app setup. Asynchronous: their bodies block (the
// token request, the 500 ms waits of the manager, the setup's browser
// steps) on the blocking pool.
#include "commands/dingtalk.h"
#include "commands/registry.h"
#include "core/clock.h"
#include "core/text.h"
#include "core/tunable.h"
#include "database/database.h"
#include "dingtalk/dingtalk_client.h"
#include "dingtalk/setup_app.h"
#include "dingtalk/stream.h"

namespace commands::dingtalk_channel {

using database::DbHandle;

namespace {

constexpr const char* kDefaultBotName = "SorvaneBot";

const core::Tunable<SetupSettings> setup_setting;

std::optional<std::string> stored(const DbHandle& db, const std::string& key) {
  auto value = db->get_config_value(key);
  return value ? *value : std::nullopt;
}

// A masked secret from the page means the stored one.
dingtalk::DingTalkConfig config_from_page(const DbHandle& db, std::string client_id, const std::string& secret) {
  return {std::move(client_id), core::keep_stored_secret(secret, stored(db, "dingtalk_client_secret"))};
}

}  // namespace

Result<std::string> start_dingtalk_channel(core::Services& services, const DbHandle& db, std::string client_id,
                                           std::string client_secret) {
  const dingtalk::DingTalkConfig config = config_from_page(db, std::move(client_id), client_secret);
  (void)db->set_config("dingtalk_client_id", config.client_id);
  (void)db->set_config("dingtalk_client_secret", config.client_secret);
  if (dingtalk::DingTalkClient(config).get_access_token()) {
    const auto name = stored(db, "dingtalk_bot_name");
    if (!name || name->empty()) (void)db->set_config("dingtalk_bot_name", kDefaultBotName);
  }
  dingtalk::dingtalk_manager(services)->start(config, db);
  return std::string("钉钉通道已启动");
}

Result<std::string> stop_dingtalk_channel(core::Services& services) {
  dingtalk::dingtalk_manager(services)->stop();
  return std::string("钉钉通道已停止");
}

Result<core::OrderedJson> get_dingtalk_status(core::Services& services, const DbHandle& db) {
  feishu::FeishuStatus status = dingtalk::dingtalk_manager(services)->get_status();
  if (!status.bot_name || status.bot_name->empty()) {
    const auto name = stored(db, "dingtalk_bot_name");
    if (name && !name->empty()) status.bot_name = *name;
  }
  return core::OrderedJson(status);
}

Result<std::string> test_dingtalk_connection(const DbHandle& db, std::string client_id, std::string client_secret) {
  auto token = dingtalk::DingTalkClient(config_from_page(db, std::move(client_id), client_secret)).get_access_token();
  if (!token) return fail(token.error());
  return "✅ 认证成功 (token: " + std::string(core::utf8_truncate_bytes(*token, 10)) + "...)\n" +
         "✅ ClientID / ClientSecret 验证通过";
}

SetupSettings setup_settings() { return setup_setting.get(); }
void set_setup_settings(const SetupSettings& s) { setup_setting.set(s); }

Result<core::OrderedJson> setup_dingtalk_app(core::Services& services, const DbHandle& db) {
  const SetupSettings settings = setup_setting.get(services);
  dingtalk::SetupAppOptions options;
  if (settings.clock) options.finish.clock = settings.clock;
  options.finish.manager = dingtalk::dingtalk_manager(services);
  options.finish.work_dir = settings.work_dir;
  auto config = dingtalk::setup_dingtalk_app_via_browser(db, options);
  if (!config) return fail(config.error());
  // finish_setup has stored the secret, so a start with the masked form uses it.
  core::OrderedJson answer;
  answer["client_id"] = config->client_id;
  answer["client_secret"] = core::mask_key(config->client_secret);
  return answer;
}

}  // namespace commands::dingtalk_channel

namespace commands {

void register_dingtalk_commands(CommandTable& table) {
  namespace d = dingtalk_channel;
  table.add("start_dingtalk_channel", Kind::async,
            handler(&d::start_dingtalk_channel, services, db, arg<std::string>("clientId"),
                    arg<std::string>("clientSecret")));
  table.add("stop_dingtalk_channel", Kind::async, handler(&d::stop_dingtalk_channel, services));
  table.add("get_dingtalk_status", Kind::async, handler(&d::get_dingtalk_status, services, db));
  table.add("test_dingtalk_connection", Kind::async,
            handler(&d::test_dingtalk_connection, db, arg<std::string>("clientId"), arg<std::string>("clientSecret")));
  table.add("setup_dingtalk_app", Kind::async, handler(&d::setup_dingtalk_app, services, db));
}

}  // namespace commands
