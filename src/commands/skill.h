#pragma once
// A skill definition fetched by URL, as the skill commands read it, and the
// size limit of the two fetch commands. Any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// RemoteSkill holds a JSON value, which needs the complete type.
#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/result.h"

namespace commands::skill {

struct RemoteSkill {
  std::string name;  // never empty once read
  std::optional<std::string> description;
  std::optional<std::string> category;
  std::optional<core::OrderedJson> config;  // any JSON value, members in their sent order
  std::optional<std::string> emoji;
};
// All five keys in order; an absent member is null.
void to_json(core::OrderedJson& j, const RemoteSkill& s);

// One JSON object and nothing after it; a key given twice, a member of the
// wrong type, a missing or empty name are refused with the command's text.
Result<RemoteSkill> read_remote_skill(std::string_view text);

// "fetch_text_from_url" and "fetch_skill_from_url" refuse a larger body with
// "读取响应失败: response body exceeds the <limit> limit". The default is the
// program's; tests set a smaller one.
struct FetchLimits {
  std::size_t max_body = std::size_t{2} << 20;
};
void set_fetch_limits(const FetchLimits& limits);
FetchLimits fetch_limits();

}  // namespace commands::skill
