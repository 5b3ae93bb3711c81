// Channel records, the channels' stored settings and the custom channel's
// start, stop and status. Secrets go to the page masked, and a masked value
// that comes back means the stored one. The storage rows are synchronous,
// plain storage operations with the channel page's error prefixes, on the
// main thread; the custom channel's start, stop and status are
// asynchronous (the start may wait 200 ms for the channel it replaces, and
// all three take the channel's lock), on the blocking pool.
#include <nlohmann/json.hpp>

#include "commands/registry.h"
#include "core/text.h"
#include "custom_channel/custom_channel.h"
#include "database/database.h"
#include "dingtalk/dingtalk_client.h"
#include "feishu/feishu_client.h"

namespace commands {

namespace {

using custom_channel::CustomChannelConfig;

// One platform's credentials: an identifier and a secret in app_config,
// and the bot name that only the channel itself writes.
struct Credentials {
  const char* id_key;
  const char* secret_key;
  const char* bot_name_key;
  const char* id_answer;
  const char* secret_answer;
  const char* saved_text;
};
constexpr Credentials kFeishu{feishu::kAppIdKey, feishu::kAppSecretKey, feishu::kBotNameKey,
                              "app_id",          "app_secret",              "飞书配置已保存"};
constexpr Credentials kDingtalk{dingtalk::kClientIdKey, dingtalk::kClientSecretKey, dingtalk::kBotNameKey,
                                "client_id",            "client_secret",            "钉钉配置已保存"};

// Every stored key under its answer name; a key that does not read is left
// out. A secret sealed with a lost key shows as "", as the AI settings do.
core::OrderedJson get_credentials(const DbHandle& db, const Credentials& c) {
  core::OrderedJson out = core::OrderedJson::object();
  if (auto id = db->get_config_value(c.id_key); id && *id) out[c.id_answer] = **id;
  if (auto secret = db->get_secret_config_value(c.secret_key); secret && secret->value) {
    out[c.secret_answer] = core::mask_key(*secret->value);
  }
  if (auto bot = db->get_config_value(c.bot_name_key); bot && *bot) out["bot_name"] = **bot;
  return out;
}

Result<std::string> save_credentials(const DbHandle& db, const Credentials& c, const std::string& id,
                                     const std::string& sent_secret) {
  const std::string id_prefix = std::string("Failed to save ") + c.id_answer + ": ";
  const std::string secret_prefix = std::string("Failed to save ") + c.secret_answer + ": ";
  // Whatever keeps the secret from being written refuses before the
  // identifier is, so a refused save stores nothing.
  std::string secret = sent_secret;
  if (core::is_masked_key(sent_secret)) {
    auto stored = db->get_secret_config_value(c.secret_key);
    if (!stored) return fail(secret_prefix + stored.error());
    secret = core::keep_stored_secret(sent_secret, stored->value);
  }
  if (auto s = db->ready_to_seal(); !s) return fail(secret_prefix + s.error());

  if (auto s = db->set_config(c.id_key, id); !s) return fail(id_prefix + s.error());
  if (auto s = db->set_config(c.secret_key, secret); !s) return fail(secret_prefix + s.error());
  return std::string(c.saved_text);
}

std::optional<CustomChannelConfig> get_custom_channel_config(const DbHandle& db) {
  auto config = custom_channel::load_config(db);
  if (config && config->auth_header) config->auth_header = core::mask_key(*config->auth_header);
  return config;
}

// The header as the page shows it means the stored one.
void keep_stored_auth_header(const DbHandle& db, CustomChannelConfig& config) {
  if (!config.auth_header || !core::is_masked_key(*config.auth_header)) return;
  auto stored = custom_channel::load_config(db);
  config.auth_header = core::keep_stored_secret(*config.auth_header, stored ? stored->auth_header : std::nullopt);
}

Result<std::string> save_custom_channel_config(const DbHandle& db, CustomChannelConfig config) {
  keep_stored_auth_header(db, config);
  if (auto s = custom_channel::save_config(db, config); !s) return fail(std::move(s.error()));
  return std::string("自定义通道配置已保存");
}

// Stored first: a refused start (no address) keeps the settings.
Result<std::string> start_custom_channel(const DbHandle& db, CustomChannelConfig config, core::Services& services) {
  keep_stored_auth_header(db, config);
  if (auto s = custom_channel::save_config(db, config); !s) return fail(std::move(s.error()));
  return custom_channel::start(db, config, services);
}

std::string stop_custom_channel(core::Services& services) {
  custom_channel::stop(services);
  return "自定义通道已停止";
}

custom_channel::CustomChannelStatus get_custom_channel_status(core::Services& services) {
  return custom_channel::get_status(services);
}

}  // namespace

void register_channel_commands(CommandTable& table) {
  using D = database::Database;
  table.add("add_channel", Kind::sync,
            db_row(&D::add_channel, "Failed to add channel: ", arg<database::ChannelInput>("input")));
  table.add("get_channels", Kind::sync, db_row(&D::get_channels, "Failed to get channels: "));
  table.add("update_channel_status", Kind::sync,
            db_row(&D::update_channel_status, "Failed to update channel: ", arg<int64_t>("id"),
                   arg<std::string>("status")));
  table.add("delete_channel", Kind::sync, db_row(&D::delete_channel, "Failed to delete channel: ", arg<int64_t>("id")));

  table.add("get_feishu_config", Kind::sync,
            handler([](const DbHandle& h) { return get_credentials(h, kFeishu); }, db));
  table.add("save_feishu_config", Kind::sync,
            handler([](const DbHandle& h, const std::string& id, const std::string& secret) {
              return save_credentials(h, kFeishu, id, secret);
            }, db, arg<std::string>("appId"), arg<std::string>("appSecret")));
  table.add("get_dingtalk_config", Kind::sync,
            handler([](const DbHandle& h) { return get_credentials(h, kDingtalk); }, db));
  table.add("save_dingtalk_config", Kind::sync,
            handler([](const DbHandle& h, const std::string& id, const std::string& secret) {
              return save_credentials(h, kDingtalk, id, secret);
            }, db, arg<std::string>("clientId"), arg<std::string>("clientSecret")));
  table.add("get_custom_channel_config", Kind::sync, handler(&get_custom_channel_config, db));
  table.add("save_custom_channel_config", Kind::sync,
            handler(&save_custom_channel_config, db, arg<CustomChannelConfig>("config")));
  table.add("start_custom_channel", Kind::async,
            handler(&start_custom_channel, db, arg<CustomChannelConfig>("config"), services));
  table.add("stop_custom_channel", Kind::async, handler(&stop_custom_channel, services));
  table.add("get_custom_channel_status", Kind::async, handler(&get_custom_channel_status, services));
}

}  // namespace commands
