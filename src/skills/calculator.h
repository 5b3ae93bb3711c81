#pragma once
// "计算器": the four operations, parentheses, a leading sign and a percent
// suffix, in doubles. Stateless.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"
#include "skills/skill.h"

namespace skills {

class CalculatorSkill final : public NativeSkill {
 public:
  // Longest expression, in characters after normalising; it also bounds
  // the evaluator's recursion.
  static constexpr std::size_t kMaxExpressionLength = 1000;

  std::string name() const override { return "计算器"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  SkillResult execute(nlohmann::json args) const override;

  // Evaluates a normalised expression; the error is the message for the
  // model.
  static Result<double> parse_expression(std::string_view text);
  // The value as the result line shows it.
  static std::string format_value(double v);
};

}  // namespace skills
