#include "core/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

TEST(ParseJson, NotesDuplicateKeysPerObject) {
  auto p = core::parse_json(R"({"a":1,"b":{"x":1,"x":2},"c":[{"k":1},{"k":1,"k":2}],"a":3})");
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ(p->duplicate_key_at(""), "a");
  EXPECT_EQ(p->duplicate_key_at("/b"), "x");
  EXPECT_EQ(p->duplicate_key_at("/c/0"), std::nullopt);
  EXPECT_EQ(p->duplicate_key_at("/c/1"), "k");
  EXPECT_EQ((*p->value)["a"], 3);  // the later value wins
  EXPECT_EQ(core::parse_json_strict(R"({"a":{"b":1,"b":1}})").error(), "duplicate field `b`");
  EXPECT_TRUE(core::parse_json_strict(R"({"a":{"b":1},"c":{"b":1}})").has_value());
}

TEST(ParseJson, SyntaxErrorsNameThePosition) {
  auto p = core::parse_json("{\n  \"a\": nope\n}");
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().find("line 2"), std::string::npos) << p.error();
}

TEST(ParseJson, LargeDocumentsPass) {
  std::string big(30 * 1024 * 1024, 'A');
  auto p = core::parse_json("{\"image\":\"data:image/png;base64," + big + "\"}");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ((*p->value)["image"].get_ref<const std::string&>().size(), big.size() + 22);
}

}  // namespace
