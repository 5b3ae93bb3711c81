#pragma once
// "查天气": a one-line report on a city from the weather text service (the
// WEATHER entry of the outside-services table). Holds one HTTP client,
// shared by concurrent calls.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/http.h"
#include "skills/skill.h"

namespace skills {

class WeatherSkill final : public NativeSkill {
 public:
  static constexpr std::chrono::milliseconds kTimeout{10'000};

  // A client with the 10 s limit (the default client when that fails).
  static std::shared_ptr<WeatherSkill> create();
  // Tests choose the limit and the CA file.
  static std::shared_ptr<WeatherSkill> create(const core::http::ClientOptions& options);

  std::string name() const override { return "查天气"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  SkillResult execute(nlohmann::json args) const override;

 private:
  WeatherSkill(std::optional<core::http::Client> client, std::string build_error)
      : client_(std::move(client)), build_error_(std::move(build_error)) {}
  std::optional<core::http::Client> client_;
  std::string build_error_;
};

}  // namespace skills
