// Hosted-account commands and the internal platforms, through the router.
#include "commands/account.h"

#include "core/endpoints.h"
#include "fixture.h"
#include "support/endpoint_env.h"

namespace {

using cmdtest::Fixture;
using Json = nlohmann::ordered_json;

// With no accounts stored, both platforms are still listed, each as unauthorized with a null
// account_id, so the list doesn't depend on rows in the table.
TEST(AccountCommands, InternalPlatformsOnAnEmptyTable) {
  Fixture f;
  const Json list = f.json("get_internal_platforms");
  const Json expected = Json::parse(R"([
    {"id":"feishu","name":"飞书开放平台","icon":"🔵","url":"https://open.feishu.cn/app",
     "description":"接入飞书机器人，自动回复飞书消息","category":"dev",
     "available":true,"status":"unauthorized","account_id":null},
    {"id":"dingtalk","name":"钉钉开放平台","icon":"🔷","url":"https://open-dev.dingtalk.com/",
     "description":"接入钉钉机器人，自动回复钉钉消息","category":"dev",
     "available":true,"status":"unauthorized","account_id":null}])");
  EXPECT_EQ(list, expected);
  // The dumped text lists keys in their stored order, so this comparison also fails when a field
  // moves, not only when a value changes.
  EXPECT_EQ(list.dump(), expected.dump()) << "key order";
}

TEST(AccountCommands, InternalPlatformsShowRedirectedConsoles) {
  testing_support::ScopedEnv env;
  env.endpoint(core::kFeishuConsole, "http://feishu.localhost:4301/");
  env.endpoint(core::kDingtalkConsole, "http://127.0.0.1:4302");
  Fixture f;
  const Json list = f.json("get_internal_platforms");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["url"], "http://feishu.localhost:4301/app");
  EXPECT_EQ(list[1]["url"], "http://127.0.0.1:4302/");
  // A platform account made now keeps the address it was made with.
  f.json("add_internal_platform_account", R"({"platform":"feishu"})");
  // This reads the stored account rather than the platform list, so it shows that the redirected
  // address was written when the account was made.
  EXPECT_EQ(f.json("get_platform_account", R"({"platform":"feishu"})")["website_url"],
            "http://feishu.localhost:4301/app");
}

// An account belongs to a platform only when its type is internal and its platform key matches.
// The steps depend on each other: the custom account comes first, then the first and repeated
// adds, then the delete.
TEST(AccountCommands, PlatformAccountIsMadeOnceWithTheFixedNameAndAddress) {
  Fixture f;
  // A custom account with the key does not count as the platform's account.
  f.json("add_hosted_account", R"({"input":{"name":"mine","website_url":"https://x","platform":"feishu"}})");
  EXPECT_EQ(f.json("get_internal_platforms")[0]["status"], "unauthorized");
  EXPECT_EQ(f.json("get_platform_account", R"({"platform":"feishu"})"), nullptr);

  const Json id = f.json("add_internal_platform_account", R"({"platform":"feishu"})");
  ASSERT_TRUE(id.is_number_integer());
  auto list = f.json("get_internal_platforms");
  EXPECT_EQ(list[0]["account_id"], id);
  // Pending means an account exists but holds no credentials yet; unauthorized, as above, means
  // there is no account at all.
  EXPECT_EQ(list[0]["status"], "pending");
  EXPECT_EQ(list[1]["account_id"], nullptr);
  // The repeat call returns the existing id, and its different name and url are ignored. The count
  // of two below is the custom account plus this one.
  EXPECT_EQ(f.json("add_internal_platform_account", R"({"platform":"feishu","name":"x","url":"y"})"), id);
  EXPECT_EQ(f.json("get_hosted_accounts").size(), 2u) << "nothing inserted the second time";

  // For a built-in platform the caller's name and url are dropped even on the first call, as the
  // stored values below show.
  const Json ding = f.json("add_internal_platform_account",
                           R"({"platform":"dingtalk","name":"My bot","url":"https://elsewhere"})");
  const Json stored = f.json("get_platform_account", R"({"platform":"dingtalk"})");
  EXPECT_EQ(stored["id"], ding);
  EXPECT_EQ(stored["name"], "钉钉开放平台");
  EXPECT_EQ(stored["website_url"], "https://open-dev.dingtalk.com/");
  EXPECT_EQ(stored["account_type"], "internal");
  EXPECT_EQ(stored["status"], "pending");

  // After a delete the next call makes a fresh account.
  f.json("delete_hosted_account", "{\"id\":" + ding.dump() + "}");
  // The deleted account was the newest row, so an id chosen as the highest remaining one plus one
  // would repeat here. The test requires a different id.
  EXPECT_NE(f.json("add_internal_platform_account", R"({"platform":"dingtalk"})"), ding);
}

TEST(AccountCommands, SkillPlatformsNeedANameAndAnAddress) {
  Fixture f;
  struct Case {
    const char* payload;
    const char* error;
  };
  // The name is checked before the address: the first row lacks both and is told about the name. A
  // null name counts as missing, so the second row is refused despite its url.
  const Case cases[] = {
      {R"({"platform":"skill_价格_查询"})", "技能平台 skill_价格_查询 需要提供名称"},
      {R"({"platform":"skill_价格_查询","name":null,"url":"https://x"})", "技能平台 skill_价格_查询 需要提供名称"},
      {R"({"platform":"skill_价格_查询","name":"价格查询"})", "技能平台 skill_价格_查询 需要提供 URL"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.error("add_internal_platform_account", c.payload), c.error);
  EXPECT_TRUE(f.json("get_hosted_accounts").empty());

  const Json id =
      f.json("add_internal_platform_account", R"({"platform":"skill_价格_查询","name":"价格查询","url":"https://p"})");
  // The lookup for an existing account has to come before the name and address checks, otherwise
  // this bare payload would be refused.
  EXPECT_EQ(f.json("add_internal_platform_account", R"({"platform":"skill_价格_查询"})"), id)
      << "an existing account needs neither";
  const Json a = f.json("get_platform_account", R"({"platform":"skill_价格_查询"})");
  EXPECT_EQ(a["name"], "价格查询");
  EXPECT_EQ(a["website_url"], "https://p");
  EXPECT_EQ(a["platform"], "skill_价格_查询");
}

// Both commands that store an address take only a web address, trimmed;
// anything else is refused with the rule and stores nothing.
TEST(AccountCommands, AnAddressMustBeAWebAddress) {
  Fixture f;
  struct Case {
    const char* typed;
    const char* stored;  // null: refused
  };
  // The scheme is matched without regard to case and stored as typed, as the HTTP row shows. A
  // scheme with no host after it is refused. Trimming covers tabs, newlines and the wide space
  // U+3000, not just ASCII blanks.
  const Case cases[] = {
      {"--help", nullptr},
      {"-v", nullptr},
      {"file:///etc/passwd", nullptr},
      {"/usr/bin/xterm", nullptr},
      {"javascript:alert(1)", nullptr},
      {"http://", nullptr},
      {"example.com/login", nullptr},
      {"", nullptr},
      {"https://example.com/login", "https://example.com/login"},
      {" \t https://example.com/login \n\u3000", "https://example.com/login"},
      {"HTTP://127.0.0.1:8080/login", "HTTP://127.0.0.1:8080/login"},
  };
  // Counts accepted calls. Three accepted rows through two commands give 6, which must equal the
  // number of rows at the end, so a refused call that still stored something would show up.
  std::size_t stored = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const Json custom = {{"input", {{"name", "n" + std::to_string(i)}, {"website_url", c.typed}}}};
    // Each case needs its own platform key. With a shared key the second accepted call would
    // return the existing account, leaving its address unchecked and the final count short.
    const Json skill = {{"platform", "skill_" + std::to_string(i)}, {"name", "n"}, {"url", c.typed}};
    for (const auto& [command, payload] : {std::pair{"add_hosted_account", custom},
                                           std::pair{"add_internal_platform_account", skill}}) {
      auto answer = f.call(command, payload.dump());
      if (!c.stored) {
        ASSERT_FALSE(answer) << command << " " << c.typed;
        EXPECT_EQ(answer.error(), commands::account::kAddressRefusal) << command << " " << c.typed;
        continue;
      }
      ASSERT_TRUE(answer) << command << " " << c.typed << ": " << answer.error();
      ++stored;
      // The answer is the new id as JSON text, so it can be pasted into the next payload unquoted.
      const Json row = f.json("get_hosted_account", R"({"id":)" + *answer + "}");
      EXPECT_EQ(row["website_url"], c.stored) << command;
    }
  }
  EXPECT_EQ(f.json("get_hosted_accounts").size(), stored);
}

// Every read command used here must give the placeholder instead of the stored text: the single
// account, the full list and the platform lookup. Before anything is saved the field is null, so a
// page can still tell whether credentials exist.
TEST(AccountCommands, CredentialsNeverReachThePage) {
  Fixture f;
  const Json id = f.json("add_hosted_account", R"({"input":{"name":"Shop","website_url":"https://shop"}})");
  const std::string by_id = "{\"id\":" + id.dump() + "}";
  EXPECT_EQ(f.json("get_hosted_account", by_id)["credentials"], nullptr) << "none stored yet";

  // Any text is stored, also one that is not JSON, and marks the account authorised.
  EXPECT_EQ(f.json("save_account_credentials", "{\"id\":" + id.dump() + ",\"credentials\":\"sid=secret-value\"}"),
            nullptr);
  const Json one = f.json("get_hosted_account", by_id);
  EXPECT_EQ(one["status"], "authorized");
  EXPECT_EQ(one["credentials"], commands::account::kCredentialsPlaceholder);
  EXPECT_EQ(f.json("get_hosted_accounts")[0]["credentials"], commands::account::kCredentialsPlaceholder);
  // Reading through the database object skips the commands, which shows that the masking happens
  // on the way out and the stored text is unchanged.
  EXPECT_EQ((*f.db->get_hosted_account(id.get<int64_t>()))->credentials, "sid=secret-value")
      << "the back end still reads the document";

  const Json internal = f.json("add_internal_platform_account", R"({"platform":"feishu"})");
  f.json("save_account_credentials", "{\"id\":" + internal.dump() + ",\"credentials\":\"{}\"}");
  EXPECT_EQ(f.json("get_platform_account", R"({"platform":"feishu"})")["credentials"],
            commands::account::kCredentialsPlaceholder);
  // Saving credentials moves the account from pending to authorized, and the platform list takes
  // its status from that account.
  EXPECT_EQ(f.json("get_internal_platforms")[0]["status"], "authorized");
}

TEST(AccountCommands, UnknownIdsAreNotErrors) {
  Fixture f;
  EXPECT_EQ(f.json("get_hosted_account", R"({"id":404})"), nullptr);
  EXPECT_EQ(f.json("delete_hosted_account", R"({"id":404})"), nullptr);
  // Saving to an unknown id must not create a row; the empty list below checks that.
  EXPECT_EQ(f.json("save_account_credentials", R"({"id":404,"credentials":"x"})"), nullptr);
  EXPECT_TRUE(f.json("get_hosted_accounts").empty());
}

// A null account_type falls back to custom, while an explicit type is kept.
TEST(AccountCommands, NewAccountsTakeTheGivenType) {
  Fixture f;
  f.json("add_hosted_account", R"({"input":{"name":"a","website_url":"https://a","account_type":null}})");
  f.json("add_hosted_account", R"({"input":{"name":"b","website_url":"https://b","account_type":"internal","platform":"skill_b"}})");
  const Json list = f.json("get_hosted_accounts");
  ASSERT_EQ(list.size(), 2u);
  // The list puts the later insert first, so "b" is at index 0 and "a" at index 1.
  EXPECT_EQ(list[0]["name"], "b");
  EXPECT_EQ(list[0]["account_type"], "internal");
  EXPECT_EQ(list[1]["account_type"], "custom");
  // An account added by the general command is found by platform once its type is internal, unlike
  // the custom feishu account in the earlier test.
  EXPECT_EQ(f.json("get_platform_account", R"({"platform":"skill_b"})")["name"], "b");
}

}  // namespace
