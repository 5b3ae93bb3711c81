// The built setup scripts: every value the run puts into one stays a value,
// whatever it holds, and credentials that are not JSON give no script.
#include "feishu/setup_scripts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/text.h"
#include "support/node_check.h"
#include "support/scoped_env.h"
#include "support/script_readback.h"

namespace {

using nlohmann::json;

// Values that would end or escape a quoted literal, end a line in a
// script, or close an enclosing script element.
const std::pair<const char*, std::string> kHostile[] = {
    {"quotes", "a'b\"c`d${x}"},
    {"backslashes", "\\\\'\\\"\\"},
    {"line feed", "cli_1\n');globalThis.pwned=1;('"},
    {"carriage return", "a\r\nb"},
    {"line separators", "a\u2028b\u2029c"},
    {"script end", "</script><script>globalThis.pwned=1</script>"},
    {"html comment", "<!-- x -->"},
    {"placeholder text", "\"__APP_ID__\" \"__TOKEN__\" __BODY__"},
    {"not utf-8", std::string("a\xff\xfe b \xe4\xbd", 8)},
    {"nul", std::string("a\0b", 3)},
    {"empty", ""},
};

// The same record serves as input with the raw value and as expectation with the sanitized one, so
// the two can differ in the value alone.
json cookies_of(const std::string& value) {
  return json::array({{{"domain", "feishu-console.localhost"}, {"name", "session"}, {"path", "/"}, {"value", value}}});
}

TEST(SetupScripts, HostileValuesStayValues) {
  testing_support::EnvGuard env;
  // Set before any script is built, because the URL expected of the version script below starts
  // with this origin.
  env.set("SORVANEBOT_ENDPOINT_FEISHU_CONSOLE", "http://feishu-console.localhost:9");
  std::vector<std::pair<std::string, std::string>> sources;
  json cases = json::array();
  for (const auto& [what, value] : kHostile) {
    // The builders get the raw value, the expectations this form. The two differ where the value
    // is not valid UTF-8, so a builder that passes such bytes through fails.
    const std::string meant = core::utf8_sanitize(value);
    const struct {
      const char* script;
      std::string text;
      const feishu::ConsoleCall& call;
    } built[] = {
        {"permission grant", feishu::permission_grant_script(value, value), feishu::kPermissionGrantCall},
        {"event mode", feishu::event_mode_script(value, value), feishu::kEventModeCall},
        {"event subscription", feishu::event_subscription_script(value, value), feishu::kEventSubscriptionCall},
    };
    for (const auto& b : built) {
      const std::string name = std::string(b.script) + " / " + what;
      sources.emplace_back(name, b.text);
      // Both arguments hold the same value, yet the token must arrive as it is and the app id
      // percent-encoded: a double quote stays a quote in token and becomes %22 in appId. Path and
      // body must equal the call's constants, whatever the value.
      const json arg = {
          {"token", meant}, {"appId", core::percent_encode(meant)}, {"path", b.call.path}, {"body", b.call.body}};
      cases.push_back({{"name", name}, {"script", b.text}, {"expect", {{"arg", arg}}}});
    }
    const std::string version = feishu::version_release_script(value);
    sources.emplace_back(std::string("version / ") + what, version);
    // The id has to stay one path segment, so a slash in it must arrive encoded. An empty id
    // leaves the segment empty: /app//apprelease/version.
    cases.push_back({{"name", std::string("version / ") + what},
                     {"script", version},
                     {"expect", {{"url", "http://feishu-console.localhost:9/app/" + core::percent_encode(meant) +
                                              "/apprelease/version"}}}});
    // The dump has to be readable JSON even for the value that is not UTF-8, since a raw \xff
    // inside a string gives no script, as the next test expects.
    const std::string credentials = core::dump_compact(json{{"cookiesArray", cookies_of(value)}});
    auto restore = feishu::cookie_injection_script(credentials);
    ASSERT_TRUE(restore) << what;
    sources.emplace_back(std::string("restore / ") + what, *restore);
    cases.push_back({{"name", std::string("restore / ") + what},
                     {"script", *restore},
                     {"expect", {{"cookies", cookies_of(meant)}}}});
  }
  for (const auto& [name, text] : sources) {
    // An HTML parser ends a script element at its closing tag even inside a JavaScript string, so
    // quoting is not enough and the sequence must be absent from the text.
    EXPECT_EQ(text.find("</"), std::string::npos) << name;
    EXPECT_EQ(text.find("\u2028"), std::string::npos) << name;
    EXPECT_EQ(core::utf8_sanitize(text), text) << name;
  }
  // Failures added here do not stop the test, so the readback below still runs and one run reports
  // both kinds.
  for (const auto& [name, error] : testing_support::node_check_functions(sources)) ADD_FAILURE() << name << ": " << error;
  for (const auto& failure : testing_support::script_readback(cases)) ADD_FAILURE() << failure.dump();
}

TEST(SetupScripts, CredentialsThatAreNotJsonGiveNoScript) {
  // The third text starts with a complete JSON object, so a reader that stops there and ignores
  // the rest would let code through. The fourth is a JavaScript expression but not JSON.
  const char* cases[] = {
      "",
      "not json",
      "{\"cookiesArray\": []}; globalThis.pwned = 1; ({",
      "({cookiesArray: []})",
      "{\"cookiesArray\": [",
      "{\"cookiesArray\": [], \"a\": \"\xff\"}",
  };
  for (const char* text : cases) EXPECT_FALSE(feishu::cookie_injection_script(text)) << text;
  // Any JSON parses; what is not an object of cookies adds none.
  json readback = json::array();
  for (const char* text : {"null", "[1,2]", "\"x\"", "{\"cookiesArray\":{\"name\":\"a\"}}"}) {
    auto script = feishu::cookie_injection_script(text);
    ASSERT_TRUE(script) << text;
    readback.push_back({{"name", text}, {"script", *script}, {"expect", {{"cookies", nullptr}}}});
  }
  for (const auto& failure : testing_support::script_readback(readback)) ADD_FAILURE() << failure.dump();
}

}  // namespace
