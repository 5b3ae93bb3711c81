// The reply helpers of the client: skill commands, implicit skill use, the
// final-reply clean-up and the shell block reader.
#include <gtest/gtest.h>

#include "ai/client.h"

namespace {

// The three trailing optionals stay empty, so the tests below see only what the name and the
// description contribute.
ai::SkillInfo skill(std::string name, std::string description = "") {
  return ai::SkillInfo{std::move(name), std::move(description), std::nullopt, std::nullopt, std::nullopt};
}

// The client starts from a default config and gets its skill list replaced. The order given here
// is the order that decides ties and the order of appended names, which two tests below rely on.
ai::AiClient client_with(std::vector<ai::SkillInfo> skills) {
  ai::AiClient c{ai::AiConfig{}};
  c.skills = std::move(skills);
  return c;
}

// A skill answers to its own name, to the name without "-" and to the name without "_", while the
// typed word is not stripped. So "/webfetch" finds web-fetch, but "/web_fetch" is compared as it
// stands with "web-fetch" and "webfetch" and finds nothing.
TEST(CheckSkillCommand, MatchesNameAndItsTwoForms) {
  auto c = client_with({skill("calc"), skill("web-fetch"), skill("web_search"), skill("Train Tickets")});
  struct Case {
    const char* message;
    const char* skill;  // null: none
  } cases[] = {
      {"/calc 1+1", "calc"},
      {"/ Calc", "calc"},                  // blank after the slash skipped, ASCII case ignored
      {"  \u3000/CALC\u3000x", "calc"},   // Unicode white space trimmed and ends the word
      {"/webfetch", "web-fetch"},          // "-" removed from the name
      {"/websearch go", "web_search"},     // "_" removed from the name
      {"/web_fetch", nullptr},             // the word keeps its "_"; web-fetch's forms have none
      {"/web_search", "web_search"},
      {"calc", nullptr},
      {"/", nullptr},
      {"/   ", nullptr},
      {"/Train", nullptr},                 // the name has a blank; the word stops at one
      {"", nullptr},
  };
  for (const auto& k : cases) {
    const ai::SkillInfo* found = c.check_skill_command(k.message);
    if (!k.skill) {
      EXPECT_EQ(found, nullptr) << k.message;
    } else {
      // A missing match has to end the test here, because the next line reads through the pointer.
      ASSERT_NE(found, nullptr) << k.message;
      EXPECT_EQ(found->name, k.skill) << k.message;
    }
  }
}

TEST(CheckSkillCommand, FirstSkillInListOrderWins) {
  auto c = client_with({skill("a-b"), skill("ab"), skill("a_b")});
  // "a-b" without its "-" is already "ab", so the first entry wins although the second one matches
  // exactly: list order comes before closeness of match.
  EXPECT_EQ(c.check_skill_command("/ab")->name, "a-b");
}

// The rows go through the separate ways a skill can count as used: its whole name in the message,
// a part of its name in a called tool, two description keywords in the message, or one longer
// keyword in a called tool. Lengths are in bytes, so a single three-byte CJK character already
// passes the "longer than 2" limit.
TEST(DetectImplicitSkillUsage, Tests) {
  struct Case {
    const char* what;
    std::vector<ai::SkillInfo> skills;
    std::string message;
    std::vector<std::string> tools;
    std::vector<std::string> used_before;
    std::vector<std::string> used_after;
  } cases[] = {
      {"name in the message, Unicode case", {skill("Ärzte-Suche")}, "bitte ÄRZTE-SUCHE", {}, {},
       {"Ärzte-Suche"}},
      {"part longer than 2 bytes in a tool name", {skill("image-tools")}, "hi", {"generate_IMAGE"}, {},
       {"image-tools"}},
      {"parts of 2 bytes do not count", {skill("ab-cd")}, "hi", {"xabcdx_ab"}, {}, {}},
      {"CJK part is longer than 2 bytes", {skill("翻译_tool")}, "hi", {"翻译器"}, {}, {"翻译_tool"}},
      {"two description keywords in the message",
       {skill("q1", "查询 城市天气，温度")}, "帮我查询一下温度", {}, {}, {"q1"}},
      {"one keyword of a two-keyword description is not enough", {skill("q1", "查询 天气")}, "查询", {}, {},
       {}},
      {"a one-keyword description never counts twice", {skill("q1", "weather")}, "weather weather", {}, {},
       {}},
      {"keyword longer than 3 bytes in the called tools", {skill("x", "fetch pages")}, "hi", {"web_fetch"},
       {}, {"x"}},
      {"keyword test 4 needs a called tool", {skill("x", "fetch pages")}, "hi", {}, {}, {}},
      {"keywords of 3 bytes are too short for test 4", {skill("x", "web pages")}, "hi", {"web"}, {}, {}},
      {"already listed skills are not appended again", {skill("calc")}, "calc", {}, {"calc"}, {"calc"}},
      {"skill order, appended after what was there", {skill("b"), skill("a")}, "a b", {}, {"z"},
       {"z", "b", "a"}},
      {"no skills: nothing", {}, "anything", {"tool"}, {}, {}},
  };
  for (auto& k : cases) {
    auto c = client_with(k.skills);
    // The call appends to this list in place; working on a copy keeps the row's starting list
    // intact.
    std::vector<std::string> used = k.used_before;
    c.detect_implicit_skill_usage(k.message, k.tools, used);
    EXPECT_EQ(used, k.used_after) << k.what;
  }
}

// A thinking block runs from an opener to the first closer after it, so in the nested row "x", the
// second opener and "y" go together and "z" stays. A closer before its opener, or an opener left
// open, is kept as text.
TEST(CleanResponse, RemovesThinkingAndMarkers) {
  ai::AiClient c{ai::AiConfig{}};
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Intro <thinking>plan</thinking>final[任务完成]", "Intro final"},
      {"a<thinking>1</thinking>b<thinking>2</thinking>c", "abc"},
      {"</thinking>kept<thinking>open", "</thinking>kept<thinking>open"},
      {"<thinking>x<thinking>y</thinking>z", "z"},
      {"\u3000[继续执行] done [任务完成]\n", "done"},
      {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(c.clean_response(k.in), k.out) << k.in;
}

// Openers are tried as shell, bash, then sh, wherever they stand in the text, and an empty block
// hands on to the next. Only a letter directly after "```sh" rules that opener out, so "-session"
// becomes the start of the command.
TEST(ExtractShellCommand, FirstUsableOpener) {
  ai::AiClient c{ai::AiConfig{}};
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"```shell\nls -l\n```", "ls -l"},
      {"```bash\n  echo hi \n```", "echo hi"},
      {"```sh\npwd\n```", "pwd"},
      {"```bash\nb\n``` and ```shell\ns\n```", "s"},         // shell is tried first
      {"```shell\n \n```\n```bash\nb\n```", "b"},           // empty block passes on
      {"```shell\nunclosed\n", std::nullopt},                // no closing fence, "```sh" inside it too
      {"```python\nprint(1)\n```", std::nullopt},
      {"no block", std::nullopt},
      {"```shell\n```", std::nullopt},                        // not the command "ell"
      {"```shell", std::nullopt},
      {"```shell\n```\n```bash\nb\n```", "b"},
      {"```shx\n```\n```sh\nls\n```", "ls"},                // the search goes on past "```sh"+letter
      {"```sh\n```", std::nullopt},
      {"```sh-session\n$ ls\n```", "-session\n$ ls"},
  };
  for (const auto& k : cases) EXPECT_EQ(c.extract_shell_command(k.in), k.out) << k.in;
}

}  // namespace
