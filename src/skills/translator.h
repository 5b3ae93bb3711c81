#pragma once
// "翻译": turns its arguments into an instruction for the model, which then
// translates in its next answer. Stateless.
#include "skills/skill.h"

namespace skills {

class TranslatorSkill final : public NativeSkill {
 public:
  std::string name() const override { return "翻译"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  SkillResult execute(nlohmann::json args) const override;
};

}  // namespace skills
