// Which env variables count as secrets, and how their values are masked for
// the page and restored from what the page sends back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/secret_env.h"

namespace {

using core::OrderedJson;

TEST(SecretEnv, NamesThatHoldSecrets) {
  struct Case {
    const char* name;
    bool secret;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"GITHUB_PERSONAL_ACCESS_TOKEN", true}, {"api_key", true}, {"Db_Password", true},
           {"CLIENT_SECRET", true}, {"KEYBOARD_LAYOUT", true}, {"monkey", true},
           {"SMTP_PASS", true}, {"DB_PASSWD", true}, {"AUTH_HEADER", true}, {"GOOGLE_CREDENTIALS", true},
           {"oauth_client", true}, {"Credential", true},
           {"PATH", false}, {"HOME", false}, {"TOKE", false}, {"PAS", false}, {"CRED", false}, {"", false},
           // Only ASCII letters fold: a dotless-i spelling is not KEY.
           {"PASSWORD\xc4\xb1", true}, {"T\xc3\x96KEN", false}}) {
    EXPECT_EQ(core::is_secret_env_name(c.name), c.secret) << c.name;
  }
}

TEST(SecretEnv, MaskedForThePageInOrder) {
  const OrderedJson env = OrderedJson::parse(
      R"({"PATH":"/opt/bin","GITHUB_TOKEN":"ghp_1234567890abcdefghijklmn","db_password":"short","API_KEY":"","RETRIES":3,"SECRET_LIST":["a"]})");
  EXPECT_EQ(core::mask_secret_env(env).dump(),
            R"({"PATH":"/opt/bin","GITHUB_TOKEN":"ghp_123...klmn","db_password":"...","API_KEY":"","RETRIES":3,"SECRET_LIST":["a"]})");
  // As text: unchanged when nothing is secret or it is no object.
  for (const char* text : {R"({ "PATH" : "/x" })", "not json", R"(["TOKEN"])", ""}) {
    EXPECT_EQ(core::mask_secret_env_text(text), text);
  }
  EXPECT_EQ(core::mask_secret_env_text(R"({"B":"1","MY_TOKEN":"abcdefghijklmnopqrstuvwxyz"})"),
            R"({"B":"1","MY_TOKEN":"abcdefg...wxyz"})");
}

TEST(SecretEnv, MaskedValuesSentBackKeepTheStoredOnes) {
  const std::string stored = R"({"GITHUB_TOKEN":"ghp_1234567890abcdefghijklmn","API_KEY":"old-key","PATH":"/a"})";
  struct Case {
    const char* sent;
    std::optional<std::string> stored;
    const char* kept;
  };
  for (const Case& c : std::initializer_list<Case>{
           // Masked back: the stored value; a new value replaces it.
           {R"({"GITHUB_TOKEN":"ghp_123...klmn","API_KEY":"new-key","PATH":"/b"})", stored,
            R"({"GITHUB_TOKEN":"ghp_1234567890abcdefghijklmn","API_KEY":"new-key","PATH":"/b"})"},
           // A masked value with nothing stored under its name is dropped, never stored.
           {R"({"NEW_TOKEN":"...","PATH":"/b"})", stored, R"({"PATH":"/b"})"},
           {R"({"GITHUB_TOKEN":"..."})", std::nullopt, R"({})"},
           {R"({"GITHUB_TOKEN":"..."})", std::string("not json"), R"({})"},
           // "..." in a variable that is no secret is an ordinary value.
           {R"({"PATH":"a...b"})", stored, R"({"PATH":"a...b"})"},
           {"not json", stored, "not json"}}) {
    EXPECT_EQ(core::keep_stored_secret_env_text(c.sent, c.stored), c.kept) << c.sent;
  }
}

TEST(SecretEnv, SkillConfigurationsAtBothLevels) {
  const std::string stored =
      R"({"instructions":"KEY words stay","env":{"EMAIL_PASSWORD":"pass-0123456789abcdefg","HOST":"h"},"BRAVE_API_KEY":"k"})";
  EXPECT_EQ(core::mask_secret_config_text(stored),
            R"({"instructions":"KEY words stay","env":{"EMAIL_PASSWORD":"pass-01...defg","HOST":"h"},"BRAVE_API_KEY":"..."})");
  for (const char* text : {R"({"instructions":"x","env":{"HOST":"h"}})", R"({"env":"TOKEN"})", "[]", "x"}) {
    EXPECT_EQ(core::mask_secret_config_text(text), text);
  }
  struct Case {
    const char* sent;
    const char* kept;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"instructions":"new","env":{"EMAIL_PASSWORD":"pass-01...defg","HOST":"g"},"BRAVE_API_KEY":"..."})",
            R"({"instructions":"new","env":{"EMAIL_PASSWORD":"pass-0123456789abcdefg","HOST":"g"},"BRAVE_API_KEY":"k"})"},
           // A top-level value does not stand in for an env one, nor the reverse.
           {R"({"EMAIL_PASSWORD":"...","env":{"BRAVE_API_KEY":"..."}})", R"({"env":{}})"},
           {R"({"env":{"EMAIL_PASSWORD":"typed"}})", R"({"env":{"EMAIL_PASSWORD":"typed"}})"}}) {
    EXPECT_EQ(core::keep_stored_secret_config_text(c.sent, stored), c.kept) << c.sent;
  }
}

// Text nested deeper than the JSON limit is never read, copied or compared:
// masking and saving it fail with the reader's text, and a stored one
// stands for nothing.
TEST(SecretEnv, TextNestedTooDeepIsRefusedNotRead) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += R"({"a":)";
  deep += "1" + std::string(100000, '}');
  const std::string too_deep = "nested deeper than 512 levels";
  EXPECT_EQ(core::mask_secret_env_text(deep).error(), too_deep);
  EXPECT_EQ(core::mask_secret_config_text(deep).error(), too_deep);
  EXPECT_EQ(core::keep_stored_secret_env_text(deep, std::nullopt).error(), too_deep);
  EXPECT_EQ(core::keep_stored_secret_config_text(deep, std::nullopt).error(), too_deep);
  EXPECT_EQ(core::keep_stored_secret_env_text(R"({"GITHUB_TOKEN":"...","A":"1"})", deep), R"({"A":"1"})");
  EXPECT_EQ(core::keep_stored_secret_config_text(R"({"env":{"API_KEY":"..."}})", deep), R"({"env":{}})");
  // At the limit it is still an ordinary object.
  std::string at_limit = "{\"A_TOKEN\":\"abcdefghijklmnopqrstuvwxyz\",\"x\":";
  for (int i = 0; i < 510; ++i) at_limit += "[";
  at_limit += std::string(510, ']') + "}";
  auto masked = core::mask_secret_env_text(at_limit);
  ASSERT_TRUE(masked) << masked.error();
  EXPECT_TRUE(masked->starts_with(R"({"A_TOKEN":"abcdefg...wxyz","x":[[)")) << masked->substr(0, 80);
}

}  // namespace
