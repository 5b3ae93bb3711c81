/*
 * Evaluates an arithmetic expression by splitting its text at an operator and recursing into both
 * sides, without tokens or a tree. The tool entry first rewrites the input to plain ASCII
 * operators without spaces and checks its length, then evaluates and formats. Operators that bind
 * loosest are split first, so tighter ones end up deeper in the recursion. What has no operator
 * left must be a number, with an optional percent sign. Errors travel up as results, and the first
 * one met, left side before right, ends the evaluation.
 */
#include "skills/calculator.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/text.h"

namespace skills {

namespace {

// The search resumes after the inserted text, so a replacement is not scanned again. With an empty
// `to` it resumes at the same place, which catches runs of blanks. `from` must not be empty, or
// the loop would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only `a` is lowered, so `b` must be given in lower case.
bool iequals(std::string_view a, std::string_view b) { return core::to_lower_ascii(a) == b; }

// A decimal number: sign, digits with an optional point (one digit at
// least), an optional exponent of digits; or inf, infinity, nan. Read with
// from_chars, which unlike strtod takes no hexadecimal and no blanks.
std::optional<double> parse_number(std::string_view t) {
  bool negative = false;
  std::string_view body = t;
  // The sign is taken off by hand because from_chars accepts no leading "+". A second sign is left
  // in the body and fails the digit count below.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (iequals(body, "nan")) return negative ? -std::numeric_limits<double>::quiet_NaN()
                                            : std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  std::size_t int_end = i;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  // ".5" and "5." pass, a lone "." does not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  std::size_t mantissa_end = i;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    std::size_t exp_start = i;
    while (i < body.size() && is_digit(body[i])) ++i;
    if (i == exp_start) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;

  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: where the first significant
    // digit sits, plus the exponent, says which.
    long magnitude = 0;
    // Example: "1e400" has its first significant digit at 0 and int_end at 1, so the magnitude is
    // 1 + 400 = 401 and the value is infinity. "0." followed by 400 zeros and a 1 gives a negative
    // magnitude and becomes 0.
    std::size_t first = body.find_first_not_of("0.");
    if (first < int_end) {
      magnitude = static_cast<long>(int_end - first);
    } else {
      magnitude = -static_cast<long>(first - int_end);
    }
    if (mantissa_end < body.size()) {
      std::string_view exp = body.substr(mantissa_end + 1);
      // A long exponent is replaced by a large constant, since std::stol throws on a number that
      // does not fit a long.
      magnitude += exp.size() > 6 ? 1'000'000 : std::stol(std::string(exp));
    }
    value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// The position of the rightmost `a` or `b` outside parentheses, or npos.
std::size_t rightmost_outside(std::string_view t, char a, char b) {
  int depth = 0;
  for (std::size_t i = t.size(); i-- > 0;) {
    char c = t[i];
    if (c == ')') {
      ++depth;
    } else if (c == '(') {
      --depth;
    } else if (depth == 0 && (c == a || c == b)) {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string CalculatorSkill::description() const { return "计算数学表达式，支持加减乘除、括号、百分比等"; }

nlohmann::json CalculatorSkill::input_schema() const {
  return string_schema({{"expression", "要计算的数学表达式，如 '123 * 456'、'(100 + 50) * 2'、'15%'"}});
}

Result<double> CalculatorSkill::parse_expression(std::string_view text) {
  std::string_view t = core::trim_white_space(text);
  // Peels outer parentheses only when the first and last belong together. In "(1+2)*(3+4)" the
  // inner text closes a level it never opened, so depth falls below 0 and the pair stays. "((2))"
  // is peeled twice.
  while (t.size() >= 2 && t.front() == '(' && t.back() == ')') {
    std::string_view inner = t.substr(1, t.size() - 2);
    int depth = 0;
    bool enclosed = true;
    for (char c : inner) {
      if (c == '(') ++depth;
      if (c == ')' && --depth < 0) {
        enclosed = false;
        break;
      }
    }
    if (!enclosed || depth != 0) break;
    t = core::trim_white_space(inner);
  }

  // Sums are split before products, so "2+3*4" becomes 2 and "3*4", giving 14. An operator at
  // position 0 is a sign and stays with its number: "-5*2" goes on to the product step and gives
  // -10.
  std::size_t p = rightmost_outside(t, '+', '-');
  if (p != std::string_view::npos && p != 0) {
    auto left = parse_expression(t.substr(0, p));
    if (!left) return left;
    auto right = parse_expression(t.substr(p + 1));
    if (!right) return right;
    return t[p] == '+' ? *left + *right : *left - *right;
  }
  p = rightmost_outside(t, '*', '/');
  if (p != std::string_view::npos) {
    auto left = parse_expression(t.substr(0, p));
    if (!left) return left;
    auto right = parse_expression(t.substr(p + 1));
    if (!right) return right;
    if (t[p] == '*') return *left * *right;
    // Tested here because a double division by zero would give infinity or NaN instead of an
    // error.
    if (*right == 0.0) return fail("除数不能为零");
    return *left / *right;
  }

  // An operator without an operand ends here, as the right side of "5+" does.
  if (t.empty()) return fail("无法解析表达式: ");
  // A percentage is just the number divided by 100, not a share of the other operand: "200+10%" is
  // 200.1.
  if (t.back() == '%') {
    std::string_view number = t.substr(0, t.size() - 1);
    auto v = parse_number(number);
    if (!v) return fail("无法解析数字: " + std::string(number));
    return *v / 100.0;
  }
  auto v = parse_number(t);
  if (!v) return fail("无法解析表达式: " + std::string(t));
  return *v;
}

std::string CalculatorSkill::format_value(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Whole values below 1e15 fit int64_t exactly and print without a point. The cast also turns
  // negative zero into "0".
  if (std::fabs(v) < 1e15 && std::trunc(v) == v) return std::to_string(static_cast<int64_t>(v));
  // Zeros go first, then the point, so 2.5 loses five zeros and 1e15 keeps those before its point.
  std::string out = core::fixed_decimals(v, 6);
  while (!out.empty() && out.back() == '0') out.pop_back();
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

SkillResult CalculatorSkill::execute(nlohmann::json args) const {
  auto fields = read_string_args(args, "CalculatorArgs", {"expression"});
  if (!fields) return std::unexpected(fields.error());
  const std::string& expression = (*fields)[0];
  std::string t = expression;
  replace_all(t, " ", "");
  replace_all(t, "×", "*");
  replace_all(t, "÷", "/");
  replace_all(t, "（", "(");
  replace_all(t, "）", ")");
  // "^" has no rule of its own: as "**" it leaves an empty operand and fails.
  replace_all(t, "^", "**");
  // Measured after the rewriting, so blanks are free and "^" counts twice. The limit also bounds
  // how deep parse_expression can recurse.
  if (core::utf8_length(t) > kMaxExpressionLength) return skill_error("CALC_ERROR", "表达式过长");
  auto value = parse_expression(t);
  if (!value) return skill_error("CALC_ERROR", value.error());
  // The answer repeats the expression as it was given, not the rewritten form.
  return expression + " = " + format_value(*value);
}

}  // namespace skills
