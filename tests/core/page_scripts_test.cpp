/*
 * Checks the embedded page scripts as source text: they must parse, before and after their waits
 * are scaled, be found by name, and take values as string literals. node_check_functions receives
 * pairs of name and source and returns the ones that fail with their errors, so an empty result
 * means success.
 */
#include "core/page_scripts.h"

#include <gtest/gtest.h>

#include "support/node_check.h"

namespace {

TEST(PageScripts, EveryEmbeddedScriptParsesAsAFunction) {
  std::vector<std::pair<std::string, std::string>> sources;
  for (const auto& s : core::page_scripts()) sources.emplace_back(std::string(s.name), std::string(s.text));
  for (const auto& [name, error] : testing_support::node_check_functions(sources))
    ADD_FAILURE() << name << ": " << error;
}

// Guards the test above, which would pass for broken scripts too if the checker reported nothing.
TEST(PageScripts, CheckerNamesTheScriptThatDoesNotParse) {
  auto failed = testing_support::node_check_functions(
      {{"good", "async (page) => { return 1; }"}, {"bad", "async (page) => { return ; ) }"}});
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].first, "bad");
}

TEST(PageScripts, LookupByNameWithoutTheScriptsFolder) {
  for (const auto& s : core::page_scripts()) {
    EXPECT_EQ(s.name.find("/scripts/"), std::string_view::npos) << s.name;
    auto found = core::page_script(s.name);
    ASSERT_TRUE(found.has_value());
    // Equal data pointers show that the lookup returns a view of the same stored text, not a copy.
    EXPECT_EQ(found->data(), s.text.data());
  }
  auto missing = core::page_script("nowhere/none.js");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "no page script nowhere/none.js");
}

TEST(PageScripts, ValuesBecomeStringLiterals) {
  // Escaping < keeps a value from closing a script element, and U+2028 and U+2029 ended lines
  // inside literals in older JavaScript. In the broken row 0xFF and the cut-off E4 BD give one
  // U+FFFD each.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c\nd", "\"a\\\"b\\\\c\\nd\""},
      {"</script>", "\"\\u003c/script>\""},
      {"a\u2028b\u2029", "\"a\\u2028b\\u2029\""},
      {std::string("x\xff\xe4\xbd", 4), "\"x\uFFFD\uFFFD\""},
      {std::string("\0", 1), "\"\\u0000\""},
  };
  for (const auto& [value, literal] : cases) EXPECT_EQ(core::script_literal(value), literal) << value;

  // A placeholder is replaced together with its quotes, as the literal brings its own. Both places
  // of __A__ are filled, and the __A__ inside the other value stays text.
  const std::pair<std::string_view, std::string_view> values[] = {{"__A__", "1\"2"}, {"__B__", "\"__A__\""}};
  EXPECT_EQ(core::fill_script(R"(x("__A__", "__B__", "__A__"))", values), R"(x("1\"2", "\"__A__\"", "1\"2"))");
  auto missing = core::fill_script("x(\"__A__\")", values);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "page script has no placeholder \"__B__\"");
}

TEST(PageScripts, WaitsScaledAndTheScaledScriptsStillParse) {
  // The argument is wrapped before the factor is applied: without parentheses, a(1) + (2) * 0.1
  // would scale just the last term. Its end is the matching parenthesis, not the first one, and an
  // unclosed call is left alone.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"await page.waitForTimeout(3000);", "await page.waitForTimeout((3000) * 0.1);"},
      {"const wait = (ms) => page.waitForTimeout(ms); wait(f(2));",
       "const wait = (ms) => page.waitForTimeout((ms) * 0.1); wait(f(2));"},
      {"frame.waitForTimeout(a(1) + (2)); x.click({ timeout: 5000 });",
       "frame.waitForTimeout((a(1) + (2)) * 0.1); x.click({ timeout: 5000 });"},
      {"no waits here", "no waits here"},
      {"an open waitForTimeout(3", "an open waitForTimeout(3"},
  };
  for (const auto& [script, scaled] : cases) EXPECT_EQ(core::scale_waits(script, 0.1), scaled) << script;
  EXPECT_EQ(core::scale_waits("page.waitForTimeout(3000)", 1.0), "page.waitForTimeout(3000)");

  std::vector<std::pair<std::string, std::string>> sources;
  for (const auto& s : core::page_scripts()) {
    const std::string scaled = core::scale_waits(s.text, 0.05);
    // A script without waits may come back unchanged, so the difference is demanded only where a
    // call occurs.
    if (s.text.find("waitForTimeout(") != std::string_view::npos) EXPECT_NE(scaled, s.text) << s.name;
    sources.emplace_back(std::string(s.name), scaled);
  }
  for (const auto& [name, error] : testing_support::node_check_functions(sources)) ADD_FAILURE() << name << ": " << error;
}

}  // namespace
