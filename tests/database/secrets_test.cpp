// Secrets at rest: sealed in the file, plain to every reader.
#include "database/secrets.h"

#include <sys/stat.h>

#include <fstream>

#include "config/config.h"
#include "db_test_util.h"

namespace {

using database::secrets::SecretBox;
using dbtest::Fresh;
using dbtest::must;

// Binary mode keeps every byte as stored, which the key file and the raw database scan rely on. A
// file that cannot be opened reads as an empty string.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(SecretBox, SealsAndOpens) {
  auto dir = testing_support::make_temp_dir("secrets");
  SecretBox box(dir / "secret.key");
  // Covers one byte, 5000 bytes, multi-byte UTF-8 and an embedded NUL. The explicit length 10
  // matters: built from the bare literal, the string would stop at the NUL and hold just "nul".
  const std::string values[] = {"sk-abc", "x", std::string(5000, 'k'), "密钥 with ünïcode",
                                std::string("nul\0inside", 10)};
  for (const auto& v : values) {
    auto sealed = must(box.seal(v));
    EXPECT_TRUE(database::secrets::is_sealed(sealed));
    // A value as short as "x" could turn up in the sealed text by chance, so the search for the
    // plain text runs only on values longer than four bytes.
    if (v.size() > 4) {
      EXPECT_EQ(sealed.find(v), std::string::npos);
    }
    EXPECT_EQ(must(box.open(sealed)), v);
  }
  // Two seals of one value differ (fresh nonce), both open.
  EXPECT_NE(must(box.seal("same")), must(box.seal("same")));

  // Two kinds of value pass through unchanged: an empty one in both directions, and on opening a
  // text that lacks the sealed prefix. An absent optional stays absent instead of becoming an
  // empty string.
  EXPECT_EQ(must(box.seal("")), "") << "empty stays empty";
  EXPECT_EQ(must(box.open("")), "");
  EXPECT_EQ(must(box.open("sk-written-in-the-clear")), "sk-written-in-the-clear");
  EXPECT_EQ(must(box.seal_opt(std::nullopt)), std::nullopt);
  EXPECT_EQ(must(box.open_opt(std::nullopt)), std::nullopt);

  // Another box over the same key file reads what this one sealed.
  SecretBox again(dir / "secret.key");
  // The second box was given nothing but the path, so this passes only if the key that sealed the
  // value is the one kept in the file.
  EXPECT_EQ(must(again.open(must(box.seal("shared")))), "shared");
  std::filesystem::remove_all(dir);
}

TEST(SecretBox, RefusesWhatItCannotTrust) {
  auto dir = testing_support::make_temp_dir("secrets");
  SecretBox box(dir / "secret.key");
  const std::string sealed = must(box.seal("sk-live-123"));

  std::string flipped = sealed;
  // Swapping to 'B' when the character is 'A', and to 'A' otherwise, guarantees a real change. The
  // result must stay well formed, because the first case below expects the key mismatch error and
  // not the malformed one.
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  struct Case {
    std::string stored;
    const char* error;
  };
  // The two errors separate the stages of opening: the altered text gets through decoding and
  // fails against the key, while a bare prefix or undecodable text after it is rejected as
  // malformed.
  const Case cases[] = {
      {flipped, "Failed to decrypt stored secret: the value does not match the key"},
      {"enc:v1:", "Failed to decrypt stored secret: malformed value"},
      {"enc:v1:!!!!", "Failed to decrypt stored secret: malformed value"},
  };
  for (const auto& c : cases) {
    auto r = box.open(c.stored);
    ASSERT_FALSE(r) << c.stored;
    EXPECT_EQ(r.error(), c.error);
  }

  // Another key cannot open it, and a missing key is never invented to open.
  auto other_dir = testing_support::make_temp_dir("secrets");
  // This box seals once before it opens anything, so its key file exists. Without that, the open
  // below would fail for a missing key and prove nothing about a wrong one.
  SecretBox other(other_dir / "secret.key");
  (void)must(other.seal("make a key"));
  EXPECT_FALSE(other.open(sealed));
  // Opening with no key file must fail and leave the path empty. A key made at this point could
  // not open the value anyway, and would hide that the real one is gone.
  SecretBox keyless(other_dir / "absent.key");
  auto missing = keyless.open(sealed);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("Secret key file is missing"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(other_dir / "absent.key"));

  // A damaged key file is an error, and it is not replaced.
  std::ofstream(other_dir / "short.key") << "too short";
  // Nine bytes are no usable key. The next test writes 32 bytes and gets past this check, to a
  // different error. The file must keep its content, since overwriting it would end any chance of
  // repairing it by hand.
  SecretBox damaged(other_dir / "short.key");
  auto r = damaged.seal("x");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Secret key file is damaged"), std::string::npos);
  EXPECT_EQ(read_all(other_dir / "short.key"), "too short");
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(other_dir);
}

// A key file is made only while nothing sealed is stored, and a key that
// opens none of the stored values never seals.
TEST(SecretBox, SealsOnlyWithTheKeyOfTheStoredValues) {
  auto dir = testing_support::make_temp_dir("secrets");
  std::vector<std::string> stored;
  // Captures the list by reference, so the boxes below see later additions and the final clear
  // without being told.
  auto stored_fn = [&]() -> Result<std::vector<std::string>> { return stored; };
  {
    // The list is still empty on this first seal, which is what allows the key file to be made.
    // The sealed value is added only afterwards.
    SecretBox first(dir / "secret.key", stored_fn);
    stored.push_back(must(first.seal("sk-one")));
  }
  const std::string good = read_all(dir / "secret.key");

  std::filesystem::remove(dir / "secret.key");
  // Each state of the key file gets a newly built box, so no result can depend on a key that an
  // earlier box had loaded.
  SecretBox missing(dir / "secret.key", stored_fn);
  auto r = missing.seal("sk-two");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Secret key file is missing: " + (dir / "secret.key").string()), std::string::npos);
  // Asking for readiness follows the same rule as sealing: it answers no, and it does not create
  // the file either.
  EXPECT_FALSE(missing.ready_to_seal());
  EXPECT_FALSE(std::filesystem::exists(dir / "secret.key"));

  // Has the length of a key but the wrong content, so only trying it on the stored "sk-one" value
  // can reveal the mismatch. Sealing with it would leave values under two different keys.
  std::ofstream(dir / "secret.key", std::ios::binary) << std::string(32, 'Z');
  SecretBox other(dir / "secret.key", stored_fn);
  r = other.seal("sk-two");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Secret key file does not match the stored secrets: " + (dir / "secret.key").string());

  // Putting the original bytes back is enough to recover: the key opens the stored value again, so
  // sealing is allowed.
  std::ofstream(dir / "secret.key", std::ios::binary | std::ios::trunc) << good;
  SecretBox right(dir / "secret.key", stored_fn);
  EXPECT_TRUE(right.ready_to_seal());
  EXPECT_EQ(must(right.open(must(right.seal("sk-two")))), "sk-two");

  // Nothing sealed stored: a missing file is simply made.
  std::filesystem::remove(dir / "secret.key");
  // The file is missing just as it was for the refused box above. The emptied list is the one
  // difference, and it turns the refusal into a new key.
  stored.clear();
  SecretBox fresh(dir / "secret.key", stored_fn);
  EXPECT_TRUE(fresh.seal("sk-three"));
  EXPECT_TRUE(std::filesystem::exists(dir / "secret.key"));
  std::filesystem::remove_all(dir);
}

TEST(SecretBox, SecretConfigKeys) {
  struct Case {
    const char* key;
    bool secret;
  };
  // Two rules show in the table. Name patterns ignore case, so "Feishu_App_Secret" is secret,
  // while "custom_channel_config" counts only as that exact name: neither the "_old" suffix nor
  // the capitalised form matches.
  const Case cases[] = {
      {"ai_api_key", true},        {"brave_api_key", true},      {"dingtalk_app_secret", true},
      {"smtp_password", true},     {"custom_channel_token", true}, {"Feishu_App_Secret", true},
      {"embedding_api_key", true}, {"ai_model", false},          {"search_base_url", false},
      {"owner_email", false},      {"ai_temperature", false},    {"", false},
      {"custom_channel_config", true}, {"custom_channel_config_old", false}, {"Custom_Channel_Config", false},
      // The one rule of secret env names decides here too.
      {"smtp_pass", true},         {"proxy_auth", true},         {"google_credentials", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(database::secrets::is_secret_config_key(c.key), c.secret) << c.key;
  }
}

// What the file holds when read by another program.
TEST(SecretsAtRest, FileShowsNoPlainSecrets) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  const std::string api_key = "sk-proj-PLAINTEXTAPIKEY0123456789";
  must(db.set_config("ai_api_key", api_key));
  must(db.set_config("dingtalk_app_secret", "DINGSECRET42"));
  must(db.set_config("ai_model", "gpt-4o-mini"));
  must(db.set_config("smtp_password", ""));
  // The whole JSON text is sealed as one value, not just its auth header. That is why the harmless
  // name "bridge" is also searched for below.
  const std::string channel = R"({"name":"bridge","mode":"webhook","auth_header":"Bearer CHANNELAUTH77"})";
  must(db.set_config("custom_channel_config", channel));

  EXPECT_EQ(must(db.get_config_value("ai_api_key")), api_key);
  EXPECT_EQ(must(db.get_config_value("custom_channel_config")), channel);
  EXPECT_EQ(must(db.get_config_value("dingtalk_app_secret")), "DINGSECRET42");
  EXPECT_EQ(must(db.get_config_value("smtp_password")), "");

  // The dump shows the rows as SQL sees them, while the raw read also covers bytes of the file
  // outside live rows. Searching for fragments catches a secret that was stored only in part.
  const std::string dump = f.cli(".dump");
  for (const char* secret : {"PLAINTEXTAPIKEY", "DINGSECRET42", "CHANNELAUTH77", "bridge"}) {
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
    EXPECT_EQ(read_all(f.file).find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(f.cli("SELECT value FROM app_config WHERE key = 'ai_model';"), "gpt-4o-mini\n")
      << "settings that are not secrets stay readable";
  EXPECT_EQ(f.cli("SELECT value FROM app_config WHERE key = 'smtp_password';"), "\n")
      << "an empty secret stays empty, so emptiness checks on the raw column work";
  // SQL counts characters from 1, so this takes exactly the seven of the "enc:v1:" prefix.
  EXPECT_EQ(f.cli("SELECT substr(value, 1, 7) FROM app_config WHERE key = 'ai_api_key';"),
            "enc:v1:\n");
}

TEST(SecretsAtRest, ClearValuesOfOlderFilesStillRead) {
  Fresh f;
  ASSERT_TRUE(f.db);
  // Written past set_config, so nothing seals the value and it lies in the column as older files
  // had it.
  f.cli("INSERT INTO app_config (key, value, updated_at) VALUES ('ai_api_key', 'sk-old-clear', 't');");
  EXPECT_EQ(must(f.db->get_config_value("ai_api_key")), "sk-old-clear");
  // A sealed value under a key that is not a secret key still opens.
  must(f.db->set_config("token_of_sorts", "v"));
  // The rename moves the stored text unchanged, so reading has to go by the value and not by the
  // key's name. Binding a seal to its key name would break this read.
  f.cli("UPDATE app_config SET key = 'plain_name' WHERE key = 'token_of_sorts';");
  EXPECT_EQ(must(f.db->get_config_value("plain_name")), "v");
}

// The first-run check reads the raw column with its own connection.
TEST(SecretsAtRest, RawEmptinessCheckStillWorks) {
  Fresh f;
  ASSERT_TRUE(f.db);
  // Steps through three states: no row, an empty row and a sealed row. If empty values were
  // sealed, the column would hold text in the second state and the check would wrongly answer yes.
  EXPECT_FALSE(config::is_configured());
  must(f.db->set_config("ai_api_key", ""));
  EXPECT_FALSE(config::is_configured());
  must(f.db->set_config("ai_api_key", "sk-typed-in-the-wizard"));
  EXPECT_TRUE(config::is_configured());
}

TEST(SecretsAtRest, LostKeyIsReportedNotHidden) {
  Fresh f;
  ASSERT_TRUE(f.db);
  const char* keys[] = {"ai_api_key", "custom_channel_config"};
  for (const char* key : keys) must(f.db->set_config(key, std::string(R"({"auth_header":"lost"})")));
  // The database is released before the key file goes, so the reopened one has to work from what
  // is on disk.
  f.db.reset();
  std::filesystem::remove(f.home.config_dir() / "secret.key");
  auto db = database::Database::open();
  ASSERT_TRUE(db) << "a lost key does not stop the start";
  for (const char* key : keys) {
    // The two readers treat a lost key differently. The plain one returns an error, while the
    // secret one succeeds with an empty value and sets unreadable, which lets a caller tell a lost
    // secret from one that was never entered.
    auto r = (*db)->get_config_value(key);
    ASSERT_FALSE(r) << key;
    EXPECT_NE(r.error().find("Failed to decrypt stored secret"), std::string::npos) << r.error();
    auto secret = must((*db)->get_secret_config_value(key));
    EXPECT_EQ(secret.value, std::optional<std::string>("")) << key;
    EXPECT_TRUE(secret.unreadable) << key;
  }
}

}  // namespace
