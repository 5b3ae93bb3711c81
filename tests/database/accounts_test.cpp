// hosted_accounts: rows, statuses, the internal-account look-up and the
// sealed credentials document.
#include <thread>

#include <nlohmann/json.hpp>

#include "database/secrets.h"

#include "db_test_util.h"

namespace {

using database::HostedAccount;
using database::HostedAccountInput;
using dbtest::Fresh;
using dbtest::must;

// An insert with both optional fields absent fills in its own defaults: status pending, account
// type custom, and null for everything not yet known.
TEST(HostedAccounts, NewRowReadsBackPending) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  const auto id = must(db.add_hosted_account({"Shop", "https://shop.example/login", std::nullopt, std::nullopt}));
  auto a = must(db.get_hosted_account(id));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->name, "Shop");
  EXPECT_EQ(a->website_url, "https://shop.example/login");
  EXPECT_EQ(a->status, "pending");
  EXPECT_EQ(a->account_type, "custom");
  EXPECT_EQ(a->credentials, std::nullopt);
  EXPECT_EQ(a->platform, std::nullopt);
  EXPECT_EQ(a->last_check_at, std::nullopt);
  EXPECT_EQ(a->last_check_result, std::nullopt);
  EXPECT_EQ(a->created_at, a->updated_at);
  dbtest::expect_now_stamp(a->created_at);

  // The dump pins the key order and writes absent optionals as null instead of leaving the key
  // out.
  core::OrderedJson j = *a;
  EXPECT_EQ(j.dump(), "{\"id\":" + std::to_string(id) +
                          ",\"name\":\"Shop\",\"website_url\":\"https://shop.example/login\",\"credentials\":"
                          "null,\"status\":\"pending\",\"account_type\":\"custom\",\"platform\":null,"
                          "\"last_check_at\":null,\"last_check_result\":null,\"created_at\":\"" +
                          a->created_at + "\",\"updated_at\":\"" + a->updated_at + "\"}");

  // The table holds one row, so id + 100 cannot match; the outer result is still a success and
  // only the inner optional is empty.
  EXPECT_EQ(must(db.get_hosted_account(id + 100)), std::nullopt) << "unknown id is absent, not an error";
}

TEST(HostedAccounts, ListIsNewestFirst) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  std::vector<int64_t> ids;
  for (const char* name : {"a", "b", "c"}) {
    ids.push_back(must(db.add_hosted_account({name, "https://x", std::nullopt, std::nullopt})));
  }
  auto rows = must(db.get_hosted_accounts());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].id, ids[2]);
  EXPECT_EQ(rows[1].id, ids[1]);
  EXPECT_EQ(rows[2].id, ids[0]);
}

TEST(HostedAccounts, PlatformLookupFindsOnlyInternalAccounts) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  // A custom row carrying a platform key is not that platform's account.
  const auto custom = must(db.add_hosted_account({"mine", "https://open.feishu.cn", std::nullopt, "feishu"}));
  // A platform key alone does not change the type: an absent account_type still reads as custom,
  // which is why the look-up that follows finds nothing.
  EXPECT_EQ(must(db.get_hosted_account(custom))->account_type, "custom");
  EXPECT_EQ(must(db.get_account_by_platform("feishu")), std::nullopt);

  const auto first = must(db.add_hosted_account({"飞书", "https://open.feishu.cn", "internal", "feishu"}));
  (void)must(db.add_hosted_account({"飞书 2", "https://open.feishu.cn", "internal", "feishu"}));
  // Two internal rows now share the key. The look-up must settle on the first one, unlike the
  // list, which puts the newest row in front.
  auto found = must(db.get_account_by_platform("feishu"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, first) << "the lowest id";
  EXPECT_EQ(must(db.get_account_by_platform("Feishu")), std::nullopt) << "exact match only";
  EXPECT_EQ(must(db.get_account_by_platform("dingtalk")), std::nullopt);

  // An older row without account_type reads as custom.
  must(db.execute_raw("UPDATE hosted_accounts SET account_type = NULL WHERE id = " + std::to_string(first)));
  EXPECT_EQ(must(db.get_hosted_account(first))->account_type, "custom");
}

TEST(HostedAccounts, UpdatesStampAndUnknownIdsSucceed) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  const auto id = must(db.add_hosted_account({"a", "https://x", std::nullopt, std::nullopt}));
  const auto created = must(db.get_hosted_account(id))->created_at;
  // Stamps are compared as text with a strict greater-than, so the clock has to move past the
  // creation stamp before the first update.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));

  must(db.update_hosted_account_status(id, "authorizing"));
  auto a = *must(db.get_hosted_account(id));
  EXPECT_EQ(a.status, "authorizing");
  EXPECT_GT(a.updated_at, created);

  // One call writes the result text, the new status and the check time together with updated_at.
  // created_at must stay as it was.
  must(db.update_hosted_account_check_result(id, "登录状态有效", "authorized"));
  a = *must(db.get_hosted_account(id));
  EXPECT_EQ(a.status, "authorized");
  EXPECT_EQ(a.last_check_result, "登录状态有效");
  ASSERT_TRUE(a.last_check_at.has_value());
  EXPECT_EQ(*a.last_check_at, a.updated_at) << "one now for both columns";
  EXPECT_EQ(a.created_at, created);

  // A dump of the whole table taken through the command line, so that a write to any column of the
  // existing row by the calls below would show up as a difference.
  const auto before = f.cli("SELECT * FROM hosted_accounts ORDER BY id;");
  // The table's one row has another id, so this matches nothing and each call updates or deletes
  // zero rows, which counts as success.
  const int64_t unknown = id + 50;
  must(db.update_hosted_account_status(unknown, "expired"));
  must(db.update_hosted_account_credentials(unknown, "{}", "authorized"));
  must(db.update_hosted_account_check_result(unknown, "x", "expired"));
  must(db.delete_hosted_account(unknown));
  EXPECT_EQ(f.cli("SELECT * FROM hosted_accounts ORDER BY id;"), before);

  must(db.delete_hosted_account(id));
  EXPECT_EQ(must(db.get_hosted_account(id)), std::nullopt);
}

TEST(HostedAccounts, CredentialsAreSealedInTheFile) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  const auto id = must(db.add_hosted_account({"a", "https://x", std::nullopt, std::nullopt}));
  const std::string doc =
      R"({"capturedAt":"2026-01-01T00:00:00+00:00","cookiesArray":[{"name":"SID","value":"s3cr3t-cookie","domain":".x"}],"localStorage":{},"sessionStorage":{},"url":""})";
  must(db.update_hosted_account_credentials(id, doc, "authorized"));

  // Reading past the handle shows what is really on disk: the getters open the seal, so they could
  // not tell a sealed value from a plain one.
  const auto stored = f.cli("SELECT credentials FROM hosted_accounts;");
  EXPECT_EQ(stored.find("s3cr3t-cookie"), std::string::npos) << stored;
  // The command line output ends in a newline, which is cut off because it is not part of the
  // stored value.
  EXPECT_TRUE(database::secrets::is_sealed(stored.substr(0, stored.size() - 1)));

  auto a = *must(db.get_hosted_account(id));
  EXPECT_EQ(a.credentials, doc);
  EXPECT_EQ(a.status, "authorized");
  EXPECT_EQ(must(db.get_hosted_accounts())[0].credentials, doc);

  // A document of an older version, written in the clear, still reads.
  must(db.execute_raw("UPDATE hosted_accounts SET credentials = 'cookies=a=1' WHERE id = " +
                      std::to_string(id)));
  EXPECT_EQ(must(db.get_hosted_account(id))->credentials, "cookies=a=1");
}

TEST(HostedAccounts, InputRecordReading) {
  struct Case {
    const char* json;
    const char* error;  // null: reads
  };
  // Null and a missing key both read as absent for the two optional fields, and unknown keys are
  // ignored. The required fields must be present and must be strings, and a repeated key is
  // refused instead of the last one winning.
  const Case cases[] = {
      {R"({"name":"n","website_url":"u"})", nullptr},
      {R"({"name":"n","website_url":"u","account_type":null,"platform":null,"extra":1})", nullptr},
      {R"({"website_url":"u"})", "missing field `name`"},
      {R"({"name":"n"})", "missing field `website_url`"},
      {R"({"name":5,"website_url":"u"})", "invalid type: integer `5`, expected a string"},
      {R"({"name":"n","website_url":"u","platform":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"name":"n","name":"m","website_url":"u"})", "duplicate field `name`"},
  };
  for (const auto& c : cases) {
    auto r = core::read_json_text<HostedAccountInput>(c.json);
    if (!c.error) {
      EXPECT_TRUE(r) << c.json << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
}

}  // namespace
