#pragma once
// Runs one command handler on a payload text the way the router does, for
// tests of command areas without the window.
#include <string>
#include <string_view>

#include "commands/adaptor.h"

namespace testing_support {

commands::Answer run_handler(const commands::Handler& handler, std::string_view command,
                             std::string_view payload, commands::DbHandle db = nullptr,
                             platform::AppHandle* app = nullptr);

}  // namespace testing_support
