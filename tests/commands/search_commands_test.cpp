// The search settings commands and the page's own web search through the
// router: the key masked on the way out and kept when its mask comes back,
// the agent's skill env following the saved settings, and the search with
// its log rows.
#include "chat_flow.h"
#include "log_center/log_center.h"
#include "support/endpoint_env.h"
#include "support/web_fixture.h"

namespace {

using cmdtest::Fixture;
using cmdtest::keys_of;
using testing_support::FixtureReply;
using testing_support::WebFixture;
using Json = nlohmann::ordered_json;

// Longer than four characters, so its mask shows an ending: "...qrst".
const std::string kSearchKey = "abcdefghijklmnopqrst";  // 20 characters

// The skill's configuration parsed from its stored text, or a JSON null when the read fails, there
// is no such skill, or it has no configuration. It returns the whole configuration; the variables
// are under `env`.
Json web_search_env(Fixture& f) {
  auto skill = f.db->get_skill_by_name("web-search");
  if (!skill || !*skill || !(*skill)->config) return nullptr;
  return Json::parse(*(*skill)->config);
}

// A failed read and a key that was never stored both give nullopt. A stored empty text comes back
// as "", which the clearing check below depends on.
std::optional<std::string> stored_key(Fixture& f, const std::string& key) {
  auto v = f.db->get_config_value(key);
  return v ? *v : std::nullopt;
}

Json settings(const std::string& base, const std::string& key) {
  return Json{{"config", {{"search_base_url", base}, {"brave_api_key", key}}}};
}

TEST(SearchSettings, MaskedKeyRoundTrip) {
  Fixture f;
  EXPECT_EQ(f.json("get_search_config"), Json::parse(R"({"search_base_url":"https://api.search.brave.com","brave_api_key":""})"));
  // Taken before the first save, as the reference for the parts of the configuration a save must
  // leave alone.
  const Json before = web_search_env(f);
  ASSERT_TRUE(before.is_object());

  ASSERT_EQ(f.json("save_search_config", settings("https://search.example/", kSearchKey).dump()), nullptr);
  const Json shown = f.json("get_search_config");
  EXPECT_EQ(keys_of(shown), (std::vector<std::string>{"search_base_url", "brave_api_key"}));
  EXPECT_EQ(shown["brave_api_key"], "...qrst");
  EXPECT_EQ(shown["search_base_url"], "https://search.example/");

  // The skill's env follows; the rest of its configuration stays.
  Json env = web_search_env(f);
  // The skill gets the full key; the mask is only for the page.
  EXPECT_EQ(env["env"]["BRAVE_API_KEY"], kSearchKey);
  EXPECT_EQ(env["env"]["SEARCH_BASE_URL"], "https://search.example/");
  EXPECT_EQ(env["instructions"], before["instructions"]);
  EXPECT_EQ(env["env"]["SEARCH_ENGINE"], before["env"]["SEARCH_ENGINE"]);
  // Saving changes the values of variables that are already there: it adds none, drops none and
  // keeps their order.
  EXPECT_EQ(keys_of(env["env"]), keys_of(before["env"]));

  // The page's answer saved back keeps the key everywhere.
  ASSERT_EQ(f.json("save_search_config", Json{{"config", shown}}.dump()), nullptr);
  // `shown` carried "...qrst" as its key. Had that been taken for a new key, the setting or the
  // skill's variable would now hold the mask, so both are read.
  EXPECT_EQ(stored_key(f, "brave_api_key"), kSearchKey);
  EXPECT_EQ(f.db->get_skill_env_var("web-search", "BRAVE_API_KEY"), kSearchKey);

  // "..." and the last four characters only: the key's beginning never
  // reaches the page, and a key of four or fewer shows nothing of itself.
  struct Case {
    std::string key, shown;
  };
  // "abcd" has exactly four characters and shows none, while "abcde" has five and shows "bcde".
  // The last key is counted in characters: its seven take three bytes each in UTF-8, so cutting
  // four bytes from the end would split one.
  for (const Case& c : std::initializer_list<Case>{{"abc", "..."},
                                                   {"abcd", "..."},
                                                   {"abcde", "...bcde"},
                                                   {std::string(36, 'k') + "WXYZ", "...WXYZ"},
                                                   {"密钥一二三四五", "...二三四五"}}) {
    f.json("save_search_config", settings("b", c.key).dump());
    EXPECT_EQ(f.json("get_search_config")["brave_api_key"], c.shown) << c.key;
    // Each round replaces the key of the one before, so the last one in the list is still stored
    // after the loop; the next check relies on that.
    EXPECT_EQ(stored_key(f, "brave_api_key"), c.key);
  }
  // This is the mask of an earlier key, not of the stored one, whose mask would be "...二三四五". It
  // is still taken as a mask and not as a new key.
  ASSERT_EQ(f.json("save_search_config", settings("b", "...WXYZ").dump()), nullptr);
  EXPECT_EQ(stored_key(f, "brave_api_key"), "密钥一二三四五") << "a masked key sent back keeps the stored one";

  // The empty text clears both.
  ASSERT_EQ(f.json("save_search_config", settings("", "").dump()), nullptr);
  EXPECT_EQ(stored_key(f, "brave_api_key"), "");
  // get_skill_env_var reports an empty variable as absent, while the configuration itself still
  // has the entry with an empty text, as the next line shows.
  EXPECT_EQ(f.db->get_skill_env_var("web-search", "BRAVE_API_KEY"), std::nullopt);
  EXPECT_EQ(web_search_env(f)["env"]["BRAVE_API_KEY"], "");
  EXPECT_EQ(f.json("get_search_config"), Json::parse(R"({"search_base_url":"","brave_api_key":""})"));
}

TEST(SearchSettings, IncompleteSettingsChangeNothing) {
  Fixture f;
  // Known values are saved first, so a refused save that wrote part of its input would show.
  f.json("save_search_config", settings("https://a/", kSearchKey).dump());
  const Json env = web_search_env(f);
  struct Case {
    const char* payload;
    const char* needle;
  };
  // With both fields missing, the error names `search_base_url`. The last payload has no `config`
  // at all.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"config":{"search_base_url":"https://b/"}})", "missing field `brave_api_key`"},
           {R"({"config":{"brave_api_key":"k"}})", "missing field `search_base_url`"},
           {R"({"config":{}})", "missing field `search_base_url`"},
           {R"({"config":{"search_base_url":1,"brave_api_key":"k"}})", "invalid type"},
           {R"({})", "config"}}) {
    const std::string error = f.error("save_search_config", c.payload);
    EXPECT_NE(error.find(c.needle), std::string::npos) << c.payload << ": " << error;
  }
  EXPECT_EQ(stored_key(f, "search_base_url"), "https://a/");
  EXPECT_EQ(stored_key(f, "brave_api_key"), kSearchKey);
  EXPECT_EQ(web_search_env(f), env);
}

TEST(SearchSettings, SavedKeyReachesTheAgentsTools) {
  Fixture f;
  testing_support::ModelPeer peer;
  cmdtest::use_peer_model(f, peer);
  // Runs one chat against the local model peer and collects the tool names offered in its
  // requests. The reset drops the requests of the previous chat, so the two calls below can be
  // compared.
  auto tool_names = [&] {
    peer.reset();
    peer.enqueue("/v1/chat/completions", testing_support::PeerReply::with_text("好"));
    auto answer = f.call("chat_with_ai_stats", R"({"messages":)" + cmdtest::user_messages("你好") + "}");
    // EXPECT and not ASSERT, because the lambda returns a value. The error text is only evaluated
    // when the check fails.
    EXPECT_TRUE(answer) << answer.error();
    std::vector<std::string> names;
    for (const auto& req : peer.requests()) {
      const Json body = req.json();
      // A request without tools is passed over, since indexing a const Json by a missing key is
      // not allowed.
      if (!body.contains("tools")) continue;
      for (const auto& tool : body["tools"]) names.push_back(tool["function"]["name"]);
    }
    return names;
  };
  testing::internal::CaptureStderr();
  const auto without = tool_names();
  // The same fixture goes on to the second chat, so the saved key has to take effect without a
  // restart.
  ASSERT_EQ(f.json("save_search_config", settings("https://api.search.brave.com", kSearchKey).dump()), nullptr);
  const auto with = tool_names();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(without.begin(), without.end(), "web_search"), 0);
  // Exactly 1, so a tool offered twice would fail too. The captured stderr is printed only in that
  // case.
  EXPECT_EQ(std::count(with.begin(), with.end(), "web_search"), 1) << log;
}

class WebSearchCommand : public ::testing::Test {
 protected:
  WebSearchCommand() {
    env_.no_proxy();
    log_center::install(f_.services, f_.db);
  }
  // The rows are written behind the command; waits for `n` of them.
  std::vector<std::string> search_logs(std::size_t n) {
    std::vector<std::string> out;
    // An upper limit of ten seconds, so a row that never arrives fails the test instead of hanging
    // it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      // Each round reads all the rows again, so the lines of the round before must go or they
      // would appear twice.
      out.clear();
      auto rows = f_.db->get_logs(100, std::nullopt, std::nullopt);
      if (rows) {
        // Rows come newest first; going backwards puts the start of a search before its outcome.
        for (auto it = rows->rbegin(); it != rows->rend(); ++it) {
          if (it->source == "search") out.push_back(it->level + " " + it->message);
        }
      }
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    // After the time limit this returns whatever was found, and the caller's comparison then shows
    // which lines are missing.
    return out;
  }
  Fixture f_;
  WebFixture web_;
  testing_support::ScopedEnv env_;
};

TEST_F(WebSearchCommand, WithoutAKey) {
  // Arguments it cannot read are refused before anything is logged.
  EXPECT_NE(f_.error("web_search", R"({"query":"x","count":-1})").find("count"), std::string::npos);
  EXPECT_NE(f_.error("web_search", R"({})").find("query"), std::string::npos);
  testing::internal::CaptureStderr();
  EXPECT_EQ(f_.error("web_search", R"({"query":"东方电子 股价"})"), "Search API Key 未配置");
  testing::internal::GetCapturedStderr();
  // Three calls were made but there are two rows, both from the last one. The start is logged even
  // though the missing key then stops the search.
  EXPECT_EQ(search_logs(2), (std::vector<std::string>{"info 🔍 执行搜索: 东方电子 股价",
                                                      "error ❌ 搜索失败: Search API Key 未配置"}));
}

TEST_F(WebSearchCommand, AnswersTheResponseInKeyOrder) {
  // The address ends in a slash, yet the request targets below start with a single one, so joining
  // it to the path must not double it.
  f_.json("save_search_config", settings(web_.origin() + "/", kSearchKey).dump());
  FixtureReply reply = FixtureReply::text(
      R"({"web":{"results":[{"title":"A","url":"https://a/","description":"d"},{"title":"B","url":"https://b/"}]}})");
  web_.route("/res/v1/web/search", reply);

  testing::internal::CaptureStderr();
  auto answer = f_.call("web_search", R"({"query":"东方电子 股价"})");
  // An explicit 0 is passed on as it is; only a missing `count` becomes 5, as the two targets
  // below show.
  auto zero = f_.call("web_search", R"({"query":"x","count":0})");
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(answer) << answer.error();
  // The second result has no description and gets an empty text, so each result has the same three
  // keys. `total_count` is 2, the number of results listed.
  EXPECT_EQ(*answer,
            R"({"query":"东方电子 股价","results":[{"title":"A","url":"https://a/","description":"d"},)"
            R"({"title":"B","url":"https://b/","description":""}],"total_count":2})");
  ASSERT_TRUE(zero);
  auto seen = web_.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The query is percent-encoded byte by byte in UTF-8, so 东 becomes %E4%B8%9C, and the space
  // becomes %20 and not a plus sign.
  EXPECT_EQ(seen[0].target, "/res/v1/web/search?q=%E4%B8%9C%E6%96%B9%E7%94%B5%E5%AD%90%20%E8%82%A1%E4%BB%B7&count=5");
  EXPECT_EQ(seen[1].target, "/res/v1/web/search?q=x&count=0");
  EXPECT_EQ(seen[0].header("X-Subscription-Token"), kSearchKey);
  // Two searches with two rows each. The first two belong to the first search because the second
  // started only after it had answered.
  const auto logs = search_logs(4);
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0], "info 🔍 执行搜索: 东方电子 股价");
  EXPECT_EQ(logs[1], "info ✅ 搜索完成: 2 条结果");
  // Both searches ran while stderr was captured, so this covers whatever they printed.
  EXPECT_EQ(log.find(kSearchKey), std::string::npos) << "a key in a trace";
}

}  // namespace
