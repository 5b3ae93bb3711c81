// What the setup takes from its scripts' answers and what its logs show.
#include "feishu/setup_answers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// A call counts as done when ok is the boolean true and the code is absent, null or a numeric
// zero, 0.0 included. The texts "true" and "0" do not count, nor does an answer that is not an
// object.
TEST(SetupAnswers, ConsoleCallDoneNeedsOkAndNoRefusalCode) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"ok":true,"status":200,"code":0,"msg":"success"})", true},
      {R"({"ok":true,"status":200,"msg":"success"})", true},
      {R"({"ok":true,"status":200,"code":null})", true},
      {R"({"ok":true,"status":200,"code":0.0})", true},
      {R"({"ok":true,"status":200,"code":1,"msg":"no permission"})", false},
      {R"({"ok":true,"status":200,"code":"0"})", false},
      {R"({"ok":false,"status":500,"code":0})", false},
      {R"({"ok":"true","code":0})", false},
      {R"({"error":"Unexpected token '<'"})", false},
      {R"([true])", false},
      {R"(null)", false},
  };
  for (const auto& [text, done] : cases) EXPECT_EQ(feishu::setup::console_call_done(json::parse(text)), done) << text;
}

TEST(SetupAnswers, LogTextsOfAnswers) {
  const auto refused = json::parse(R"({"ok":true,"status":200,"code":1,"msg":"no \"permission\""})");
  // The flag adds the code. The message is printed as a JSON string, so its inner quotes stay
  // escaped, and a missing value shows as "?".
  EXPECT_EQ(feishu::setup::console_call_details(refused, true), R"(status=200, code=1, msg="no \"permission\"")");
  EXPECT_EQ(feishu::setup::console_call_details(json::parse(R"({"ok":false})"), false), R"(status="?", msg="?")");

  const auto credentials = json::parse(R"({"app_id":"cli_a1","app_secret":"S3cretValue","url":"u"})");
  const std::string shown = feishu::setup::credentials_for_log(credentials);
  // The secret's key is removed altogether and not masked, so not even its length is logged.
  EXPECT_EQ(shown, R"({"app_id":"cli_a1","url":"u"})");
  EXPECT_EQ(shown.find("S3cret"), std::string::npos);

  EXPECT_TRUE(feishu::setup::is_true(json::parse(R"({"isLoggedIn":true})"), "isLoggedIn"));
  // A text or a 1 must not pass as logged in; only a JSON true does.
  EXPECT_FALSE(feishu::setup::is_true(json::parse(R"({"isLoggedIn":"true"})"), "isLoggedIn"));
  EXPECT_FALSE(feishu::setup::is_true(json::parse(R"({"isLoggedIn":1})"), "isLoggedIn"));
}

}  // namespace
