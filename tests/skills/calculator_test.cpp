/*
 * Checks the calculator skill from the outside: arguments go in as JSON, and the text that comes
 * back is compared in full, whether it is a result line or an error. One table covers arithmetic,
 * number formatting and rejected input. The remaining tests cover the length bound and the
 * accepted argument shapes. Every call builds a fresh skill, so no state passes between cases.
 */
#include "skills/calculator.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace {

using skills::CalculatorSkill;
using nlohmann::json;

struct Case {
  std::string expression;
  std::string text;  // result line, or the error's "CODE: message"
};

// Folds success and failure into one string, so a table row can expect either without saying
// which.
std::string run(const json& args) {
  auto r = CalculatorSkill().execute(args);
  return r ? *r : r.error().display();
}

TEST(Calculator, ExpressionsAndTheirResultLines) {
  // The result line repeats the input as typed, even where signs such as × or full-width brackets
  // are normalised for evaluation. Some rows pin grouping: 10-2-3 must be (10-2)-3 = 5, not
  // 10-(2-3) = 11. Others pin formatting: 10/3 stops at six decimals, so -0.0000001 rounds to -0,
  // while a plain -0 prints 0.
  const std::vector<Case> cases = {
      {"(100 + 50) * 2", "(100 + 50) * 2 = 300"},
      {"10/3", "10/3 = 3.333333"},
      {"0.1+0.2", "0.1+0.2 = 0.3"},
      {"15%", "15% = 0.15"},
      {"200*15%", "200*15% = 30"},
      {"3 × 4 ÷ 2", "3 × 4 ÷ 2 = 6"},
      {"（1+2）*3", "（1+2）*3 = 9"},
      {"1e15", "1e15 = 1000000000000000"},
      {"999999999999999", "999999999999999 = 999999999999999"},
      {"((2))", "((2)) = 2"},
      {"(1+2)*(3+4)", "(1+2)*(3+4) = 21"},
      {"10-2-3", "10-2-3 = 5"},
      {"8/2/2", "8/2/2 = 2"},
      {"-3*2", "-3*2 = -6"},
      {"1e5", "1e5 = 100000"},
      {"-0.0000001", "-0.0000001 = -0"},
      {"-0", "-0 = 0"},
      {"5.+.5", "5.+.5 = 5.5"},
      {"inf", "inf = inf"},
      {"-Infinity", "-Infinity = -inf"},
      {"NaN*1", "NaN*1 = NaN"},
      {"1e400", "1e400 = inf"},
      {"1e20/3", "1e20/3 = 33333333333333331968"},
      {"1/0", "CALC_ERROR: 除数不能为零"},
      {"0/0", "CALC_ERROR: 除数不能为零"},
      {"1/-0", "CALC_ERROR: 无法解析表达式: "},
      {"1/(0*-1)", "CALC_ERROR: 无法解析表达式: "},
      {"100元*3", "CALC_ERROR: 无法解析表达式: 100元"},
      {"", "CALC_ERROR: 无法解析表达式: "},
      {"   ", "CALC_ERROR: 无法解析表达式: "},
      {"()", "CALC_ERROR: 无法解析表达式: "},
      {"2*-3", "CALC_ERROR: 无法解析表达式: "},
      {"2+-3", "CALC_ERROR: 无法解析表达式: "},
      {"-(2+3)", "CALC_ERROR: 无法解析表达式: -(2+3)"},
      {"1e-5", "CALC_ERROR: 无法解析表达式: 1e"},
      {"(50)%", "CALC_ERROR: 无法解析数字: (50)"},
      {"2(3)", "CALC_ERROR: 无法解析表达式: 2(3)"},
      {"2^3", "CALC_ERROR: 无法解析表达式: "},
      {"0x10", "CALC_ERROR: 无法解析表达式: 0x10"},
      {"1,000", "CALC_ERROR: 无法解析表达式: 1,000"},
      {".", "CALC_ERROR: 无法解析表达式: ."},
      {"+5", "+5 = 5"},
      {"1\t+2", "1\t+2 = 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(json{{"expression", c.expression}}), c.text) << c.expression;
  }
}

TEST(Calculator, TheLengthBoundCountsCharactersAfterNormalising) {
  std::string at_bound = "1";
  while (at_bound.size() < CalculatorSkill::kMaxExpressionLength) at_bound += "+1";
  // The loop adds two characters at a time and may overshoot by one, so the text is cut and closed
  // with a digit. With an even bound the last operand becomes 11, with an odd one the final 1
  // follows a plus.
  at_bound.resize(CalculatorSkill::kMaxExpressionLength - 1);  // ends on "1"
  at_bound += "1";
  ASSERT_EQ(at_bound.size(), CalculatorSkill::kMaxExpressionLength);
  EXPECT_TRUE(CalculatorSkill().execute(json{{"expression", at_bound}}).has_value());
  // Blanks do not count: they are removed first.
  EXPECT_TRUE(CalculatorSkill().execute(json{{"expression", at_bound + "    "}}).has_value());
  EXPECT_EQ(run(json{{"expression", at_bound + "+1"}}), "CALC_ERROR: 表达式过长");
  // Deep nesting stays within the bound too.
  std::string deep(499, '(');
  // 499 brackets on each side and one digit make 999 characters.
  deep += '1';
  deep.append(499, ')');
  EXPECT_EQ(run(json{{"expression", deep}}), deep + " = 1");
}

TEST(Calculator, ArgumentsAreReadStrictly) {
  EXPECT_EQ(run(json{{"expression", "1+1"}, {"extra", true}}), "1+1 = 2");
  EXPECT_EQ(run(json::array({"1+1"})), "1+1 = 2");
  // In turn: a wrong field type, a missing field, null, a bare string, and arrays with too few and
  // too many elements.
  for (const json& bad : {json{{"expression", 5}}, json::object(), json(nullptr), json("1+1"),
                          json::array(), json::array({"1", "2"})}) {
    auto r = CalculatorSkill().execute(bad);
    ASSERT_FALSE(r.has_value()) << bad.dump();
    EXPECT_EQ(r.error().code, "INVALID_ARGS") << bad.dump();
    EXPECT_TRUE(r.error().message.starts_with("无效的参数: ")) << r.error().message;
  }
  EXPECT_EQ(run(json::object()), "INVALID_ARGS: 无效的参数: missing field `expression`");
}

}  // namespace
