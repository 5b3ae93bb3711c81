#pragma once
// What built page scripts hand to the browser, read back in node with a
// stand-in page (tests/support/script_readback.mjs): each case is
// {"name", "script", "expect"}; the answer lists {"name", "error"} for each
// case that did not parse, threw, or handed over other values. Header-only,
// so the fuzz targets can use it.
#include <string>

#include <nlohmann/json.hpp>

#include "core/process.h"

namespace testing_support {

inline nlohmann::json script_readback(const nlohmann::json& cases) {
  core::process::Command cmd{.argv = {"node", std::string(SORVANE_SOURCE_DIR) + "/tests/support/script_readback.mjs"},
                             .env = core::process::current_environment()};
  auto r = core::process::run(
      cmd, {.deadline = std::chrono::seconds(120), .input = cases.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
  if (!r) return nlohmann::json::array({{{"name", "node"}, {"error", r.error()}}});
  auto out = nlohmann::json::parse(r->out.bytes, nullptr, false);
  if (!r->status.success() || !out.is_array())
    return nlohmann::json::array({{{"name", "node"}, {"error", r->status.text() + ": " + r->err.bytes}}});
  return out;
}

}  // namespace testing_support
