/*
 * Parses the payload and calls the handler directly; text that does not parse fails before the
 * handler runs.
 */
#include "support/command_runner.h"

#include <nlohmann/json.hpp>

namespace testing_support {

commands::Answer run_handler(const commands::Handler& handler, std::string_view command,
                             std::string_view payload, commands::DbHandle db,
                             platform::AppHandle* app) {
  auto parsed = core::parse_json(payload);
  if (!parsed) return fail("payload does not parse: " + parsed.error());
  // The context only points at the parsed payload, which lives until this function returns.
  commands::CallContext ctx{command, &*parsed, std::move(db), app};
  return handler(ctx);
}

}  // namespace testing_support
