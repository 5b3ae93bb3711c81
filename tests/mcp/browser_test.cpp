// Browser calls through the "playwright" server: the run-code answer reader,
// the job forms against the recording stand-in, and the pinned real server.
#include "mcp/browser.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include <regex>

#include "core/page_scripts.h"
#include "database/database.h"
#include "dingtalk/setup_app.h"
#include "dingtalk/setup_finish.h"
#include "fake_channel.h"
#include "feishu/setup_bridge.h"
#include "feishu/setup_scripts.h"
#include "mcp/mcp.h"
#include "support/debug_log_dir.h"
#include "support/file_text.h"
#include "support/playwright_peer.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::PlaywrightPeer;

// The reader has three outcomes: nothing when there is no result heading, an error when the
// heading is there but no readable string literal follows, and otherwise the decoded string. The
// literal ends at a quote followed by line breaks and a heading, or by the end of the text. Quotes
// and "###" inside the literal, or in the code printed below it, must not move that end.
TEST(RunCodeResult, TakesTheLiteralBeforeTheNextHeading) {
  struct Case {
    const char* what;
    std::string answer;
    std::optional<std::string> value;  // nullopt: no heading; "!" an error
  } cases[] = {
      {"string then heading", "### Result\n\"{\\\"a\\\":1}\"\n### Ran Playwright code\n```js\n```", "{\"a\":1}"},
      {"string, empty line, heading", "### Result\n\"x\"\n\n### Page\n- url", "x"},
      {"string at the end", "### Result\n\"done\"\n", "done"},
      {"string without line break at the end", "### Result\n\"done\"", "done"},
      {"last heading counts", "### Result\n\"old\"\n### Result\n\"new\"\n### Ran", "new"},
      {"escaped quotes and line breaks stay inside", "### Result\n\"a\\\"\\n###b\"\n### Ran", "a\"\n###b"},
      {"a quote before a raw line break and ### in the code below",
       "### Result\n\"v\"\n### Ran Playwright code\n```js\nx = \"\n### y\"\n```", "v"},
      {"unicode escapes", "### Result\n\"\\u767b\\u5f55\"\n### Ran", "登录"},
      {"no heading", "{\"a\":1}", std::nullopt},
      {"error answer", "### Error\nError: boom", std::nullopt},
      {"no quote after the heading", "### Result\n42\n### Ran", "!"},
      {"broken literal", "### Result\n\"a\\q\"\n### Ran", "!"},
      {"empty answer", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = mcp::browser::run_code_result(c.answer);
    if (!c.value) {
      EXPECT_FALSE(got.has_value()) << c.what;
    } else if (*c.value == "!") {
      // A heading without a usable literal is reported as an error and not as a missing result, so
      // the outer value must be present.
      ASSERT_TRUE(got.has_value()) << c.what;
      EXPECT_FALSE(got->has_value()) << c.what;
    } else {
      // The first test is for the optional, the second for the result inside it; the double
      // dereference below needs both.
      ASSERT_TRUE(got && *got) << c.what;
      EXPECT_EQ(**got, *c.value) << c.what;
    }
  }
}

// What the pinned real server answered (tests/peers/record_browser_answers.mjs).
json recorded_answers() {
  // The path is built from the source directory, so the test does not depend on where it is
  // started. If the file cannot be read, the parser throws on the empty input and the test fails.
  std::ifstream in(std::filesystem::path(SORVANE_SOURCE_DIR) / "tests/fixtures/browser/playwright_answers.json");
  return json::parse(in);
}

// Only a heading that opens the answer, after optional white space, makes it an error. One further
// down may be page text or part of another section. The reason is trimmed, and a heading alone
// gives an empty reason, which is still an error and differs from no value.
TEST(ErrorAnswer, ReadsTheHeadingAtTheStartOnly) {
  const json recorded = recorded_answers();
  const auto text = [&](const char* name) { return recorded.at(name).at("text").get<std::string>(); };
  struct Case {
    const char* what;
    std::string answer;
    // The first two entries are filled in after the table, since their expected text is cut from
    // the recordings.
    std::optional<std::string> error;
  } cases[] = {
      {"closed port", text("navigate_closed_port"), std::nullopt},
      {"unresolvable name", text("navigate_unresolvable"), std::nullopt},
      {"page opened", text("navigate_success"), std::nullopt},
      {"script result", text("run_code_success"), std::nullopt},
      {"white space around", " \n### Error\n  Error: boom \n\n", "Error: boom"},
      {"heading alone", "### Error", ""},
      {"an error heading further down", "### Result\n\"x\"\n### Error\nlater", std::nullopt},
      {"a page that only mentions it", "Page text ### Error", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // The recorded failures: the reason first, the server's call log after it.
  cases[0].error = text("navigate_closed_port").substr(std::string_view("### Error\n").size());
  // The recording ends in a line break that error_answer trims away, so the expected text loses
  // its last character too.
  cases[0].error->pop_back();
  cases[1].error = text("navigate_unresolvable").substr(std::string_view("### Error\n").size());
  cases[1].error->pop_back();
  // Checking the opening words guards the expected values themselves, which were cut from the same
  // recording the reader gets.
  EXPECT_TRUE(cases[0].error->starts_with("Error: browserBackend.callTool: net::ERR_CONNECTION_REFUSED at http://127.0.0.1:"));
  EXPECT_TRUE(cases[1].error->starts_with("Error: browserBackend.callTool: net::ERR_NAME_NOT_RESOLVED at "));
  for (const auto& c : cases) EXPECT_EQ(mcp::browser::error_answer(c.answer), c.error) << c.what;
  // A successful script still gives its value.
  auto value = mcp::browser::run_code_result(text("run_code_success"));
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(**value, R"({"title":"Found"})");
}

// The end of the literal is looked for in steps: a quote followed by line breaks and a heading,
// then the last quote in the rest of the text. If what was cut out is not one valid JSON string,
// the whole reply comes back unchanged, so this function has no error outcome. For example, "a"
// "b" is cut from the first quote to the last, fails to parse as one string and is returned with
// its heading.
TEST(ExtractRunCodeResult, EachRungOfTheLiteralsEnd) {
  const json recorded = recorded_answers();
  const auto text = [&](const char* name) { return recorded.at(name).at("text").get<std::string>(); };
  struct Case {
    const char* what;
    std::string reply;
    std::string value;
  } cases[] = {
      {"quote, line break, heading", "### Result\n\"[1]\"\n### Ran Playwright code\n```js\n\"x\"\n```", "[1]"},
      {"quote, two line breaks, heading", "### Result\n\"{\\\"ok\\\":true}\"\n\n### Page\n- url \"b\"", "{\"ok\":true}"},
      {"the last quote of the rest", "### Result\n\"a\\\"b\" trailing words", "a\"b"},
      {"the last quote, white space after it", "### Result\n\"a\\\"b\"  \n", "a\"b"},
      {"a literal to the end of the text", "### Result\n\"done\"", "done"},
      {"to the end, the opening quote alone", "### Result\n\"abc", "### Result\n\"abc"},
      {"the last section counts", "### Result\n\"old\"\n### Result\n\"new\"\n### Ran", "new"},
      {"escapes are resolved", "### Result\n\"\\u767b\\n\\\"q\\\"\"\n### Ran", "登\n\"q\""},
      {"an escaped line feed never ends it", "### Result\n\"a\\n###\\\"b\"\n### Ran", "a\n###\"b"},
      {"no section", "[{\"url\":\"u\"}]", "[{\"url\":\"u\"}]"},
      {"no quote after the heading", "### Result\n42\n### Ran", "### Result\n42\n### Ran"},
      {"true, no quote anywhere after it", "### Result\ntrue", "### Result\ntrue"},
      {"a literal that is not valid JSON", "### Result\n\"a\\q\"\n### Ran", "### Result\n\"a\\q\"\n### Ran"},
      {"a literal that is not a string", "### Result\n\"a\" \"b\"", "### Result\n\"a\" \"b\""},
      {"an empty tail", "### Result", "### Result"},
      {"empty", "", ""},
      {"recorded: a string with escaped quotes and line feeds", text("run_code_escapes"),
       "{\"say\":\"a \\\"quoted\\\" word\",\"lines\":\"one\\ntwo\"}\nend"},
      {"recorded: a number", text("run_code_number"), text("run_code_number")},
      {"recorded: a navigation report", text("navigate_success"), text("navigate_success")},
      {"recorded: a thrown error", text("run_code_throw_padded"), text("run_code_throw_padded")},
  };
  // Recordings of a number, a navigation report and a thrown error name themselves as the expected
  // value, because those replies must pass through untouched.
  for (const auto& c : cases) EXPECT_EQ(mcp::browser::extract_mcp_run_code_result(c.reply), c.value) << c.what;
}

// The brain's browser rule and the setups' rule read the same replies;
// they part where the literal has no heading after it.
TEST(ExtractRunCodeResult, BothRulesOnTheSameReplies) {
  // For a literal followed by the word "then", the browser rule gives an error while the setup
  // rule falls back to the last quote and gives v. For an unclosed literal, the setup rule hands
  // back the whole reply.
  const json recorded = recorded_answers();
  struct Case {
    const char* what;
    std::string reply;
    std::string browser;  // run_code_result: the value, "-" nothing, "!" an error
    std::string setup;    // extract_mcp_run_code_result
  } cases[] = {
      {"heading after the literal", "### Result\n\"v\"\n### Ran", "v", "v"},
      {"blank line, heading", "### Result\n\"v\"\n\n### Page", "v", "v"},
      {"white space to the end", "### Result\n\"v\" \n", "v", "v"},
      {"words after the literal", "### Result\n\"v\" then", "!", "v"},
      {"an unclosed literal", "### Result\n\"v", "!", "### Result\n\"v"},
      {"no quote", "### Result\n42", "!", "### Result\n42"},
      {"no heading", "{\"a\":1}", "-", "{\"a\":1}"},
      {"recorded string", recorded["run_code_success"]["text"], "{\"title\":\"Found\"}", "{\"title\":\"Found\"}"},
      {"recorded error", recorded["run_code_throw_padded"]["text"], "-", recorded["run_code_throw_padded"]["text"]},
  };
  for (const auto& c : cases) {
    auto browser = mcp::browser::run_code_result(c.reply);
    // The nested outcome is folded into one string so that a single comparison covers all three
    // cases. This works while no expected value is itself "-" or "!".
    const std::string got = !browser ? "-" : !*browser ? "!" : **browser;
    EXPECT_EQ(got, c.browser) << c.what;
    EXPECT_EQ(mcp::browser::extract_mcp_run_code_result(c.reply), c.setup) << c.what;
  }
}

// Members are destroyed in reverse order, so the limits go before the home. A peer is a local of
// the test body and is gone before either, which matters because its directory lies inside the
// home.
class BrowserJobs : public testing::Test {
 protected:
  testing_support::TempHome home_;
  // The first wait and the further wait add up to the 60 seconds of the exchange limit: 5 + 55.
  mcptest::ShortLimits limits_{{.exchange = 60s, .call_first_wait = 5s, .call_more_wait = 55s, .stop_wait = 300ms}};
};

// Each job is joined before the next one is made. That fixes the order of the recorded calls, so
// they can be compared by index.
TEST_F(BrowserJobs, EachFormSendsItsToolAndArguments) {
  PlaywrightPeer peer(PlaywrightPeer::Kind::stand_in, home_.root() / "pw");
  ASSERT_TRUE(peer.started()) << peer.started().error();
  std::vector<mcp::browser::Job> jobs;
  jobs.push_back(mcp::browser::navigate("http://shop.localhost/"));
  auto first = mcp::browser::join(jobs.back());
  jobs.push_back(mcp::browser::run_code("async (page) => 1"));
  auto second = mcp::browser::join(jobs.back());
  jobs.push_back(mcp::browser::snapshot());
  auto third = mcp::browser::join(jobs.back());
  jobs.push_back(mcp::browser::call("browser_click", {{"ref", "e1"}}));
  auto fourth = mcp::browser::join(jobs.back());
  // The outer check says that the job had an answer to give, the inner one that the call
  // succeeded.
  for (const auto* r : {&first, &second, &third, &fourth}) ASSERT_TRUE(*r && **r);
  EXPECT_EQ(**first, "browser_navigate done");
  EXPECT_EQ(**second, "### Result\n\"ran 17 bytes\"\n### Ran Playwright code\n```js\n```");
  EXPECT_EQ(**third, "browser_snapshot done");
  const auto calls = peer.calls();
  ASSERT_EQ(calls.size(), 4u);
  // The JSON library keeps object keys sorted, so "arguments" comes before "tool" in the dump
  // whatever order they were set in.
  EXPECT_EQ(calls[0].dump(), R"({"arguments":{"url":"http://shop.localhost/"},"tool":"browser_navigate"})");
  EXPECT_EQ(calls[1].dump(), R"({"arguments":{"code":"async (page) => 1"},"tool":"browser_run_code"})");
  // Never null: the server sees an empty object.
  EXPECT_EQ(calls[2].dump(), R"({"arguments":{},"tool":"browser_snapshot"})");
  EXPECT_EQ(calls[3].dump(), R"({"arguments":{"ref":"e1"},"tool":"browser_click"})");
  // A job whose answer was taken has nothing more to give.
  EXPECT_FALSE(mcp::browser::join(jobs[0]));
}

// A checked join has two sources of failure: an answer whose text opens with the error heading,
// and a call that the server itself refuses. Both come out as the inner error, while the outer
// value stays present because the job did answer.
TEST_F(BrowserJobs, ACheckedJoinTurnsAnErrorAnswerIntoItsError) {
  PlaywrightPeer peer(PlaywrightPeer::Kind::stand_in, home_.root() / "pw");
  ASSERT_TRUE(peer.started()) << peer.started().error();
  const json recorded = recorded_answers();
  // The scripted answers are handed out one per browser_navigate call, in this order, so the three
  // navigations below must keep their sequence.
  peer.script({{"browser_navigate",
                {{{"text", recorded["navigate_unresolvable"]["text"]}},
                 {{"text", recorded["navigate_success"]["text"]}},
                 {{"error", "browser closed"}}}}});
  auto failed = mcp::browser::navigate("http://no-such-host.invalid/");
  auto first = mcp::browser::join_checked(failed);
  ASSERT_TRUE(first && !*first);
  EXPECT_TRUE(first->error().starts_with("Error: browserBackend.callTool: net::ERR_NAME_NOT_RESOLVED")) << first->error();
  auto opened = mcp::browser::navigate("http://127.0.0.1/");
  auto second = mcp::browser::join_checked(opened);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, recorded["navigate_success"]["text"]);
  auto refused = mcp::browser::navigate("http://127.0.0.1/");
  auto third = mcp::browser::join_checked(refused);
  ASSERT_TRUE(third && !*third);
  // A refused call carries the protocol prefix and not the page's "Error:" text. The server's own
  // words are searched for anywhere behind it.
  EXPECT_TRUE(third->error().starts_with("MCP error: ")) << third->error();
  EXPECT_NE(third->error().find("browser closed"), std::string::npos) << third->error();
  // The plain join passes an error page on as the text it is.
  peer.script({{"browser_navigate", {{{"text", "### Error\nboom"}}}}});
  // The three answers of the first script are used up by now, so this call gets the newly scripted
  // one.
  auto plain = mcp::browser::navigate("http://127.0.0.1/");
  auto fourth = mcp::browser::join(plain);
  ASSERT_TRUE(fourth && *fourth);
  EXPECT_EQ(**fourth, "### Error\nboom");
}

// No peer is started here. Making a job must still work without the server, and the failure
// appears only when the job is joined, with the same words for each form.
TEST_F(BrowserJobs, WithoutTheServerEveryFormSaysSo) {
  std::vector<mcp::browser::Job> jobs;
  jobs.push_back(mcp::browser::navigate("http://x.localhost/"));
  jobs.push_back(mcp::browser::run_code("async (page) => 1"));
  jobs.push_back(mcp::browser::snapshot());
  jobs.push_back(mcp::browser::call("browser_click", json::object()));
  for (auto& job : jobs) {
    auto r = mcp::browser::join(job);
    // A missing server counts as an answer with an error inside, unlike a job whose answer was
    // already taken, which gives no value at all.
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), "MCP server 'playwright' not found or not running");
  }
}

// The callers rely on these tools and on the run-code answer form of the
// version the test peers pin.
TEST_F(BrowserJobs, ThePinnedServerOffersTheToolsAndTheResultForm) {
  PlaywrightPeer peer(PlaywrightPeer::Kind::real, home_.root() / "pw");
  ASSERT_TRUE(peer.started()) << peer.started().error();
  auto tools = mcp::get_mcp_tools();
  std::set<std::string> names;
  // The list holds pairs of server and tool, so it is filtered by server before the names are
  // compared.
  for (const auto& [server, tool] : tools) {
    if (server == "playwright") names.insert(tool.name);
  }
  for (const char* needed : {"browser_navigate", "browser_run_code", "browser_snapshot"}) {
    EXPECT_TRUE(names.count(needed)) << needed;
  }
  // The quote passes through two layers: JSON.stringify escapes it once, and the server quotes the
  // returned string again. run_code_result must remove only the outer layer, which leaves
  // {"ok":"y\"es"}.
  auto job = mcp::browser::run_code("async (page) => JSON.stringify({ ok: \"y\\\"es\" })");
  auto answer = mcp::browser::join(job);
  ASSERT_TRUE(answer && *answer) << (answer ? answer->error() : answer.error());
  auto value = mcp::browser::run_code_result(**answer);
  ASSERT_TRUE(value && *value) << **answer;
  EXPECT_EQ(**value, R"({"ok":"y\"es"})");
  auto broken = mcp::browser::run_code("async (page) => { throw new Error('boom'); }");
  auto failed = mcp::browser::join(broken);
  // A script that throws is still a successful call. The failure is visible only in the text, so
  // callers cannot rely on the join alone.
  ASSERT_TRUE(failed && *failed);
  EXPECT_NE((*failed)->find("### Error"), std::string::npos) << **failed;
  // An error answer has no result heading, so the reader gives nothing here instead of an error.
  EXPECT_FALSE(mcp::browser::run_code_result(**failed));
}

// ---- The setup kit.

TEST(SetupKit, TheJoinAndTheErrorTail) {
  // A default-made job was never dispatched, so there is nothing to wait for. setup_answer takes
  // the job by move and puts its own prefix in front of the reason.
  mcp::browser::Job none;
  EXPECT_EQ(mcp::browser::setup_answer(std::move(none)).error(), "任务派发失败: browser job has no result to wait for");

  // Unlike error_answer, error_tail finds the heading anywhere in the reply and takes the text
  // after the last one, trimmed. A heading with nothing behind it gives an empty string, which
  // differs from no value.
  const std::pair<std::string_view, std::optional<std::string_view>> tails[] = {
      {"### Error\n  boom \n", "boom"},
      {"### Result\n\"x\"\n### Error\nfirst\n### Error\n last", "last"},
      {"### Error", ""},
      {"### Result\n\"fine\"", std::nullopt},
  };
  for (const auto& [reply, tail] : tails) EXPECT_EQ(mcp::browser::error_tail(reply), tail) << reply;
}

// The three places are the database rows, the setup's log file and standard error. info and warn
// write rows, while both writes to the file and to standard error and adds no row.
TEST(SetupKit, OneLogMasksEveryHiddenValueInAllThreePlaces) {
  core::Services services;
  // The services are declared first so that they outlive the object that makes them current.
  core::CurrentServices current{services};
  testing_support::TempHome home;
  testing_support::DebugLogDir logs{"setup-kit-log"};
  auto db = database::Database::open();
  ASSERT_TRUE(db) << db.error();
  mcp::browser::SetupLog out(*db, "feishu", feishu::kSetupLog, "[Feishu Setup] ");
  // This value contains a quote on purpose. Inside JSON text it appears as tok\"en, and that
  // escaped form has to be masked as well as the plain one.
  out.hide("tok\"en");
  out.hide("s3cret");
  testing::internal::CaptureStderr();
  out.info("a s3cret row");
  out.warn(R"(an answer {"t":"tok\"en"})");
  // Here the same value appears with a bare quote, next to a second hidden value, so one line
  // needs two replacements.
  out.both("tok\"en and s3cret");
  const std::string err = testing::internal::GetCapturedStderr();

  std::vector<std::string> rows;
  const auto all = (*db)->get_logs(100, std::nullopt, 0).value();
  for (const auto& r : all) rows.push_back(r.source + " " + r.level + " " + r.message);
  // Rows come newest first, so the warning precedes the info line. The escaped token is seven
  // characters long and still becomes six stars, which shows that the mask does not follow the
  // length of the text it replaces.
  EXPECT_EQ(rows, (std::vector<std::string>{R"(feishu warn an answer {"t":"******"})", "feishu info a ****** row"}));
  const std::string file = testing_support::read_file(logs.dir / "feishu_setup.log");
  // The whole file has to match, so it holds exactly one line with a time stamp; a stray info or
  // warn line would fail the test.
  EXPECT_TRUE(std::regex_match(file, std::regex(R"(\[\d\d:\d\d:\d\d\] \*{6} and \*{6}\n)"))) << file;
  EXPECT_NE(err.find("[Feishu Setup] ****** and ******"), std::string::npos) << err;
  // The search covers the whole capture, including what the info and warn calls may have printed.
  EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
}

// Each flow's pauses are the Part's figures unless a test or the variable
// shortens them: the fixed sleeps between steps (the flows' own tests read
// every one off the manual clock) and the waits inside the page scripts.
TEST(SetupPauses, EachFlowsDefaultsAreThePartsFigures) {
  core::Services services;
  core::CurrentServices current{services};
  // Lists the argument of each waitForTimeout call after with_setup_pauses has treated the script,
  // which shows the waits as they would be sent to the browser.
  const auto waits = [](const Result<std::string>& script) {
    EXPECT_TRUE(script) << script.error();
    const std::string sent = mcp::browser::with_setup_pauses({{"code", script ? *script : ""}})["code"].get<std::string>();
    std::vector<std::string> out;
    // The first alternative is for scaled calls, whose argument has parentheses of its own.
    // waitForTimeout((3000) * 0.1) gives "(3000) * 0.1"; the plain alternative alone would stop at
    // the first closing parenthesis and give "(3000".
    const std::regex call(R"(waitForTimeout\((\([^)]*\) \* [0-9.]+|[^)]*)\))");
    for (std::sregex_iterator it(sent.begin(), sent.end(), call), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
  };
  // The figures of a script that waits through a helper of its own.
  const auto helper_waits = [](const Result<std::string>& script) {
    std::vector<std::string> out;
    const std::string text = script ? *script : "";
    // Only literal digits match, so the helper's definition with its parameter ms is left out, and
    // so are the waitForTimeout calls.
    const std::regex call(R"(\bwait\((\d+)\))");
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
  };
  // These scripts come as plain text, so they are wrapped in a Result to fit the same reader as
  // the DingTalk ones.
  const auto feishu_script = [](std::string_view name) { return Result<std::string>(std::string(feishu::setup_script(name))); };
  using Figures = std::vector<std::string>;
  const auto check = [&](const char* scale) {
    const auto at = [&](Figures figures) {
      // At scale 1 the scripts are expected to stay as written, without a "* 1" added. At 0.1 the
      // figure 3000 is expected as "(3000) * 0.1".
      if (std::string(scale) != "1") for (auto& f : figures) f = "(" + f + ") * " + scale;
      return figures;
    };
    EXPECT_EQ(waits(dingtalk::setup_script("login_check.js")), at({"3000"}));
    EXPECT_EQ(waits(dingtalk::setup_script("navigate_app_dev.js")), at({"1000", "3000"}));
    EXPECT_EQ(waits(dingtalk::completion_script("save.js")), at({"ms"}));
    // The helper's own figures stay the same at either scale, because the factor is applied once,
    // to ms inside the helper. Scaling them here too would shorten the pause twice.
    EXPECT_EQ(helper_waits(dingtalk::completion_script("save.js")), (Figures{"3000", "2000", "2000"}));
    EXPECT_EQ(waits(dingtalk::completion_script("robot_switch.js")), at({"2000", "2000"}));
    EXPECT_EQ(waits(feishu_script(feishu::kCsrfTokenScript)), at({"3000"}));
    EXPECT_EQ(waits(feishu_script(feishu::kRevokeVersionScript)), at({"3000", "2000", "2000"}));
    EXPECT_EQ(waits(feishu_script(feishu::kAddBotScript)), at({"2000", "3000"}));
  };
  EXPECT_EQ(mcp::browser::setup_pause_scale(), 1.0);
  check("1");
  // This clock records each sleep and returns at once, so the five-second pause costs the test no
  // time.
  core::ManualClock clock(core::ManualClock::Sleeps::pass);
  mcp::browser::setup_pause(clock, std::chrono::seconds(5));

  // The scale is set on the services that are current here, so the calls in check, which name no
  // services, see it too.
  mcp::browser::set_setup_pause_scale(services, 0.1);
  check("0.1");
  mcp::browser::setup_pause(clock, std::chrono::seconds(5));
  // The same five seconds are recorded in full at scale 1 and as 5000 ms * 0.1 = 500 ms
  // afterwards.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{5s, 500ms}));
  // Other arguments and an answer without code pass unchanged.
  EXPECT_EQ(mcp::browser::with_setup_pauses({{"url", "waitForTimeout(1)"}}), json({{"url", "waitForTimeout(1)"}}));
}

TEST(SetupPauses, TheVariableShortensThemOnlyWithAShareOfTheFigures) {
  // A value counts only if the whole text is a number above 0 and at most 1. Zero, negative
  // numbers, 2, trailing letters, words, an empty value and an unset variable all leave the scale
  // at 1, so the variable can shorten pauses but not remove or lengthen them.
  const std::pair<std::optional<std::string>, double> cases[] = {
      {"0.1", 0.1}, {"1", 1.0}, {std::nullopt, 1.0}, {"", 1.0}, {"0", 1.0},
      {"-0.5", 1.0}, {"2", 1.0}, {"0.1x", 1.0}, {"fast", 1.0},
  };
  for (const auto& [value, scale] : cases) {
    // Fresh services for each case keep an accepted 0.1 from carrying over into the cases that
    // expect the default.
    core::Services services;
    testing_support::EnvGuard env;
    env.set(mcp::browser::kPauseScaleVariable, value);
    // The variable is read at this call, so it has to be set before it.
    mcp::browser::read_pause_scale_variable(services);
    // Exact comparison of doubles works here because the text "0.1" and the literal 0.1 round to
    // the same value.
    EXPECT_EQ(mcp::browser::setup_pause_scale(services), scale) << value.value_or("(unset)");
  }
}

}  // namespace
