// Skill definitions fetched by URL: whatever the body, the reader answers a
// record or a refusal, and a record it accepts writes back and reads again
// as the same record.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/skill.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto skill = commands::skill::read_remote_skill(text);
  if (!skill) {
    if (skill.error().empty()) std::abort();
    return 0;
  }
  if (skill->name.empty()) std::abort();
  core::OrderedJson written = *skill;
  auto again = commands::skill::read_remote_skill(written.dump());
  if (!again) std::abort();
  core::OrderedJson rewritten = *again;
  if (rewritten != written) std::abort();
  return 0;
}
