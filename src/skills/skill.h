#pragma once
// Native skills: tools built into the program that need no configuration,
// no MCP server and no user-written instructions.
//
// Each skill is an immutable, thread-safe object held through a shared
// handle. The registry maps a skill's name (the tool name the model uses)
// to its handle; the process-wide one is built once on first use by
// skill_registry() and never changes afterwards.
//
// execute() blocks the calling thread until the skill is done (the weather
// skill makes one HTTP request): call it on the blocking pool, never on a
// runtime thread.
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"

namespace skills {

struct SkillError {
  std::string code;
  std::string message;
  // "CODE: message"
  std::string display() const { return code + ": " + message; }
};

using SkillResult = std::expected<std::string, SkillError>;

inline std::unexpected<SkillError> skill_error(std::string code, std::string message) {
  return std::unexpected<SkillError>(SkillError{std::move(code), std::move(message)});
}

class NativeSkill {
 public:
  virtual ~NativeSkill() = default;
  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  // {"type":"object","properties":{...},"required":[...]}, made afresh.
  virtual nlohmann::json input_schema() const = 0;
  virtual SkillResult execute(nlohmann::json args) const = 0;
};

using SkillHandle = std::shared_ptr<const NativeSkill>;

class SkillRegistry {
 public:
  // The calculator, the translator and the weather skill.
  static SkillRegistry create();

  // Replaces an earlier skill of the same name.
  void register_skill(SkillHandle skill);
  // Exact, case-sensitive name; nullptr when none.
  SkillHandle get(std::string_view name) const;
  // Iteration order is unspecified.
  const std::unordered_map<std::string, SkillHandle>& skills() const { return skills_; }

 private:
  std::unordered_map<std::string, SkillHandle> skills_;
};

// A registry built on first use: concurrent first callers wait for the one
// build, and everyone then sees the same finished registry.
class LazySkillRegistry {
 public:
  explicit LazySkillRegistry(std::function<SkillRegistry()> build) : build_(std::move(build)) {}
  const SkillRegistry& get() const;

 private:
  std::function<SkillRegistry()> build_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<SkillRegistry> registry_;
};

// The process-wide registry.
const SkillRegistry& skill_registry();

// Reads an argument record of string fields: an object with every field
// (other keys ignored), or an array holding them in field order. The error
// is "无效的参数: " and what is wrong, as SkillError "INVALID_ARGS".
std::expected<std::vector<std::string>, SkillError> read_string_args(
    const nlohmann::json& args, std::string_view record, std::initializer_list<std::string_view> fields);

// The schema of a skill whose arguments are all strings: (name, description).
nlohmann::json string_schema(std::initializer_list<std::pair<std::string_view, std::string_view>> props);

}  // namespace skills
