#pragma once
// Running the desktop tools, shared by the files of local_automation.
#include <string>
#include <vector>

#include "core/process.h"
#include "core/result.h"

namespace local_automation::detail {

// The tool with these arguments, no shell, the program's environment and
// the tool deadline. The error is the start error's system text.
Result<core::process::RunResult> run_tool(std::vector<std::string> argv);
// osascript -e script.
Result<core::process::RunResult> run_script(const std::string& script);
// The standard error of a run that did not succeed (UTF-8, invalid bytes
// replaced), or the deadline that ended it.
std::string failure_text(const core::process::RunResult& r);

}  // namespace local_automation::detail
