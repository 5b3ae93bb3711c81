/*
 * Checks that masking puts six asterisks in place of each non-empty secret, both as it stands and
 * as JSON escapes it, in a single call and through a mask that gathers values over time.
 */
#include "core/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(MaskValues, EachValueAsItIsAndAsAJsonStringShowsIt) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> values;
    std::string masked;
  } cases[] = {
      {"plain, twice", "s3cret and s3cret", {"s3cret"}, "****** and ******"},
      {"escaped inside JSON", R"({"v":"a\"b\\c"} a"b\c)", {"a\"b\\c"}, R"({"v":"******"} ******)"},
      {"a control character", "{\"v\":\"x\\ty\"}", {"x\ty"}, "{\"v\":\"******\"}"},
      {"two values, the empty one masks nothing", "tok 1 sec 2", {"", "tok", "sec"}, "****** 1 ****** 2"},
      {"nothing to mask", "plain", {}, "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::mask_values(c.text, c.values), c.masked) << c.what;
}

TEST(MaskValues, TheRunsMaskKeepsEveryValueItWasGiven) {
  core::SecretMask mask;
  EXPECT_EQ(mask("secret token"), "secret token");
  mask.hide("secret");
  mask.hide("");
  EXPECT_EQ(mask("secret token"), "****** token");
  mask.hide("token");
  EXPECT_EQ(mask("secret token \"token\""), "****** ****** \"******\"");
  // The text holds just the escaped form x\"y, so this passes only if the mask also looks for the
  // JSON spelling of x"y.
  EXPECT_EQ(core::SecretMask("x\"y")(R"(x\"y)"), "******");
}

}  // namespace
