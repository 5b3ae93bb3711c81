/*
 * Translates nothing itself: it checks the two string arguments and wraps them in a Chinese prompt
 * that is returned as the skill's result.
 */
#include "skills/translator.h"

#include <nlohmann/json.hpp>

namespace skills {

std::string TranslatorSkill::description() const { return "翻译文本到指定语言，支持中英日韩等多语言互译"; }

nlohmann::json TranslatorSkill::input_schema() const {
  return string_schema({{"text", "要翻译的文本"}, {"target_language", "目标语言，如 '英文'、'日文'、'中文'、'韩文'"}});
}

SkillResult TranslatorSkill::execute(nlohmann::json args) const {
  auto fields = read_string_args(args, "TranslatorArgs", {"text", "target_language"});
  if (!fields) return std::unexpected(fields.error());
  // The indexes follow the field order given to read_string_args above.
  const auto& text = (*fields)[0];
  const auto& language = (*fields)[1];
  return "请将以下文本翻译为" + language + ":\n\n原文: " + text + "\n\n请提供翻译结果。";
}

}  // namespace skills
