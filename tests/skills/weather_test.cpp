/*
 * Tests the weather skill end to end against a local HTTPS server, then the percent encoding and
 * charset helpers by themselves. The fixture sets the endpoint variable before a test body runs,
 * and the body then registers a route, runs the skill and compares the text or the recorded
 * request. The variable belongs to the whole process, so it is removed after each test.
 */
#include "skills/weather.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "core/charset.h"
#include "core/endpoints.h"
#include "core/text.h"
#include "support/web_fixture.h"

namespace {

using namespace std::chrono_literals;
using skills::WeatherSkill;
using testing_support::FixtureReply;
using testing_support::TestCa;
using testing_support::WebFixture;
using nlohmann::json;

// Points the weather entry at a loopback HTTPS fixture for one test.
class WeatherOnLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    variable_ = core::endpoint_variable(core::kWeather);
    setenv(variable_.c_str(), web_.origin().c_str(), 1);
  }
  void TearDown() override { unsetenv(variable_.c_str()); }

  // The limit is a parameter so that the stall tests can time out after 300 ms instead of waiting
  // the full five seconds.
  std::shared_ptr<WeatherSkill> skill(std::chrono::milliseconds limit = 5s) {
    core::http::ClientOptions o(limit);
    // The local server's certificate comes from the test CA, which the client has to be told to
    // accept.
    o.ca_file = TestCa::shared().ca_file();
    return WeatherSkill::create(o);
  }
  std::string run(const std::shared_ptr<WeatherSkill>& s, const std::string& city) {
    auto r = s->execute(json{{"city", city}});
    return r ? *r : r.error().display();
  }

  WebFixture web_{WebFixture::Options{.tls = true}};
  std::string variable_;
};

TEST_F(WeatherOnLoopback, AsksForTheEncodedCityWithTheFixedQueryAndHeader) {
  // The blank lines before and the line feed after the report must be gone from the result, while
  // the run of blanks inside it stays.
  web_.route("/New%20York", FixtureReply::text("\n\nNew York: ☀️   +20°C 40% ↑10km/h\n"));
  EXPECT_EQ(run(skill(), "New York"), "New York的天气: New York: ☀️   +20°C 40% ↑10km/h");
  auto requests = web_.requests("/New%20York");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The plus signs and percent signs of the query must arrive exactly as written; only the city is
  // encoded.
  EXPECT_EQ(requests[0].target, "/New%20York?format=%l:+%c+%t+%h+%w");
  EXPECT_EQ(requests[0].header("User-Agent"), "curl/7.64.1");
  EXPECT_TRUE(requests[0].body.empty());
}

TEST_F(WeatherOnLoopback, FailuresGiveTheirCodes) {
  web_.route("/Paris", FixtureReply::text("busy", 503));
  EXPECT_EQ(run(skill(), "Paris"), "API_ERROR: 天气API返回错误: 503 Service Unavailable");

  // Where the wait ends decides the code: with no reply at all it is NETWORK_ERROR, but once the
  // body has begun and then stalls it is PARSE_ERROR.
  web_.route("/Stall", FixtureReply::stalled());
  std::string stalled = run(skill(300ms), "Stall");
  EXPECT_TRUE(stalled.starts_with("NETWORK_ERROR: 网络请求失败: ")) << stalled;

  FixtureReply half = FixtureReply::text(std::string(2000, 'x'));
  half.action = FixtureReply::Action::stall_body;
  web_.route("/Half", half);
  std::string cut = run(skill(300ms), "Half");
  EXPECT_TRUE(cut.starts_with("PARSE_ERROR: 解析响应失败: ")) << cut;

  auto wrong = skill()->execute(json{{"city", 7}});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code, "INVALID_ARGS");
}

TEST_F(WeatherOnLoopback, TheBodyIsDecodedByItsDeclaredCharset) {
  FixtureReply gbk = FixtureReply::text("\xB1\xB1\xBE\xA9: \xC7\xE7");  // 北京: 晴 in GBK
  gbk.headers = {{"Content-Type", "text/plain; charset=GB2312"}};
  web_.route("/" + core::percent_encode("北京"), gbk);
  EXPECT_EQ(run(skill(), "北京"), "北京的天气: 北京: 晴");
}

TEST(Weather, PercentEncoding) {
  // Each of the two characters is three bytes in UTF-8, hence six escapes.
  EXPECT_EQ(core::percent_encode("北京"), "%E5%8C%97%E4%BA%AC");
  EXPECT_EQ(core::percent_encode("a-b_c.d~e f/g?h"), "a-b_c.d~e%20f%2Fg%3Fh");
}

TEST(Charset, LabelsAndBadBytes) {
  struct Case {
    std::string content_type;
    std::optional<std::string> label;
  };
  // The parameter name matches in either case and as a whole word, so xcharset is no match. Quotes
  // and surrounding blanks are dropped, but the label keeps its own case.
  for (const Case& c : std::vector<Case>{{"text/plain; charset=utf-8", "utf-8"},
                                         {"text/html;charset=\"GBK\"", "GBK"},
                                         {"text/html; Charset = big5 ; q=1", "big5"},
                                         {"text/plain", std::nullopt},
                                         {"text/plain; xcharset=gbk", std::nullopt}}) {
    EXPECT_EQ(core::charset_of_content_type(c.content_type), c.label) << c.content_type;
  }
  EXPECT_EQ(core::decode_charset("caf\xE9", "iso-8859-1"), "café");
  EXPECT_EQ(core::decode_charset("\x80", "latin1"), "€");  // windows-1252, as the web reads it
  // Without a label, or with an unknown one, the bytes are read as UTF-8, and the invalid byte
  // becomes U+FFFD, which is EF BF BD.
  EXPECT_EQ(core::decode_charset("ok\xFF", std::nullopt), "ok\xEF\xBF\xBD");
  EXPECT_EQ(core::decode_charset("ok\xFF", "no-such-label"), "ok\xEF\xBF\xBD");
  EXPECT_EQ(core::decode_charset("\xB1\xB1\xFF", "gbk"), "北\xEF\xBF\xBD");
}

}  // namespace
