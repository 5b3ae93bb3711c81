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
    EXPECT_EQ(found->data(), s.text.data());
  }
  auto missing = core::page_script("nowhere/none.js");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "no page script nowhere/none.js");
}

}  // namespace
