/*
 * Builds the process-wide table of native skills and gives the skills common argument reading and
 * schema building. The first call of skill_registry() runs create() through the lazy holder, and
 * later calls get the same finished registry, so lookups need no lock of their own.
 * read_string_args turns a skill's raw arguments into values in the order the fields were listed,
 * so callers pick them by index.
 */
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "skills/calculator.h"
#include "skills/skill.h"
#include "skills/translator.h"
#include "skills/weather.h"

namespace skills {

SkillRegistry SkillRegistry::create() {
  SkillRegistry r;
  r.register_skill(std::make_shared<CalculatorSkill>());
  r.register_skill(std::make_shared<TranslatorSkill>());
  r.register_skill(WeatherSkill::create());
  return r;
}

void SkillRegistry::register_skill(SkillHandle skill) {
  if (!skill) return;
  // Reading skill->name() beside std::move(skill) is sound: the move is only a cast, and the map
  // takes the handle after both arguments are evaluated.
  skills_.insert_or_assign(skill->name(), std::move(skill));
}

SkillHandle SkillRegistry::get(std::string_view name) const {
  auto it = skills_.find(std::string(name));
  return it == skills_.end() ? nullptr : it->second;
}

const SkillRegistry& LazySkillRegistry::get() const {
  // If build_ throws, call_once leaves the flag unset: this caller gets the exception and a later
  // one builds again.
  std::call_once(once_, [this] { registry_ = std::make_unique<SkillRegistry>(build_()); });
  return *registry_;
}

const SkillRegistry& skill_registry() {
  static const LazySkillRegistry registry(&SkillRegistry::create);
  return registry.get();
}

std::expected<std::vector<std::string>, SkillError> read_string_args(
    const nlohmann::json& args, std::string_view record, std::initializer_list<std::string_view> fields) {
  auto invalid = [](const std::string& why) { return skill_error("INVALID_ARGS", "无效的参数: " + why); };
  std::string expected = "struct " + std::string(record);
  std::vector<std::string> out;
  out.reserve(fields.size());
  if (args.is_array()) {
    std::size_t n = fields.size();
    // With two fields, one element gives "invalid length 1, expected struct TranslatorArgs with 2
    // elements"; three give "trailing elements in array, expected 2 elements".
    if (args.size() != n) {
      std::string plural = n == 1 ? " element" : " elements";
      return invalid(args.size() < n
                         ? "invalid length " + std::to_string(args.size()) + ", expected " + expected +
                               " with " + std::to_string(n) + plural
                         : "trailing elements in array, expected " + std::to_string(n) + plural);
    }
    for (std::size_t i = 0; i < n; ++i) {
      core::JsonReader element(args[i], "/" + std::to_string(i));
      std::string value;
      if (auto s = core::read_value(element, value); !s) return invalid(s.error());
      out.push_back(std::move(value));
    }
    return out;
  }
  core::JsonReader reader(args);
  reader.record(expected);
  for (std::string_view field : fields) {
    std::string value;
    reader.req(field, value);
    out.push_back(std::move(value));
  }
  // Checked once after the loop; on an error the values gathered so far are dropped.
  if (!reader.ok()) return invalid(*reader.error());
  return out;
}

nlohmann::json string_schema(std::initializer_list<std::pair<std::string_view, std::string_view>> props) {
  nlohmann::json properties = nlohmann::json::object();
  nlohmann::json required = nlohmann::json::array();
  for (const auto& [name, description] : props) {
    properties[std::string(name)] = {{"type", "string"}, {"description", std::string(description)}};
    required.push_back(std::string(name));
  }
  return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

}  // namespace skills
