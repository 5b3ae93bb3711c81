/*
 * Turns script answers into log text and yes-or-no verdicts, treating a missing member as an
 * ordinary case rather than an error.
 */
#include "feishu/setup_answers.h"

#include <nlohmann/json.hpp>


namespace feishu::setup {

std::string shown_member(const core::Json& answer, std::string_view key) {
  const auto* m = core::member(answer, key);
  // Strings keep their JSON quotes, and a null member prints as null, not "?".
  return m ? core::dump_compact(*m) : std::string("\"?\"");
}

bool is_true(const core::Json& answer, std::string_view key) {
  const auto* m = core::member(answer, key, core::JsonKind::boolean);
  return m && m->get<bool>();
}

bool console_call_done(const core::Json& answer) {
  if (!is_true(answer, "ok")) return false;
  const auto* code = core::member(answer, "code");
  // The is_number() test must come first, since get<double>() throws on a string; a code of "0"
  // therefore counts as refused.
  return !code || code->is_null() || (code->is_number() && code->get<double>() == 0);
}

std::string console_call_details(const core::Json& answer, bool with_code) {
  std::string out = "status=" + shown_member(answer, "status");
  if (with_code) out += ", code=" + shown_member(answer, "code");
  return out + ", msg=" + shown_member(answer, "msg");
}

std::string credentials_for_log(const core::Json& answer) {
  // Erasing by key throws on anything but an object, so other kinds leave here.
  if (!answer.is_object()) return core::dump_compact(answer);
  core::Json shown = answer;
  shown.erase("app_secret");
  return core::dump_compact(shown);
}

}  // namespace feishu::setup
