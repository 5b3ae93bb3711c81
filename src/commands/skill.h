#pragma once
// A skill definition fetched by URL, as the skill commands read it.
// Pure; any thread.
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace commands::skill
