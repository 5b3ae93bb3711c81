// The two fetch commands of the skill area against the loopback fixture
// server: the text as it came, and skill definitions read strictly.
#include "commands/skill.h"
#include "fixture.h"
#include "support/endpoint_env.h"
#include "support/web_fixture.h"

namespace {

using cmdtest::Fixture;
using testing_support::FixtureReply;
using testing_support::WebFixture;
using Json = nlohmann::ordered_json;

const std::string kParseTail = ". 请确保链接返回有效的 JSON 格式";

struct SkillFetch : ::testing::Test {
  SkillFetch() { env.no_proxy(); }
  commands::Answer fetch(const std::string& command, const std::string& path, FixtureReply reply) {
    web.enqueue(path, std::move(reply));
    return f.call(command, Json{{"url", web.url(path)}}.dump());
  }
  Fixture f;
  WebFixture web;
  testing_support::ScopedEnv env;
};

TEST_F(SkillFetch, TextComesBackWhole) {
  const std::string file = "---\nname: 写作助手\nemoji: ✍️\n---\n\n# 指令\n  保留空白  \n";
  FixtureReply md = FixtureReply::text(file);
  md.headers = {{"Content-Type", "text/markdown"}};
  auto text = fetch("fetch_text_from_url", "/s.md", md);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(Json::parse(*text), file);
  EXPECT_EQ(web.requests()[0].header("User-Agent"), "SorvaneBot/1.0");

  FixtureReply latin = FixtureReply::text("caf\xe9");
  latin.headers = {{"Content-Type", "text/plain; charset=ISO-8859-1"}};
  EXPECT_EQ(Json::parse(fetch("fetch_text_from_url", "/l.txt", latin).value()), "café");
}

TEST_F(SkillFetch, AddressesWithBlanksAreSentEncoded) {
  for (const char* command : {"fetch_text_from_url", "fetch_skill_from_url"}) {
    web.enqueue("/my%20skill.json", FixtureReply::text(R"({"name":"x"})"));
    auto answer = f.call(command, Json{{"url", web.url("/my skill.json?v=1 2")}}.dump());
    ASSERT_TRUE(answer) << command << ": " << answer.error();
    EXPECT_EQ(web.requests().back().target, "/my%20skill.json?v=1%202") << command;
  }
  EXPECT_EQ(f.error("fetch_text_from_url", Json{{"url", "http://bad host/x"}}.dump()),
            "网络请求失败: invalid URL: Bad hostname");
}

TEST_F(SkillFetch, DefinitionsReadStrictly) {
  struct Case {
    std::string body;
    std::string answer;  // empty: rejected with `error`
    std::string error;
  };
  const std::string parse = "解析技能配置失败: ";
  for (const Case& c : std::vector<Case>{
           {R"({"name":"x"})", R"({"name":"x","description":null,"category":null,"config":null,"emoji":null})", ""},
           {R"(  {"emoji":"⚡","config":null,"name":"x","other":[1],"category":"c","description":"d"} )",
            R"({"name":"x","description":"d","category":"c","config":null,"emoji":"⚡"})", ""},
           {R"({"name":""})", "", "技能配置缺少必需的 name 字段"},
           {R"({"description":"d"})", "", parse + "missing field `name`"},
           {R"({"name":"x","name":"y"})", "", parse},
           {R"({"name":"x","config":{"a":1,"a":2}})", "", parse},
           {R"({"name":"x"} trailing)", "", parse},
           {R"({"name":"x"}{})", "", parse},
           {R"({"name":5})", "", parse},
           {R"({"name":"x","emoji":1})", "", parse},
           {R"({"name":"x","description":[]})", "", parse},
           {R"(["name"])", "", parse},
           {"<!DOCTYPE html><html><body>Not here</body></html>", "", parse},
           {"", "", parse},
       }) {
    auto answer = fetch("fetch_skill_from_url", "/skill.json", FixtureReply::text(c.body));
    if (!c.answer.empty()) {
      ASSERT_TRUE(answer) << c.body << ": " << answer.error();
      EXPECT_EQ(*answer, c.answer);
    } else if (c.error.starts_with(parse)) {
      ASSERT_FALSE(answer) << c.body;
      EXPECT_TRUE(answer.error().starts_with(c.error)) << c.body << ": " << answer.error();
      EXPECT_TRUE(answer.error().ends_with(kParseTail)) << answer.error();
    } else {
      ASSERT_FALSE(answer) << c.body;
      EXPECT_EQ(answer.error(), c.error);
    }
  }
}

TEST_F(SkillFetch, ConfigOfEveryTypeAsSent) {
  for (const char* config : {R"({"z":1,"a":[true,null,"字"],"m":{"y":2,"b":3}})", R"([1,"two",{"b":1,"a":2}])",
                             R"("instructions as text")", "-12", "1.5", "18446744073709551615", "true", "false",
                             "{}", "[]"}) {
    auto answer = fetch("fetch_skill_from_url", "/c.json", FixtureReply::text(std::string(R"({"config":)") + config +
                                                                               R"(,"name":"n"})"));
    ASSERT_TRUE(answer) << config << ": " << answer.error();
    EXPECT_EQ(*answer, std::string(R"({"name":"n","description":null,"category":null,"config":)") + config +
                           R"(,"emoji":null})");
  }
}

// The size limit is the commands' own, a parameter set small here: a body
// announced larger is refused before it comes, one that streams past the
// limit as it arrives.
TEST_F(SkillFetch, BodiesOverTheLimitAreRefused) {
  const commands::skill::FetchLimits before = commands::skill::fetch_limits();
  commands::skill::set_fetch_limits({.max_body = 64 << 10});
  const std::string refused = "读取响应失败: response body exceeds the 64 KiB limit";
  for (const char* command : {"fetch_text_from_url", "fetch_skill_from_url"}) {
    FixtureReply announced;
    announced.generated_size = 60u << 20;
    EXPECT_EQ(fetch(command, "/big", announced).error(), refused) << command;
    FixtureReply streamed;
    streamed.generated_size = 1u << 20;
    streamed.chunked = true;
    EXPECT_EQ(fetch(command, "/stream", streamed).error(), refused) << command;
  }
  const std::string at_limit = R"({"name":"x","description":")" + std::string((64 << 10) - 29, 'd') + R"("})";
  ASSERT_EQ(at_limit.size(), 64u << 10);
  auto skill = fetch("fetch_skill_from_url", "/s.json", FixtureReply::text(at_limit));
  EXPECT_TRUE(skill) << skill.error();
  commands::skill::set_fetch_limits(before);
  EXPECT_EQ(commands::skill::fetch_limits().max_body, 2u << 20) << "the program's own limit";
}

TEST_F(SkillFetch, FailuresOfTheRequest) {
  for (const char* command : {"fetch_text_from_url", "fetch_skill_from_url"}) {
    EXPECT_EQ(fetch(command, "/gone", FixtureReply::text("missing", 404)).error(), "请求失败: HTTP 404 Not Found");
    EXPECT_EQ(fetch(command, "/busy", FixtureReply::text("", 503)).error(), "请求失败: HTTP 503 Service Unavailable");

    FixtureReply moved = FixtureReply::text("", 302);
    moved.headers = {{"Location", "file:///etc/passwd"}};
    const std::string redirected = fetch(command, "/moved", moved).error();
    EXPECT_TRUE(redirected.starts_with("网络请求失败: ")) << redirected;

    for (const char* url : {"not a url", "ftp://127.0.0.1/x", ""}) {
      const std::string error = f.error(command, Json{{"url", url}}.dump());
      EXPECT_TRUE(error.starts_with("网络请求失败: ")) << url << ": " << error;
    }
  }
  const std::string origin = web.origin();
  web.stop();
  const std::string unreachable = f.error("fetch_text_from_url", Json{{"url", origin + "/x"}}.dump());
  EXPECT_TRUE(unreachable.starts_with("网络请求失败: ")) << unreachable;
  EXPECT_GT(unreachable.size(), std::string("网络请求失败: ").size());
}

}  // namespace
