// The channels' stored settings through the command table: the two
// platforms' credentials and the custom channel's settings, masked on the
// way out, a masked value on the way back meaning the stored one.
#include <fstream>

#include "custom_channel/custom_channel.h"
#include "fixture.h"

namespace {

using cmdtest::Fixture;
using Json = nlohmann::ordered_json;

const std::string kSecret = "0123456789abcdefghijklmnopqrstuv";  // 32 characters
// The first seven characters, three dots and the last four.
const std::string kMasked = "0123456...stuv";

// One value goes by three names: the argument of the save command (appId), the key in the settings
// table (feishu_app_id) and the field in the answer (app_id). The tests walk over the rows, so
// both platforms must behave alike.
struct Platform {
  const char* get;
  const char* save;
  const char* id_arg;
  const char* secret_arg;
  const char* id_key;
  const char* secret_key;
  const char* bot_key;
  const char* id_answer;
  const char* secret_answer;
  const char* saved;
};
const Platform kPlatforms[] = {
    {"get_feishu_config", "save_feishu_config", "appId", "appSecret", "feishu_app_id", "feishu_app_secret",
     "feishu_bot_name", "app_id", "app_secret", "飞书配置已保存"},
    {"get_dingtalk_config", "save_dingtalk_config", "clientId", "clientSecret", "dingtalk_client_id",
     "dingtalk_client_secret", "dingtalk_bot_name", "client_id", "client_secret", "钉钉配置已保存"},
};

std::string save_args(const Platform& p, const std::string& id, const std::string& secret) {
  return Json{{p.id_arg, id}, {p.secret_arg, secret}}.dump();
}

// Keeps an absent key (no value) apart from a stored empty text.
std::optional<std::string> stored_setting(Fixture& f, const char* key) { return f.db->get_config_value(key).value(); }

TEST(PlatformCredentials, SavedSecretsComeBackMaskedAndAMaskedOneKeepsTheStoredSecret) {
  for (const auto& p : kPlatforms) {
    SCOPED_TRACE(p.get);
    // A new fixture for each platform, so the second one also starts with nothing stored.
    Fixture f;
    // An empty object, where the custom channel's getter answers null in the same state.
    EXPECT_EQ(f.json(p.get), Json::object()) << "nothing stored";

    EXPECT_EQ(f.json(p.save, save_args(p, "id-1", kSecret)), p.saved);
    EXPECT_EQ(f.json(p.get), (Json{{p.id_answer, "id-1"}, {p.secret_answer, kMasked}}));
    // The mask exists only in the answer; the database returns the full secret.
    EXPECT_EQ(stored_setting(f, p.secret_key), kSecret);

    // The form saved back as shown: the identifier changes, the secret stays.
    EXPECT_EQ(f.json(p.save, save_args(p, "id-2", kMasked)), p.saved);
    EXPECT_EQ(stored_setting(f, p.id_key), "id-2");
    EXPECT_EQ(stored_setting(f, p.secret_key), kSecret);

    // Text that is not the mask of the stored secret replaces it.
    EXPECT_EQ(f.json(p.save, save_args(p, "id-2", "new-secret-value-0123456789")), p.saved);
    EXPECT_EQ(stored_setting(f, p.secret_key), "new-secret-value-0123456789");

    // Stored as received: empty texts are values; the bot name is only read.
    ASSERT_TRUE(f.db->set_config(p.bot_key, "小助手"));
    EXPECT_EQ(f.json(p.save, save_args(p, "", "")), p.saved);
    // An empty secret is shown as empty, not as a mask. The bot name appears in the answer only
    // now that it is stored, and saving does not touch it.
    EXPECT_EQ(f.json(p.get), (Json{{p.id_answer, ""}, {p.secret_answer, ""}, {"bot_name", "小助手"}}));
    EXPECT_EQ(stored_setting(f, p.bot_key), "小助手");

    // A masked value with nothing stored means the empty secret.
    ASSERT_TRUE(f.db->execute_raw("DELETE FROM app_config"));
    EXPECT_EQ(f.json(p.save, save_args(p, "id-3", kMasked)), p.saved);
    // The mask itself must not end up as the secret, even when there is nothing to restore.
    EXPECT_EQ(stored_setting(f, p.secret_key), "");
  }
}

TEST(PlatformCredentials, FailuresCarryTheirPrefixAndARefusalStoresNothing) {
  for (const auto& p : kPlatforms) {
    SCOPED_TRACE(p.get);
    Fixture f;
    // The prefixes use the names from the answer, such as app_id, and not those of the arguments.
    const std::string id_prefix = std::string("Failed to save ") + p.id_answer + ": ";
    const std::string secret_prefix = std::string("Failed to save ") + p.secret_answer + ": ";

    EXPECT_EQ(f.error(p.save, Json{{p.id_arg, "only"}}.dump()),
              std::string("invalid args `") + p.secret_arg + "` for command `" + p.save +
                  "`: command " + p.save + " missing required key " + p.secret_arg);
    EXPECT_EQ(f.error(p.save, Json{{p.id_arg, 5}, {p.secret_arg, "s"}}.dump()),
              std::string("invalid args `") + p.id_arg + "` for command `" + p.save +
                  "`: invalid type: integer `5`, expected a string");
    // The first refused call carried a valid identifier. It was not stored either, so both
    // arguments are read before anything is written.
    EXPECT_EQ(stored_setting(f, p.id_key), std::nullopt);

    // The secret's write fails: the identifier written before it stays.
    ASSERT_TRUE(f.db->execute_raw(std::string("CREATE TRIGGER refuse BEFORE INSERT ON app_config WHEN NEW.key = '") +
                                  p.secret_key + "' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    // The identifier is written first and the secret second, without undoing the first write. The
    // trigger stops only the secret's key.
    EXPECT_EQ(f.error(p.save, save_args(p, "kept", "s")), secret_prefix + "refused");
    EXPECT_EQ(stored_setting(f, p.id_key), "kept");

    ASSERT_TRUE(f.db->execute_raw("DROP TABLE app_config"));
    // The prefix tells which step failed. A plain secret gets as far as writing the identifier,
    // while a masked one first needs the stored secret and fails there.
    EXPECT_EQ(f.error(p.save, save_args(p, "x", "y")), id_prefix + "no such table: app_config");
    EXPECT_EQ(f.error(p.save, save_args(p, "x", kMasked)), secret_prefix + "no such table: app_config")
        << "the stored secret cannot be read: nothing is written";
    EXPECT_EQ(f.json(p.get), Json::object()) << "the getter never rejects";
  }
}

TEST(PlatformCredentials, ASecretSealedWithALostKeyShowsEmpty) {
  Fixture f;
  ASSERT_EQ(f.json("save_feishu_config", save_args(kPlatforms[0], "cli_a", kSecret)), "飞书配置已保存");
  // Overwrites the key file with another 32-byte key, so the secret sealed before can no longer be
  // opened.
  std::ofstream(f.home.config_dir() / "secret.key", std::ios::binary | std::ios::trunc) << std::string(32, 'Z');
  auto reopened = database::Database::open();
  ASSERT_TRUE(reopened) << reopened.error();
  // The router holds its own handle to the database, so both it and the fixture have to be
  // switched to the reopened one.
  f.db = *reopened;
  f.router.set_database(f.db);
  // The identifier is still readable; the unreadable secret becomes an empty text and not an
  // error.
  EXPECT_EQ(f.json("get_feishu_config"), (Json{{"app_id", "cli_a"}, {"app_secret", ""}}));
}

// Name and mode are enough for a valid configuration; the other fields come back as null.
const Json kWebhook = {{"name", "我的通道"}, {"mode", "http_webhook"}};

// Takes the configuration by value, so the shared kWebhook stays as it is. An existing key is
// overwritten and a new one is added at the end.
Json with(Json config, const char* key, Json value) {
  config[key] = std::move(value);
  return config;
}

std::string save_custom(const Json& config) { return Json{{"config", config}}.dump(); }

// The header as stored, unmasked.
std::optional<std::string> custom_channel_auth(Fixture& f) {
  // Reads past the command's masking. No configuration and a configuration without a header both
  // give an empty optional.
  auto config = custom_channel::load_config(f.db);
  return config ? config->auth_header : std::nullopt;
}

TEST(CustomChannelSettings, SavedAndReadBackWithTheAuthHeaderMasked) {
  Fixture f;
  EXPECT_EQ(f.json("get_custom_channel_config"), nullptr) << "nothing stored";

  EXPECT_EQ(f.json("save_custom_channel_config", save_custom(kWebhook)), "自定义通道配置已保存");
  EXPECT_EQ(f.json("get_custom_channel_config"),
            Json::parse(R"({"name":"我的通道","mode":"http_webhook","ws_url":null,"poll_url":null,"reply_url":null,)"
                        R"("poll_interval_secs":null,"webhook_port":null,"auth_header":null,"message_field":null,)"
                        R"("user_id_field":null,"reply_field":null})"));

  const Json secured = with(with(kWebhook, "auth_header", kSecret), "webhook_port", 9801);
  EXPECT_EQ(f.json("save_custom_channel_config", save_custom(secured)), "自定义通道配置已保存");
  Json shown = f.json("get_custom_channel_config");
  EXPECT_EQ(shown["auth_header"], kMasked);
  EXPECT_EQ(shown["webhook_port"], 9801);
  EXPECT_EQ(custom_channel_auth(f), kSecret);

  // The form saved back as shown keeps the stored header.
  shown["name"] = "改名";
  // The header in this form is the mask from the getter. The stored header is put back in its
  // place, while the changed name is saved.
  EXPECT_EQ(f.json("save_custom_channel_config", save_custom(shown)), "自定义通道配置已保存");
  EXPECT_EQ(custom_channel_auth(f), kSecret);
  EXPECT_EQ(f.json("get_custom_channel_config")["name"], "改名");

  EXPECT_EQ(f.json("save_custom_channel_config", save_custom(with(kWebhook, "auth_header", "Bearer new"))),
            "自定义通道配置已保存");
  EXPECT_EQ(custom_channel_auth(f), "Bearer new");
  // An empty header and a null one are both stored as given and stay distinct when read back;
  // neither brings back the old header.
  EXPECT_EQ(f.json("save_custom_channel_config", save_custom(with(kWebhook, "auth_header", ""))),
            "自定义通道配置已保存");
  EXPECT_EQ(f.json("get_custom_channel_config")["auth_header"], "");
  EXPECT_EQ(f.json("save_custom_channel_config", save_custom(with(kWebhook, "auth_header", nullptr))),
            "自定义通道配置已保存");
  EXPECT_EQ(f.json("get_custom_channel_config")["auth_header"], nullptr);
}

TEST(CustomChannelSettings, ABadArgumentIsRefusedAndStoresNothing) {
  Fixture f;
  ASSERT_EQ(f.json("save_custom_channel_config", save_custom(kWebhook)), "自定义通道配置已保存");
  // The stored text before the refusals, compared again afterwards to show that none of them
  // changed it.
  const auto before = f.db->get_config_value("custom_channel_config").value();
  const std::string prefix = "invalid args `config` for command `save_custom_channel_config`: ";
  // Port 65536 is one above the largest 16-bit value. The duplicate field is written as raw text,
  // since a Json object cannot hold the same key twice. The last case passes the configuration as
  // a string of JSON, which is not unpacked.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", prefix + "command save_custom_channel_config missing required key config"},
      {save_custom(with(kWebhook, "mode", "WebSocket")),
       prefix + "unknown variant `WebSocket`, expected one of `websocket`, `http_polling`, `http_webhook`"},
      {save_custom(with(kWebhook, "webhook_port", 65536)), prefix + "invalid value: integer `65536`, expected u16"},
      {save_custom(with(kWebhook, "poll_interval_secs", 1.5)), prefix + "invalid type: floating point `1.5`, expected u64"},
      {R"({"config":{"name":"a","mode":"websocket","name":"b"}})", prefix + "duplicate field `name`"},
      {R"({"config":"{\"name\":\"a\",\"mode\":\"websocket\"}"})",
       prefix + "invalid type: string \"{\\\"name\\\":\\\"a\\\",\\\"mode\\\":\\\"websocket\\\"}\", expected struct CustomChannelConfig"},
  };
  for (const auto& [payload, error] : cases) EXPECT_EQ(f.error("save_custom_channel_config", payload), error) << payload;
  EXPECT_EQ(f.db->get_config_value("custom_channel_config").value(), before);

  ASSERT_TRUE(f.db->execute_raw("DROP TABLE app_config"));
  // The arguments are valid here, so the database error comes through without the prefix for
  // invalid arguments.
  EXPECT_EQ(f.error("save_custom_channel_config", save_custom(kWebhook)), "no such table: app_config");
  EXPECT_EQ(f.json("get_custom_channel_config"), nullptr) << "an unreadable store is no configuration";
}

}  // namespace
