#pragma once
// The agent's shell tool: one command line run by `sh -c` through the one
// process layer, answered as one text for the model (its output, a shortened
// output, an empty-output notice, a time-out notice or a failure notice).
// It never fails.
//
// Commands that open ssh or scp connections ("ssh ", "scp " or "sshpass "
// at the start of the trimmed text) get a connect time-out and, without
// sshpass, BatchMode added, and the shorter limit. At its limit the child's
// whole process group is killed, so what the command started ends with it.
// Standard input is closed at once: a command that reads it sees its end.
//
// Only the first kStreamKeep bytes of each stream are kept; the rest is read
// and dropped, so a command that prints without end costs no memory. That
// is enough for the answer: the text is cut at 4,000 bytes and decoding
// never makes it shorter.
//
// Blocks the calling thread until the command ends or its limit passes (call
// it on the blocking pool); may be called from several threads at once.
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace ai {

struct ShellLimits {
  std::chrono::seconds plain{60};
  std::chrono::seconds remote{30};
};

inline constexpr std::size_t kShellOutputLimit = 4000;
inline constexpr std::size_t kStreamKeep = 8192;

// What execute_shell_command runs: the final command line and its limit.
struct ShellPlan {
  std::string command;
  std::chrono::seconds limit;
};
ShellPlan plan_shell_command(const std::string& command, const ShellLimits& limits = {});

// The answer made of the two captured streams (not yet decoded).
std::string shell_output_text(std::string_view out, std::string_view err);

std::string execute_shell_command(const std::string& command, const ShellLimits& limits = {});

}  // namespace ai
